#!/usr/bin/env python3
"""Revocation memory benchmark: a fleet whose tenants name large lists.

Starts the local service with N tenants (one branded domain each, its leaf
issued by an intermediate CA below the service's root and naming a list of
its own), serves N revocation lists of about S MB each over plain HTTP on
127.0.0.1 (each listing the tenant's leaf among its entries), and prints
the peak resident memory (/usr/bin/time) of each binary given running

  ossimar sync -f FLEET -dryRun -parallel 1 -json
  ossimar status -f FLEET -parallel 1 -json   (DNS asked of a local knotd)

over a one-part fleet, with how many times each list was fetched and what
each tenant's revocation verdict was. A run that keeps every list read in
memory peaks at about N lists; one that sets them aside, at about one.

  scripts/bench_revocation_memory.py build/ossimar
  scripts/bench_revocation_memory.py old/ossimar build/ossimar --lists 6 --mb 40

All traffic stays on loopback; every server started is stopped at the end.
"""

from __future__ import annotations

import argparse
import datetime
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_fleet import (USER, LocalService, domain, start_dns,  # noqa: E402
                         tenant_id)

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def tlv(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    length = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def utc_time(when: datetime.datetime) -> bytes:
    return tlv(0x17, when.strftime("%y%m%d%H%M%SZ").encode())


class Intermediate:
    """An issuing CA below the local service's root, as public CAs have."""

    def __init__(self, state_dir: Path):
        root_key = serialization.load_pem_private_key((state_dir / "ca.key").read_bytes(), None)
        root = x509.load_pem_x509_certificate((state_dir / "ca.pem").read_bytes())
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Bench issuing CA")])
        self.cert = (
            x509.CertificateBuilder().subject_name(self.name).issuer_name(root.subject)
            .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 300 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                         False, False), critical=True)
            .sign(root_key, hashes.SHA256()))
        self.leaf_key = ec.generate_private_key(ec.SECP256R1())

    def leaf(self, cname: str, serial: int, crl_url: str) -> x509.Certificate:
        return (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cname)]))
            .issuer_name(self.name).public_key(self.leaf_key.public_key())
            .serial_number(serial)
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 89 * DAY)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(cname)]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.OID_SERVER_AUTH]), critical=False)
            .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                [x509.UniformResourceIdentifier(crl_url)], None, None, None)]), critical=False)
            .sign(self.key, hashes.SHA256()))

    def large_crl(self, first: int, count: int) -> bytes:
        """A DER list of `count` entries, serials `first` on, signed with
        ecdsa-with-SHA256, current for a week."""
        algorithm = tlv(0x30, tlv(0x06, bytes.fromhex("2a8648ce3d040302")))
        revoked_at = utc_time(NOW - DAY)
        entries = b"".join(
            tlv(0x30, tlv(0x02, serial.to_bytes(5, "big")) + revoked_at)
            for serial in range(first, first + count))
        tbs = tlv(0x30, tlv(0x02, b"\x01") + algorithm + self.name.public_bytes()
                  + utc_time(NOW - DAY) + utc_time(NOW + 6 * DAY) + tlv(0x30, entries))
        signature = self.key.sign(tbs, ec.ECDSA(hashes.SHA256()))
        return tlv(0x30, tbs + algorithm + tlv(0x03, b"\0" + signature))


class ListServer:
    """Serves bytes by path over plain HTTP on 127.0.0.1; counts requests."""

    def __init__(self):
        self.bodies: dict[str, bytes] = {}
        self.asked: dict[str, int] = {}
        lists = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                lists.asked[self.path] = lists.asked.get(self.path, 0) + 1
                body = lists.bodies.get(self.path, b"")
                self.send_response(200 if self.path in lists.bodies else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server.server_port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def measure(label: str, command: list[str], env: dict, lists: ListServer, folder: Path) -> None:
    rss_file = folder / "rss"
    lists.asked.clear()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file), *command],
                         env=env, capture_output=True, text=True, check=False)
    peak_kb = int(rss_file.read_text().split()[-1])
    verdicts: dict[str, int] = {}
    for line in run.stdout.splitlines():
        try:
            report = json.loads(line)
        except ValueError:
            continue
        # status says it of the served leaf; sync by what it plans (a
        # request replaces a Let's Encrypt tenant's revoked certificate).
        served = report.get("served")
        if isinstance(served, dict) and "revocation" in served:
            state = str(served["revocation"])
        else:
            codes = {f.get("code") for f in report.get("findings", [])}
            state = f"action {report.get('action')}" + "".join(
                f", {code}" for code in sorted(codes & {"served-revoked", "revocation-unknown"}))
        verdicts[state] = verdicts.get(state, 0) + 1
    fetched = sorted(set(lists.asked.values())) or [0]
    print(f"{label}: peak RSS {peak_kb / 1024:.0f} MB; exit {run.returncode}; "
          f"each list fetched {'/'.join(map(str, fetched))}x; revocation {verdicts}",
          flush=True)
    if not verdicts:
        print(run.stderr.strip()[-2000:], file=sys.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+", help="ossimar binaries to measure")
    parser.add_argument("--lists", type=int, default=6, help="tenants, each with its own list")
    parser.add_argument("--mb", type=float, default=40, help="size of each list in MB")
    args = parser.parse_args()
    for tool in ("/usr/bin/time",):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: scripts/setup.sh --all installs it")

    folder = Path(tempfile.mkdtemp(prefix="ossimar-crl-bench-"))
    state_dir = folder / "state"
    state_dir.mkdir()
    service = LocalService(state_dir)
    lists = ListServer()
    dns = None
    try:
        ca = Intermediate(state_dir)
        entries = int(args.mb * (1 << 20) / 26)
        chain_tail = ca.cert.public_bytes(serialization.Encoding.PEM).decode()
        key_pem = ca.leaf_key.private_bytes(serialization.Encoding.PEM,
                                            serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()).decode()
        requests = []
        lines = [f'user = "{USER}"', f'hostURL = "https://localhost:{service.port}"', ""]
        for number in range(1, args.lists + 1):
            first = number * entries
            path = f"/shard{number}.crl"
            lists.bodies[path] = ca.large_crl(first, entries)
            # Each tenant's leaf is its list's last entry.
            leaf = ca.leaf(domain(number), first + entries - 1, lists.url(path))
            requests.append({"server_name": domain(number), "tenant_id": tenant_id(number),
                             "cert_pem": leaf.public_bytes(serialization.Encoding.PEM).decode()
                             + chain_tail, "key_pem": key_pem})
            lines += ["[[tenant]]", f'id = "{tenant_id(number)}"',
                      f'cname = "{domain(number)}"', "letsencrypt = true", ""]
        service.control("POST", "certificate", requests)
        fleet = folder / "fleet.toml"
        fleet.write_text("\n".join(lines))
        size = max(len(body) for body in lists.bodies.values())
        print(f"# {args.lists} tenants, each naming its own list of {size / 1e6:.1f} MB "
              f"({entries} entries)", flush=True)
        dns = start_dns(args.lists) if shutil.which("knotd") else None
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "HOME": str(folder), "TMPDIR": str(folder), "TZ": "UTC",
               "SSL_CERT_FILE": str(service.ca_file), "no_proxy": "*"}
        for binary in args.binaries:
            measure(f"{binary} sync -dryRun",
                    [binary, "sync", "-f", str(fleet), "-dryRun", "-parallel", "1", "-json"],
                    env, lists, folder)
            if dns is not None:
                measure(f"{binary} status",
                        [binary, "status", "-f", str(fleet), "-parallel", "1", "-json",
                         "-dnsServer", dns.server], env, lists, folder)
    finally:
        if dns is not None:
            dns.stop()
        lists.stop()
        service.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
