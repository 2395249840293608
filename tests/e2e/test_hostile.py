"""A hostile or broken service, end to end: every fault ends the run with a
clear error and exit status 1, without a crash and without a hang.

The branded endpoint probe is not covered here: the binary waits a minute
before each probe. Its redirect and certificate faults are checked in
process, where the delay is zero.
"""

import base64
import socket
import unittest

from harness import CNAME, DEFAULT_USER, PROMPT, SLOWDOWN, TENANT, E2ETestCase

PASSWORD = "hostile pa55"
# Long enough to notice; short enough that a run that hangs is caught.
TIMEOUT = 30.0 * SLOWDOWN
MB = 1024 * 1024
TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Listener:
    """A TCP port on loopback that nothing should connect to."""

    def __init__(self, test):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.socket.setblocking(False)
        test.addCleanup(self.socket.close)
        self.port = self.socket.getsockname()[1]

    def connections(self) -> int:
        count = 0
        while True:
            try:
                conn, _ = self.socket.accept()
            except BlockingIOError:
                return count
            conn.close()
            count += 1


class HostileServiceTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        self.cert, self.key = self.service.issue(CNAME, self.work_dir)
        self.icon = self.work_dir / "icon.png"
        self.icon.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)))

    # -- the three sub-commands, each a full run up to its upload --

    def set_args(self, host_url=None):
        return ["set", "-u", DEFAULT_USER, "-hostURL", host_url or self.service.entry_url,
                "-tenantID", TENANT, "-cname", CNAME, "-cert", str(self.cert),
                "-key", str(self.key), "-verifySuccess=false"]

    def delete_args(self):
        return ["delete", "-u", DEFAULT_USER, "-hostURL", self.service.entry_url,
                "-tenantID", TENANT]

    def favicon_args(self):
        return ["favicon", "-u", DEFAULT_USER, "-hostURL", self.service.entry_url,
                "-cname", CNAME, "-icon", str(self.icon)]

    def args_for(self, command):
        return {"set": self.set_args, "delete": self.delete_args,
                "favicon": self.favicon_args}[command]()

    def run_case(self, case, *, command=None, setup=None):
        """Resets the service, installs the case's scripts, runs the binary
        and checks the exit status: 1, which is neither success nor a
        signal."""
        s = self.service
        s.reset()
        if setup:
            setup()
        for script in case.get("scripts", [case["script"]] if "script" in case else []):
            s.script(**script)
        args = case.get("args") or self.args_for(command or case["command"])
        password = PASSWORD if case.get("prompt", True) else None
        run = self.ossimar(s, args, password=password, timeout=TIMEOUT)
        self.assertEqual(run.status, 1, run.describe())
        return run

    def seen(self):
        return [(r["endpoint"], r["method"]) for r in self.service.requests()]

    # -- the cases --

    def test_redirect_loops(self):
        s = self.service
        signed_in = [("discovery", "GET"), ("token", "POST")]
        cases = [
            dict(name="discovery", command="set", prompt=False,
                 script=dict(endpoint="discovery", status=301, times=-1,
                             redirect=s.entry_url + "/api/1/accounts/?login=again"),
                 stdout="failed to get hostURL from accounts login: "
                 "stopped after 10 redirects\n\n",
                 seen=[("discovery", "GET")] * 10),
            # The token request's hook sends each redirected request itself
            # and bounds how deeply those sends nest.
            dict(name="token", command="delete",
                 script=dict(endpoint="token", status=307, times=-1,
                             redirect=s.server_url + "/api/idp/v1/token"),
                 stdout=PROMPT + "token request redirected too many times\n\n",
                 log_lines=10,
                 seen=[("discovery", "GET")] + [("token", "POST")] * 11),
            dict(name="set certificate", command="set",
                 script=dict(endpoint="certificates", status=308, times=-1,
                             redirect="/api/branding/v1/certificates"),
                 stdout=PROMPT + "failed to set certificate: stopped after 10 redirects\n\n",
                 seen=signed_in + [("certificates", "POST")] * 10),
            dict(name="delete certificate", command="delete",
                 script=dict(endpoint="certificates", status=302, times=-1,
                             redirect=s.server_url + "/api/branding/v1/certificates"),
                 stdout=PROMPT + "failed to delete certificate: stopped after 10 redirects\n\n",
                 seen=signed_in + [("certificates", "DELETE")] + [("certificates", "GET")] * 9),
            dict(name="favicon", command="favicon",
                 script=dict(endpoint="favicon", status=303, times=-1,
                             redirect="/api/branding/v1/favicon"),
                 stdout=PROMPT + "failed to upload favicon: stopped after 10 redirects\n\n",
                 seen=signed_in + [("favicon", "POST")] + [("favicon", "GET")] * 9),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(case)
                self.assertEqual(run.stdout, case["stdout"], run.describe())
                target = s.server_url + "/api/idp/v1/token"
                self.assertRegex(
                    run.stderr,
                    r"\A" + (TIMESTAMP + " " + target.replace(".", r"\.") + r"\n")
                    * case.get("log_lines", 0) + r"\Z")
                self.assertEqual(self.seen(), case["seen"])

    def test_fifty_megabyte_bodies(self):
        # 1 KiB lines, 51200 of them: 50 MiB.
        line = ("<p>" + "x" * 1020 + "\n").encode()
        self.assertEqual(len(line), 1024)
        body = line * 51200
        big = dict(body=line.decode(), repeat=51200)
        not_json = ("parse error at line 1, column 1: syntax error while parsing "
                    "value - invalid literal; last read: '<'")
        cases = [
            # Echoed to standard output as received.
            dict(name="500 on set certificate", command="set",
                 script=dict(endpoint="certificates", status=500, **big),
                 echo=True, stdout_end="failed to set certificate: failed to make request\n\n"),
            dict(name="401 on the token request", command="delete",
                 script=dict(endpoint="token", status=401, **big),
                 echo=True, stdout_end="failed to login\n\n"),
            # Read as an error record, which it is not.
            dict(name="400 on favicon", command="favicon",
                 script=dict(endpoint="favicon", status=400, **big),
                 stdout=PROMPT + "failed to upload favicon: failed to unmarshal response body: "
                 + not_json + "\n\n"),
            dict(name="200 on discovery", command="set", prompt=False,
                 script=dict(endpoint="discovery", status=200, **big),
                 stdout="failed to unmarshal json for hostURL: " + not_json + "\n\n"),
            # The body of a failed discovery is not shown.
            dict(name="404 on discovery", command="delete", prompt=False,
                 script=dict(endpoint="discovery", status=404, **big),
                 stdout="get hostURL status was: 404\n\n"),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(case)
                self.assertEqual(run.stderr, "")
                if not case.get("echo"):
                    self.assertEqual(run.stdout, case["stdout"], run.describe())
                    continue
                out = run.stdout.encode("utf-8", "surrogateescape")
                end = case["stdout_end"].encode()
                self.assertEqual(len(out), len(PROMPT) + len(body) + len(end), run.describe())
                self.assertTrue(out.startswith(PROMPT.encode() + line), run.describe())
                self.assertTrue(out.endswith(line + end), run.describe())

    def test_bodies_that_are_not_utf8(self):
        s = self.service
        binary = b"\x89PNG\r\n\x1a\n\xff\xfe\x00\x01\xc3(\xa0\xa1"
        cases = [
            # Each invalid byte reads as U+FFFD, as in the service's texts.
            dict(name="server URL", command="delete",
                 script=dict(endpoint="discovery", body_base64=b64(
                     b'{"server_url":"%s\xff"}' % s.server_url.encode())),
                 stdout=PROMPT + f'parse "{s.server_url}\ufffd/api/idp/v1/token": port '
                 "number was not a decimal number between 0 and 65535\n\n",
                 seen=[("discovery", "GET")]),
            dict(name="error record", command="set",
                 script=dict(endpoint="certificates", status=400, body_base64=b64(
                     b'{"domain":"d\xff","code":"c\xc3","message":"m\xe2\x82!"}')),
                 stdout=PROMPT + "failed to set certificate: failed to make request: "
                 "[{Domain:d\ufffd Code:c\ufffd Message:m\ufffd\ufffd!}]\n\n"),
            dict(name="error record that is not JSON either", command="favicon",
                 script=dict(endpoint="favicon", status=415,
                             body_base64=b64(b"<html>\xff\xfe</html>")),
                 stdout=PROMPT + "failed to upload favicon: failed to unmarshal response "
                 "body: parse error at line 1, column 1: syntax error while parsing value "
                 "- invalid literal; last read: '<'\n\n"),
            # Echoed byte for byte.
            dict(name="500 page", command="set",
                 script=dict(endpoint="certificates", status=500, body_base64=b64(binary)),
                 stdout_bytes=PROMPT.encode() + binary
                 + b"failed to set certificate: failed to make request\n\n"),
            dict(name="token refusal", command="delete",
                 script=dict(endpoint="token", status=401, body_base64=b64(binary)),
                 stdout_bytes=PROMPT.encode() + binary + b"failed to login\n\n"),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(case)
                if "stdout_bytes" in case:
                    self.assertEqual(run.stdout.encode("utf-8", "surrogateescape"),
                                     case["stdout_bytes"])
                else:
                    self.assertEqual(run.stdout, case["stdout"], run.describe())
                self.assertEqual(run.stderr, "")
                if "seen" in case:
                    self.assertEqual(self.seen(), case["seen"])

    def test_wrong_json_types(self):
        cases = [
            dict(name="server_url a number", command="set", prompt=False,
                 script=dict(endpoint="discovery", body={"server_url": 443}),
                 stdout="failed to unmarshal json for hostURL: "
                 'json: cannot read number as text for key "server_url"\n\n'),
            dict(name="server_url true", command="favicon", prompt=False,
                 script=dict(endpoint="discovery", body={"SERVER_URL": True}),
                 stdout="failed to unmarshal json for hostURL: "
                 'json: cannot read boolean as text for key "server_url"\n\n'),
            dict(name="discovery answer a list", command="delete", prompt=False,
                 script=dict(endpoint="discovery", body=[{"server_url": "x"}]),
                 stdout="failed to unmarshal json for hostURL: "
                 "json: cannot read array as an object\n\n"),
            dict(name="id_token an object", command="delete",
                 script=dict(endpoint="token", body={"id_token": {"value": "t"}}),
                 stdout=PROMPT + 'json: cannot read object as text for key "id_token"\n\n'),
            dict(name="error code a number", command="set",
                 script=dict(endpoint="certificates", status=404,
                             body={"domain": "branding", "code": 404, "message": "gone"}),
                 stdout=PROMPT + "failed to set certificate: failed to unmarshal response "
                 'body: json: cannot read number as text for key "code"\n\n'),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(case)
                self.assertEqual((run.stdout, run.stderr), (case["stdout"], ""), run.describe())

    def test_server_url_that_cannot_be_used(self):
        s = self.service
        elsewhere = Listener(self)
        # What a file URL would reach, were it used: the token request
        # would read or overwrite it.
        root = self.work_dir / "root"
        token_file = root / "api" / "idp" / "v1" / "token"
        token_file.parent.mkdir(parents=True)
        token_file.write_text('{"id_token":"read from a file"}')
        cases = [
            # The token URL becomes the bare path.
            dict(name="empty", server_url="",
                 stdout=PROMPT + 'parse "/api/idp/v1/token": bad scheme\n\n'),
            dict(name="ftp", server_url=f"ftp://127.0.0.1:{elsewhere.port}",
                 stdout=PROMPT + 'unsupported protocol scheme "ftp"\n\n'),
            dict(name="file", server_url=f"file://{root}",
                 stdout=PROMPT + 'unsupported protocol scheme "file"\n\n'),
            dict(name="file, upper case", server_url="FILE:///etc/passwd",
                 stdout=PROMPT + 'unsupported protocol scheme "file"\n\n'),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(dict(
                    command="delete",
                    script=dict(endpoint="discovery",
                                body={"login": DEFAULT_USER, "server_url": case["server_url"]})))
                self.assertEqual((run.stdout, run.stderr), (case["stdout"], ""), run.describe())
                # Nothing was sent, neither to the service nor elsewhere.
                self.assertEqual(self.seen(), [("discovery", "GET")])
                self.assertEqual(elsewhere.connections(), 0)
                self.assertEqual(token_file.read_text(), '{"id_token":"read from a file"}')

    def test_redirect_to_another_scheme(self):
        s = self.service
        elsewhere = Listener(self)
        ftp = f"ftp://127.0.0.1:{elsewhere.port}/upload"
        cases = [
            dict(name="discovery to ftp", command="set", prompt=False,
                 script=dict(endpoint="discovery", redirect=ftp),
                 stdout="failed to get hostURL from accounts login: redirect to "
                 f'"{ftp}": unsupported protocol scheme "ftp"\n\n'),
            # Refused before the hook would log and send it.
            dict(name="token to file", command="delete",
                 script=dict(endpoint="token", status=307, redirect="file:///etc/passwd"),
                 stdout=PROMPT + 'redirect to "file:///etc/passwd": '
                 'unsupported protocol scheme "file"\n\n'),
            dict(name="set certificate to ftp", command="set",
                 script=dict(endpoint="certificates", status=308, redirect=ftp),
                 stdout=PROMPT + f'failed to set certificate: redirect to "{ftp}": '
                 'unsupported protocol scheme "ftp"\n\n'),
            dict(name="favicon to a scheme-relative URL on the service", command="favicon",
                 script=dict(endpoint="favicon", status=307,
                             redirect=f"gopher://mc-dc1.localhost:{s.port}/x"),
                 stdout=PROMPT + "failed to upload favicon: redirect to "
                 f'"gopher://mc-dc1.localhost:{s.port}/x": '
                 'unsupported protocol scheme "gopher"\n\n'),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(case)
                self.assertEqual((run.stdout, run.stderr), (case["stdout"], ""), run.describe())
                self.assertEqual(elsewhere.connections(), 0)
                # The redirecting answer was the last request.
                self.assertEqual(s.requests()[-1]["status"], case["script"].get("status", 302))

    def test_connection_closed_mid_answer(self):
        # The service announces twice the body and 16 bytes more, sends the
        # body and drops the connection.
        cases = [
            dict(name="discovery", command="favicon", prompt=False,
                 script=dict(endpoint="discovery", close=True, body='{"server_url":"htt'),
                 stdout="failed to get hostURL from accounts login: "
                 "transfer closed with 34 bytes remaining to read\n\n"),
            dict(name="set certificate", command="set",
                 script=dict(endpoint="certificates", status=200, close=True, body="x" * 100),
                 stdout=PROMPT + "failed to set certificate: "
                 "transfer closed with 116 bytes remaining to read\n\n"),
            dict(name="delete certificate", command="delete",
                 script=dict(endpoint="certificates", status=404, close=True,
                             body='{"domain":"branding"'),
                 stdout=PROMPT + "failed to delete certificate: "
                 "transfer closed with 36 bytes remaining to read\n\n"),
            dict(name="favicon", command="favicon",
                 script=dict(endpoint="favicon", status=200, close=True, body="ok"),
                 stdout=PROMPT + "failed to upload favicon: "
                 "transfer closed with 18 bytes remaining to read\n\n"),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                run = self.run_case(case)
                self.assertEqual((run.stdout, run.stderr), (case["stdout"], ""), run.describe())

    def test_bad_certificates(self):
        s = self.service

        def present_broken_certificates():
            s.certificate(server_name="expired.localhost", expired=True)
            s.certificate(server_name="misnamed.localhost", issued_for="someone-else.localhost")

        expired = "SSL certificate problem: certificate has expired"
        misnamed = ("SSL: no alternative certificate subject name matches target host "
                    "name 'misnamed.localhost'")
        discovery = "failed to get hostURL from accounts login: "
        cases = [
            dict(name="expired entry host", host="expired", prompt=False,
                 stdout=discovery + expired + "\n\n", seen=[]),
            dict(name="entry host certificate for another name", host="misnamed",
                 prompt=False, stdout=discovery + misnamed + "\n\n", seen=[]),
            dict(name="expired data centre", data_centre="expired",
                 stdout=PROMPT + expired + "\n\n", seen=[("discovery", "GET")]),
            dict(name="data centre certificate for another name", data_centre="misnamed",
                 stdout=PROMPT + misnamed + "\n\n", seen=[("discovery", "GET")]),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                entry = (f"https://{case['host']}.localhost:{s.port}" if "host" in case
                         else s.entry_url)
                scripts = []
                if "data_centre" in case:
                    scripts.append(dict(endpoint="discovery", body={
                        "login": DEFAULT_USER,
                        "server_url": f"https://{case['data_centre']}.localhost:{s.port}"}))
                # A reset forgets the broken certificates: present them again.
                run = self.run_case(dict(case, args=self.set_args(entry), scripts=scripts),
                                    command="set", setup=present_broken_certificates)
                self.assertEqual((run.stdout, run.stderr), (case["stdout"], ""), run.describe())
                self.assertEqual(self.seen(), case["seen"])


if __name__ == "__main__":
    unittest.main()
