"""Sign-in, the password prompt and trust, end to end."""

import re
import unittest

from harness import DEFAULT_USER, PROMPT, TENANT, E2ETestCase, run_env

PASSWORD = "s3cret pass+word"


class SignInTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")

    def delete_args(self, *extra, user=DEFAULT_USER):
        return ["delete", "-u", user, "-hostURL", self.service.entry_url,
                "-tenantID", TENANT, *extra]

    def test_wrong_password_shows_the_service_answer(self):
        s = self.service
        run = self.ossimar(s, self.delete_args(), password="not the password")
        self.assertRun(
            run, 1,
            PROMPT + '{"error": "invalid_grant", "error_description": '
            '"invalid username or password"}failed to login\n\n',
        )
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host)])
        self.assertEqual(s.tokens(), [])

    def test_unknown_login_stops_before_the_prompt(self):
        s = self.service
        run = self.ossimar(s, self.delete_args(user="nobody@partner.localhost"))
        self.assertRun(run, 1, "get hostURL status was: 404\n\n")
        self.assertEqual(s.requests()[0]["path"],
                         "/api/1/accounts/?login=nobody%40partner.localhost")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host)])

    def test_typing_is_edited_with_backspace_and_delete(self):
        # Both erase keys remove the last byte; Enter may arrive as CR or LF.
        for keys in (PASSWORD[:-1].encode() + b"X\x7f" + PASSWORD[-1].encode() + b"\r",
                     b"Y\x08" + PASSWORD.encode() + b"\n"):
            with self.subTest(keys=keys):
                self.service.reset()
                run = self.ossimar(self.service, self.delete_args(), password=PASSWORD,
                                   keystrokes=keys)
                self.assertRun(run, 0, PROMPT + f"Certificate deleted for tenant: {TENANT}\n")
                self.assertEqual(self.service.requests()[1]["password_length"], len(PASSWORD))

    def test_redirected_token_request_is_logged_and_sent_again(self):
        s = self.service
        target = s.server_url + "/api/idp/v1/token?hop=1"
        s.script(endpoint="token", status=307, redirect=target)
        args = ["delete", "-u", DEFAULT_USER, "-hostURL", s.server_url,
                "-tenantID", TENANT, "-skipRouterRequest"]
        run = self.ossimar(s, args, password=PASSWORD)
        self.assertEqual((run.status, run.stdout),
                         (0, PROMPT + f"Certificate deleted for tenant: {TENANT}\n"),
                         run.describe())
        self.assertRegex(
            run.stderr,
            r"\A\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + re.escape(target) + r"\n\Z",
        )
        requests = s.requests()
        self.assertEqual(
            [(r["endpoint"], r["method"], r["path"], r["status"]) for r in requests],
            [("token", "POST", "/api/idp/v1/token", 307),
             ("token", "POST", "/api/idp/v1/token?hop=1", 200),
             ("token", "POST", "/api/idp/v1/token?hop=1", 200),
             ("certificates", "DELETE", "/api/branding/v1/certificates?tenant_id=" + TENANT,
              204)],
        )
        # 307 keeps the method and the form.
        self.assertEqual({r.get("form_masked") for r in requests[:3]},
                         {"grant_type=password&username=admin%40partner.localhost"
                          "&password=***&client_id=backupAgent"})

    def test_service_certificate_must_be_trusted(self):
        s = self.service
        untrusted = self.ossimar(s, self.delete_args(), env=run_env(None))
        # libcurl's wording.
        self.assertRun(
            untrusted, 1,
            "failed to get hostURL from accounts login: "
            "SSL certificate problem: unable to get local issuer certificate\n\n",
        )
        self.assertEqual(s.requests(), [])
        self.assertEqual(s.connections()["handshake_failures_by_sni"], {"localhost": 1})

        insecure = self.ossimar(s, self.delete_args("-insecure"), password=PASSWORD,
                                env=run_env(None))
        self.assertRun(insecure, 0, PROMPT + f"Certificate deleted for tenant: {TENANT}\n")

    def test_password_cannot_come_from_a_pipe(self):
        s = self.service
        run = self.ossimar(s, self.delete_args(), stdin_tty=False)
        # The system's wording for ENOTTY.
        self.assertRun(run, 1, PROMPT + "Inappropriate ioctl for device\n\n")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host)])

    def test_connection_dropped_mid_answer(self):
        s = self.service
        # The service announces 42 bytes and sends 13 before closing.
        s.script(endpoint="token", close=True, body='{"id_token":"')
        run = self.ossimar(s, self.delete_args(), password=PASSWORD)
        self.assertRun(run, 1, PROMPT + "transfer closed with 29 bytes remaining to read\n\n")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host)])


if __name__ == "__main__":
    unittest.main()
