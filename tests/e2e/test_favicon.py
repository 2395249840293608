"""`favicon` end to end: the built binary, a terminal, the local service."""

import base64
import hashlib
import unittest

from harness import CNAME, DEFAULT_USER, PROMPT, E2ETestCase

PASSWORD = "icon-pass"


class FaviconTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")

    def favicon(self, *extra):
        return self.ossimar(
            self.service,
            ["favicon", "-u", DEFAULT_USER, "-hostURL", self.service.entry_url,
             "-cname", CNAME, *extra],
            password=PASSWORD,
        )

    def test_upload_reports_the_status_on_stderr(self):
        # Every byte value, so that the Base64 text uses "+", "/" and "=".
        image = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) + b"\xff"
        (self.work_dir / "icon.png").write_bytes(image)
        s = self.service
        for status in (204, 200):
            with self.subTest(status=status):
                s.reset()
                if status != 204:
                    s.script(endpoint="favicon", status=status, body='{"ok":true}')
                run = self.favicon("-icon", "icon.png")
                self.assertRun(run, 0, PROMPT, f"{status}\n")
                self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                         ("token", "POST", s.server_host),
                                         ("favicon", "POST", s.server_host)])
                upload = s.requests()[-1]
                self.assertEqual(
                    (upload["body"], upload["content_type"], upload["authorization_present"]),
                    ('{"image":"' + base64.b64encode(image).decode()
                     + '","hostname":"portal.partner.localhost"}',
                     "application/json; charset=utf-8", True),
                )
        # The unscripted upload was decoded and stored by the service.
        s.reset()
        self.assertRun(self.favicon("-icon", "icon.png"), 0, PROMPT, "204\n")
        self.assertEqual(
            s.state()["favicons"],
            {CNAME: {"size": len(image), "sha256": hashlib.sha256(image).hexdigest()}},
        )

    def test_icon_is_read_after_sign_in(self):
        s = self.service
        run = self.favicon()
        self.assertRun(
            run, 1,
            PROMPT + "failed to get favicon data: the provided file name does not exist: \n\n",
        )
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                 ("token", "POST", s.server_host)])

    def test_refused_upload(self):
        s = self.service
        (self.work_dir / "icon.png").write_bytes(b"\x00\x01\x02")
        s.script(endpoint="favicon", status=415,
                 body='{"domain":"branding","code":"unsupported_image",'
                 '"message":"only PNG and ICO images"}')
        run = self.favicon("-icon", "icon.png")
        self.assertRun(
            run, 1,
            PROMPT + "failed to upload favicon: failed to make request: "
            "[{Domain:branding Code:unsupported_image Message:only PNG and ICO images}]\n\n",
        )
        self.assertEqual(s.requests()[-1]["body"],
                         '{"image":"AAEC","hostname":"portal.partner.localhost"}')


if __name__ == "__main__":
    unittest.main()
