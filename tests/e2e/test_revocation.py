"""Revocation end to end: leaves issued by an intermediate of the local
service's CA name CRL distribution points on a plain HTTP server of the
test's, which counts what it is asked; `status` and `sync` look the served
certificates and the files up in the lists it serves."""

import datetime
import http.server
import json
import shutil
import tempfile
import threading
import unittest
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from harness import DEFAULT_USER, E2ETestCase, fast_clock, run_env

PASSWORD = "crl p@ss+w\u00f6rd"
NOW = datetime.datetime.now(datetime.timezone.utc)
HOUR = datetime.timedelta(hours=1)
DAY = datetime.timedelta(days=1)


class ListServer:
    """Serves bytes by path over plain HTTP on 127.0.0.1; counts requests."""

    def __init__(self, test: unittest.TestCase):
        self.bodies: dict[str, bytes] = {}
        self.asked: list[str] = []
        lists = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                lists.asked.append(self.path)
                body = lists.bodies.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        test.addCleanup(self.stop)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server.server_port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Intermediate:
    """An issuing CA below the local service's root, as public CAs have."""

    def __init__(self, service):
        root_key = serialization.load_pem_private_key(
            (service.state_dir / "ca.key").read_bytes(), None)
        root = x509.load_pem_x509_certificate(service.ca_file.read_bytes())
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Local issuing CA R1")])
        self.cert = (
            x509.CertificateBuilder().subject_name(name).issuer_name(root.subject)
            .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 300 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                         False, False), critical=True)
            .sign(root_key, hashes.SHA256()))
        self.leaf_key = ec.generate_private_key(ec.SECP256R1())

    def leaf(self, cname: str, *crl_urls: str) -> x509.Certificate:
        builder = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cname)]))
            .issuer_name(self.cert.subject).public_key(self.leaf_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(NOW - HOUR).not_valid_after(NOW + 89 * DAY)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(cname)]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.OID_SERVER_AUTH]), critical=False))
        if crl_urls:
            builder = builder.add_extension(x509.CRLDistributionPoints([
                x509.DistributionPoint([x509.UniformResourceIdentifier(u)], None, None, None)
                for u in crl_urls]), critical=False)
        return builder.sign(self.key, hashes.SHA256())

    def crl(self, revoked=(), *, key=None, this_update=None, next_update=None,
            pem=False, scope=None) -> bytes:
        builder = (x509.CertificateRevocationListBuilder().issuer_name(self.cert.subject)
                   .last_update(this_update or NOW - HOUR)
                   .next_update(next_update or NOW + 6 * DAY))
        if scope is not None:
            builder = builder.add_extension(scope, critical=True)
        for cert, when, reason in revoked:
            entry = (x509.RevokedCertificateBuilder().serial_number(cert.serial_number)
                     .revocation_date(when))
            if reason is not None:
                entry = entry.add_extension(x509.CRLReason(reason), critical=False)
            builder = builder.add_revoked_certificate(entry.build())
        crl = builder.sign(key or self.key, hashes.SHA256())
        return crl.public_bytes(serialization.Encoding.PEM if pem else serialization.Encoding.DER)

    def files(self, cert: x509.Certificate) -> tuple[str, str]:
        chain = (cert.public_bytes(serialization.Encoding.PEM)
                 + self.cert.public_bytes(serialization.Encoding.PEM)).decode()
        key = self.leaf_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()).decode()
        return chain, key


def serial(cert: x509.Certificate) -> str:
    text = format(cert.serial_number, "X")
    return "0" * (len(text) % 2) + text


class RevocationTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--any-tenant", "--user",
                                          f"{DEFAULT_USER}:{PASSWORD}", "--pending-probes", "0")
        self.ca = Intermediate(self.service)
        self.lists = ListServer(self)

    def serve(self, cname: str, cert: x509.Certificate, tenant="11111111-2222-3333-4444-555555555555"):
        chain, key = self.ca.files(cert)
        self.service.certificate(server_name=cname, tenant_id=tenant, cert_pem=chain, key_pem=key)

    def status_json(self, cname: str, *extra: str):
        run = self.ossimar(self.service, ["status", "-u", DEFAULT_USER, "-hostURL",
                                          self.service.entry_url, "-cname", cname, "-json",
                                          *extra])
        return run, json.loads(run.stdout)

    @staticmethod
    def revocation_findings(report) -> list[tuple[str, str, str]]:
        return [(f["severity"], f["code"], f["message"]) for f in report["findings"]
                if f["code"] in ("served-revoked", "file-revoked", "revocation-unknown")]

    def test_the_served_certificate_is_looked_up_in_its_list(self):
        cname = "portal.crl.localhost"
        url = self.lists.url("/r1.crl")
        cert = self.ca.leaf(cname, url)
        other = self.ca.leaf(cname, url)
        stranger = ec.generate_private_key(ec.SECP256R1())
        revoked_at = (NOW - 2 * DAY).replace(microsecond=0)
        when = revoked_at.strftime("%Y-%m-%dT%H:%M:%SZ")
        quoted = f'"{url}"'
        cases = [
            ("revoked, with its reason", self.ca.crl([(cert, revoked_at, x509.ReasonFlags.key_compromise)]),
             "revoked", [("error", "served-revoked",
                          f"the served certificate (serial {serial(cert)}) was revoked on {when} "
                          "(reason keyCompromise): upload a reissued certificate, or run ossimar sync")]),
            ("revoked without a reason, in PEM",
             self.ca.crl([(cert, revoked_at, None)], pem=True), "revoked",
             [("error", "served-revoked",
               f"the served certificate (serial {serial(cert)}) was revoked on {when} "
               "(reason unspecified): upload a reissued certificate, or run ossimar sync")]),
            ("another certificate revoked", self.ca.crl([(other, revoked_at, None)]), "good", []),
            ("signed by another key", self.ca.crl(key=stranger), "unknown",
             [("warning", "revocation-unknown",
               f"cannot tell whether the served certificate (serial {serial(cert)}) is revoked: "
               f"{quoted} cannot be trusted: it is not signed by the certificate's issuer")]),
            ("out of date", self.ca.crl(this_update=NOW - 9 * DAY, next_update=NOW - 2 * DAY),
             "unknown", None),
            ("not valid yet", self.ca.crl(this_update=NOW + DAY, next_update=NOW + 8 * DAY),
             "unknown", None),
            ("not a list", b"<html>maintenance</html>\n", "unknown",
             [("warning", "revocation-unknown",
               f"cannot tell whether the served certificate (serial {serial(cert)}) is revoked: "
               f"{quoted} holds no X509 CRL block in the PEM text")]),
            ("missing", None, "unknown",
             [("warning", "revocation-unknown",
               f"cannot tell whether the served certificate (serial {serial(cert)}) is revoked: "
               f"{quoted} answered 404")]),
        ]
        self.serve(cname, cert)
        for name, body, state, findings in cases:
            with self.subTest(name):
                if body is None:
                    self.lists.bodies.pop("/r1.crl", None)
                else:
                    self.lists.bodies["/r1.crl"] = body
                run, report = self.status_json(cname)
                self.assertEqual(report["served"]["revocation"], state, run.describe())
                got = self.revocation_findings(report)
                if findings is None:
                    self.assertEqual([(s, c) for s, c, _ in got],
                                     [("warning", "revocation-unknown")], got)
                    self.assertRegex(got[0][2], "it is (out of date|not valid before)")
                else:
                    self.assertEqual(got, findings)
                if state == "revoked":
                    self.assertEqual((report["served"]["revoked_at"], run.status), (when, 1))
                else:
                    self.assertNotIn("revoked_at", report["served"])

        # Off: nothing is fetched, nothing said.
        asked = len(self.lists.asked)
        run, report = self.status_json(cname, "-revocation=false")
        self.assertIsNone(report["served"]["revocation"])
        self.assertEqual(self.revocation_findings(report), [])
        self.assertEqual(len(self.lists.asked), asked)

    def test_a_list_answers_only_for_the_certificates_of_its_scope(self):
        """A shard of a partitioned list answers for the certificates that
        name it, and a list of end entities' or CAs' certificates for those
        only; a removeFromCRL entry takes a certificate off."""
        cname = "shard.crl.localhost"
        shard1, shard2 = self.lists.url("/shard-1.crl"), self.lists.url("/shard-2.crl")
        cert = self.ca.leaf(cname, shard1)
        revoked_at = (NOW - 2 * DAY).replace(microsecond=0)
        revoked = [(cert, revoked_at, x509.ReasonFlags.key_compromise)]
        cannot = (f"cannot tell whether the served certificate (serial {serial(cert)}) is "
                  f'revoked: "{shard1}" covers another scope: ')

        def scope(*urls, user=False, ca=False):
            return x509.IssuingDistributionPoint(
                full_name=[x509.UniformResourceIdentifier(u) for u in urls] or None,
                relative_name=None, only_contains_user_certs=user, only_contains_ca_certs=ca,
                only_some_reasons=None, indirect_crl=False, only_contains_attribute_certs=False)

        cases = [
            ("the shard it names", self.ca.crl(revoked, scope=scope(shard1)), "revoked", None),
            # A CDN's mix-up, or anyone on the plain-HTTP path.
            ("another shard at its URL", self.ca.crl(scope=scope(shard2)), "unknown",
             cannot + "its issuing distribution point names none of the certificate's "
                      "distribution points"),
            ("end entities only", self.ca.crl(revoked, scope=scope(user=True)), "revoked", None),
            ("CA certificates only", self.ca.crl(scope=scope(ca=True)), "unknown",
             cannot + "it holds only CA certificates, and the certificate is not a CA's"),
            ("taken off the list",
             self.ca.crl([(cert, revoked_at, x509.ReasonFlags.remove_from_crl)]), "good", None),
        ]
        self.serve(cname, cert)
        for name, body, state, message in cases:
            with self.subTest(name):
                self.lists.bodies["/shard-1.crl"] = body
                run, report = self.status_json(cname)
                self.assertEqual(report["served"]["revocation"], state, run.describe())
                got = self.revocation_findings(report)
                if state == "unknown":
                    self.assertEqual(got, [("warning", "revocation-unknown", message)])
                elif state == "revoked":
                    self.assertEqual([c for _, c, _ in got], ["served-revoked"])
                else:
                    self.assertEqual(got, [])
        self.assertNotIn("/shard-2.crl", self.lists.asked)

    def test_an_unreachable_or_oversized_list_is_a_warning(self):
        cname = "portal.crl.localhost"
        big = self.lists.url("/big.crl")
        closed = "http://127.0.0.1:9/r1.crl"
        self.lists.bodies["/big.crl"] = b"\x30\x84" + b"\0" * (65 << 20)
        for url, words in ((closed, "cannot fetch"), (big, "response body exceeds the limit")):
            with self.subTest(url):
                self.serve(cname, self.ca.leaf(cname, url))
                run, report = self.status_json(cname)
                got = self.revocation_findings(report)
                self.assertEqual([(s, c) for s, c, _ in got], [("warning", "revocation-unknown")])
                self.assertIn(words, got[0][2])
                self.assertEqual(report["served"]["revocation"], "unknown")

    def test_a_fleet_fetches_each_list_once(self):
        a, b = self.lists.url("/a.crl"), self.lists.url("/b.crl")
        self.lists.bodies["/a.crl"] = self.ca.crl()
        self.lists.bodies["/b.crl"] = self.ca.crl()
        lines = [f'user = "{DEFAULT_USER}"', f'hostURL = "{self.service.entry_url}"']
        certs = []
        for i in range(100):
            cname = f"t{i}.crl.localhost"
            tenant = f"{i:08d}-2222-3333-4444-555555555555"
            cert = self.ca.leaf(cname, a if i % 2 else b)
            certs.append(cert)
            self.serve(cname, cert, tenant)
            lines += ["[[tenant]]", f'id = "{tenant}"', f'cname = "{cname}"', "letsencrypt = true"]
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text("\n".join(lines) + "\n")
        run = self.ossimar(self.service, ["status", "-f", str(fleet), "-json"])
        reports = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual({r["served"]["revocation"] for r in reports}, {"good"}, run.describe())
        self.assertEqual(sorted(self.lists.asked), ["/a.crl", "/b.crl"])

        # The metrics carry the verdict, by a list fetched again this run.
        folder = Path(tempfile.mkdtemp(prefix="ossimar-metrics-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.lists.bodies["/b.crl"] = self.ca.crl([(certs[0], NOW - DAY, None)])
        run = self.ossimar(self.service, ["status", "-f", str(fleet), "-prometheus",
                                          str(folder / "ossimar.prom")])
        metrics = (folder / "ossimar.prom").read_text()
        self.assertIn('ossimar_status_served_certificate_revoked{cname="t0.crl.localhost",'
                      'tenant_id="00000000-2222-3333-4444-555555555555"} 1\n', metrics)
        self.assertIn('ossimar_status_served_certificate_revoked{cname="t1.crl.localhost",'
                      'tenant_id="00000001-2222-3333-4444-555555555555"} 0\n', metrics)

        self.lists.asked.clear()
        run = self.ossimar(self.service, ["status", "-f", str(fleet), "-revocation=false"])
        self.assertEqual(self.lists.asked, [])

    def test_sync_replaces_a_revoked_certificate_and_never_uploads_one(self):
        url = self.lists.url("/r1.crl")
        names = ["a.crl.localhost", "b.crl.localhost", "c.crl.localhost"]
        tenants = [f"{i}{i}{i}{i}{i}{i}{i}{i}-2222-3333-4444-555555555555" for i in (1, 2, 3)]
        served = [self.ca.leaf(n, url) for n in names]
        for name, tenant, cert in zip(names, tenants, served):
            self.serve(name, cert, tenant)
        revoked_at = NOW - DAY
        self.lists.bodies["/r1.crl"] = self.ca.crl(
            [(cert, revoked_at, x509.ReasonFlags.superseded) for cert in served])
        # a's file holds a reissued certificate; b's the revoked one; c is
        # a Let's Encrypt tenant.
        files = {names[0]: self.ca.leaf(names[0], url), names[1]: served[1]}
        lines = [f'user = "{DEFAULT_USER}"', f'hostURL = "{self.service.entry_url}"']
        for name, tenant in zip(names, tenants):
            lines += ["[[tenant]]", f'id = "{tenant}"', f'cname = "{name}"']
            if name in files:
                chain, key = self.ca.files(files[name])
                (self.work_dir / f"{name}.pem").write_text(chain)
                (self.work_dir / f"{name}.key").write_text(key)
                lines += [f'cert = "{name}.pem"', f'key = "{name}.key"']
            else:
                lines.append("letsencrypt = true")
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text("\n".join(lines) + "\n")

        run = self.ossimar(self.service, ["sync", "-f", str(fleet), "-dryRun", "-json"],
                           env=fast_clock(run_env(self.service)))
        self.assertEqual(run.status, 1, run.describe())
        plans = {r["cname"]: r for r in map(json.loads, run.stdout.splitlines())}
        self.assertEqual([(plans[n]["action"], plans[n]["result"]) for n in names],
                         [("upload", "pending"), ("none", "failed"), ("request", "pending")])
        # Nothing replaces the revoked certificate it serves, so that is said too.
        self.assertEqual([f["code"] for f in plans[names[1]]["findings"]],
                         ["file-revoked", "served-revoked"])
        self.assertTrue(plans[names[1]]["findings"][1]["message"].endswith(
            "it stays until the tenant's files hold a reissued one"))
        self.assertIn(f"the certificate in {self.work_dir / names[1]}.pem (serial {serial(served[1])}) was "
                      "revoked on", plans[names[1]]["findings"][0]["message"])

        run = self.ossimar(self.service, ["sync", "-f", str(fleet), "-verifySuccess=false"],
                           password=PASSWORD, env=fast_clock(run_env(self.service)))
        self.assertEqual(run.status, 1, run.describe())
        uploads = [json.loads(r["body"]) for r in self.service.requests()
                   if r["endpoint"] == "certificates"]
        self.assertEqual(sorted((u["cname"], u["use_letsencrypt"]) for u in uploads),
                         [(names[0], False), (names[2], True)])


if __name__ == "__main__":
    unittest.main()
