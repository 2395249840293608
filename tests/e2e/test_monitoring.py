"""Monitoring end to end: `status -prometheus` and `sync -prometheus` read by
Prometheus' own promtool and by a real node_exporter, and `status -nagios`
as a plugin answers; the built binary, the local service and a real
authoritative DNS server, all on 127.0.0.1."""

import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from dns_server import DnsServer
from harness import DEFAULT_USER, E2ETestCase, run_env
from test_status import target_zone, zone

GOOD, SHORT, OTHER = "t1.fleet.example", "t2.fleet.example", "t3.fleet.example"
IDS = {GOOD: "11111111-2222-3333-4444-555555555555",
       SHORT: "21111111-2222-3333-4444-555555555555",
       OTHER: "31111111-2222-3333-4444-555555555555"}


def samples(text: str) -> dict[str, float]:
    """The sample lines of an exposition, by series."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = float(value)
    return found


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MonitoringTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--any-tenant")
        target = self.service.branded_host.split(":")[0]
        self.dns = DnsServer()
        self.addCleanup(self.dns.stop)
        self.dns.start({**target_zone(target), "example": zone(
            *(f"{name.split('.')[0]}.fleet CNAME {target}." for name in IDS))})
        # Outside the folders whose every change the harness reports.
        self.metrics_dir = Path(tempfile.mkdtemp(prefix="ossimar-e2e-metrics-"))
        self.addCleanup(shutil.rmtree, self.metrics_dir, ignore_errors=True)
        self.metrics = self.metrics_dir / "ossimar.prom"

    def serve_fleet(self) -> Path:
        """GOOD serves its file's certificate; SHORT a 6-day certificate on
        its first day, with no file; OTHER another certificate than its
        file's, with 20 days of 90 left."""
        s = self.service
        s.issue_batch([GOOD, OTHER], self.work_dir / "live", days=90)
        files = self.work_dir / "live" / GOOD
        s.certificate(server_name=GOOD, tenant_id=IDS[GOOD],
                      cert_pem=(files / "fullchain.pem").read_text(),
                      key_pem=(files / "privkey.pem").read_text())
        s.certificate(server_name=SHORT, tenant_id=IDS[SHORT], expires_in_days=5,
                      lifetime_days=6)
        s.certificate(server_name=OTHER, tenant_id=IDS[OTHER], expires_in_days=20)
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(
            f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n'
            f'[[tenant]]\nid = "{IDS[GOOD]}"\ncname = "{GOOD}"\n'
            f'cert = "live/{GOOD}/fullchain.pem"\nkey = "live/{GOOD}/privkey.pem"\n'
            f'[[tenant]]\nid = "{IDS[SHORT]}"\ncname = "{SHORT}"\nletsencrypt = true\n'
            f'[[tenant]]\nid = "{IDS[OTHER]}"\ncname = "{OTHER}"\n'
            f'cert = "live/{OTHER}/fullchain.pem"\nkey = "live/{OTHER}/privkey.pem"\n')
        return fleet

    def status(self, *args: str, prefix=None, env=None):
        return self.ossimar(self.service, ["status", *args, "-dnsServer", self.dns.server],
                            prefix=prefix, env=env)

    def test_status_metrics_for_a_fleet(self):
        fleet = self.serve_fleet()
        self.metrics.write_text("# an earlier run's file\n")
        before = time.time()
        run = self.ossimar(self.service, [
            "status", "-f", str(fleet), "-prometheus", str(self.metrics), "-dnsServer",
            self.dns.server], prefix=["sh", "-c", 'umask 077 && exec "$@"', "sh"])
        self.assertEqual(run.status, 1, run.describe())
        text = self.metrics.read_text()
        check = subprocess.run(["promtool", "check", "metrics"], input=text,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
        # Nothing is left beside the file, and the collector (another user)
        # may read it.
        self.assertEqual(sorted(p.name for p in self.metrics_dir.iterdir()), ["ossimar.prom"])
        self.assertEqual(self.metrics.stat().st_mode & 0o777, 0o644)

        found = samples(text)

        def value(metric: str, name: str, **labels: str) -> float:
            rendered = ",".join([f'cname="{name}"', f'tenant_id="{IDS[name]}"',
                                 *(f'{k}="{v}"' for k, v in labels.items())])
            return found[f"{metric}{{{rendered}}}"]

        self.assertEqual(value("ossimar_status_domain_healthy", GOOD), 1)
        # A 6-day certificate on its first day is not an expiry warning.
        self.assertEqual(value("ossimar_status_domain_healthy", SHORT), 1)
        self.assertEqual(value("ossimar_status_domain_healthy", OTHER), 0)
        self.assertEqual(value("ossimar_status_findings", OTHER,
                               code="served-not-uploaded", severity="error"), 1)
        self.assertEqual(value("ossimar_status_findings", OTHER,
                               code="served-expiring", severity="warning"), 1)
        self.assertFalse([s for s in found if s.startswith("ossimar_status_findings{")
                          and IDS[OTHER] not in s], text)

        # The 6-day certificate: warning window a third of its lifetime,
        # error window a tenth.
        not_before = value("ossimar_status_served_certificate_not_before_timestamp_seconds", SHORT)
        not_after = value("ossimar_status_served_certificate_not_after_timestamp_seconds", SHORT)
        lifetime = not_after - not_before
        self.assertAlmostEqual(lifetime, 6 * 86400, delta=2)
        self.assertAlmostEqual(value("ossimar_status_served_certificate_warning_timestamp_seconds",
                                     SHORT), not_after - lifetime // 3, delta=1)
        self.assertAlmostEqual(value("ossimar_status_served_certificate_error_timestamp_seconds",
                                     SHORT), not_after - lifetime // 10, delta=1)
        # The file's certificate, only for tenants with a file.
        self.assertIn(f'ossimar_status_file_certificate_not_after_timestamp_seconds{{cname="{GOOD}"',
                      text)
        self.assertNotIn(f'ossimar_status_file_certificate_not_after_timestamp_seconds{{cname="{SHORT}"',
                         text)
        info = [s for s in found if s.startswith("ossimar_status_served_certificate_info{")]
        self.assertEqual(len(info), 3, text)
        for series in info:
            self.assertRegex(series, r'issuer="[^"]+",serial="[0-9A-F]+",sha256="[0-9a-f]{64}"')
        self.assertGreaterEqual(found["ossimar_status_last_run_timestamp_seconds"], int(before))
        self.assertGreater(found["ossimar_status_run_duration_seconds"], 0)

        # What node_exporter's textfile collector serves from the folder.
        port = free_port()
        exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
             "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={self.metrics_dir}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(exporter.wait)
        self.addCleanup(exporter.kill)
        scraped = ""
        for _ in range(100):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    scraped = r.read().decode()
                break
            except OSError:
                time.sleep(0.1)
        self.assertIn(f'ossimar_status_domain_healthy{{cname="{OTHER}",tenant_id="{IDS[OTHER]}"}} 0',
                      scraped)
        self.assertIn('node_textfile_scrape_error 0', scraped)

    def test_the_file_is_replaced_whole(self):
        """Written to a temporary file and renamed over the file: a reader,
        or a run killed half-way, never sees a partial file."""
        fleet = self.serve_fleet()
        self.metrics.write_text("# an earlier run's file\n")
        trace = self.metrics_dir / "trace"
        # LeakSanitizer cannot look for leaks in a traced process, and would
        # end a sanitized build's run with an error of its own.
        env = run_env(self.service)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                     "detect_leaks=0"]))
        run = self.status("-f", str(fleet), "-prometheus", str(self.metrics),
                          prefix=["strace", "-f", "-qq", "-o", str(trace),
                                  "-e", "trace=openat,rename,renameat,renameat2"],
                          env=env)
        self.assertEqual(run.status, 1, run.describe())
        calls = trace.read_text()
        trace.unlink()
        target = re.escape(str(self.metrics))
        self.assertNotRegex(calls, rf'openat\([^,]+, "{target}"', calls)
        renamed = re.findall(rf'rename\w*\(.*"({re.escape(str(self.metrics_dir))}/[^"]+)", .*"{target}"',
                             calls)
        self.assertEqual(len(renamed), 1, calls)
        self.assertRegex(renamed[0], r"/\.ossimar\.prom\.\w{6}$")
        self.assertIn("ossimar_status_domain_healthy", self.metrics.read_text())

    def test_nagios_plugin_answers(self):
        s = self.service
        single = ["-u", DEFAULT_USER, "-hostURL", s.entry_url, "-cname", SHORT, "-nagios"]
        rows = [
            # what is served, extra options, exit status, first line
            ({"expires_in_days": 5, "lifetime_days": 6}, [], 0,
             rf"OSSIMAR OK - {SHORT} healthy \| domains=1 errors=0 warnings=0 "
             r"days_left=(4\.9\d|5);2:;0\.6:$"),
            ({"expires_in_days": 20}, [], 1,
             rf"OSSIMAR WARNING - {SHORT}: 0 errors, 1 warning \| domains=1 errors=0 "
             r"warnings=1 days_left=(19\.9\d|20);30:;7:$"),
            # The thresholds given replace the lifetime's.
            ({"expires_in_days": 20}, ["-warnBefore", "10d"], 0,
             r"OSSIMAR OK - .* days_left=(19\.9\d|20);10:;7:$"),
            ({"expires_in_days": 20}, ["-errorBefore", "25%"], 2,
             rf"OSSIMAR CRITICAL - {SHORT}: 1 error, 0 warnings \| .* "
             r"days_left=(19\.9\d|20);30:;22\.5:$"),
        ]
        for presented, extra, status, first in rows:
            with self.subTest(presented=presented, extra=extra):
                s.reset()
                s.certificate(server_name=SHORT, tenant_id=IDS[SHORT], **presented)
                run = self.status(*single, *extra)
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual(run.stderr, "", run.describe())
                self.assertRegex(run.stdout.splitlines()[0], first)

        # What cannot be judged is UNKNOWN.
        run = self.status(*single, "-warnBefore", "soon")
        self.assertEqual(run.status, 3, run.describe())
        self.assertEqual(run.stdout, "OSSIMAR UNKNOWN - invalid options, see the usage above\n")
        self.assertTrue(run.stderr.startswith(
            'invalid value "soon" for flag -warnBefore: want a whole number of days, hours or '
            'minutes (20d, 36h, 90m) or a share of the lifetime (33%)\nUsage of status:\n'),
            run.describe())
        s.script(endpoint="discovery", status=503, times=-1)
        run = self.status(*single)
        self.assertEqual(run.status, 3, run.describe())
        self.assertRegex(run.stdout, r"^OSSIMAR UNKNOWN - [^\n]*503[^\n]*\n$")
        # Without -nagios, a bad threshold is an option error as any other.
        run = self.status("-u", DEFAULT_USER, "-cname", SHORT, "-errorBefore", "0%")
        self.assertEqual((run.status, run.stdout), (2, ""), run.describe())

    def test_sync_metrics(self):
        fleet = self.serve_fleet()
        run = self.ossimar(self.service, ["sync", "-f", str(fleet), "-dryRun",
                                          "-prometheus", str(self.metrics)])
        self.assertEqual(run.status, 3, run.describe())
        text = self.metrics.read_text()
        check = subprocess.run(["promtool", "check", "metrics"], input=text,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
        found = samples(text)
        self.assertEqual(found['ossimar_sync_tenants{action="unchanged",result="ok"}'], 2)
        self.assertEqual(found['ossimar_sync_tenants{action="upload",result="pending"}'], 1)
        self.assertEqual(found["ossimar_sync_certificate_requests"], 0)
        # Exit status 3 (changes pending) is not 0.
        self.assertEqual(found["ossimar_sync_run_success"], 0)
        self.assertIn("ossimar_sync_last_run_timestamp_seconds", found)

        # A run that cannot start (no data centre) writes nothing.
        self.metrics.unlink()
        self.service.script(endpoint="discovery", status=503, times=-1)
        run = self.ossimar(self.service, ["sync", "-f", str(fleet), "-dryRun",
                                          "-prometheus", str(self.metrics)])
        self.assertEqual(run.status, 1, run.describe())
        self.assertFalse(self.metrics.exists())


if __name__ == "__main__":
    unittest.main()
