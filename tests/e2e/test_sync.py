"""`sync -f FLEET.toml` end to end: the built binary against the local
service, with a fleet of two tenants whose certificates the service's CA
issued. The branded endpoint serves an uploaded certificate at once (no
pending probes), so a run that verifies is done after its first check; the
minute before it passes in a second on the binary's faster clock."""

import json
import re
import shutil
import signal
import tempfile
import termios
import time
import unittest
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes

from harness import DEFAULT_USER, PROMPT, SLOWDOWN, E2ETestCase, fast_clock, run_env
from terminal import TerminalRun

PASSWORD = "fleet p@ss+w\u00f6rd"
TENANTS = (
    ("11111111-2222-3333-4444-555555555555", "a.fleet.localhost"),
    ("{22222222-2222-3333-4444-555555555555}", "b.fleet.localhost"),
)
VERIFY_TIMEOUT = 60.0 * SLOWDOWN
NOTHING_TRUSTED = "nothing trusted served"
LETS_ENCRYPT = "a certificate that Let's Encrypt issues"


def certificate(path) -> x509.Certificate:
    return x509.load_pem_x509_certificate(path.read_bytes())


def certificate_line(path) -> str:
    """A certificate file's first certificate as the plan shows it."""
    cert = certificate(path)
    serial = format(cert.serial_number, "X")
    serial = "0" * (len(serial) % 2) + serial
    return (f"{cert.subject.rfc4514_string()} (issuer {cert.issuer.rfc4514_string()}, "
            f"serial {serial}, not after {cert.not_valid_after_utc:%Y-%m-%d})")


def plan(now: str, next_: str) -> str:
    return f"  now:  {now}\n  next: {next_}\n"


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

    def planned(self, index, now=NOTHING_TRUSTED):
        """The plan lines of a tenant whose file is not served yet."""
        return plan(now, certificate_line(self.files[TENANTS[index][1]][0]))

    def json_lines(self, run):
        return {line["cname"]: line for line in map(json.loads, run.stdout.splitlines())}

    def test_the_plan_shows_what_is_served_and_what_will_be(self):
        self.assertEqual(self.sync("-verifySuccess=false", password=PASSWORD).status, 0)
        # a's certificate is renewed: a new serial and key in the same files.
        old_a = self.files[TENANTS[0][1]][0].read_bytes()
        old_line = certificate_line(self.files[TENANTS[0][1]][0])
        self.service.issue(TENANTS[0][1], self.work_dir)
        new_a = self.files[TENANTS[0][1]][0]
        self.assertNotEqual(certificate_line(new_a), old_line)

        run = self.sync("-dryRun", "-plan")
        self.assertRun(run, 3, self.line(0, "upload pending") + self.planned(0, now=old_line)
                       + self.line(1, "unchanged")
                       + "2 tenants: 1 unchanged, 1 to change, 0 failed\n")

        run = self.sync("-dryRun", "-json", "-plan")
        self.assertEqual(run.status, 3, run.describe())
        lines = self.json_lines(run)
        served, file = lines["a.fleet.localhost"]["served"], lines["a.fleet.localhost"]["file"]
        old = x509.load_pem_x509_certificate(old_a)
        self.assertEqual(
            (served["status"], served["sha256"], served["matches_file"], file["sha256"]),
            (200, old.fingerprint(hashes.SHA256()).hex(), False,
             certificate(new_a).fingerprint(hashes.SHA256()).hex()))
        # The same keys as status -json's served object, less what is about
        # the endpoint for the file.
        self.assertEqual(list(served), ["status", "subject", "issuer", "dns_names", "serial",
                                        "sha256", "not_before", "not_after", "days_left",
                                        "matches_file"])
        self.assertEqual(list(file), list(served)[1:-1])
        b = lines["b.fleet.localhost"]
        self.assertEqual((b["action"], b["served"]["matches_file"]), ("unchanged", True))
        self.assertEqual(b["served"]["sha256"], b["file"]["sha256"])
        self.assertEqual(b["file"]["subject"], "CN=b.fleet.localhost")

        # After the upload the report keeps the plan it acted on.
        run = self.sync("-verifySuccess=false", "-plan", password=PASSWORD)
        self.assertRun(run, 0, PROMPT + self.line(0, "certificate uploaded, not verified")
                       + self.planned(0, now=old_line) + self.line(1, "unchanged")
                       + "2 tenants: 1 unchanged, 1 changed, 0 failed\n")

    def test_a_lets_encrypt_request_plans_a_certificate_from_it(self):
        tenant, cname = TENANTS[0]
        self.fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{self.service.entry_url}"\n'
                              f'[[tenant]]\nid = "{tenant}"\ncname = "{cname}"\n'
                              "letsencrypt = true\n")
        run = self.sync("-dryRun", "-plan")
        self.assertRun(run, 3, self.line(0, "Let's Encrypt request pending")
                       + plan(NOTHING_TRUSTED, LETS_ENCRYPT)
                       + "1 tenant: 0 unchanged, 1 to change, 0 failed\n")
        run = self.sync("-dryRun", "-json", "-plan")
        line = json.loads(run.stdout)
        self.assertEqual((line["served"]["status"], line["served"]["matches_file"],
                          line["file"]), (404, None, None), run.stdout)

    def test_a_rewrapped_certificate_file_is_unchanged(self):
        self.assertEqual(self.sync("-verifySuccess=false", password=PASSWORD).status, 0)
        uploads = len(self.uploads())
        for tenant, cname in TENANTS:
            path = self.files[cname][0]
            text = path.read_text()
            blocks = re.findall(r"-----BEGIN CERTIFICATE-----\n(.*?)-----END CERTIFICATE-----",
                                text, re.S)
            self.assertTrue(blocks)
            rewrapped = "Bag Attributes\n    friendlyName: " + cname + "\n"
            for block in blocks:
                body = "".join(block.split())
                rewrapped += ("-----BEGIN CERTIFICATE-----\n"
                              + "\n".join(body[i:i + 76] for i in range(0, len(body), 76))
                              + "\n-----END CERTIFICATE-----\n")
            path.write_bytes(rewrapped.replace("\n", "\r\n").encode())
            self.assertNotEqual(path.read_text(), text)

        run = self.sync("-dryRun")
        self.assertRun(run, 0, self.line(0, "unchanged") + self.line(1, "unchanged")
                       + "2 tenants: 2 unchanged, 0 to change, 0 failed\n")
        run = self.sync(password=PASSWORD)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(len(self.uploads()), uploads)

    def test_only_acts_on_the_named_tenants(self):
        # By cname, in another letter case and with the root's dot.
        run = self.sync("-dryRun", "-only", "B.Fleet.Localhost.")
        self.assertRun(run, 3, self.line(1, "upload pending")
                       + "1 tenant: 0 unchanged, 1 to change, 0 failed\n")
        probed = [r for r in self.service.requests() if r["endpoint"] == "branded"]
        self.assertEqual([r["sni"] for r in probed], ["b.fleet.localhost"])

        # By ID, in another of its forms: only that tenant is uploaded.
        run = self.sync("-only", "11111111222233334444555555555555", password=PASSWORD)
        self.assertRun(
            run, 0,
            PROMPT + "waiting for 1 tenant to serve the change\n"
            "check 1 of 11: 1 served, 0 pending\n"
            + self.line(0, "certificate uploaded, served")
            + "1 tenant: 0 unchanged, 1 changed, 0 failed\n")
        self.assertEqual([json.loads(r["body"])["cname"] for r in self.uploads()],
                         ["a.fleet.localhost"])

        # An entry that names no tenant: nothing is sent, not even the
        # data centre's question.
        self.service.reset()
        run = self.sync("-only", "a.fleet.localhost,c.fleet.localhost", password=PASSWORD)
        self.assertRun(run, 1, "-only: \"c.fleet.localhost\" names no tenant of the "
                               "fleet file\n\n")
        self.assertEqual(self.service.requests(), [])

    def test_text_from_the_fleet_file_reaches_the_terminal_quoted(self):
        """Written with TOML's escapes: a window title, a bell, a screen
        clear; neither the fleet file's error nor the dry run's report may
        hand them to the terminal."""
        head = f'user = "{DEFAULT_USER}"\nhostURL = "{self.service.entry_url}"\n'
        uuid = TENANTS[0][0]
        cert, key = self.files[TENANTS[0][1]]
        fleets = (
            ("a hostile cname, which the fleet file refuses",
             f'[[tenant]]\nid = "{uuid}"\n'
             'cname = "x\\u001b]2;PWNED\\u0007\\u001b[2J.example"\nletsencrypt = true\n',
             1, f"{self.fleet}:5:9: provided cname is not a valid hostname: "
                '["x\\x1b]2;PWNED\\a\\x1b[2J.example"]\n\n'),
            # The outer characters of an id's 38-character form are not
            # examined: the report shows the id.
            ("an id whose outer characters are controls",
             f'[[tenant]]\nid = "\\u001b{uuid}\\u0007"\ncname = "{TENANTS[0][1]}"\n'
             f'cert = "{cert.name}"\nkey = "{key.name}"\n',
             3, f'{TENANTS[0][1]} ("\\x1b{uuid}\\a"): upload pending\n'
                "1 tenant: 0 unchanged, 1 to change, 0 failed\n"),
        )
        for name, tenants, status, stdout in fleets:
            with self.subTest(name):
                self.fleet.write_text(head + tenants)
                run = self.sync("-dryRun")
                for control in ("\x1b", "\x07"):
                    self.assertNotIn(control, run.stdout + run.stderr, run.describe())
                self.assertRun(run, status, stdout)

    def audit_path(self):
        """A log outside the folders whose files the harness watches."""
        folder = Path(tempfile.mkdtemp(prefix="ossimar-audit-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder / "audit.jsonl"

    def test_the_audit_log_records_each_request_sent_once_its_outcome_is_known(self):
        log = self.audit_path()
        a, b = TENANTS
        self.service.script(endpoint="certificates", tenant_id=a[0].strip("{}"), status=503,
                            body="busy\n")
        self.service.script(endpoint="certificates", tenant_id=b[0].strip("{}"), status=400,
                            body={"domain": "branding", "code": "bad_certificate",
                                  "message": "certificate does not match key"})
        run = self.sync("-verifySuccess=false", "-auditLog", str(log), password=PASSWORD,
                        timeout=120 * SLOWDOWN)
        self.assertEqual(run.status, 1, run.describe())
        first = [json.loads(line) for line in log.read_text().splitlines()]

        # The next run, by the fleet file's key: a is unchanged and gets no
        # line; b's requests meet a closed connection each time.
        self.fleet.write_text(f'audit_log = "{log}"\n' + self.fleet.read_text())
        self.service.script(endpoint="certificates", reset=True, times=-1)
        run = self.sync("-verifySuccess=false", password=PASSWORD, timeout=120 * SLOWDOWN)
        self.assertEqual(run.status, 1, run.describe())
        records = [json.loads(line) for line in log.read_text().splitlines()]
        self.assertEqual(records[:len(first)], first)
        # Each attempt's record of leaving comes before it leaves, and its
        # answer's record (retry for a transient one) shares its name.
        for record in records:
            self.assertRegex(record["request_id"], r"^[0-9a-f]{16}-\d+$")
        named = {}
        for record in records:
            named.setdefault(record["request_id"], []).append(record["result"])
        self.assertEqual(sorted(results[0] for results in named.values()), ["sent"] * 8)
        self.assertEqual(sorted(results[1] for results in named.values()),
                         ["accepted", "failed", "refused"] + ["retry"] * 5)
        # The records of outcomes are as before.
        lines = [r for r in records if r["result"] not in ("sent", "retry")]

        def file_keys(cname):
            cert = certificate(self.files[cname][0])
            serial = format(cert.serial_number, "X")
            return {"sha256": cert.fingerprint(hashes.SHA256()).hex(),
                    "serial": "0" * (len(serial) % 2) + serial,
                    "not_after": f"{cert.not_valid_after_utc:%Y-%m-%dT%H:%M:%SZ}"}
        expected = [
            {"tenant_id": a[0], "cname": a[1], **file_keys(a[1]), "result": "accepted",
             "status": 204, "message": None, "attempts": 2},
            {"tenant_id": b[0], "cname": b[1], **file_keys(b[1]), "result": "refused",
             "status": 400, "message": "failed to make request: [{Domain:branding "
             "Code:bad_certificate Message:certificate does not match key}]", "attempts": 1},
            {"tenant_id": b[0], "cname": b[1], **file_keys(b[1]), "result": "failed",
             "status": None, "attempts": 5},
        ]
        for line in lines:
            self.assertEqual(list(line), ["time", "user", "tenant_id", "cname", "action",
                                          "sha256", "serial", "not_after", "served_sha256",
                                          "result", "status", "message", "attempts",
                                          "request_id"])
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual((line["user"], line["action"]), (DEFAULT_USER, "upload"))
            # Before the upload the endpoint presents the service's own.
            self.assertRegex(line["served_sha256"], "^[0-9a-f]{64}$")
            self.assertNotEqual(line["served_sha256"], line["sha256"])
        lines = sorted(lines[:2], key=lambda l: l["cname"]) + lines[2:]
        self.assertEqual([{k: v for k, v in l.items() if k in e} for l, e in zip(lines, expected)],
                         expected)
        self.assertTrue(lines[2]["message"])
        self.assertEqual(len(lines), 3)
        self.assertNotIn(PASSWORD, log.read_text())

    def test_every_certificate_request_the_service_sees_is_one_the_run_counted(self):
        """b's connections go away unanswered once each upload has been read,
        also when the upload came on a kept connection: the transport must not
        send it again behind the run's back, outside its count and its pace."""
        a, b = (tenant.strip("{}") for tenant, _ in TENANTS)
        metrics = self.audit_path().with_name("sync.prom")
        rows = [("-parallel", "1"), ("-parallel", "2"), ("-rate", "1/m")]
        for row in rows:
            with self.subTest(row=row):
                self.service.reset()
                self.service.script(endpoint="certificates", tenant_id=b, reset=True,
                                    times=-1)
                run = self.ossimar(
                    self.service, ["sync", "-f", str(self.fleet), "-verifySuccess=false",
                                   "-json", "-prometheus", str(metrics), *row],
                    password=PASSWORD, timeout=120 * SLOWDOWN,
                    env=fast_clock(run_env(self.service, OSSIMAR_PASSWORD=PASSWORD)))
                self.assertEqual(run.status, 1, run.describe())
                results = {}
                for text in run.stdout.splitlines():
                    if text.startswith("{"):
                        line = json.loads(text)
                        results[line["tenant_id"].strip("{}")] = line
                uploads = self.uploads()
                seen = {tenant: [r for r in uploads
                                 if json.loads(r["body"])["tenant_id"].strip("{}") == tenant]
                        for tenant in (a, b)}
                self.assertEqual((results[a]["result"], results[b]["result"]),
                                 ("ok", "failed"), run.describe())
                self.assertEqual([len(seen[a]), len(seen[b])],
                                 [results[a]["attempts"], results[b]["attempts"]])
                self.assertEqual(results[b]["attempts"], 5)
                total = re.search(r"^ossimar_sync_certificate_requests (\d+)$",
                                  metrics.read_text(), re.M)
                self.assertIsNotNone(total, metrics.read_text())
                self.assertEqual(int(total.group(1)), len(uploads))
                if row[0] == "-rate":
                    # A minute of the run's clock is a second here; paced
                    # requests leave well apart.
                    times = sorted(r["received"] for r in uploads)
                    self.assertGreater(min(y - x for x, y in zip(times, times[1:])), 0.5,
                                       times)

    def test_an_audit_log_that_cannot_be_opened_sends_nothing(self):
        folder = self.audit_path().parent
        run = self.sync("-auditLog", str(folder), password=PASSWORD)
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.stdout, f"cannot open the audit log {folder}: Is a directory\n\n")
        self.assertEqual(self.service.requests(), [])
        # A dry run records nothing and needs no log.
        self.assertEqual(self.sync("-dryRun", "-auditLog", str(folder)).status, 3)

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
