"""`set` end to end: the built binary, a terminal, the local service."""

import json
import unittest

from harness import CNAME, DEFAULT_USER, PROMPT, TENANT, E2ETestCase, go_json_text, set_warning

PASSWORD = "p@ss w+rd&ü"


class SetTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")

    def set_args(self, *extra, tenant=TENANT, cname=CNAME):
        return ["set", "-u", DEFAULT_USER, "-hostURL", self.service.entry_url + "/",
                "-tenantID", tenant, "-cname", cname, *extra]

    def test_certificate_files_without_verification(self):
        cert, key = self.service.issue(CNAME, self.work_dir)
        # Text before the PEM block is allowed and shows the wire escapes.
        cert.write_text("Issued for <Partner> & Co\n" + cert.read_text())
        tenant = "{" + TENANT.upper() + "}"
        run = self.ossimar(
            self.service,
            self.set_args("-cert", cert.name, "-key", str(key), "-verifySuccess=false",
                          tenant=tenant),
            password=PASSWORD,
        )
        self.assertRun(
            run, 0,
            PROMPT + set_warning(CNAME)
            + f"Certificate successfully set for tenant: {tenant}\n",
        )
        s = self.service
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host),
                                 ("certificates", "POST", s.server_host)])
        discovery, token, upload = s.requests()
        self.assertEqual(discovery["path"], "/api/1/accounts/?login=admin%40partner.localhost")
        self.assertEqual(
            token["form_masked"],
            "grant_type=password&username=admin%40partner.localhost&password=***"
            "&client_id=backupAgent",
        )
        self.assertEqual(token["status"], 200)
        self.assertEqual(upload["content_type"], "application/json; charset=utf-8")
        self.assertTrue(upload["authorized"])
        self.assertEqual(
            upload["body"],
            '{"certificate":' + go_json_text(cert.read_text())
            + ',"key":' + go_json_text(key.read_text())
            + ',"tenant_id":' + json.dumps(tenant)
            + ',"cname":"portal.partner.localhost","use_letsencrypt":false}',
        )
        self.assertEqual(upload["status"], 204)
        installed = s.state()["certificates"][CNAME]
        self.assertEqual((installed["tenant_id"], installed["use_letsencrypt"]), (tenant, False))
        # One connection to the entry host and one to the data centre.
        self.assertEqual(s.connections()["by_host"], {s.entry_host: 1, s.server_host: 1})

    def test_letsencrypt_ignores_the_certificate_files(self):
        run = self.ossimar(
            self.service,
            self.set_args("-useLetsencrypt", "-cert", "missing.pem", "-verifySuccess=false",
                          tenant="urn:uuid:" + TENANT),
            password=PASSWORD,
        )
        self.assertRun(
            run, 0,
            PROMPT + set_warning(CNAME)
            + f"Certificate successfully set for tenant: urn:uuid:{TENANT}\n",
        )
        upload = self.service.requests()[-1]
        self.assertEqual(
            upload["body"],
            '{"certificate":"","key":"","tenant_id":"urn:uuid:' + TENANT
            + '","cname":"portal.partner.localhost","use_letsencrypt":true}',
        )
        self.assertTrue(self.service.state()["certificates"][CNAME]["use_letsencrypt"])

    def test_failures(self):
        s = self.service
        cert, key = s.issue(CNAME, self.work_dir)
        _, other_key = s.issue("other.partner.localhost", self.work_dir)
        unknown_tenant = "{99999999-2222-3333-4444-555555555555}"
        files = ["-cert", str(cert), "-key", str(key), "-verifySuccess=false"]
        discovery = [("discovery", "GET", s.entry_host)]
        through_upload = discovery + [("token", "POST", s.server_host),
                                      ("certificates", "POST", s.server_host)]
        cases = [
            dict(name="cname not a host name",
                 args=self.set_args(*files, cname="portal_1.partner.localhost"),
                 stdout="provided cname is not a valid hostname\n\n", seen=discovery),
            dict(name="tenant not a uuid",
                 args=self.set_args(*files, tenant="1111-2222"),
                 stdout="tenantID is not a valid uuid: [1111-2222]\n\n", seen=discovery),
            dict(name="missing key file",
                 args=self.set_args("-cert", str(cert), "-key", "no-such.key"),
                 stdout="the provided file name does not exist: no-such.key\n\n",
                 seen=discovery),
            dict(name="unknown tenant", password=PASSWORD,
                 args=self.set_args(*files, tenant=unknown_tenant),
                 stdout=PROMPT + "failed to set certificate: failed to make request: "
                 "[{Domain:branding Code:tenant_not_found Message:tenant not found: "
                 + unknown_tenant + "}]\n\n",
                 seen=through_upload),
            dict(name="key of another certificate", password=PASSWORD,
                 args=self.set_args("-cert", str(cert), "-key", str(other_key),
                                    "-verifySuccess=false"),
                 stdout=PROMPT + "failed to set certificate: failed to make request: "
                 "[{Domain:branding Code:invalid_certificate Message:certificate and key "
                 "are not a usable pair: KEY_VALUES_MISMATCH}]\n\n",
                 seen=through_upload),
            dict(name="201 is not success", password=PASSWORD,
                 script=dict(endpoint="certificates", status=201, body='{"id":"c-1"}'),
                 args=self.set_args(*files),
                 stdout=PROMPT + '{"id":"c-1"}failed to set certificate: '
                 "failed to make request\n\n",
                 seen=through_upload),
            dict(name="500 page echoed", password=PASSWORD,
                 script=dict(endpoint="certificates", status=500,
                             body="<html><body>Internal error</body></html>\n",
                             headers={"Content-Type": "text/html"}),
                 args=self.set_args(*files),
                 stdout=PROMPT + "<html><body>Internal error</body></html>\n"
                 "failed to set certificate: failed to make request\n\n",
                 seen=through_upload),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                s.reset()
                if "script" in case:
                    s.script(**case["script"])
                run = self.ossimar(s, case["args"], password=case.get("password"))
                self.assertRun(run, 1, case["stdout"])
                self.assertEndpoints(s, case["seen"])
                self.assertEqual(s.state()["certificates"], {})


class SetWithVerificationTest(E2ETestCase):
    """The one run that waits for the branded endpoint (60 s before the probe)."""

    def test_waits_for_the_branded_endpoint(self):
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}", "--pending-probes", "0")
        cert, key = s.issue(CNAME, self.work_dir)
        run = self.ossimar(
            s,
            ["set", "-u", DEFAULT_USER, "-hostURL", s.entry_url, "-tenantID", TENANT,
             "-cname", CNAME, "-cert", str(cert), "-key", str(key)],
            password=PASSWORD, timeout=150,
        )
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
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host),
                                 ("certificates", "POST", s.server_host),
                                 ("branded", "GET", CNAME)])
        probe = s.requests()[-1]
        self.assertEqual((probe["path"], probe["sni"], probe["status"]), ("/", CNAME, 200))
        connections = s.connections()
        self.assertEqual(connections["by_host"], {s.entry_host: 1, s.server_host: 1, CNAME: 1})
        self.assertEqual(connections["handshake_failures_by_sni"], {})


if __name__ == "__main__":
    unittest.main()
