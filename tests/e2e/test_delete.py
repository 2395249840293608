"""`delete` end to end: the built binary, a terminal, the local service."""

import unittest

from harness import CNAME, DEFAULT_USER, PROMPT, TENANT, E2ETestCase

PASSWORD = "delete-me secret"


class DeleteTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")

    def delete(self, tenant, *extra, host_url=None):
        return self.ossimar(
            self.service,
            ["delete", "-u", DEFAULT_USER, "-hostURL", host_url or self.service.entry_url,
             "-tenantID", tenant, *extra],
            password=PASSWORD,
        )

    def test_removes_the_certificate_set_before(self):
        s = self.service
        set_run = self.ossimar(
            s,
            ["set", "-u", DEFAULT_USER, "-hostURL", s.entry_url, "-tenantID", TENANT,
             "-cname", CNAME, "-useLetsencrypt", "-verifySuccess=false"],
            password=PASSWORD,
        )
        self.assertEqual(set_run.status, 0, set_run.describe())
        self.assertEqual(list(s.state()["certificates"]), [CNAME])
        s.reset()

        tenant = "{" + TENANT + "}"
        run = self.delete(tenant)
        self.assertRun(run, 0, PROMPT + f"Certificate deleted for tenant: {tenant}\n")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host),
                                 ("certificates", "DELETE", s.server_host)])
        request = s.requests()[-1]
        self.assertEqual(
            (request["path"], request["tenant_id"], request["body"],
             request["content_type"], request["authorized"], request["status"]),
            ("/api/branding/v1/certificates?tenant_id=%7B" + TENANT + "%7D", tenant, "",
             "application/json; charset=utf-8", True, 204),
        )
        self.assertEqual(s.state()["certificates"], {})

    def test_tenant_forms_arrive_as_typed(self):
        # The tenant ID travels as a query component; the service decodes
        # it back to exactly what was typed.
        hex32 = TENANT.replace("-", "")
        cases = [
            (TENANT.upper(), TENANT.upper()),
            ("urn:uuid:" + TENANT, "urn%3Auuid%3A" + TENANT),
            ("URN:UUID:" + TENANT, "URN%3AUUID%3A" + TENANT),
            (hex32, hex32),
            # The outer characters of the 38-character form are not examined;
            # escaped, they can no longer cut or extend the query.
            ("#" + TENANT + "&", "%23" + TENANT + "%26"),
        ]
        for tenant, escaped in cases:
            with self.subTest(tenant):
                self.service.reset()
                run = self.delete(tenant)
                self.assertRun(run, 0, PROMPT + f"Certificate deleted for tenant: {tenant}\n")
                request = self.service.requests()[-1]
                self.assertEqual(
                    (request["method"], request["query"], request["tenant_id"]),
                    ("DELETE", "tenant_id=" + escaped, tenant),
                )

    def test_skip_router_request_uses_the_entry_url_as_data_centre(self):
        s = self.service
        run = self.delete(TENANT, "-skipRouterRequest", host_url=s.server_url + "/")
        self.assertRun(run, 0, PROMPT + f"Certificate deleted for tenant: {TENANT}\n")
        self.assertEndpoints(s, [("token", "POST", s.server_host),
                                 ("certificates", "DELETE", s.server_host)])
        self.assertEqual(s.requests()[-1]["path"],
                         "/api/branding/v1/certificates?tenant_id=" + TENANT)

    def test_unknown_tenant(self):
        s = self.service
        tenant = "{99999999-2222-3333-4444-555555555555}"
        run = self.delete(tenant)
        self.assertRun(
            run, 1,
            PROMPT + "failed to delete certificate: failed to make request: "
            "[{Domain:branding Code:tenant_not_found Message:tenant not found: "
            + tenant + "}]\n\n",
        )
        self.assertEqual(s.requests()[-1]["status"], 404)


if __name__ == "__main__":
    unittest.main()
