"""The local service on its own: the behaviour the demo and the end-to-end
tests rely on but that the binary cannot show."""

import json
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import CNAME, DEFAULT_USER, TENANT, Service, LoopbackHTTPS, https_request

FORM = "application/x-www-form-urlencoded; charset=utf-8"
JSON = "application/json; charset=utf-8"


class LocalServiceTest(unittest.TestCase):
    maxDiff = None

    def start(self, *args):
        return Service(self, *args)

    def token(self, s, password="password", user=DEFAULT_USER):
        status, body = https_request(
            s, "POST", "mc-dc1.localhost", "/api/idp/v1/token",
            body=f"grant_type=password&username={user}&password={password}"
            "&client_id=backupAgent",
            headers={"Content-Type": FORM},
        )
        self.assertEqual(status, 200, body)
        return json.loads(body)["id_token"]

    def test_token_endpoint(self):
        s = self.start("--user", "ann@partner.localhost:right pass")
        form = "grant_type=password&username=ann%40partner.localhost&password={}&client_id={}"
        invalid_grant = {"error": "invalid_grant",
                         "error_description": "invalid username or password"}
        cases = [
            ("right password", FORM, form.format("right+pass", "backupAgent"), 200, None),
            ("wrong password", FORM, form.format("right", "backupAgent"), 401, invalid_grant),
            ("other client", FORM, form.format("right+pass", "browser"), 401,
             {"error": "invalid_client"}),
            ("no charset", "application/x-www-form-urlencoded",
             form.format("right+pass", "backupAgent"), 400,
             {"error": "invalid_request",
              "error_description": f"expected Content-Type {FORM}"}),
            ("other grant", FORM, form.format("right+pass", "backupAgent").replace(
                "grant_type=password", "grant_type=client_credentials"), 400,
             {"error": "unsupported_grant_type"}),
        ]
        for name, content_type, body, status, answer in cases:
            with self.subTest(name):
                got_status, got = https_request(s, "POST", "mc-dc1.localhost",
                                                "/api/idp/v1/token", body=body,
                                                headers={"Content-Type": content_type})
                self.assertEqual(got_status, status, got)
                if answer is not None:
                    self.assertEqual(json.loads(got), answer)
                else:
                    self.assertEqual(list(json.loads(got)), ["id_token"])
        self.assertEqual(len(s.tokens()), 1)
        # The form is recorded with its password masked, never in full.
        self.assertEqual(
            s.requests()[0]["form_masked"],
            "grant_type=password&username=ann%40partner.localhost&password=***"
            "&client_id=backupAgent",
        )
        self.assertNotIn("body", s.requests()[0])

    def test_any_password_for_the_demo_user(self):
        s = self.start("--any-password")
        self.token(s, password="whatever")
        status, body = https_request(s, "GET", "localhost",
                                     "/api/1/accounts/?login=admin%40partner.localhost")
        self.assertEqual((status, json.loads(body)),
                         (200, {"login": DEFAULT_USER, "server_url": s.server_url}))
        status, _ = https_request(s, "GET", "localhost", "/api/1/accounts/?login=eve")
        self.assertEqual(status, 404)

    def test_authorized_endpoints_refuse_bad_requests(self):
        s = self.start()
        bearer = "Bearer " + self.token(s)
        good = {"Content-Type": JSON, "Authorization": bearer}

        def error(code, message):
            return {"domain": "branding", "code": code, "message": message}

        upload = json.dumps({"certificate": "", "key": "", "tenant_id": TENANT,
                             "cname": CNAME, "use_letsencrypt": False})
        other_tenant = "{99999999-2222-3333-4444-555555555555}"
        cases = [
            ("no token", "POST", "/api/branding/v1/certificates", upload,
             {"Content-Type": JSON}, 401,
             error("unauthorized", "missing or invalid bearer token")),
            ("unknown token", "POST", "/api/branding/v1/favicon", "{}",
             {"Content-Type": JSON, "Authorization": "Bearer x"}, 401,
             error("unauthorized", "missing or invalid bearer token")),
            ("plain JSON type", "DELETE",
             f"/api/branding/v1/certificates?tenant_id={TENANT}", None,
             {"Authorization": bearer, "Content-Type": "application/json"}, 415,
             error("unsupported_media_type", f"expected {JSON}")),
            ("no certificate", "POST", "/api/branding/v1/certificates", upload, good, 400,
             error("invalid_certificate", "certificate is not PEM")),
            ("unknown tenant", "POST", "/api/branding/v1/certificates",
             upload.replace(TENANT, other_tenant), good, 404,
             error("tenant_not_found", f"tenant not found: {other_tenant}")),
            ("delete unknown tenant", "DELETE",
             "/api/branding/v1/certificates?tenant_id=%7B99999999-2222-3333-4444-555555555555%7D",
             None, good, 404, error("tenant_not_found", f"tenant not found: {other_tenant}")),
            ("image not Base64", "POST", "/api/branding/v1/favicon",
             json.dumps({"image": "AA*A", "hostname": CNAME}), good, 400,
             error("invalid_image", "image is not valid base64")),
            ("body not JSON", "POST", "/api/branding/v1/favicon", "image=AAAA", good, 400,
             error("bad_request",
                   "body is not JSON: Expecting value: line 1 column 1 (char 0)")),
        ]
        for name, method, path, body, headers, status, answer in cases:
            with self.subTest(name):
                got_status, got = https_request(s, method, "mc-dc1.localhost", path,
                                                body=body, headers=headers)
                self.assertEqual((got_status, json.loads(got)), (status, answer))
        self.assertEqual(s.state(), {"certificates": {}, "favicons": {}})

    def test_branded_endpoint_serves_the_installed_certificate(self):
        s = self.start("--pending-probes", "2")
        verifying = ssl.create_default_context(cafile=str(s.ca_file))

        def probe():
            return https_request(s, "GET", CNAME, "/", context=verifying)

        # Before a certificate is set the service's own one is presented.
        with self.assertRaises(ssl.SSLCertVerificationError):
            probe()
        status, _ = https_request(
            s, "POST", "mc-dc1.localhost", "/api/branding/v1/certificates",
            body=json.dumps({"certificate": "", "key": "", "tenant_id": "urn:uuid:" + TENANT,
                             "cname": CNAME, "use_letsencrypt": True}),
            headers={"Content-Type": JSON, "Authorization": "Bearer " + self.token(s)},
        )
        self.assertEqual(status, 204)
        self.assertEqual([probe()[0] for _ in range(3)], [503, 503, 200])
        self.assertEqual(s.connections()["handshake_failures_by_sni"], {CNAME: 1})

    def test_renewal_keeps_the_previous_certificate_while_pending(self):
        s = self.start("--pending-probes", "2")
        verifying = ssl.create_default_context(cafile=str(s.ca_file))
        bearer = "Bearer " + self.token(s)
        work = Path(s.state_dir) / "issued"
        work.mkdir()

        def install(cert, key):
            status, _ = https_request(
                s, "POST", "mc-dc1.localhost", "/api/branding/v1/certificates",
                body=json.dumps({"certificate": cert.read_text(), "key": key.read_text(),
                                 "tenant_id": TENANT, "cname": CNAME,
                                 "use_letsencrypt": False}),
                headers={"Content-Type": JSON, "Authorization": bearer},
            )
            self.assertEqual(status, 204)
            return ssl.PEM_cert_to_DER_cert(cert.read_text())

        def probe():
            conn = LoopbackHTTPS(CNAME, s.port, verifying)
            try:
                conn.request("GET", "/")
                status = conn.getresponse().status
                return status, conn.sock.getpeercert(binary_form=True)
            finally:
                conn.close()

        old = install(*s.issue(CNAME, work))
        self.assertEqual([probe() for _ in range(3)], [(503, old), (503, old), (200, old)])
        new = install(*s.issue(CNAME, work))
        self.assertNotEqual(new, old)
        self.assertEqual([probe() for _ in range(3)], [(200, old), (200, old), (200, new)])
        self.assertEqual(s.state()["certificates"][CNAME]["probes"], 3)

    def test_issued_pair_is_accepted_and_a_foreign_key_refused(self):
        s = self.start()
        work = Path(s.state_dir) / "issued"
        work.mkdir()
        cert, key = s.issue(CNAME, work)
        _, other_key = s.issue("other.localhost", work)
        bearer = "Bearer " + self.token(s)
        for name, key_file, status in (("foreign key", other_key, 400), ("own key", key, 204)):
            with self.subTest(name):
                got, _ = https_request(
                    s, "POST", "mc-dc1.localhost", "/api/branding/v1/certificates",
                    body=json.dumps({"certificate": cert.read_text(),
                                     "key": key_file.read_text(), "tenant_id": TENANT,
                                     "cname": CNAME, "use_letsencrypt": False}),
                    headers={"Content-Type": JSON, "Authorization": bearer},
                )
                self.assertEqual(got, status)
        self.assertEqual(s.state()["certificates"][CNAME]["certificate"], cert.read_text())

    def test_scripts_are_used_up_in_order(self):
        s = self.start()
        s.script(endpoint="discovery", status=500, body="first", times=2)
        s.script(endpoint="token", method="GET", status=418, body="only GET")
        statuses = [https_request(s, "GET", "localhost", "/api/1/accounts/?login=x")
                    for _ in range(3)]
        self.assertEqual(statuses, [(500, b"first"), (500, b"first"),
                                    (404, b'{"error": "account not found"}')])
        self.assertEqual(https_request(s, "POST", "mc-dc1.localhost", "/api/idp/v1/token",
                                       body="", headers={"Content-Type": FORM})[0], 400)
        self.assertEqual(https_request(s, "GET", "mc-dc1.localhost", "/api/idp/v1/token"),
                         (418, b"only GET"))

    def test_connections_are_counted_without_the_control_ones(self):
        s = self.start()
        conn = LoopbackHTTPS("mc-dc1.localhost", s.port, s.context)
        self.addCleanup(conn.close)
        for _ in range(2):  # keep-alive: both requests share one connection
            conn.request("GET", "/api/1/accounts/?login=x", headers={"Host": "localhost"})
            conn.getresponse().read()
        https_request(s, "GET", "localhost", "/api/1/accounts/?login=x")
        s.requests()
        counts = s.connections()
        self.assertEqual(
            (counts["total"], counts["by_sni"], counts["by_host"]),
            (2, {"mc-dc1.localhost": 1, "localhost": 1},
             {"localhost": 1, f"localhost:{s.port}": 1}),
        )

    def test_tenants_from_a_file_or_any(self):
        listed = "22222222-3333-4444-5555-666666666666"
        other = "{99999999-2222-3333-4444-555555555555}"
        work = Path(tempfile.mkdtemp(prefix="ossimar-e2e-tenants-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        tenants_file = work / "tenants"
        tenants_file.write_text(f"# the fleet\n\n{listed}\n{TENANT.upper()}  # first\n")
        cases = [
            ("file", ("--tenants-file", str(tenants_file)),
             {TENANT: 204, listed: 204, other: 404, "not-a-uuid": 404}),
            ("any", ("--any-tenant",),
             {TENANT: 204, listed: 204, other: 204, "not-a-uuid": 404}),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                s = self.start(*args)
                bearer = "Bearer " + self.token(s)
                got = {}
                for number, tenant in enumerate(expected):
                    status, _ = https_request(
                        s, "POST", "mc-dc1.localhost", "/api/branding/v1/certificates",
                        body=json.dumps({"certificate": "", "key": "", "tenant_id": tenant,
                                         "cname": f"t{number}.fleet.example",
                                         "use_letsencrypt": True}),
                        headers={"Content-Type": JSON, "Authorization": bearer})
                    got[tenant] = status
                self.assertEqual(got, expected)

    def test_certificates_chosen_for_server_names(self):
        s = self.start("--pending-probes", "0")
        work = Path(s.state_dir) / "issued"
        work.mkdir()
        cert, key = s.issue("own.fleet.example", work)
        s.certificates([
            {"server_name": "soon.fleet.example", "expires_in_days": 5},
            {"server_name": "later.fleet.example", "expires_in_days": 20,
             "tenant_id": TENANT},
            {"server_name": "gone.fleet.example", "expires_in_days": -3},
            {"server_name": "old.fleet.example", "expired": True},
            {"server_name": "self.fleet.example", "untrusted": True},
            {"server_name": "wrong.fleet.example", "issued_for": "right.fleet.example"},
            {"server_name": "own.fleet.example", "cert_pem": cert.read_text(),
             "key_pem": key.read_text()},
        ])
        verifying = ssl.create_default_context(cafile=str(s.ca_file))

        def probe(name):
            conn = LoopbackHTTPS(name, s.port, verifying)
            try:
                conn.request("GET", "/")
                answer = conn.getresponse()
                der = conn.sock.getpeercert(binary_form=True)
                left = ssl.cert_time_to_seconds(conn.sock.getpeercert()["notAfter"])
                return answer.status, round((left - time.time()) / 86400), der
            except ssl.SSLCertVerificationError as e:
                return e.verify_message
            finally:
                conn.close()

        soon = probe("soon.fleet.example")
        self.assertEqual(soon[:2], (404, 5))
        self.assertEqual(probe("later.fleet.example")[:2], (200, 20))
        self.assertEqual(probe("gone.fleet.example"), "certificate has expired")
        self.assertEqual(probe("old.fleet.example"), "certificate has expired")
        self.assertEqual(probe("self.fleet.example"), "self-signed certificate")
        self.assertEqual(probe("wrong.fleet.example"),
                         "Hostname mismatch, certificate is not valid for "
                         "'wrong.fleet.example'.")
        self.assertEqual(probe("own.fleet.example")[2],
                         ssl.PEM_cert_to_DER_cert(cert.read_text()))
        self.assertEqual(s.state()["certificates"]["later.fleet.example"]["tenant"], TENANT)
        # The shortcuts make distinct certificates, though they share a key.
        self.assertNotEqual(probe("soon.fleet.example")[2], probe("later.fleet.example")[2])
        for request, problem in [
            ({"server_name": "a.example"}, "nothing would be wrong with that certificate"),
            ({"server_name": "a.example", "cert_pem": "x"},
             "cert_pem and key_pem go together, as PEM text"),
            ({"server_name": "a.example", "expires_in_days": 0},
             "expires_in_days must be a non-zero integer"),
        ]:
            with self.subTest(problem):
                with self.assertRaises(AssertionError) as refused:
                    s.certificate(**request)
                self.assertEqual(str(refused.exception),
                                 f"control certificate: 400 b'bad certificate request: "
                                 f"{problem}\\n'")

    def test_batch_issue_names_each_domain(self):
        s = self.start()
        names = [f"t{n:04d}.fleet.example" for n in range(1, 4)]
        out = Path(s.state_dir) / "live"
        s.issue_batch(names, out)
        verifying = ssl.create_default_context(cafile=str(s.ca_file))
        s.certificates([{"server_name": name,
                         "cert_pem": (out / name / "fullchain.pem").read_text(),
                         "key_pem": (out / name / "privkey.pem").read_text()}
                        for name in names])
        seen = set()
        for name in names:
            conn = LoopbackHTTPS(name, s.port, verifying)
            try:
                conn.request("GET", "/")
                self.assertEqual(conn.getresponse().status, 404)
                self.assertEqual(conn.sock.getpeercert()["subjectAltName"], (("DNS", name),))
                seen.add(conn.sock.getpeercert(binary_form=True))
            finally:
                conn.close()
        self.assertEqual(len(seen), 3)

    def test_faults_for_one_tenant_or_domain(self):
        s = self.start("--any-tenant", "--pending-probes", "0")
        bearer = "Bearer " + self.token(s)
        busy = "22222222-3333-4444-5555-666666666666"
        reset = "33333333-3333-4444-5555-666666666666"
        s.script(endpoint="certificates", tenant_id=busy, status=429, times=2,
                 headers={"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"},
                 body={"domain": "branding", "code": "too_many", "message": "slow down"})
        s.script(endpoint="certificates", cname="Broken.Fleet.Example", status=503,
                 headers={"Retry-After": "7"})
        s.script(endpoint="certificates", tenant_id=reset, reset=True)
        s.script(endpoint="branded", cname="down.fleet.example", status=503, times=-1)

        def upload(tenant, cname):
            conn = LoopbackHTTPS("mc-dc1.localhost", s.port, s.context)
            try:
                conn.request("POST", "/api/branding/v1/certificates",
                             body=json.dumps({"certificate": "", "key": "",
                                              "tenant_id": tenant, "cname": cname,
                                              "use_letsencrypt": True}),
                             headers={"Content-Type": JSON, "Authorization": bearer})
                answer = conn.getresponse()
                return answer.status, answer.getheader("Retry-After"), answer.read()
            finally:
                conn.close()

        def upload_with_curl(tenant, cname):
            # Python's TLS layer reports a reset as an orderly end; libcurl
            # tells them apart.
            run = subprocess.run(
                ["curl", "-sS", "--cacert", str(s.ca_file), "--connect-to",
                 f"::127.0.0.1:{s.port}", "-H", f"Content-Type: {JSON}",
                 "-H", f"Authorization: {bearer}", "--data",
                 json.dumps({"certificate": "", "key": "", "tenant_id": tenant,
                             "cname": cname, "use_letsencrypt": True}),
                 "-o", "/dev/null", "-w", "%{http_code}",
                 f"https://mc-dc1.localhost:{s.port}/api/branding/v1/certificates"],
                capture_output=True, text=True, check=False)
            return run.returncode, run.stdout, run.stderr

        too_many = (429, "Wed, 21 Oct 2015 07:28:00 GMT",
                    b'{"domain": "branding", "code": "too_many", "message": "slow down"}')
        self.assertEqual(
            [upload(TENANT, "a.fleet.example"), upload(busy, "b.fleet.example"),
             upload_with_curl(reset, "c.fleet.example"),
             upload(TENANT, "broken.fleet.example"),
             upload(busy, "b.fleet.example"), upload(busy, "b.fleet.example"),
             upload_with_curl(reset, "c.fleet.example"),
             upload(TENANT, "broken.fleet.example")],
            [(204, None, b""), too_many,
             (56, "000", "curl: (56) Recv failure: Connection reset by peer\n"),
             (503, "7", b""), too_many, (204, None, b""), (0, "204", ""),
             (204, None, b"")])
        verifying = ssl.create_default_context(cafile=str(s.ca_file))
        self.assertEqual(https_request(s, "GET", "b.fleet.example", "/", context=verifying),
                         (200, b"branded portal for b.fleet.example\n"))
        https_request(s, "POST", "mc-dc1.localhost", "/api/branding/v1/certificates",
                      body=json.dumps({"certificate": "", "key": "", "tenant_id": reset,
                                       "cname": "down.fleet.example",
                                       "use_letsencrypt": True}),
                      headers={"Content-Type": JSON, "Authorization": bearer})
        self.assertEqual(
            [https_request(s, "GET", "down.fleet.example", "/", context=verifying)[0]
             for _ in range(2)], [503, 503])

    def test_open_connections_at_once_are_counted(self):
        s = self.start()
        unchecked = ssl.create_default_context()
        unchecked.check_hostname = False
        unchecked.verify_mode = ssl.CERT_NONE
        opened = []
        for name in ["a.fleet.example"] * 3 + ["b.fleet.example"]:
            conn = LoopbackHTTPS(name, s.port, unchecked)
            self.addCleanup(conn.close)
            conn.request("GET", "/")
            conn.getresponse().read()
            opened.append(conn)
        during = s.connections()
        for conn in opened:
            conn.close()
        deadline = time.monotonic() + 10
        while s.connections()["open"] != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        after = s.connections()
        self.assertEqual(
            (during["open"], during["max_open"], during["max_open_by_sni"],
             during["max_open_by_host"]),
            (4, 4, {"a.fleet.example": 3, "b.fleet.example": 1},
             {f"a.fleet.example:{s.port}": 3, f"b.fleet.example:{s.port}": 1}))
        self.assertEqual((after["open"], after["max_open"], after["total"]), (0, 4, 4))
        s.reset()
        self.assertEqual((s.connections()["open"], s.connections()["max_open"]), (0, 0))

    def test_log_shows_no_secret(self):
        s = self.start("--any-password")
        token = self.token(s, password="hunter2")
        https_request(s, "GET", "localhost",
                      "/api/1/accounts/?login=x&password=hunter2&next=1",
                      headers={"Authorization": "Bearer " + token})
        log = s.log()
        self.assertNotIn("hunter2", log)
        self.assertNotIn(token, log)
        self.assertIn(f"GET localhost:{s.port} localhost "
                      "/api/1/accounts/?login=x&password=***&next=1 404\n", log)


if __name__ == "__main__":
    unittest.main()
