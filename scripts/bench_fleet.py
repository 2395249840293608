#!/usr/bin/env python3
"""Fleet benchmark: many tenants' branded endpoints probed at once.

Starts a server for N tenants (one branded domain each,
tNNNN.fleet.example, with its own certificate signed by one CA), writes the
fleet file that `ossimar status -f` and `ossimar sync -f` read, and times

  - curl --parallel --parallel-max P fetching the N branded endpoints, each
    with its domain as TLS server name and Host (--connect-to carries every
    name to the service on 127.0.0.1);
  - the ossimar commands of OSSIMAR_FLEET_COMMANDS below, when --ossimar is
    given, against the same service and fleet file.

For each: the median wall time, user and system CPU seconds and peak
resident memory (/usr/bin/time) over the rounds, the answers by status,
and, against the local service, the most TLS connections it saw open at
once.

The server is either the local service (--server local: any tenant
accepted, the certificates applied at the service; what `--changed` needs)
or nginx (--server nginx: Debian's nginx-light on 127.0.0.1, one server
block per domain chosen by SNI, and the discovery answer for the entry
host), where the client's own cost is what the wall time shows.

  scripts/bench_fleet.py                       1,000 tenants, curl only
  scripts/bench_fleet.py --tenants 100 --rounds 5
  scripts/bench_fleet.py --ossimar build/ossimar
  scripts/bench_fleet.py --ossimar build/ossimar --server nginx --tenants 10000
  scripts/bench_fleet.py --keep DIR            leave the fleet in DIR
  scripts/bench_fleet.py --ossimar build/ossimar --changed
      also a full `sync` of the fleet with every tenant changed, against the
      same work as `set` runs one after another (timed for --set-sample
      tenants and scaled to the fleet); both on libfaketime's faster clock,
      so that verification's minute before the first check lasts a second.

All traffic stays on loopback; every server started is stopped at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVICE = ROOT / "tools" / "local-service" / "local_service.py"
USER = "admin@partner.localhost"


def ossimar_fleet_commands(ossimar: str, fleet: Path, parallel: int,
                           dns_server: str) -> list[tuple[str, list[str]]]:
    """The fleet sub-commands, timed beside curl. Each probes the same N
    endpoints with the same parallelism; a run needs no password (status,
    and sync with -dryRun, only look). status also asks the local DNS server
    about every domain."""
    commands = [
        ("ossimar status", [ossimar, "status", "-f", str(fleet), "-parallel", str(parallel),
                            "-dnsServer", dns_server]),
    ]
    if subprocess.run([ossimar, "sync", "-h"], capture_output=True).returncode == 0:
        commands.append(("ossimar sync -dryRun", [ossimar, "sync", "-f", str(fleet), "-dryRun",
                                                  "-parallel", str(parallel)]))
    return commands


def start_dns(count: int):
    """knotd on 127.0.0.1 with a CNAME for every tenant's domain to the
    branded host, so that status finds the DNS in order."""
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from dns_server import DnsServer  # noqa: E402 (the tests' own harness)
    records = ["$TTL 60", "@ SOA ns.example. hostmaster.example. 1 3600 600 86400 60",
               "@ NS ns.example.", "ns A 127.0.0.1"]
    records += [f"{domain(n).removesuffix('.example')} CNAME branded-dc1.localhost."
                for n in range(1, count + 1)]
    server = DnsServer()
    server.start({"example": "\n".join(records) + "\n"})
    return server


def tenant_id(number: int) -> str:
    return f"{number:08x}-0000-4000-8000-{number:012x}"


def domain(number: int) -> str:
    return f"t{number:04d}.fleet.example"


def end_process(process: subprocess.Popen, how: int, grace: float) -> None:
    """Asks `process` to end with the signal `how`; kills it after `grace`
    seconds."""
    if process.poll() is None:
        process.send_signal(how)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class LocalService:
    """The local service in a state directory, on a free port."""

    def __init__(self, state_dir: Path):
        self.state_dir = state_dir
        ready = state_dir / "ready"
        self.log = open(state_dir / "service.log", "wb")
        self.process = subprocess.Popen(
            [sys.executable, str(SERVICE), "--state-dir", str(state_dir),
             "--ready-file", str(ready), "--any-tenant", "--any-password",
             "--user", f"{USER}:unused", "--pending-probes", "0"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not ready.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit(f"local service did not start; see {state_dir}/service.log")
            time.sleep(0.05)
        self.port = int(ready.read_text())
        self.ca_file = state_dir / "ca.pem"
        self._context = ssl.create_default_context(cafile=str(self.ca_file))

    def control(self, method: str, path: str, payload=None):
        data = json.dumps(payload).encode() if payload is not None else None
        request = urllib.request.Request(
            f"https://localhost:{self.port}/_control/{path}", data=data, method=method,
            headers={"Content-Type": "application/json"} if data else {})
        # Proxies of the environment must not see loopback traffic.
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}),
            urllib.request.HTTPSHandler(context=self._context))
        with opener.open(request, timeout=300) as answer:
            body = answer.read()
        return json.loads(body) if body else None

    def stop(self) -> None:
        end_process(self.process, signal.SIGTERM, 10)
        self.log.close()


class Nginx:
    """nginx on 127.0.0.1 serving every tenant's domain with its own
    certificate (chosen by SNI) and the entry host's discovery answer,
    which names the data centre mc-dc1.localhost on the same port (its
    branded host, branded-dc1.localhost, is where the probes go)."""

    def __init__(self, state_dir: Path, count: int, live: Path):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            sys.exit("nginx is missing: scripts/setup.sh --all installs nginx-light")
        self.state_dir = state_dir
        self.ca_file = state_dir / "ca.pem"
        self.port = _free_port()
        entry_cert, entry_key = state_dir / "entry.pem", state_dir / "entry.key"
        subprocess.run([sys.executable, str(SERVICE), "issue", "--state-dir", str(state_dir),
                        "--name", "localhost", "--out-cert", str(entry_cert),
                        "--out-key", str(entry_key)], check=True)
        discovery = json.dumps({"login": USER,
                                "server_url": f"https://mc-dc1.localhost:{self.port}"})
        prefix = state_dir / "nginx"
        (prefix / "logs").mkdir(parents=True, exist_ok=True)
        blocks = [f"""
  server {{
    listen 127.0.0.1:{self.port} ssl default_server;
    server_name localhost;
    ssl_certificate {entry_cert};
    ssl_certificate_key {entry_key};
    location = /api/1/accounts/ {{
      default_type application/json;
      return 200 '{discovery}';
    }}
    location / {{ return 404; }}
  }}"""]
        for number in range(1, count + 1):
            name = domain(number)
            blocks.append(f"""
  server {{
    listen 127.0.0.1:{self.port} ssl;
    server_name {name};
    ssl_certificate {live / name / "fullchain.pem"};
    ssl_certificate_key {live / name / "privkey.pem"};
    location / {{ default_type text/plain; return 200 "ok\\n"; }}
  }}""")
        config = prefix / "nginx.conf"
        config.write_text(f"""
worker_processes auto;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server_names_hash_max_size {max(512, 4 * count)};
  server_names_hash_bucket_size 128;
  ssl_protocols TLSv1.2 TLSv1.3;
  keepalive_timeout 30s;
{"".join(blocks)}
}}
""")
        self.log = open(prefix / "logs" / "stderr.log", "wb")
        self.process = subprocess.Popen(
            [binary, "-p", str(prefix), "-c", str(config), "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        context = ssl.create_default_context(cafile=str(self.ca_file))
        deadline = time.monotonic() + 300
        while True:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit(f"nginx did not start; see {prefix}/logs")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost"):
                        break
            except OSError:
                time.sleep(0.1)

    def control(self, method: str, path: str, payload=None):
        return None  # nginx keeps no counts of its own

    def stop(self) -> None:
        # SIGQUIT: nginx's graceful stop, which lets its workers go too.
        end_process(self.process, signal.SIGQUIT, 30)
        self.log.close()


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def issue_certificates(state_dir: Path, count: int, folder: Path) -> list[str]:
    """One certificate for each tenant's domain, signed by the CA of
    `state_dir`, in folder/live/NAME/; the names."""
    names = [domain(n) for n in range(1, count + 1)]
    names_file = folder / "names"
    names_file.write_text("\n".join(names) + "\n")
    subprocess.run([sys.executable, str(SERVICE), "issue-batch", "--state-dir",
                    str(state_dir), "--out-dir", str(folder / "live"),
                    "--names-file", str(names_file)], check=True)
    return names


def apply_certificates(service: LocalService, names: list[str], folder: Path) -> None:
    chunk = []
    for number, name in enumerate(names, 1):
        chunk.append({"server_name": name, "tenant_id": tenant_id(number),
                      "cert_pem": (folder / "live" / name / "fullchain.pem").read_text(),
                      "key_pem": (folder / "live" / name / "privkey.pem").read_text()})
        if len(chunk) == 100 or number == len(names):
            service.control("POST", "certificate", chunk)
            chunk = []


def write_fleet(port: int, names: list[str], folder: Path) -> Path:
    lines = [f'user = "{USER}"', f'hostURL = "https://localhost:{port}"', ""]
    for number, name in enumerate(names, 1):
        lines += ["[[tenant]]", f'id = "{tenant_id(number)}"', f'cname = "{name}"',
                  f'cert = "live/{name}/fullchain.pem"',
                  f'key = "live/{name}/privkey.pem"', ""]
    fleet = folder / "fleet.toml"
    fleet.write_text("\n".join(lines))
    return fleet


def curl_command(service, count: int, parallel: int, folder: Path) -> list[str]:
    """curl fetching every branded endpoint, as the probes do."""
    config = folder / "curl.cfg"
    with open(config, "w") as f:
        for number in range(1, count + 1):
            f.write(f'url = "https://{domain(number)}:{service.port}/"\n'
                    'output = "/dev/null"\n')
    return ["curl", "--parallel", "--parallel-max", str(parallel), "--no-progress-meter",
            "--cacert", str(service.ca_file), "--noproxy", "*", "--http1.1",
            # Every name and port goes to the service.
            "--connect-to", f"::127.0.0.1:{service.port}",
            "-w", "%{http_code}\\n", "-K", str(config)]


def timed(command: list[str], env: dict, folder: Path) -> tuple[float, int, dict, int]:
    """Wall seconds, peak RSS in kB, output lines counted, exit status;
    the CPU seconds (user, system) are left in folder/cpu."""
    rss_file = folder / "rss"
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", str(rss_file), *command],
                         env=env, capture_output=True, text=True, check=False)
    wall = time.monotonic() - start
    counted: dict[str, int] = {}
    for line in run.stdout.splitlines():
        key = line.strip() if line.strip().isdigit() else "other"
        counted[key] = counted.get(key, 0) + 1
    user, system, rss = rss_file.read_text().splitlines()[-1].split()
    (folder / "cpu").write_text(f"{user} {system}")
    return wall, int(rss), counted, run.returncode


def measure(label: str, command: list[str], service, rounds: int,
            folder: Path) -> dict:
    env = dict(os.environ, SSL_CERT_FILE=str(service.ca_file))
    walls, peaks, users, systems, most_open = [], [], [], [], []
    outputs, status = {}, 0
    for _ in range(rounds):
        service.control("POST", "connections/reset")
        wall, rss, outputs, status = timed(command, env, folder)
        walls.append(wall)
        peaks.append(rss)
        user, system = (float(x) for x in (folder / "cpu").read_text().split())
        users.append(user)
        systems.append(system)
        counts = service.control("GET", "connections")
        if counts is not None:
            most_open.append(counts["max_open"])
    result = {"label": label, "wall_s": round(statistics.median(walls), 3),
              "user_s": round(statistics.median(users), 2),
              "sys_s": round(statistics.median(systems), 2),
              "peak_rss_kb": int(statistics.median(peaks)),
              "exit_status": status, "output_lines": outputs}
    if most_open:
        result["max_open"] = max(most_open)
    print(json.dumps(result), flush=True)
    return result


def compare(ours: dict, curl: dict) -> None:
    """One line: wall time, CPU and peak memory against curl's, with the
    goals (wall time <= 1.0 x curl's, peak memory <= curl's + 10 MB)."""
    ratio = ours["wall_s"] / curl["wall_s"]
    cpu = (ours["user_s"] + ours["sys_s"]) / max(curl["user_s"] + curl["sys_s"], 1e-9)
    extra_mb = (ours["peak_rss_kb"] - curl["peak_rss_kb"]) / 1024
    print(f"#   {ours['label']}: wall {ratio:.2f} x curl's"
          f" ({'met' if ratio <= 1.0 else 'MISSED'}), CPU {cpu:.2f} x,"
          f" peak memory {extra_mb:+.1f} MB ({'met' if extra_mb <= 10 else 'MISSED'})",
          flush=True)


def fast_clock(env: dict) -> dict:
    """env with the binary's wall clock and sleeps 60 times faster (the
    faketime package), the monotonic clock untouched."""
    libraries = sorted(Path("/usr/lib").glob("*/faketime/libfaketime.so.1"))
    if not libraries:
        sys.exit("libfaketime is missing: scripts/setup.sh installs it")
    return dict(env, LD_PRELOAD=str(libraries[0]), FAKETIME="+0 x60",
                FAKETIME_DONT_FAKE_MONOTONIC="1")


def measure_changed(ossimar: str, service: LocalService, fleet: Path, count: int,
                    parallel: int, set_sample: int, folder: Path) -> None:
    """A full sync of a fleet that the service serves nothing for, beside the
    same work done by `set` runs one after another."""
    env = fast_clock(dict(os.environ, SSL_CERT_FILE=str(service.ca_file),
                          OSSIMAR_PASSWORD="unused"))

    def counted_requests() -> dict:
        seen: dict[str, int] = {}
        for request in service.control("GET", "requests"):
            seen[request["endpoint"]] = seen.get(request["endpoint"], 0) + 1
        return seen

    service.control("POST", "reset")
    wall, rss, _, status = timed([ossimar, "sync", "-f", str(fleet), "-parallel", str(parallel)],
                                 env, folder)
    print(json.dumps({"label": f"ossimar sync ({count} changed tenants)", "wall_s": round(wall, 3),
                      "peak_rss_kb": rss, "exit_status": status,
                      "requests": counted_requests()}), flush=True)

    service.control("POST", "reset")
    sample = min(set_sample, count)
    walls, peaks, statuses = [], [], set()
    for number in range(1, sample + 1):
        name = domain(number)
        wall, rss, _, status = timed(
            [ossimar, "set", "-u", USER, "-hostURL", f"https://localhost:{service.port}",
             "-tenantID", tenant_id(number), "-cname", name,
             "-cert", str(folder / "live" / name / "fullchain.pem"),
             "-key", str(folder / "live" / name / "privkey.pem")], env, folder)
        walls.append(wall)
        peaks.append(rss)
        statuses.add(status)
    per_run = sum(walls) / sample
    print(json.dumps({"label": f"ossimar set, one run per tenant ({sample} timed)",
                      "wall_s_per_run": round(per_run, 3),
                      "wall_s_for_fleet": round(per_run * count, 1),
                      "estimated": sample < count, "peak_rss_kb": max(peaks),
                      "exit_statuses": sorted(statuses), "requests": counted_requests()}),
          flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tenants", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ossimar", help="the binary whose fleet commands are timed too")
    parser.add_argument("--keep", help="make the fleet in this folder and keep it")
    parser.add_argument("--server", choices=("local", "nginx"), default="local",
                        help="what serves the endpoints (default: the local service)")
    parser.add_argument("--changed", action="store_true",
                        help="also time a full sync of the fleet, every tenant changed")
    parser.add_argument("--set-sample", type=int, default=20,
                        help="how many set runs to time for --changed")
    args = parser.parse_args()
    for tool in ("curl", "/usr/bin/time", "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: scripts/setup.sh --all installs it")

    folder = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="ossimar-fleet-"))
    folder.mkdir(parents=True, exist_ok=True)
    state_dir = folder / "state"
    state_dir.mkdir(exist_ok=True)
    if args.changed and args.server != "local":
        sys.exit("--changed needs --server local (nginx takes no uploads)")
    started = time.monotonic()
    names = issue_certificates(state_dir, args.tenants, folder)
    if args.server == "nginx":
        service = Nginx(state_dir, args.tenants, folder / "live")
    else:
        service = LocalService(state_dir)
    try:
        if args.server == "local":
            apply_certificates(service, names, folder)
        fleet = write_fleet(service.port, names, folder)
        print(f"# {args.tenants} tenants made and served by {args.server} in "
              f"{time.monotonic() - started:.1f} s; fleet file {fleet}", flush=True)
        curl = measure(f"curl --parallel-max {args.parallel}",
                       curl_command(service, args.tenants, args.parallel, folder),
                       service, args.rounds, folder)
        if args.ossimar:
            dns = start_dns(args.tenants)
            try:
                for label, command in ossimar_fleet_commands(args.ossimar, fleet,
                                                             args.parallel, dns.server):
                    compare(measure(label, command, service, args.rounds, folder), curl)
            finally:
                dns.stop()
            if args.changed:
                measure_changed(args.ossimar, service, fleet, args.tenants, args.parallel,
                                args.set_sample, folder)
    finally:
        service.stop()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
