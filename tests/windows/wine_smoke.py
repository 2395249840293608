"""ossimar.exe under wine: help and option errors, and `set` against the
local service over HTTPS through Schannel, with the password typed at a
console (wine gives a program a console when its standard input is a
terminal) and without one; `status` asking a real DNS server (knotd) on
127.0.0.1, and a two-tenant `sync` with the password in the environment.

Run by scripts/windows.sh, with OSSIMAR_BINARY naming ossimar.exe and
WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES set; OSSIMAR_LINUX_BINARY, when
set, names a Linux build whose help and option errors must match byte for
byte. Prints "N passed, N failed" at the end.
"""

from __future__ import annotations

import json
import os
import ssl
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from dns_server import DnsServer  # noqa: E402
from harness import (  # noqa: E402
    CNAME, DEFAULT_USER, PROMPT, TENANT, E2ETestCase, Run, Service, run_binary, run_env,
    set_warning, tree,
)
from test_status import zone  # noqa: E402

PASSWORD = "pw-Zq9"
# Typed with a slip corrected by backspace, ended by Enter (CR).
KEYSTROKES = b"pw-Zq8\x089\r"
WINE_VARIABLES = ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES")


def windows_path(path: Path) -> str:
    """The name wine gives a Linux path: drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


def expiry_day(cert: Path) -> str:
    """The day a PEM certificate ends, as "2027-01-31" (UTC)."""
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", str(cert)],
                         check=True, capture_output=True, text=True).stdout
    seconds = ssl.cert_time_to_seconds(end.strip().removeprefix("notAfter="))
    return time.strftime("%Y-%m-%d", time.gmtime(seconds))


class WineSmokeTest(E2ETestCase):
    def wine(self, service: Service | None, args: list[str], *, trust: bool = True,
             keystrokes: bytes | None = None, ca_file: str | None = None,
             password_variable: str | None = None, **options) -> Run:
        """Runs ossimar.exe under wine, with password_variable, when given,
        as OSSIMAR_PASSWORD. Wine keeps files of its own under HOME and
        TMPDIR, so only the working directory is watched here."""
        env = run_env(None)
        for name in WINE_VARIABLES:
            env[name] = os.environ[name]
        if password_variable is not None:
            env["OSSIMAR_PASSWORD"] = password_variable
        if ca_file is not None:
            env["SSL_CERT_FILE"] = ca_file
        elif service is not None and trust:
            env["SSL_CERT_FILE"] = windows_path(service.ca_file)
        before = tree(self.work_dir)
        run = run_binary(args, keystrokes=keystrokes, env=env, cwd=str(self.work_dir),
                         prefix=["wine"], **options)
        self.assertFalse(run.note, run.describe())
        self.assertTrue(run.terminal_restored, "terminal settings changed\n" + run.describe())
        self.assertEqual(tree(self.work_dir), before, "files changed\n" + run.describe())
        outputs = [run.stdout, run.stderr, run.terminal]
        if service is not None:
            outputs.append(service.log())
            secrets = [PASSWORD, *service.tokens()]
            if password_variable is not None:
                secrets.append(password_variable)
            for secret in secrets:
                for text in outputs:
                    self.assertNotIn(secret, text, "a secret leaked\n" + run.describe())
        return run

    def set_args(self, service: Service, *extra: str) -> list[str]:
        return ["set", "-u", DEFAULT_USER, "-hostURL", service.entry_url, "-tenantID",
                TENANT, "-cname", CNAME, *extra]

    def test_help_and_option_errors(self):
        linux = os.environ.get("OSSIMAR_LINUX_BINARY")
        cases = [([], 2, "set/delete/favicon sub command is required\n", ""),
                 (["set", "-bogus"], 2, "", "flag provided but not defined: -bogus\n"),
                 (["favicon", "-h"], 0, "", "Usage of favicon:\n")]
        for args, status, stdout_start, stderr_start in cases:
            with self.subTest(args=args):
                run = self.wine(None, args, stdin_tty=False)
                self.assertEqual(run.status, status, run.describe())
                self.assertTrue(run.stdout.startswith(stdout_start), run.describe())
                self.assertTrue(run.stderr.startswith(stderr_start), run.describe())
                # Line ends are the program's own, not the C runtime's CR LF.
                self.assertNotIn("\r", run.stdout + run.stderr)
                if linux:
                    native = subprocess.run([linux, *args], capture_output=True,
                                            stdin=subprocess.DEVNULL, text=True)
                    self.assertEqual((run.status, run.stdout, run.stderr),
                                     (native.returncode, native.stdout, native.stderr))

    def test_set_with_the_password_typed_at_the_console(self):
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        cert, key = s.issue(CNAME, self.work_dir)
        run = self.wine(s, self.set_args(s, "-cert", cert.name, "-key", key.name,
                                         "-verifySuccess=false"),
                        keystrokes=KEYSTROKES)
        self.assertRun(run, 0, PROMPT + set_warning(CNAME)
                       + f"Certificate successfully set for tenant: {TENANT}\n")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host),
                                 ("certificates", "POST", s.server_host)])
        self.assertNotIn(PASSWORD, run.terminal)
        self.assertEqual(s.connections()["by_host"], {s.entry_host: 1, s.server_host: 1})

    def test_password_read_without_a_console_fails_cleanly(self):
        s = self.start_service("--any-password")
        cert, key = s.issue(CNAME, self.work_dir)
        run = self.wine(s, self.set_args(s, "-cert", cert.name, "-key", key.name,
                                         "-insecure", "-verifySuccess=false"),
                        trust=False, stdin_tty=False)
        self.assertEqual(run.status, 1, run.describe())
        self.assertTrue(run.stdout.startswith(PROMPT), run.describe())
        message = run.stdout[len(PROMPT):]
        # The system's text for the failed GetConsoleMode, then a blank line.
        self.assertRegex(message, r"\A[^\n]+\.\n\n\Z", run.describe())
        self.assertEqual(run.stderr, "")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host)])
        print(f"\n  without a console: {message.strip()!r}", file=sys.stderr)

    def test_certificate_faults_fail_with_the_tls_error(self):
        # Wine's Schannel does not check certificates against the Windows
        # store by itself; with SSL_CERT_FILE libcurl checks the chain and
        # the name through the Windows certificate API, which wine has.
        other = self.start_service()
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        entry_only = [("discovery", "GET", s.entry_host)]
        # The data centre's certificate is broken, so the failure comes after
        # the password (and the control API on localhost stays reachable).
        cases = [("another CA", other.ca_file, None, []),
                 ("expired", s.ca_file, {"expired": True}, entry_only),
                 ("issued for another name", s.ca_file, {"issued_for": "other.localhost"},
                  entry_only)]
        for name, ca_file, fault, seen in cases:
            with self.subTest(name):
                s.reset()
                if fault is not None:
                    s.certificate(server_name="mc-dc1.localhost", **fault)
                run = self.wine(s, self.set_args(s, "-useLetsencrypt=true"),
                                ca_file=windows_path(ca_file),
                                keystrokes=KEYSTROKES if seen else None)
                self.assertEqual(run.status, 1, run.describe())
                self.assertIn("schannel", run.stdout, run.describe())
                self.assertEndpoints(s, seen)
                print(f"\n  {name}: {run.stdout.strip()!r}", file=sys.stderr)

    def test_file_named_outside_the_ansi_code_page(self):
        s = self.start_service("--any-password")
        name = "\u8bc1\u4e66 \u03ba.pem"
        run = self.wine(s, self.set_args(s, "-cert", name, "-key", "k.pem", "-insecure"),
                        stdin_tty=False)
        self.assertRun(run, 1, f"the provided file name does not exist: {name}\n\n")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host)])

    def test_verification_reaches_the_branded_endpoint_by_server_name(self):
        # The endpoint serves the file as uploaded; with a chain, the leaf
        # the backend reports must still be the server's own certificate.
        for name, with_issuer in (("leaf alone", False), ("leaf and its issuer", True)):
            with self.subTest(name):
                s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}",
                                       "--pending-probes", "0")
                cert, key = s.issue(CNAME, self.work_dir)
                if with_issuer:
                    cert.write_text(cert.read_text() + s.ca_file.read_text())
                run = self.wine(s, self.set_args(s, "-cert", cert.name, "-key", key.name),
                                keystrokes=KEYSTROKES, timeout=150)
                self.assertRun(
                    run, 0,
                    PROMPT
                    + "waiting for branding settings to update\n"
                    + "\n"
                    + "New branding settings have been successfully updated for the provided "
                    "certificate.\n"
                    + f'Please create a CNAME record for your domain that will point to "{s.branded_host}".\n'
                    + f"Certificate successfully set for tenant: {TENANT}\n",
                )
                probe = s.requests()[-1]
                self.assertEqual((probe["endpoint"], probe["host"], probe["sni"], probe["status"]),
                                 ("branded", CNAME, CNAME, 200))
                self.assertEqual(s.connections()["handshake_failures_by_sni"], {})

    def test_status_asks_the_dns_server_and_probes_the_branded_endpoint(self):
        # c-ares on Windows sockets asks knotd; the probe goes through
        # Schannel with the domain as TLS server name.
        s = self.start_service("--any-tenant")
        target = s.branded_host.split(":")[0]
        dns = DnsServer()
        self.addCleanup(dns.stop)
        dns.start({"example": zone(f"portal.a CNAME {target}.",
                                   "old CNAME old-host.example.",
                                   "old-host A 192.0.2.44")})
        good, moved = "portal.a.example", "old.example"
        # Valid long enough for no warning about its end.
        s.issue_batch([good], self.work_dir, days=90)
        cert = self.work_dir / good / "fullchain.pem"
        s.certificate(server_name=good, tenant_id=TENANT, cert_pem=cert.read_text(),
                      key_pem=(self.work_dir / good / "privkey.pem").read_text())
        # Uploaded and served, but its CNAME still points at the old host.
        s.certificate(server_name=moved, tenant_id="22222222-2222-3333-4444-555555555555",
                      expires_in_days=60)

        def status(cname: str, *extra: str) -> Run:
            return self.wine(s, ["status", "-cname", cname, "-u", DEFAULT_USER, "-hostURL",
                                 s.entry_url, *extra, "-dnsServer", dns.server],
                             stdin_tty=False)

        run = status(good, "-cert", f"{good}\\fullchain.pem")
        self.assertRun(run, 0, f"{good}: healthy, CNAME to {target}, certificate valid until "
                               f"{expiry_day(cert)}\n")
        run = status(moved)
        self.assertRun(run, 1,
                       f"error[dns-wrong-target]: {moved} is a CNAME to old-host.example "
                       f"({moved} \u2192 old-host.example), not to {target}: point the CNAME "
                       f"record of {moved} at {target}\n"
                       f"{moved}: 1 error, 0 warnings\n")
        self.assertEqual(
            [(r["endpoint"], r["host"], r["sni"], r["status"]) for r in s.requests()],
            [("discovery", s.entry_host, "localhost", 200), ("branded", good, good, 200),
             ("discovery", s.entry_host, "localhost", 200), ("branded", moved, moved, 200)])
        self.assertEqual(s.connections()["handshake_failures_by_sni"], {})

    def test_sync_of_two_tenants_with_the_password_in_the_environment(self):
        # Not ASCII, so that reading the variable as UTF-16 matters.
        password = "fleet p@ss+w\u00f6rd"
        tenants = (("11111111-2222-3333-4444-555555555555", "a.fleet.localhost"),
                   ("{22222222-2222-3333-4444-555555555555}", "b.fleet.localhost"))
        s = self.start_service("--user", f"{DEFAULT_USER}:{password}", "--pending-probes", "0",
                               *[arg for tenant, _ in tenants
                                 for arg in ("--tenant", tenant.strip("{}"))])
        files = {cname: s.issue(cname, self.work_dir) for _, cname in tenants}
        fleet = self.work_dir / "fleet.toml"
        lines = [f'user = "{DEFAULT_USER}"', f'hostURL = "{s.entry_url}"']
        for tenant, cname in tenants:
            cert, key = files[cname]
            lines += ["[[tenant]]", f'id = "{tenant}"', f'cname = "{cname}"',
                      f'cert = "{cert.name}"', f'key = "{key.name}"']
        fleet.write_text("\n".join(lines) + "\n")

        def report(what: str) -> str:
            return "".join(f"{cname} ({tenant}): {what}\n" for tenant, cname in tenants)

        run = self.wine(s, ["sync", "-f", windows_path(fleet), "-verifySuccess=false"],
                        password_variable=password, stdin_tty=False)
        self.assertRun(run, 0, report("certificate uploaded, not verified")
                       + "2 tenants: 0 unchanged, 2 changed, 0 failed\n")
        uploads = [r for r in s.requests() if r["endpoint"] == "certificates"]
        bodies = {json.loads(r["body"])["cname"]: json.loads(r["body"]) for r in uploads}
        self.assertEqual(bodies, {
            cname: {"certificate": files[cname][0].read_text(),
                    "key": files[cname][1].read_text(), "tenant_id": tenant, "cname": cname,
                    "use_letsencrypt": False}
            for tenant, cname in tenants})
        self.assertEqual([r["status"] for r in uploads], [204, 204])

        # The endpoint serves each uploaded leaf now, so nothing is left.
        run = self.wine(s, ["sync", "-f", windows_path(fleet), "-dryRun"], stdin_tty=False)
        self.assertRun(run, 0, report("unchanged")
                       + "2 tenants: 2 unchanged, 0 to change, 0 failed\n")
        # It signed in for nothing and sent nothing.
        endpoints = [r["endpoint"] for r in s.requests()]
        self.assertEqual((endpoints.count("token"), endpoints.count("certificates")), (1, 2))


def main() -> int:
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(WineSmokeTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{passed} passed, {failed} failed")
    return 0 if result.wasSuccessful() and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
