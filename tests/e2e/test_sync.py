"""`sync -f FLEET.toml` end to end: the built binary against the local
service, with a fleet of two tenants whose certificates the service's CA
issued. The branded endpoint serves an uploaded certificate at once (no
pending probes), so a run that verifies is done after its first check; the
minute before it passes in a second on the binary's faster clock."""

import json
import re
import signal
import termios
import time
import unittest

from harness import DEFAULT_USER, PROMPT, SLOWDOWN, E2ETestCase, fast_clock, run_env
from terminal import TerminalRun

PASSWORD = "fleet p@ss+w\u00f6rd"
TENANTS = (
    ("11111111-2222-3333-4444-555555555555", "a.fleet.localhost"),
    ("{22222222-2222-3333-4444-555555555555}", "b.fleet.localhost"),
)
VERIFY_TIMEOUT = 60.0 * SLOWDOWN
COUNTDOWN = re.compile(r"next check in (\d+) s, round 1 of 11, 2 pending")


class SyncTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service(
            "--user", f"{DEFAULT_USER}:{PASSWORD}", "--pending-probes", "0",
            *[arg for tenant, _ in TENANTS for arg in ("--tenant", tenant.strip("{}"))])
        self.files = {}
        for tenant, cname in TENANTS:
            self.files[cname] = self.service.issue(cname, self.work_dir)
        self.fleet = self.work_dir / "fleet.toml"
        lines = [f'user = "{DEFAULT_USER}"', f'hostURL = "{self.service.entry_url}"']
        for tenant, cname in TENANTS:
            cert, key = self.files[cname]
            lines += ["[[tenant]]", f'id = "{tenant}"', f'cname = "{cname}"',
                      f'cert = "{cert.name}"', f'key = "{key.name}"']
        self.fleet.write_text("\n".join(lines) + "\n")

    def sync(self, *extra, password=None, timeout=VERIFY_TIMEOUT):
        return self.ossimar(self.service, ["sync", "-f", str(self.fleet), *extra],
                            password=password, timeout=timeout,
                            env=fast_clock(run_env(self.service)))

    def uploads(self):
        return [r for r in self.service.requests() if r["endpoint"] == "certificates"]

    def line(self, index, what):
        tenant, cname = TENANTS[index]
        return f"{cname} ({tenant}): {what}\n"

    def test_dry_run_then_upload_and_verify_then_nothing_to_do(self):
        run = self.sync("-dryRun")
        self.assertRun(run, 3, self.line(0, "upload pending") + self.line(1, "upload pending")
                       + "2 tenants: 0 unchanged, 2 to change, 0 failed\n")
        self.assertEqual(self.uploads(), [])

        run = self.sync(password=PASSWORD)
        self.assertRun(
            run, 0,
            PROMPT + "waiting for 2 tenants to serve the change\n"
            "check 1 of 11: 2 served, 0 pending\n"
            + self.line(0, "certificate uploaded, served")
            + self.line(1, "certificate uploaded, served")
            + "2 tenants: 0 unchanged, 2 changed, 0 failed\n")
        bodies = {json.loads(r["body"])["cname"]: json.loads(r["body"]) for r in self.uploads()}
        for tenant, cname in TENANTS:
            cert, key = self.files[cname]
            self.assertEqual(bodies[cname], {
                "certificate": cert.read_text(), "key": key.read_text(),
                "tenant_id": tenant, "cname": cname, "use_letsencrypt": False})

        # Nothing differs now: no password is asked for, nothing is sent.
        before = len(self.uploads())
        run = self.sync()
        self.assertRun(run, 0, self.line(0, "unchanged") + self.line(1, "unchanged")
                       + "2 tenants: 2 unchanged, 0 changed, 0 failed\n")
        self.assertEqual(len(self.uploads()), before)
        self.assertEqual(
            [r for r in self.service.requests() if r["endpoint"] == "token"][1:], [])

        run = self.sync("-dryRun")
        self.assertEqual(run.status, 0, run.describe())

        # A file that check refuses fails its tenant and the run.
        self.files[TENANTS[1][1]][1].write_text("")
        run = self.sync("-dryRun")
        self.assertEqual(run.status, 1, run.describe())

    def test_transient_failures_are_retried_as_seen_at_the_service(self):
        self.service.script(endpoint="certificates", status=503, body="busy\n", times=2)
        run = self.sync("-verifySuccess=false", password=PASSWORD, timeout=120 * SLOWDOWN)
        self.assertEqual(run.status, 0, run.describe())
        # The two first attempts meet the two 503s; each tenant's second
        # attempt, after its own random wait, is accepted.
        uploads = self.uploads()
        self.assertEqual([r["status"] for r in uploads[:2]], [503, 503])
        for tenant, cname in TENANTS:
            seen = [r for r in uploads if json.loads(r["body"])["tenant_id"] == tenant]
            self.assertEqual([r["status"] for r in seen], [503, 204])
            self.assertEqual(seen[0]["body"], seen[1]["body"])
        for index in range(2):
            self.assertRegex(
                run.stdout,
                f"{TENANTS[index][1]} \\({TENANTS[index][0]}\\): attempt 1 of 5 answered 503; "
                "next attempt in [01] s\n")

    def test_ctrl_c_during_verification_reports_what_was_sent(self):
        env = run_env(self.service, OSSIMAR_PASSWORD=PASSWORD,
                      HOME=str(self.home_dir), TMPDIR=str(self.tmp_dir))
        run = TerminalRun(["sync", "-f", str(self.fleet)], env, str(self.work_dir))
        self.addCleanup(run.close)
        run.wait_for(lambda lines: bool(lines) and COUNTDOWN.fullmatch(lines[-1]),
                     30, "countdown")

        run.press(b"\x03")  # Ctrl+C: the terminal sends SIGINT

        self.assertEqual(run.finish(20), -signal.SIGINT)
        self.assertEqual(run.lines(), [
            "waiting for 2 tenants to serve the change",
            "interrupted after sending 2 of 2 certificate requests; run sync again to finish",
        ])
        self.assertEqual(termios.tcgetattr(run.slave), run.modes_before)
        self.assertEqual(len(self.uploads()), 2)

    def test_ctrl_c_after_retries_counts_each_tenant_once(self):
        # Both first attempts meet a 503; the second ones are accepted.
        self.service.script(endpoint="certificates", status=503, body="busy\n", times=2)
        env = run_env(self.service, OSSIMAR_PASSWORD=PASSWORD,
                      HOME=str(self.home_dir), TMPDIR=str(self.tmp_dir))
        run = TerminalRun(["sync", "-f", str(self.fleet)], env, str(self.work_dir))
        self.addCleanup(run.close)
        run.wait_for(lambda lines: bool(lines) and COUNTDOWN.fullmatch(lines[-1]),
                     30, "countdown")

        run.press(b"\x03")

        self.assertEqual(run.finish(20), -signal.SIGINT)
        self.assertEqual(run.lines()[-1], "interrupted after sending 2 of 2 certificate "
                                          "requests; run sync again to finish")
        self.assertEqual([r["status"] for r in self.uploads()], [503, 503, 204, 204])

    def test_insecure_still_judges_what_a_lets_encrypt_tenant_is_served(self):
        tenant, cname = TENANTS[0]
        self.fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{self.service.entry_url}"\n'
                              f'[[tenant]]\nid = "{tenant}"\ncname = "{cname}"\n'
                              "letsencrypt = true\n")
        rows = [
            # what the endpoint presents, exit status of a dry run, report
            ({"untrusted": True, "expires_in_days": 60}, 3, "Let's Encrypt request pending"),
            ({"issued_for": "other.fleet.localhost", "expires_in_days": 60}, 3,
             "Let's Encrypt request pending"),
            ({"expires_in_days": 60}, 0, "unchanged"),
        ]
        for presented, status, what in rows:
            with self.subTest(presented):
                self.service.certificate(server_name=cname, tenant_id=tenant, **presented)
                run = self.sync("-dryRun", "-insecure")
                self.assertEqual((run.status, run.stdout.splitlines(True)[0]),
                                 (status, self.line(0, what)), run.describe())


class SyncInterruptTest(E2ETestCase):
    def test_ctrl_c_while_sending_counts_the_requests_that_left(self):
        """One request at a time for 200 tenants, interrupted part way:
        every request the service saw is counted, and at most the one on
        its way besides."""
        s = self.start_service("--any-tenant", "--user", f"{DEFAULT_USER}:{PASSWORD}")
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{i:08d}-2222-3333-4444-555555555555"\n'
            f'cname = "t{i}.fleet.localhost"\nletsencrypt = true\n' for i in range(200)))
        env = run_env(s, OSSIMAR_PASSWORD=PASSWORD,
                      HOME=str(self.home_dir), TMPDIR=str(self.tmp_dir))
        run = TerminalRun(["sync", "-f", str(fleet), "-parallel", "1"], env,
                          str(self.work_dir))
        self.addCleanup(run.close)

        def uploads():
            return sum(r["endpoint"] == "certificates" for r in s.requests())
        deadline = time.monotonic() + 60 * SLOWDOWN
        while uploads() < 5:
            self.assertLess(time.monotonic(), deadline, "\n".join(run.lines()))
            run.read(0.05)
        run.press(b"\x03")

        self.assertEqual(run.finish(20), -signal.SIGINT)
        seen = uploads()
        self.assertLess(seen, 200, "the run ended before the interrupt")
        # The terminal echoes the Ctrl+C ("^C") at the start of the line.
        [line] = [l for l in run.lines() if "interrupted" in l]
        match = re.search(r"interrupted after sending (\d+) of 200 certificate requests; "
                          r"run sync again to finish$", line)
        self.assertTrue(match, line)
        self.assertIn(int(match[1]), (seen, seen + 1), line)


class SyncFleetTest(E2ETestCase):
    def test_a_fleet_runs_at_most_parallel_requests_at_once(self):
        s = self.start_service("--any-tenant", "--user", f"{DEFAULT_USER}:{PASSWORD}",
                               "--pending-probes", "0")
        names = [f"t{i}.fleet.localhost" for i in range(24)]
        s.issue_batch(names, self.work_dir / "live", days=90)
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{i:08d}-2222-3333-4444-555555555555"\ncname = "{name}"\n'
            f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
            for i, name in enumerate(names)))
        env = fast_clock(run_env(s))

        for run_args, status, count in (
                (["-dryRun"], 3, "24 tenants: 0 unchanged, 24 to change, 0 failed\n"),
                ([], 0, "24 tenants: 0 unchanged, 24 changed, 0 failed\n"),
                (["-dryRun"], 0, "24 tenants: 24 unchanged, 0 to change, 0 failed\n")):
            with self.subTest(run_args):
                s.reset_connections()
                run = self.ossimar(s, ["sync", "-f", str(fleet), "-parallel", "3", *run_args],
                                   password=PASSWORD if not run_args else None,
                                   env=env, timeout=VERIFY_TIMEOUT)
                self.assertEqual((run.status, run.stdout.splitlines(True)[-1]),
                                 (status, count), run.describe())
                self.assertLessEqual(s.connections()["max_in_flight"], 3)

        endpoints = [r["endpoint"] for r in s.requests()]
        self.assertEqual(endpoints.count("certificates"), 24)
        # Three looks before and one check after the uploads.
        self.assertEqual(endpoints.count("branded"), 4 * 24)


class StalledEndpointSyncTest(E2ETestCase):
    """A fleet whose third tenant's branded endpoint hangs: the looks and
    the verification rounds end at the probe limit, and only that tenant
    is held back."""

    NAMES = [f"s{i}.fleet.localhost" for i in range(4)]
    STALLED = NAMES[2]

    def setUp(self):
        super().setUp()
        s = self.service = self.start_service(
            "--user", f"{DEFAULT_USER}:{PASSWORD}", "--pending-probes", "0", "--any-tenant")
        self.tenants = [f"{i:08d}-2222-3333-4444-555555555555" for i in range(len(self.NAMES))]
        s.issue_batch(self.NAMES, self.work_dir / "live", days=90)
        self.fleet = self.work_dir / "fleet.toml"
        self.fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{tenant}"\ncname = "{name}"\n'
            f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
            for tenant, name in zip(self.tenants, self.NAMES)))

    def serve_files(self):
        """Every tenant's endpoint serves the certificate of its files."""
        for tenant, name in zip(self.tenants, self.NAMES):
            files = self.work_dir / "live" / name
            self.service.certificate(server_name=name, tenant_id=tenant,
                                     cert_pem=(files / "fullchain.pem").read_text(),
                                     key_pem=(files / "privkey.pem").read_text())

    def sync(self, *extra, password=None):
        start = time.monotonic()
        run = self.ossimar(self.service, ["sync", "-f", str(self.fleet), *extra],
                           password=password, timeout=VERIFY_TIMEOUT,
                           env=fast_clock(run_env(self.service)))
        return run, time.monotonic() - start

    def line(self, index, what):
        return f"{self.NAMES[index]} ({self.tenants[index]}): {what}\n"

    def test_a_dry_run_ends_at_the_probe_limit(self):
        s = self.service
        rows = [
            ("no answer", lambda: s.script(endpoint="branded", cname=self.STALLED, stall=True,
                                           times=-1)),
            ("no handshake", lambda: s.stall_handshake(self.STALLED)),
        ]
        for name, stall in rows:
            with self.subTest(name):
                s.reset()
                self.serve_files()
                stall()
                run, took = self.sync("-dryRun", "-probeTimeout", "2")
                self.assertRun(run, 3, self.line(0, "unchanged") + self.line(1, "unchanged")
                               + self.line(2, "upload pending") + self.line(3, "unchanged")
                               + "4 tenants: 3 unchanged, 1 to change, 0 failed\n")
                # Only that it did not hang (the service holds a stall 120 s).
                self.assertLess(took, 30, run.describe())

    def test_verification_rounds_end_at_the_probe_limit(self):
        s = self.service
        self.serve_files()
        s.script(endpoint="branded", cname=self.STALLED, stall=True, times=-1)
        run, took = self.sync("-probeTimeout", "1", password=PASSWORD)
        self.assertEqual(run.status, 1, run.describe())
        self.assertLess(took, 50, run.describe())
        lines = run.stdout.splitlines(keepends=True)
        self.assertIn(self.line(0, "unchanged"), lines)
        self.assertIn(self.line(3, "unchanged"), lines)
        self.assertIn("check 11 of 11: 0 served, 1 pending\n", lines)
        [stalled] = [line for line in lines if line.startswith(self.STALLED)]
        self.assertRegex(stalled, r"^s2\.fleet\.localhost \(00000002-[-0-9]+\): certificate "
                                  r"uploaded, not served after 11 checks: unreachable: Operation "
                                  r"timed out after \d+ milliseconds with 0 bytes received\n$")
        self.assertEqual([json.loads(r["body"])["cname"] for r in s.requests()
                          if r["endpoint"] == "certificates"], [self.STALLED])


if __name__ == "__main__":
    unittest.main()
