"""`status` end to end: the built binary, the local service, and a real
authoritative DNS server on 127.0.0.1."""

import json
import unittest

from dns_server import DnsServer
from harness import DEFAULT_USER, E2ETestCase

CNAME = "portal.a.example"
FLEET_USER = "fleet-admin@partner.example"


def zone(*records: str) -> str:
    return "\n".join(
        ["$TTL 60",
         "@ SOA ns.example. hostmaster.example. 1 3600 600 86400 60",
         "@ NS ns.example.",
         "ns A 127.0.0.1",
         *records]) + "\n"


class StatusTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--any-tenant")
        target = self.service.branded_host.split(":")[0]
        self.dns = DnsServer(self)
        self.dns.start({"example.": zone(
            f"portal.a CNAME {target}.",
            f"t1.fleet CNAME {target}.",
            f"t2.fleet CNAME {target}.",
            "t3.fleet A 192.0.2.33",
            "old CNAME old-host.example.",
            "old-host A 192.0.2.44",
            "ca.fleet CAA 0 issue \"pki.example\"",
        )})

    def status(self, *args: str, service=None):
        service = service or self.service
        return self.ossimar(service, ["status", *args, "-dnsServer", f"127.0.0.1:{self.dns.port}"])

    def single(self, *args: str, cname: str = CNAME, service=None):
        service = service or self.service
        return self.status("-u", DEFAULT_USER, "-hostURL", service.entry_url, "-cname", cname,
                           *args, service=service)

    def json_lines(self, run) -> list[dict]:
        self.assertEqual(run.stderr, "", run.describe())
        return [json.loads(line) for line in run.stdout.splitlines()]

    def test_served_certificates(self):
        s = self.service
        held_cert, held_key = s.issue(CNAME, self.work_dir)
        rows = [
            # name, what is presented, exit status, codes, matches_file
            ("the uploaded one",
             {"cert_pem": held_cert.read_text(), "key_pem": held_key.read_text()}, 0, [], True),
            ("another valid one", {"expires_in_days": 60}, 1, ["served-not-uploaded"], False),
            ("expired", {"expired": True}, 1, ["served-not-uploaded", "served-expired"], False),
            ("five days left", {"expires_in_days": 5}, 1,
             ["served-not-uploaded", "served-expiring"], False),
            ("untrusted", {"untrusted": True}, 1,
             ["served-untrusted", "served-not-uploaded"], False),
            ("another name", {"issued_for": "other.a.example"}, 1,
             ["served-untrusted", "served-not-uploaded"], False),
        ]
        for name, presented, status, codes, matches in rows:
            with self.subTest(name):
                s.reset()
                s.certificate(server_name=CNAME, **presented)
                run = self.single("-cert", str(held_cert), "-json")
                [report] = self.json_lines(run)
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual([f["code"] for f in report["findings"]], codes, run.describe())
                self.assertEqual(report["ok"], status == 0)
                self.assertEqual(report["cname"], CNAME)
                self.assertEqual(report["target"], "branded-dc1.localhost")
                self.assertEqual(report["dns"]["chain"], [CNAME, "branded-dc1.localhost"])
                served = report["served"]
                self.assertEqual(served["status"], 200)
                self.assertEqual(served["matches_file"], matches)
                self.assertRegex(served["sha256"], "^[0-9a-f]{64}$")
                self.assertRegex(served["not_after"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Nothing was signed in for.
        self.assertEqual([r["endpoint"] for r in s.requests() if r["endpoint"] != "branded"],
                         ["discovery"])

    def test_expiring_in_twenty_days_is_a_warning(self):
        s = self.service
        s.certificate(server_name=CNAME, expires_in_days=20)
        run = self.single()
        self.assertEqual(run.status, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertRegex(lines[0], r"^warning\[served-expiring\]: the certificate served for "
                                   r"portal\.a\.example expires on \d{4}-\d\d-\d\d, in (19|20) "
                                   r"days: renew it and upload it$")
        self.assertEqual(lines[1:], [f"{CNAME}: 0 errors, 1 warning"])

    def test_an_endpoint_that_answers_503(self):
        s = self.service
        s.certificate(server_name=CNAME, expires_in_days=60)
        s.script(endpoint="branded", cname=CNAME, status=503, times=-1)
        run = self.single("-json")
        [report] = self.json_lines(run)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(report["served"]["status"], 503)
        self.assertEqual(report["findings"], [{
            "severity": "warning", "code": "served-status",
            "message": f"the branded endpoint answered 503 for {CNAME} (expected 200)"}])

    def test_an_unreachable_endpoint(self):
        closed = self.start_service("--server-url", "https://mc-dc1.localhost:1")
        run = self.single("-json", service=closed)
        [report] = self.json_lines(run)
        self.assertEqual(run.status, 1, run.describe())
        self.assertIsNone(report["served"])
        self.assertEqual(report["target"], "branded-dc1.localhost")
        [finding] = [f for f in report["findings"] if f["code"] == "served-unreachable"]
        self.assertTrue(finding["message"].startswith(
            f"the branded endpoint did not answer for {CNAME}: "), finding)

    def test_option_errors_and_missing_values(self):
        rows = [
            (["-cname", CNAME], 1, "username flag is required\n\n"),
            (["-u", DEFAULT_USER], 1, "cname is required\n\n"),
            (["-u", DEFAULT_USER, "-cname", "not a host"], 1,
             "provided cname is not a valid hostname\n\n"),
        ]
        for args, status, stdout in rows:
            with self.subTest(args):
                run = self.status(*args)
                self.assertRun(run, status, stdout)
        run = self.status("-u", DEFAULT_USER, "-cname", CNAME, "-parallel", "0")
        self.assertEqual(run.status, 2, run.describe())
        self.assertTrue(run.stderr.startswith(
            'invalid value "0" for flag -parallel: must be between 1 and 256\nUsage of status:\n'),
            run.describe())
        self.assertEqual(self.service.requests(), [])

    def test_a_fleet(self):
        s = self.service
        names = ["t1.fleet.example", "t2.fleet.example", "t3.fleet.example", "ca.fleet.example"]
        s.issue_batch(names, self.work_dir / "live")
        # t1 serves its file; t2 serves an older one; t3 has an A record;
        # ca forbids Let's Encrypt.
        t1 = self.work_dir / "live" / names[0]
        s.certificate(server_name=names[0], cert_pem=(t1 / "fullchain.pem").read_text(),
                      key_pem=(t1 / "privkey.pem").read_text())
        s.certificate(server_name=names[1], expires_in_days=40)
        s.certificate(server_name=names[2], expires_in_days=40)
        s.certificate(server_name=names[3], expires_in_days=40)
        tenants = "".join(
            f'[[tenant]]\nid = "{i:08d}-2222-3333-4444-555555555555"\ncname = "{name}"\n'
            + (f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
               if name != "ca.fleet.example" else "letsencrypt = true\n")
            for i, name in enumerate(names, 1))
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{FLEET_USER}"\nhostURL = "{s.entry_url}"\n{tenants}')
        s.reset()
        run = self.status("-f", str(fleet), "-json", "-parallel", "2")
        reports = self.json_lines(run)
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual([(r["cname"], r["tenant_id"][:8], [f["code"] for f in r["findings"]])
                          for r in reports], [
            (names[0], "00000001", []),
            (names[1], "00000002", ["served-not-uploaded"]),
            (names[2], "00000003", ["dns-addresses", "served-not-uploaded"]),
            (names[3], "00000004", ["dns-missing", "caa-forbids-letsencrypt"]),
        ])
        endpoints = [r["endpoint"] for r in s.requests()]
        self.assertEqual(endpoints.count("discovery"), 1)
        self.assertNotIn("token", endpoints)
        self.assertEqual(endpoints.count("branded"), 4)
        self.assertLessEqual(s.connections()["max_open_by_host"][s.branded_host], 2)


if __name__ == "__main__":
    unittest.main()
