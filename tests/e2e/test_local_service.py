"""The local service on its own: the behaviour the demo and the end-to-end
tests rely on but that the binary cannot show."""

import json
import ssl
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
