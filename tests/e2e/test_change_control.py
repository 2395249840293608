"""`sync` under change control, end to end against the local service: the
pace of -rate and of a 429 as the service receives the requests, and the
lock that keeps two runs on one fleet file from acting at once, whatever
happens to the file between them, and the audit log's record of what the
service may have, whatever ends the run."""

import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import DEFAULT_USER, SLOWDOWN, E2ETestCase, binary, fast_clock, run_env

PASSWORD = "change p@ss+w\u00f6rd"
TIMEOUT = 120.0 * SLOWDOWN
# The keys of every audit record, in their order.
AUDIT_KEYS = ["time", "user", "tenant_id", "cname", "action", "sha256", "serial", "not_after",
              "served_sha256", "result", "status", "message", "attempts", "request_id"]


class ChangeControlTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        # A lock folder of the test's own, where the runs' lock files are
        # expected: runs of other tests never meet it.
        self.lock_dir = Path(tempfile.mkdtemp(prefix="ossimar-e2e-locks-"))
        self.addCleanup(shutil.rmtree, self.lock_dir, ignore_errors=True)

    def fleet_of(self, count: int, *service_args: str):
        s = self.service = self.start_service(
            "--any-tenant", "--user", f"{DEFAULT_USER}:{PASSWORD}", *service_args)
        self.names = [f"c{i}.fleet.localhost" for i in range(count)]
        self.ids = [f"{i:08d}-2222-3333-4444-555555555555" for i in range(count)]
        s.issue_batch(self.names, self.work_dir / "live", days=90)
        self.fleet = self.work_dir / "fleet.toml"
        self.fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{tenant}"\ncname = "{name}"\n'
            f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
            for tenant, name in zip(self.ids, self.names)))

    def env(self, fast: int | None = None) -> dict[str, str]:
        env = run_env(self.service, OSSIMAR_PASSWORD=PASSWORD, OSSIMAR_LOCK_DIR=str(self.lock_dir))
        return fast_clock(env, fast) if fast else env

    def sync(self, *extra, env=None, timeout=TIMEOUT):
        return self.ossimar(self.service, ["sync", "-f", str(self.fleet), *extra],
                            env=env or self.env(), timeout=timeout)

    def upload_times(self) -> list[float]:
        return sorted(r["received"] for r in self.service.requests()
                      if r["endpoint"] == "certificates")

    def test_rate_bounds_the_requests_in_every_stretch_of_the_unit(self):
        self.fleet_of(16, "--pending-probes", "0")
        run = self.sync("-rate", "4/s", "-verifySuccess=false")
        self.assertEqual(run.status, 0, run.describe())
        times = self.upload_times()
        self.assertEqual(len(times), 16)
        # No four requests apart leave within a second of each other; the
        # service's clock sees them a little after they leave, so allow for
        # that jitter.
        gaps = [later - earlier for earlier, later in zip(times, times[4:])]
        self.assertGreater(min(gaps), 0.9, gaps)
        # ...and the bucket does not stall: 16 at 4/s take about 3 s.
        self.assertLess(times[-1] - times[0], 3.0 + 5.0 * SLOWDOWN, times)

    def test_a_bad_rate_is_an_option_error(self):
        self.fleet_of(1)
        for value in ("4", "0/s", "4/d", "x/m", "4/ss"):
            with self.subTest(value):
                run = self.sync("-rate", value)
                self.assertEqual(run.status, 2, run.describe())
                self.assertTrue(run.stderr.startswith(
                    f'invalid value "{value}" for flag -rate: want N/s, N/m or N/h with N '
                    "a whole number from 1\n"), run.stderr)
        self.assertEqual(self.service.requests(), [])

    def test_a_429_holds_every_request_for_its_retry_after(self):
        self.fleet_of(4, "--pending-probes", "0")
        self.service.script(endpoint="certificates", tenant_id=self.ids[0], status=429,
                            body="slow down\n", headers={"Retry-After": "3"})
        run = self.sync("-parallel", "1", "-verifySuccess=false")
        self.assertEqual(run.status, 0, run.describe())
        uploads = [r for r in self.service.requests() if r["endpoint"] == "certificates"]
        self.assertEqual([r["status"] for r in uploads], [429, 204, 204, 204, 204])
        refused = uploads[0]["received"]
        # The others, which had not left yet, wait as the tenant that got it.
        self.assertGreater(min(r["received"] for r in uploads[1:]) - refused, 2.9)
        self.assertIn("attempt 1 of 5 answered 429; next attempt in 3 s\n", run.stdout)

    def test_an_audit_record_that_cannot_be_written_fails_the_run(self):
        # The disk is full once the first request's record is due, before
        # that request leaves: the run sends nothing, and a run whose record
        # is missing is no success.
        self.fleet_of(3, "--pending-probes", "0")
        run = self.sync("-auditLog", "/dev/full", "-parallel", "1", "-verifySuccess=false")
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(len(self.upload_times()), 0)
        self.assertTrue(run.stdout.endswith(
            "3 tenants: 0 unchanged, 0 changed, 3 failed\n"
            "cannot write the audit log /dev/full: No space left on device\n"), run.stdout)

    def audit_folder(self) -> Path:
        """A folder outside those whose files the harness watches."""
        folder = Path(tempfile.mkdtemp(prefix="ossimar-audit-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def test_each_answer_is_recorded_as_it_comes_and_an_ended_run_leaves_the_rest(self):
        # Two requests leave together: one is answered 204 at once, the
        # other is read and never answered. The 204 is on disk long before
        # the other could fail; a signal adds the record of the request
        # left without answer, and even SIGKILL leaves its record of leaving.
        self.fleet_of(2, "--pending-probes", "0")
        fast, slow = self.ids
        for ending in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGKILL):
            with self.subTest(ending.name):
                self.service.reset()
                self.service.script(endpoint="certificates", tenant_id=slow, stall=True)
                log = self.audit_folder() / "audit.jsonl"
                run = subprocess.Popen(
                    [binary(), "sync", "-f", str(self.fleet), "-parallel", "2",
                     "-verifySuccess=false", "-auditLog", str(log)],
                    env=self.env(), cwd=self.work_dir, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    # As from a shell: the signals end it unless it handles them.
                    preexec_fn=lambda: [signal.signal(number, signal.SIG_DFL) for number in
                                        (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)])
                self.addCleanup(lambda run=run: run.poll() is None and run.kill())

                deadline = time.monotonic() + TIMEOUT
                while len(self.upload_times()) < 2:
                    if run.poll() is not None:
                        self.fail("the run ended before its requests: %s" % (run.communicate(),))
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                answered = {json.loads(r["body"])["cname"]: r["status"]
                            for r in self.service.requests() if r["endpoint"] == "certificates"}
                self.assertEqual(answered, {self.names[0]: 204, self.names[1]: None})
                # Within 2 s of the 204 rather than after the other's time-out.
                deadline = time.monotonic() + 2.0 * SLOWDOWN
                while not any(r["result"] == "accepted" for r in self.records(log)):
                    self.assertLess(time.monotonic(), deadline, self.records(log))
                    time.sleep(0.05)
                self.assertIsNone(run.poll())

                run.send_signal(ending)
                out, err = run.communicate(timeout=TIMEOUT)
                self.assertEqual(run.returncode, -ending, (out, err))
                by_tenant = {}
                for record in self.records(log):
                    self.assertEqual(list(record), AUDIT_KEYS, record)
                    by_tenant.setdefault(record["tenant_id"], []).append(record)
                want_slow = [("sent", None, None, 1)]
                if ending != signal.SIGKILL:
                    want_slow.append(("interrupted", None, "the run was ended by a signal "
                                      "before the answer came; the service may have the "
                                      "request", 1))
                    self.assertEqual(err, "interrupted after sending 2 of 2 certificate "
                                          "requests; run sync again to finish\n")
                self.assertEqual(
                    {tenant: [(r["result"], r["status"], r["message"], r["attempts"])
                              for r in records] for tenant, records in by_tenant.items()},
                    {fast: [("sent", None, None, 1), ("accepted", 204, None, 1)],
                     slow: want_slow})
                # A record of leaving and that of its answer share a name
                # that no other attempt has.
                for records in by_tenant.values():
                    self.assertEqual(len({r["request_id"] for r in records}), 1, records)
                self.assertNotEqual(by_tenant[fast][0]["request_id"],
                                    by_tenant[slow][0]["request_id"])
                self.assertRegex(by_tenant[fast][0]["request_id"], r"^[0-9a-f]{16}-[12]$")
                self.assertNotIn(PASSWORD, log.read_text())

    def records(self, log: Path) -> list[dict]:
        """The log's records; every line must be one whole JSON object."""
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def test_an_audit_log_that_is_the_fleet_file_or_no_file_is_refused_before_sending(self):
        self.fleet_of(1, "--pending-probes", "0")
        folder = self.audit_folder()
        fifo = folder / "audit.fifo"
        os.mkfifo(fifo)
        link = self.work_dir / "fleet-link.toml"
        link.symlink_to(self.fleet)
        hard = self.work_dir / "fleet-hard.toml"
        os.link(self.fleet, hard)
        text = self.fleet.read_text()
        cases = [
            (str(self.fleet), f'it is the fleet file "{self.fleet}"'),
            (str(link), f'it is the fleet file "{self.fleet}"'),
            (str(hard), f'it is the fleet file "{self.fleet}"'),
            # A FIFO without a reader would hold the run before its first request.
            (str(fifo), "it is a FIFO, neither a regular file nor a character device"),
        ]
        for path, why in cases:
            with self.subTest(path):
                run = self.sync("-auditLog", path, timeout=20.0 * SLOWDOWN)
                self.assertEqual(
                    (run.status, run.stdout),
                    (1, f'cannot use "{path}" as the audit log: {why}\n\n'), run.describe())
                self.assertEqual(self.service.requests(), [])
                self.assertEqual(self.fleet.read_text(), text)
        # Named by the fleet file's own key, relative to its folder.
        self.fleet.write_text('audit_log = "fleet.toml"\n' + text)
        run = self.sync(timeout=20.0 * SLOWDOWN)
        self.assertEqual(run.status, 1, run.describe())
        self.assertTrue(run.stdout.endswith(" as the audit log: it is the fleet file "
                                            f'"{self.fleet}"\n\n'), run.stdout)
        self.assertEqual(self.service.requests(), [])

    def test_a_second_run_waits_for_the_first_then_finds_nothing_to_do(self):
        self.second_run_waits(lambda: None)

    def test_a_second_run_waits_when_the_fleet_file_is_replaced_between_them(self):
        # As editors and configuration management save a file: a new one
        # renamed over the old, the same tenants in it.
        def replace():
            new = self.fleet.with_name("fleet.toml.new")
            new.write_text(self.fleet.read_text())
            os.replace(new, self.fleet)
        self.second_run_waits(replace)

    def test_a_second_run_through_a_link_to_the_fleet_waits(self):
        link = self.work_dir / "current.toml"
        self.second_run_waits(lambda: link.symlink_to(self.fleet), second_path=link)

    def second_run_waits(self, between, second_path=None):
        """A run on the fleet acting, `between` done, then a second run on
        `second_path` (the fleet's path unless given): the second waits for
        the first and then finds nothing to do."""
        # The endpoints switch only after several probes, so the first run
        # is still verifying when the second one looks.
        self.fleet_of(2, "--pending-probes", "4")
        env = self.env(fast=60)
        self.assertEqual(self.sync(env=env).status, 0)
        # Renewed: the endpoints keep the previous certificates for a while.
        self.service.issue_batch(self.names, self.work_dir / "live", days=90)
        before = len(self.upload_times())
        first = self.start_sync(env)
        deadline = time.monotonic() + TIMEOUT
        while len(self.upload_times()) < before + 2:
            if first.poll() is not None:
                self.fail("the first run ended before its uploads: %s" % (first.communicate(),))
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        between()
        second_path = second_path or self.fleet
        second = self.start_sync(env, second_path)
        out, err = first.communicate(timeout=TIMEOUT)
        self.assertEqual((first.returncode, err), (0, ""), out)
        self.assertTrue(out.endswith("2 tenants: 0 unchanged, 2 changed, 0 failed\n"), out)
        out, err = second.communicate(timeout=TIMEOUT)
        self.assertEqual((second.returncode, err), (0, ""), out)
        self.assertEqual(
            out,
            f"waiting for another sync of {second_path} to finish (at most 30 min)\n"
            f"{self.names[0]} ({self.ids[0]}): unchanged\n"
            f"{self.names[1]} ({self.ids[1]}): unchanged\n"
            "2 tenants: 2 unchanged, 0 changed, 0 failed\n")
        self.assertEqual(len(self.upload_times()), before + 2)
        self.assertNotIn(PASSWORD, out)

    def start_sync(self, env, fleet=None) -> subprocess.Popen:
        """A run in the background, as a timer or a hook starts one."""
        run = subprocess.Popen([binary(), "sync", "-f", str(fleet or self.fleet)], env=env,
                               cwd=self.work_dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        return run

    def test_a_held_lock_ends_the_run_after_its_limit_and_a_dry_run_never_waits(self):
        self.fleet_of(2, "--pending-probes", "0")
        env = self.env(fast=600)
        # Held as another run holds it: the lock file named for the fleet.
        name = hashlib.sha256(os.path.realpath(self.fleet).encode()).hexdigest()
        with open(self.lock_dir / f"ossimar-{name}.lock", "wb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            # Thirty minutes pass in three seconds on this clock.
            run = self.sync(env=env)
            self.assertEqual(run.status, 1, run.describe())
            self.assertEqual(
                run.stdout,
                f"waiting for another sync of {self.fleet} to finish (at most 30 min)\n"
                f"another sync of {self.fleet} is still acting after 30 min; nothing was "
                "sent\n\n")
            started = time.monotonic()
            dry = self.sync("-dryRun")
            self.assertEqual(dry.status, 3, dry.describe())
            self.assertLess(time.monotonic() - started, 30.0 * SLOWDOWN)
        self.assertEqual(self.upload_times(), [])
        self.assertNotIn("token", [r["endpoint"] for r in self.service.requests()])


if __name__ == "__main__":
    unittest.main()
