"""`sync -f FLEET.toml` end to end: the built binary against the local
service, with a fleet of two tenants whose certificates the service's CA
issued. The branded endpoint serves an uploaded certificate at once (no
pending probes), so a run that verifies is done after its first check,
which comes after the real delay of a minute."""

import json
import os
import signal
import subprocess
import time

from harness import DEFAULT_USER, PROMPT, SLOWDOWN, E2ETestCase, binary, run_env

PASSWORD = "fleet p@ss+w\u00f6rd"
TENANTS = (
    ("11111111-2222-3333-4444-555555555555", "a.fleet.localhost"),
    ("{22222222-2222-3333-4444-555555555555}", "b.fleet.localhost"),
)
# A run that verifies waits a minute before its first check.
VERIFY_TIMEOUT = 240.0 * SLOWDOWN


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
                            password=password, timeout=timeout)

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
        proc = subprocess.Popen(
            [binary(), "sync", "-f", str(self.fleet)], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.work_dir,
            start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = b""
        deadline = time.monotonic() + 30 * SLOWDOWN
        while b"waiting for 2 tenants" not in out and time.monotonic() < deadline:
            out += os.read(proc.stdout.fileno(), 4096)
        os.killpg(proc.pid, signal.SIGINT)
        rest, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(out + rest, b"waiting for 2 tenants to serve the change\n")
        self.assertEqual(
            err, b"interrupted after sending 2 of 2 certificate requests; "
                 b"run sync again to finish\n")
        self.assertEqual(len(self.uploads()), 2)
