"""`status` end to end: the built binary, the local service, and a real
authoritative DNS server on 127.0.0.1."""

import json
import os
import random
import re
import secrets
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from dns_server import DnsServer
from harness import DEFAULT_USER, TENANT, E2ETestCase, run_env

CNAME = "portal.a.example"
OTHER_TENANT = "22222222-2222-3333-4444-555555555555"


def openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def issue(directory: Path, name: str, subject: str, key_spec: list[str], ca: tuple[Path, Path],
          extensions: str, digest: str = "-sha256") -> tuple[Path, Path]:
    """A certificate for `subject` with a new key, signed by the pair `ca`."""
    config = directory / f"{name}.cnf"
    config.write_text(f"[ext]\n{extensions}")
    key, csr, cert = (directory / f"{name}.{x}" for x in ("key", "csr", "pem"))
    openssl("req", "-new", *key_spec, "-nodes", "-keyout", str(key), "-out", str(csr),
            "-subj", f"/CN={subject}")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
            "-set_serial", "0x" + secrets.token_hex(16), "-days", "60", digest,
            "-extfile", str(config), "-extensions", "ext", "-out", str(cert))
    return cert, key


def zone(*records: str) -> str:
    return "\n".join(
        ["$TTL 60",
         "@ SOA ns.example. hostmaster.example. 1 3600 600 86400 60",
         "@ NS ns.example.",
         "ns A 127.0.0.1",
         *records]) + "\n"


def target_zone(target: str) -> dict[str, str]:
    """The zone of the branded host, so that the given server answers for
    the whole chain (a name it refused would go to this machine's resolver)."""
    label, parent = target.split(".", 1)
    return {parent: zone(f"{label} A 127.0.0.1")}


class StatusTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--any-tenant")
        target = self.service.branded_host.split(":")[0]
        self.dns = DnsServer()
        self.addCleanup(self.dns.stop)
        self.dns.start({**target_zone(target), "example": zone(
            f"portal.a CNAME {target}.",
            f"t1.fleet CNAME {target}.",
            f"t2.fleet CNAME {target}.",
            "t3.fleet A 192.0.2.33",
            "old CNAME old-host.example.",
            "old-host A 192.0.2.44",
            "ca.fleet CAA 0 issue \"pki.example\"",
            f"xn--bcher-kva CNAME {target}.",
        )})

    def status(self, *args: str, service=None):
        service = service or self.service
        return self.ossimar(service, ["status", *args, "-dnsServer", self.dns.server])

    def single(self, *args: str, cname: str = CNAME, service=None):
        service = service or self.service
        return self.status("-u", DEFAULT_USER, "-hostURL", service.entry_url, "-cname", cname,
                           *args, service=service)

    def json_lines(self, run) -> list[dict]:
        self.assertEqual(run.stderr, "", run.describe())
        return [json.loads(line) for line in run.stdout.splitlines()]

    def test_served_certificates(self):
        s = self.service
        s.issue_batch([CNAME], self.work_dir, days=90)
        held_cert = self.work_dir / CNAME / "fullchain.pem"
        held_key = self.work_dir / CNAME / "privkey.pem"
        rows = [
            # name, what is presented, exit status, codes, matches_file
            ("the uploaded one",
             {"cert_pem": held_cert.read_text(), "key_pem": held_key.read_text()}, 0, [], True),
            ("another valid one", {"expires_in_days": 60}, 1, ["served-not-uploaded"], False),
            ("expired", {"expired": True}, 1, ["served-not-uploaded", "served-expired"], False),
            ("five days left", {"expires_in_days": 5}, 1,
             ["served-not-uploaded", "served-expiring"], False),
            ("untrusted", {"untrusted": True, "expires_in_days": 60}, 1,
             ["served-untrusted", "served-not-uploaded"], False),
            ("another name", {"issued_for": "other.a.example", "expires_in_days": 60}, 1,
             ["served-untrusted", "served-not-uploaded"], False),
        ]
        for name, presented, status, codes, matches in rows:
            with self.subTest(name):
                s.reset()
                s.certificate(server_name=CNAME, tenant_id=TENANT, **presented)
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

    def test_chains_that_clients_refuse(self):
        """What curl and Python refuse by default, though the endpoint serves it."""
        s = self.service
        directory = s.state_dir / "refused"
        directory.mkdir()
        ca = (s.ca_file, s.state_dir / "ca.key")
        leaf = ("basicConstraints = critical,CA:FALSE\nextendedKeyUsage = serverAuth\n"
                f"subjectAltName = DNS:{CNAME}\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        small = issue(directory, "small", CNAME, ["-newkey", "rsa:1024"], ca, leaf)
        sha1 = issue(directory, "sha1", CNAME, ec, ca, leaf, digest="-sha1")
        intermediate = issue(directory, "intermediate", "Refused Test Intermediate", ec, ca,
                             "basicConstraints = critical,CA:TRUE\n"
                             "keyUsage = critical,keyCertSign,cRLSign\n")
        below = issue(directory, "below", CNAME, ec, intermediate, leaf)
        # This machine trusts the intermediate too; clients hold roots alone.
        bundle = directory / "bundle.pem"
        bundle.write_text(s.ca_file.read_text() + intermediate[0].read_text())
        prefix = f"the certificate served for {CNAME} is not trusted: "
        rows = [
            ("a 1024-bit RSA key", small,
             "the certificate's RSA key of 1024 bits is too small (at least 2048 needed)"),
            ("a SHA-1 signature", sha1,
             "the certificate is signed with SHA-1, which clients refuse (SHA-256 or "
             "stronger needed)"),
            ("no intermediate sent", below,
             "the chain lacks the intermediate certificate \"Refused Test Intermediate\" that "
             "issued the certificate (clients hold roots, not intermediates): add it after "
             "the certificate in the uploaded chain"),
        ]
        for name, (cert, key), problem in rows:
            with self.subTest(name):
                s.reset()
                s.certificate(server_name=CNAME, tenant_id=TENANT, cert_pem=cert.read_text(),
                              key_pem=key.read_text(), security_level=0)
                run = self.ossimar(s, [
                    "status", "-u", DEFAULT_USER, "-hostURL", s.entry_url, "-cname", CNAME,
                    "-json", "-dnsServer", self.dns.server],
                    env=run_env(s, SSL_CERT_FILE=str(bundle)))
                [report] = self.json_lines(run)
                self.assertEqual(run.status, 1, run.describe())
                self.assertEqual(report["served"]["status"], 200)
                self.assertEqual(report["findings"], [
                    {"severity": "error", "code": "served-untrusted", "message": prefix + problem}])

    def test_insecure_still_judges_the_served_certificate(self):
        s = self.service
        rows = [
            ("untrusted", {"untrusted": True, "expires_in_days": 60}),
            ("another name", {"issued_for": "other.a.example", "expires_in_days": 60}),
        ]
        for name, presented in rows:
            with self.subTest(name):
                s.reset()
                s.certificate(server_name=CNAME, tenant_id=TENANT, **presented)
                run = self.single("-insecure", "-json")
                [report] = self.json_lines(run)
                self.assertEqual(run.status, 1, run.describe())
                self.assertEqual([f["code"] for f in report["findings"]], ["served-untrusted"])

    def test_names_as_users_write_them(self):
        s = self.service
        rows = [
            # as written, as reported
            ("portal.a.example.", CNAME),
            ("b\u00fccher.example", "xn--bcher-kva.example"),
            ("B\u00dcCHER.example.", "xn--bcher-kva.example"),
        ]
        for written, reported in rows:
            with self.subTest(written):
                s.reset()
                s.certificate(server_name=reported, tenant_id=TENANT, expires_in_days=60)
                run = self.single("-json", cname=written)
                [report] = self.json_lines(run)
                self.assertEqual((run.status, report["cname"], report["findings"]),
                                 (0, reported, []), run.describe())
                self.assertEqual(report["dns"]["chain"], [reported, "branded-dc1.localhost"])

    def test_expiring_in_twenty_days_is_a_warning(self):
        s = self.service
        s.certificate(server_name=CNAME, tenant_id=TENANT, expires_in_days=20)
        run = self.single()
        self.assertEqual(run.status, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertRegex(lines[0], r"^warning\[served-expiring\]: the certificate served for "
                                   r"portal\.a\.example expires on \d{4}-\d\d-\d\d, in (19|20) "
                                   r"days: renew it and upload it$")
        self.assertEqual(lines[1:], [f"{CNAME}: 0 errors, 1 warning"])

    def test_an_endpoint_that_answers_something_else_than_200(self):
        s = self.service
        rows = [
            # status, script, severity, exit status
            (503, {}, "error", 1),
            # What the service answers for a domain it does not know.
            (404, {}, "error", 1),
            (301, {"redirect": f"https://{CNAME}/welcome"}, "warning", 0),
        ]
        for status, extra, severity, exit_status in rows:
            with self.subTest(status):
                s.reset()
                s.certificate(server_name=CNAME, tenant_id=TENANT, expires_in_days=60)
                s.script(endpoint="branded", cname=CNAME, status=status, times=-1, **extra)
                run = self.single("-json")
                [report] = self.json_lines(run)
                self.assertEqual(run.status, exit_status, run.describe())
                self.assertEqual(report["served"]["status"], status)
                self.assertEqual(report["findings"], [{
                    "severity": severity, "code": "served-status",
                    "message": f"the branded endpoint answered {status} for {CNAME} "
                               "(expected 200)"}])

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
        """Fifty tenants of five kinds, interleaved: each finding must land on
        its own tenant, whatever order the concurrent probes end in."""
        s = self.service
        kinds = ["good", "older", "a-record", "caa", "expiring"]
        tenants = []
        for i in range(50):
            kind = kinds[i % len(kinds)]
            name = {"good": f"t{i}.fleet.example", "older": f"t{i}.fleet.example",
                    "a-record": f"a{i}.fleet.example", "caa": f"c{i}.ca.fleet.example",
                    "expiring": f"t{i}.fleet.example"}[kind]
            tenants.append((kind, f"{i:08d}-2222-3333-4444-555555555555", name))
        self.dns.stop()
        records = [f"{'t' if kind != 'caa' else 'c'}{i}.{'fleet' if kind != 'caa' else 'ca.fleet'} "
                   f"CNAME {s.branded_host.split(':')[0]}."
                   for i, (kind, _, _) in enumerate(tenants) if kind != "a-record"]
        records += [f"a{i}.fleet A 192.0.2.{i}" for i, (kind, _, _) in enumerate(tenants)
                    if kind == "a-record"]
        records.append('ca.fleet CAA 0 issue "pki.example"')
        self.dns.start({**target_zone(s.branded_host.split(":")[0]),
                        "example": zone(*records)})

        s.issue_batch([name for kind, _, name in tenants if kind != "caa"],
                      self.work_dir / "live", days=90)
        for kind, tenant, name in tenants:
            if kind in ("good", "a-record"):
                files = self.work_dir / "live" / name
                s.certificate(server_name=name, tenant_id=tenant,
                              cert_pem=(files / "fullchain.pem").read_text(),
                              key_pem=(files / "privkey.pem").read_text())
            else:
                s.certificate(server_name=name, tenant_id=tenant,
                              expires_in_days=5 if kind == "expiring" else 40)
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{tenant}"\ncname = "{name}"\n'
            + ("letsencrypt = true\n" if kind == "caa" else
               f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n')
            for kind, tenant, name in tenants))
        s.reset_connections()

        run = self.status("-f", str(fleet), "-json", "-parallel", "4")
        reports = self.json_lines(run)
        self.assertEqual(run.status, 1, run.describe())
        expected = {
            "good": [],
            "older": ["served-not-uploaded"],
            "a-record": ["dns-addresses"],
            "caa": ["caa-forbids-letsencrypt"],
            "expiring": ["served-not-uploaded", "served-expiring"],
        }
        self.assertEqual(
            [(r["cname"], r["tenant_id"], [f["code"] for f in r["findings"]]) for r in reports],
            [(name, tenant, expected[kind]) for kind, tenant, name in tenants])
        self.assertEqual([r["served"]["matches_file"] for r in reports],
                         [kind in ("good", "a-record") if kind != "caa" else None
                          for kind, _, _ in tenants])

        endpoints = [r["endpoint"] for r in s.requests()]
        self.assertEqual(endpoints.count("discovery"), 1)
        self.assertNotIn("token", endpoints)
        self.assertEqual(endpoints.count("branded"), 50)
        # At most four probes at once. (That they overlap is shown by the
        # client's own tests: this service answers a probe too fast for
        # its requests to meet reliably.)
        self.assertLessEqual(s.connections()["max_in_flight"], 4)

        # -only: a cname as typed by hand and an ID in another form.
        picked = [tenants[3], tenants[0]]
        run = self.status("-f", str(fleet), "-json", "-only",
                          f"{picked[0][2].upper()}.,{{{picked[1][1]}}}")
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual([(r["cname"], [f["code"] for f in r["findings"]])
                          for r in self.json_lines(run)],
                         [(tenants[0][2], []), (tenants[3][2], ["caa-forbids-letsencrypt"])])
        self.assertEqual([r["endpoint"] for r in s.requests()].count("branded"), 52)
        before = len(s.requests())
        run = self.status("-f", str(fleet), "-only", "t0.fleet.example,nowhere.example")
        self.assertEqual((run.status, run.stdout),
                         (1, '-only: "nowhere.example" names no tenant of the fleet file\n\n'),
                         run.describe())
        self.assertEqual(len(s.requests()), before)

    def test_a_stalled_endpoint_in_a_fleet(self):
        """One endpoint that never answers, or never finishes its handshake,
        among healthy ones: the run ends at the probe limit, the stalled
        tenant is unreachable with the transport's reason, the others are
        judged as usual."""
        s = self.service
        names = [f"t{i}.fleet.example" for i in range(5)]
        stalled = names[2]
        self.dns.stop()
        self.dns.start({"example": zone(*[
            f"{name.removesuffix('.example')} CNAME {s.branded_host.split(':')[0]}."
            for name in names])})
        s.issue_batch(names, self.work_dir / "live", days=90)
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{i:08d}-2222-3333-4444-555555555555"\ncname = "{name}"\n'
            f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
            for i, name in enumerate(names)))
        rows = [
            ("no answer", lambda: s.script(endpoint="branded", cname=stalled, stall=True,
                                           times=-1),
             r"Operation timed out after 20\d\d milliseconds with 0 bytes received"),
            ("no handshake", lambda: s.stall_handshake(stalled),
             r"Connection timed out after 20\d\d milliseconds"),
        ]
        for name, stall, reason in rows:
            with self.subTest(name):
                s.reset()
                for i, domain in enumerate(names):
                    files = self.work_dir / "live" / domain
                    s.certificate(server_name=domain,
                                  tenant_id=f"{i:08d}-2222-3333-4444-555555555555",
                                  cert_pem=(files / "fullchain.pem").read_text(),
                                  key_pem=(files / "privkey.pem").read_text())
                stall()
                start = time.monotonic()
                run = self.status("-f", str(fleet), "-json", "-probeTimeout", "2")
                took = time.monotonic() - start
                reports = self.json_lines(run)
                self.assertEqual(run.status, 1, run.describe())
                # Only that it did not hang (the service holds a stall 120 s).
                self.assertLess(took, 30, run.describe())
                self.assertEqual(
                    [(r["cname"], [f["code"] for f in r["findings"]]) for r in reports],
                    [(domain, ["served-unreachable"] if domain == stalled else [])
                     for domain in names])
                [report] = [r for r in reports if r["cname"] == stalled]
                self.assertIsNone(report["served"])
                self.assertRegex(report["findings"][0]["message"],
                                 f"^the branded endpoint did not answer for "
                                 f"{re.escape(stalled)}: {reason}$")

    def test_a_zone_whose_servers_are_down_among_others_in_a_fleet(self):
        """A customer's zone that never answers, listed before tenants whose
        CNAMEs point into another zone: each silent tenant is its own
        time-out, and the tenants after them are still looked up to the end
        of their chains and judged."""
        s = self.service
        target = s.branded_host.split(":")[0]
        # Three questions each: more than the server would be given up after.
        quiet = [f"t{i}.quiet.example" for i in range(12)]
        moved = [f"m{i}.fleet.example" for i in range(3)]
        self.dns.stop()
        self.dns.start({**target_zone(target),
                        "fleet.example": zone(*[f"m{i} CNAME old-host.old.example."
                                                for i in range(len(moved))]),
                        "old.example": zone("old-host A 192.0.2.44")},
                       silent=("quiet.example",))
        names = quiet + moved
        tenants = [(f"{i:08d}-2222-3333-4444-555555555555", name)
                   for i, name in enumerate(names)]
        s.issue_batch(names, self.work_dir / "live", days=90)
        for tenant, name in tenants:
            files = self.work_dir / "live" / name
            s.certificate(server_name=name, tenant_id=tenant,
                          cert_pem=(files / "fullchain.pem").read_text(),
                          key_pem=(files / "privkey.pem").read_text())
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{tenant}"\ncname = "{name}"\n'
            f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
            for tenant, name in tenants))

        run = self.status("-f", str(fleet), "-json", "-parallel", "64")
        reports = self.json_lines(run)
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(
            [(r["cname"], [(f["severity"], f["code"], f["message"]) for f in r["findings"]])
             for r in reports],
            [(name, [("warning", "dns-failed",
                      f"the DNS lookup of {name} failed: A query for {name}: Timeout while "
                      "contacting DNS servers; its records were not checked")])
             for name in quiet]
            + [(name, [("error", "dns-wrong-target",
                        f"{name} is a CNAME to old-host.old.example ({name} \u2192 "
                        f"old-host.old.example), not to {target}: point the CNAME record "
                        f"of {name} at {target}")])
               for name in moved], run.describe())
        self.assertEqual([r["dns"] for r in reports[len(quiet):]],
                         [{"chain": [name, "old-host.old.example"], "addresses": ["192.0.2.44"]}
                          for name in moved])

    def test_text_of_a_fleet(self):
        s = self.service
        names = ["t1.fleet.example", "t3.fleet.example"]
        s.issue_batch(names, self.work_dir / "live", days=90)
        files = self.work_dir / "live" / names[0]
        s.certificate(server_name=names[0], tenant_id=TENANT,
                      cert_pem=(files / "fullchain.pem").read_text(),
                      key_pem=(files / "privkey.pem").read_text())
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{tenant}"\ncname = "{name}"\n'
            f'cert = "live/{name}/fullchain.pem"\nkey = "live/{name}/privkey.pem"\n'
            for tenant, name in [(TENANT, names[0]), ("{" + OTHER_TENANT + "}", names[1])]))
        run = self.status("-f", str(fleet))
        lines = run.stdout.splitlines()
        self.assertEqual(run.status, 1, run.describe())
        self.assertRegex(lines[1], r"^  t1\.fleet\.example: healthy, CNAME to "
                                   r"branded-dc1\.localhost, certificate valid until \d{4}-\d\d-\d\d$")
        self.assertEqual(lines[0], f"t1.fleet.example (tenant {TENANT})")
        self.assertEqual(lines[2:4], ["", f"t3.fleet.example (tenant {{{OTHER_TENANT}}})"])
        self.assertTrue(lines[4].startswith(
            "  error[dns-addresses]: t3.fleet.example has its own addresses (192.0.2.33) "), lines)
        self.assertEqual(lines[-2:], ["", "2 domains: 1 healthy, 0 with warnings, 1 with errors"])

    def test_dns_verdicts_that_a_caa_failure_cannot_hide(self):
        """A zone that answers SERVFAIL ("broken") above one that works:
        the CAA search of a name below it fails, its records do not."""
        s = self.service
        target = s.branded_host.split(":")[0]
        self.dns.stop()
        self.dns.start({**target_zone(target),
                        "example": zone("loop-a.a CNAME loop-b.a.example.",
                                        "loop-b.a CNAME loop-a.a.example."),
                        "sub.broken": zone(f"portal CNAME {target}.",
                                           "moved CNAME old-host",
                                           "old-host A 192.0.2.44")},
                       broken=("broken",))
        rows = [
            # name, -useLetsencrypt, exit status, codes
            ("portal.sub.broken", True, 0, ["caa-unknown"]),
            ("moved.sub.broken", True, 1, ["dns-wrong-target", "caa-unknown"]),
            ("www.broken", False, 1, ["dns-broken"]),
            ("loop-a.a.example", False, 1, ["dns-broken"]),
        ]
        for name, letsencrypt, status, codes in rows:
            with self.subTest(name):
                s.certificate(server_name=name, tenant_id=TENANT, expires_in_days=60)
                run = self.single("-json", *(["-useLetsencrypt"] if letsencrypt else []),
                                  cname=name)
                [report] = self.json_lines(run)
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual([f["code"] for f in report["findings"]], codes, run.describe())
                self.assertEqual(report["ok"], status == 0)
        s.certificate(server_name="portal.sub.broken", tenant_id=TENANT, expires_in_days=60)
        run = self.single("-useLetsencrypt", cname="portal.sub.broken")
        self.assertEqual(run.stdout.splitlines(), [
            "warning[caa-unknown]: the CAA records that apply to portal.sub.broken could not "
            "be looked up (CAA query for broken: DNS server returned general failure "
            "(SERVFAIL)): whether Let's Encrypt may issue for it is not known",
            "portal.sub.broken: 0 errors, 1 warning"], run.describe())

    def test_a_chain_into_another_zone_is_followed_through_the_systems_resolver(self):
        """The server of the domain's zone refuses the CNAME's target in
        another zone; this machine's resolver, here a second server that
        /etc/resolv.conf names inside a mount namespace of the run's own,
        answers it."""
        if os.geteuid() != 0:
            self.skipTest("needs root: a mount namespace and port 53")
        if subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("unshare -m is not permitted here")
        system = DnsServer(address=f"127.53.{random.randint(2, 254)}.{random.randint(2, 254)}",
                           port=53)
        self.addCleanup(system.stop)
        system.start({"example.net": zone("old-host A 192.0.2.44")})
        self.dns.stop()
        self.dns.start({"example": zone("moved.a CNAME old-host.example.net.")})
        conf_dir = Path(tempfile.mkdtemp(prefix="ossimar-resolv-"))
        self.addCleanup(shutil.rmtree, conf_dir, ignore_errors=True)
        resolv_conf = conf_dir / "resolv.conf"
        resolv_conf.write_text(f"nameserver {system.address}\n")
        in_namespace = ["unshare", "-m", "sh", "-c",
                        'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"',
                        "sh", str(resolv_conf)]

        s = self.service
        s.certificate(server_name="moved.a.example", tenant_id=TENANT, expires_in_days=60)
        run = self.ossimar(s, ["status", "-u", DEFAULT_USER, "-hostURL", s.entry_url,
                               "-cname", "moved.a.example", "-useLetsencrypt", "-json",
                               "-dnsServer", self.dns.server],
                           prefix=in_namespace)
        [report] = self.json_lines(run)
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(report["dns"], {"chain": ["moved.a.example", "old-host.example.net"],
                                         "addresses": ["192.0.2.44"]})
        self.assertEqual([f["code"] for f in report["findings"]], ["dns-wrong-target"])


if __name__ == "__main__":
    unittest.main()
