"""`sync` under change control, end to end against the local service: the
pace of -rate and of a 429 as the service receives the requests, and the
lock that keeps two runs on one fleet file from acting at once, whatever
happens to the file between them."""

import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import DEFAULT_USER, SLOWDOWN, E2ETestCase, binary, fast_clock, run_env

PASSWORD = "change p@ss+w\u00f6rd"
TIMEOUT = 120.0 * SLOWDOWN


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
        # The disk is full once the first request's record is due: the run
        # sends nothing more, and a run whose record is missing is no success.
        self.fleet_of(3, "--pending-probes", "0")
        run = self.sync("-auditLog", "/dev/full", "-parallel", "1", "-verifySuccess=false")
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(len(self.upload_times()), 1)
        self.assertTrue(run.stdout.endswith(
            "3 tenants: 0 unchanged, 1 changed, 2 failed\n"
            "cannot write the audit log /dev/full: No space left on device\n"), run.stdout)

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
