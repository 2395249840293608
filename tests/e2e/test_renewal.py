"""Renewals with no person at the keyboard, with the real tools: certbot
renews certificates from a local pebble (an ACME test server), and its
deploy hook runs `ossimar set` (or `ossimar sync` for a fleet) with the
password from a file, standard input not a terminal, verification on. The
branded endpoints must then serve the certificates that pebble issued."""

import json
import re
import os
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from harness import (CNAME, DEFAULT_USER, SLOWDOWN, TENANT, E2ETestCase, binary, fast_clock,
                     run_binary)

PASSWORD = "renew p@ss+\u00e9"
TENANT_B = "22222222-3333-4444-5555-666666666666"
# Verification waits a minute before its first probe in the real binary.
HOOK_TIMEOUT = 300.0 * SLOWDOWN


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def run(args: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


class Pebble:
    """A local ACME server on 127.0.0.1 that skips challenge validation,
    serving its API with a certificate made here. Stopped by the test."""

    def __init__(self, test: unittest.TestCase, directory: Path):
        self.dir = directory
        self.make_tls_certificate()
        self.port = free_port()
        self.management_port = free_port()
        config = directory / "pebble.json"
        config.write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.management_port}",
            "certificate": str(directory / "tls.pem"),
            "privateKey": str(directory / "tls.key"),
            "httpPort": free_port(),
            "tlsPort": free_port(),
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }}))
        self.log_path = directory / "pebble.log"
        log = open(self.log_path, "wb")
        test.addCleanup(log.close)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PEBBLE_VA_ALWAYS_VALID": "1",
            "PEBBLE_VA_NOSLEEP": "1",
            # No nonce is refused, so that no client has to retry.
            "PEBBLE_WFE_NONCEREJECT": "0",
        }
        self.process = subprocess.Popen(["pebble", "-config", str(config)], cwd=directory,
                                        env=env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        self.context = ssl.create_default_context(cafile=str(self.tls_ca))
        deadline = time.monotonic() + 30 * SLOWDOWN
        while True:
            try:
                self.get(f"{self.directory_url}")
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("pebble did not start:\n"
                                         + self.log_path.read_text(errors="replace"))
                time.sleep(0.1)

    def make_tls_certificate(self):
        d = self.dir
        self.tls_ca = d / "tls-ca.pem"
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", str(d / "tls-ca.key"),
             "-out", str(self.tls_ca), "-subj", "/CN=ossimar test ACME TLS CA", "-days", "2",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"])
        run(["openssl", "req", *ec, "-keyout", str(d / "tls.key"), "-out", str(d / "tls.csr"),
             "-subj", "/CN=127.0.0.1"])
        (d / "tls.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run(["openssl", "x509", "-req", "-in", str(d / "tls.csr"), "-CA", str(self.tls_ca),
             "-CAkey", str(d / "tls-ca.key"), "-CAcreateserial", "-out", str(d / "tls.pem"),
             "-days", "2", "-extfile", str(d / "tls.ext")])

    @property
    def directory_url(self) -> str:
        return f"https://127.0.0.1:{self.port}/dir"

    def get(self, url: str) -> str:
        with urllib.request.urlopen(url, context=self.context, timeout=10) as answer:
            return answer.read().decode()

    def root(self) -> str:
        """The root that pebble made at start, which issued everything."""
        return self.get(f"https://127.0.0.1:{self.management_port}/roots/0")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class CertbotRenewalTest(E2ETestCase):
    def start_tools(self, *service_args: str):
        """The service, pebble, and certbot's command and environment;
        ossimar trusts the service's CA for its own calls and pebble's root
        for the branded endpoints, which will serve pebble's chains."""
        for tool in ("certbot", "pebble", "openssl"):
            if shutil.which(tool) is None:
                self.fail(f"{tool} is needed (bash scripts/setup.sh installs it)")
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}", "--pending-probes", "0",
                               *service_args)
        scratch = Path(tempfile.mkdtemp(prefix="ossimar-e2e-renewal-"))
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        pebble = Pebble(self, scratch)
        trust = scratch / "trust.pem"
        trust.write_text(s.ca_file.read_text() + pebble.root())
        password_file = scratch / "password"
        password_file.write_text(PASSWORD + "\n")
        password_file.chmod(0o600)
        hook_dir = scratch / "hook"
        hook_dir.mkdir()

        certbot_dir = scratch / "certbot"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.home_dir),
            "TMPDIR": str(self.tmp_dir),
            "TZ": "UTC",
            "REQUESTS_CA_BUNDLE": str(pebble.tls_ca),
            "SSL_CERT_FILE": str(trust),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        certbot = [
            "certbot", "--non-interactive",
            "--config-dir", str(certbot_dir / "config"),
            "--work-dir", str(certbot_dir / "work"),
            "--logs-dir", str(certbot_dir / "logs"),
        ]
        return s, pebble, password_file, hook_dir, certbot_dir, env, certbot

    def obtain(self, certbot, pebble, env, name):
        """A first certificate for name, obtained without a hook."""
        run([*certbot, "certonly", "--agree-tos", "--register-unsafely-without-email",
             "--server", pebble.directory_url, "--manual", "--preferred-challenges", "http",
             "--manual-auth-hook", "true", "--manual-cleanup-hook", "true",
             "-d", name], env=env, stdin=subprocess.DEVNULL, timeout=120 * SLOWDOWN)

    def test_deploy_hook_sets_the_renewed_certificate(self):
        s, pebble, password_file, hook_dir, certbot_dir, env, certbot = self.start_tools()
        self.obtain(certbot, pebble, env, CNAME)
        live = certbot_dir / "config" / "live" / CNAME
        first = (live / "fullchain.pem").read_text()

        # The renewal, as a timer runs it, with the hook as README shows it;
        # its outcome is kept for the test.
        # certbot wants the hook's first word to be a program: hence env.
        hook = (f"env OSSIMAR_PASSWORD_FILE={shlex.quote(str(password_file))}"
                f" {shlex.quote(binary())} set -u {DEFAULT_USER} -hostURL {s.entry_url}"
                f" -tenantID {TENANT} -cname {CNAME}"
                ' -cert "$RENEWED_LINEAGE/fullchain.pem" -key "$RENEWED_LINEAGE/privkey.pem"')
        recorded = (f"{hook} >{shlex.quote(str(hook_dir / 'out'))}"
                    f" 2>{shlex.quote(str(hook_dir / 'err'))};"
                    f" echo $? >{shlex.quote(str(hook_dir / 'status'))}")
        started = time.monotonic()
        renewal = subprocess.run(
            [*certbot, "renew", "--force-renewal", "--no-random-sleep-on-renew",
             "--deploy-hook", recorded],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=HOOK_TIMEOUT)
        print(f"\nrenewal with the deploy hook took {time.monotonic() - started:.0f} s",
              file=sys.stderr)
        self.assertEqual(renewal.returncode, 0, renewal.stdout + renewal.stderr)

        outcome = {name: (hook_dir / name).read_text() for name in ("status", "out", "err")}
        self.assertEqual(
            (outcome["status"], outcome["out"], outcome["err"]),
            ("0\n",
             "waiting for branding settings to update\n"
             "\n"
             "New branding settings have been successfully updated for the provided "
             "certificate.\n"
             f'Please create a CNAME record for your domain that will point to "{s.branded_host}".\n'
             f"Certificate successfully set for tenant: {TENANT}\n",
             ""))

        fullchain = (live / "fullchain.pem").read_text()
        privkey = (live / "privkey.pem").read_text()
        self.assertNotEqual(fullchain, first, "certbot did not renew")
        self.assertEqual([r["endpoint"] for r in s.requests()],
                         ["discovery", "token", "certificates", "branded"])
        upload = json.loads(s.requests()[2]["body"])
        self.assertEqual((upload["certificate"], upload["key"], upload["tenant_id"],
                          upload["cname"], upload["use_letsencrypt"]),
                         (fullchain, privkey, TENANT, CNAME, False))
        probe = s.requests()[3]
        self.assertEqual((probe["sni"], probe["status"]), (CNAME, 200))
        self.assertEqual(s.state()["certificates"][CNAME]["tenant_id"], TENANT)
        for where, text in (("hook output", outcome["out"] + outcome["err"]),
                            ("certbot output", renewal.stdout + renewal.stderr),
                            ("certbot log",
                             (certbot_dir / "logs" / "letsencrypt.log").read_text()),
                            ("service log", s.log())):
            self.assertNotIn(PASSWORD, text, where)


    def test_fleet_sync_heals_a_failed_upload_on_the_next_run(self):
        """Two tenants; certbot renews both and its deploy hook runs `sync`
        after each renewal. The service answers 503 to b's first six
        uploads: the first run runs out of attempts for b (exit 1), the
        second uploads only b (exit 0), and the daily run after them sends
        nothing and asks for no password (exit 0)."""
        tenants = {"a.renew.localhost": TENANT, "b.renew.localhost": TENANT_B}
        s, pebble, password_file, hook_dir, certbot_dir, env, certbot = self.start_tools(
            *[arg for tenant in tenants.values() for arg in ("--tenant", tenant)])
        live = certbot_dir / "config" / "live"
        fleet = hook_dir.parent / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{tenant}"\ncname = "{name}"\n'
            f'cert = "{live / name / "fullchain.pem"}"\nkey = "{live / name / "privkey.pem"}"\n'
            for name, tenant in tenants.items()))
        for name in tenants:
            self.obtain(certbot, pebble, env, name)
        s.script(endpoint="certificates", tenant_id=TENANT_B, status=503,
                 body="busy\n", times=6)

        # The hook as README shows it; each run's outcome is kept apart,
        # under the name of the lineage just renewed. The binary's clock
        # runs faster so that the minute before verification passes in a
        # second (the variables are the hook's own: certbot keeps its clock).
        clock = fast_clock({})
        hook = (f"env OSSIMAR_PASSWORD_FILE={shlex.quote(str(password_file))} "
                + " ".join(f"{k}={shlex.quote(v)}" for k, v in clock.items())
                + f" {shlex.quote(binary())} sync -f {shlex.quote(str(fleet))}")
        recorded = "sh -c " + shlex.quote(
            f'd={shlex.quote(str(hook_dir))}/$(basename "$RENEWED_LINEAGE");'
            f' {hook} >"$d.out" 2>"$d.err"; echo $? >"$d.status";'
            f' basename "$RENEWED_LINEAGE" >>{shlex.quote(str(hook_dir / "order"))}')
        renewal = subprocess.run(
            [*certbot, "renew", "--force-renewal", "--no-random-sleep-on-renew",
             "--deploy-hook", recorded],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=HOOK_TIMEOUT)
        self.assertEqual(renewal.returncode, 0, renewal.stdout + renewal.stderr)
        self.assertEqual((hook_dir / "order").read_text().split(), list(tenants))

        def outcome(name):
            return tuple((hook_dir / f"{name}.{part}").read_text()
                         for part in ("status", "out", "err"))

        a, b = (f"{name} ({tenant})" for name, tenant in tenants.items())
        a_, b_ = re.escape(a), re.escape(b)
        first = outcome("a.renew.localhost")
        self.assertEqual(first[0], "1\n", first)
        self.assertRegex(first[1], "^" + "".join([
            f"{b_}: attempt {n} of 5 answered 503; next attempt in [0-8] s\n" for n in range(1, 5)])
            + f"{b_}: attempt 5 of 5 answered 503; no attempts left\n"
            "busy\n"  # the last answer's body, as set shows it
            "waiting for 1 tenant to serve the change\n"
            "check 1 of 11: 1 served, 0 pending\n"
            f"{a_}: certificate uploaded, served\n"
            f"{b_}: upload failed after 5 attempts: failed to set certificate: "
            "failed to make request\n"
            "2 tenants: 0 unchanged, 1 changed, 1 failed\n$")
        self.assertEqual(first[2], "")
        second = outcome("b.renew.localhost")
        self.assertEqual(second[0], "0\n", second)
        self.assertRegex(second[1],
            f"^{b_}: attempt 1 of 5 answered 503; next attempt in [01] s\n"
            "waiting for 1 tenant to serve the change\n"
            "check 1 of 11: 1 served, 0 pending\n"
            f"{a_}: unchanged\n"
            f"{b_}: certificate uploaded, served\n"
            "2 tenants: 1 unchanged, 1 changed, 0 failed\n$")
        self.assertEqual(second[2], "")

        # The daily run, as the timer starts it.
        daily = run_binary(["sync", "-f", str(fleet)], stdin_tty=False, cwd=str(self.work_dir),
                           env={**env, "OSSIMAR_PASSWORD_FILE": str(password_file)})
        self.assertEqual((daily.status, daily.stdout, daily.stderr),
                         (0, f"{a}: unchanged\n{b}: unchanged\n"
                             "2 tenants: 2 unchanged, 0 changed, 0 failed\n", ""),
                         daily.describe())

        # At the service: a token for each run that had work, b's six 503s
        # and then one upload for each tenant, of the files certbot renewed.
        requests = s.requests()
        self.assertEqual([r["endpoint"] for r in requests].count("token"), 2)
        uploads = [(json.loads(r["body"]), r["status"]) for r in requests
                   if r["endpoint"] == "certificates"]
        self.assertEqual({name: [status for u, status in uploads if u["cname"] == name]
                          for name in tenants},
                         {"a.renew.localhost": [204], "b.renew.localhost": [503] * 6 + [204]})
        for name, tenant in tenants.items():
            body = next(u for u, status in uploads if u["cname"] == name and status == 204)
            self.assertEqual(body, {
                "certificate": (live / name / "fullchain.pem").read_text(),
                "key": (live / name / "privkey.pem").read_text(),
                "tenant_id": tenant, "cname": name, "use_letsencrypt": False})
            self.assertEqual(s.state()["certificates"][name]["tenant_id"], tenant)
        for where, text in (("hook output", "".join(first + second)),
                            ("daily run", daily.stdout + daily.stderr),
                            ("certbot output", renewal.stdout + renewal.stderr),
                            ("certbot log",
                             (certbot_dir / "logs" / "letsencrypt.log").read_text()),
                            ("service log", s.log())):
            self.assertNotIn(PASSWORD, text, where)


if __name__ == "__main__":
    unittest.main()
