"""A renewal with no person at the keyboard, with the real tools: certbot
renews a certificate from a local pebble (an ACME test server), and its
deploy hook runs `ossimar set` with the password from a file, standard input
not a terminal, verification on. The branded endpoint must then serve the
certificate that pebble issued."""

import json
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

from harness import CNAME, DEFAULT_USER, SLOWDOWN, TENANT, E2ETestCase, binary

PASSWORD = "renew p@ss+\u00e9"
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
    def test_deploy_hook_sets_the_renewed_certificate(self):
        for tool in ("certbot", "pebble", "openssl"):
            if shutil.which(tool) is None:
                self.fail(f"{tool} is needed (bash scripts/setup.sh installs it)")
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}", "--pending-probes", "0")
        scratch = Path(tempfile.mkdtemp(prefix="ossimar-e2e-renewal-"))
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        pebble = Pebble(self, scratch)

        # ossimar trusts the service's CA for its own calls and pebble's
        # root for the branded endpoint, which will serve pebble's chain.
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

        # The first certificate, obtained without a hook.
        run([*certbot, "certonly", "--agree-tos", "--register-unsafely-without-email",
             "--server", pebble.directory_url, "--manual", "--preferred-challenges", "http",
             "--manual-auth-hook", "true", "--manual-cleanup-hook", "true",
             "-d", CNAME], env=env, stdin=subprocess.DEVNULL, timeout=120 * SLOWDOWN)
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


if __name__ == "__main__":
    unittest.main()
