"""A real authoritative DNS server (knotd) for end-to-end tests.

    server = DnsServer()
    server.start({"example.test": "@ SOA ns.test. h.test. 1 60 60 600 60\\n"
                                  "www CNAME t.svc.test.\\n"})
    ... let the binary ask server.server ("127.0.0.1:PORT") ...
    server.stop()

The zone files, configuration and knotd's databases live in a temporary
directory removed by stop(). knotd answers only for its zones (REFUSED
elsewhere) and follows CNAME records only inside one zone. A zone named in
`broken` is configured without a file: every name in it gets SERVFAIL.
"""

from __future__ import annotations

import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

KNOTD = "/usr/sbin/knotd"


def _free_port(address: str) -> int:
    """A port free for both UDP and TCP on `address` just now."""
    for _ in range(20):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind((address, 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind((address, port))
                except OSError:
                    continue
            return port
    raise RuntimeError(f"no free port on {address}")


def query(address: str, port: int, name: str, qtype: int,
          timeout: float = 0.5) -> bytes | None:
    """Sends one UDP question (class IN); the answer's bytes, or None."""
    ident = random.randrange(1 << 16)
    wire = b"".join(
        bytes([len(label)]) + label.encode() for label in name.split(".") if label
    )
    message = struct.pack(">HHHHHH", ident, 0, 1, 0, 0, 0) + wire + b"\0"
    message += struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(timeout)
        udp.sendto(message, (address, port))
        try:
            answer = udp.recv(65535)
        except OSError:
            return None
    if len(answer) < 12 or struct.unpack(">H", answer[:2])[0] != ident:
        return None
    return answer


def rcode(answer: bytes) -> int:
    return answer[3] & 0x0F


class DnsServer:
    """knotd on `address` (a loopback address) at `port` (0: a free one)."""

    def __init__(self, address: str = "127.0.0.1", port: int = 0) -> None:
        self.address = address
        self.port = port
        self._wanted_port = port
        self._dir: Path | None = None
        self._process: subprocess.Popen[bytes] | None = None

    @property
    def server(self) -> str:
        """"ADDRESS:PORT", as ossimar is given one server."""
        return f"{self.address}:{self.port}"

    def start(self, zones: dict[str, str], broken: tuple[str, ...] = ()) -> None:
        """Serves `zones` (name without final dot -> zone file text, names
        relative to the zone) and the `broken` zones; returns once every
        zone with a file answers."""
        self._dir = Path(tempfile.mkdtemp(prefix="ossimar-knot-"))
        for zone, text in zones.items():
            (self._dir / f"{zone}.zone").write_text(text)
        attempts = 1 if self._wanted_port else 5
        for _ in range(attempts):
            port = self._wanted_port or _free_port(self.address)
            if self._run(port, list(zones), list(zones) + list(broken)):
                return
        log = (self._dir / "knotd.log").read_text(errors="replace")
        self.stop()
        raise RuntimeError(f"knotd did not start:\n{log}")

    def stop(self) -> None:
        if self._process is not None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self) -> DnsServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _run(self, port: int, loaded: list[str], configured: list[str]) -> bool:
        assert self._dir is not None
        directory = str(self._dir)
        config = (
            "server:\n"
            f'  rundir: "{directory}"\n'
            f"  listen: {self.address}@{port}\n"
            "  udp-workers: 1\n"
            "  tcp-workers: 1\n"
            "  background-workers: 1\n"
            "log:\n"
            "  - target: stderr\n"
            "    any: info\n"
            "database:\n"
            f'  storage: "{directory}"\n'
            "template:\n"
            "  - id: default\n"
            f'    storage: "{directory}"\n'
            '    file: "%s.zone"\n'
            "    zonefile-sync: -1\n"
            "    journal-content: none\n"
            "    semantic-checks: off\n"
            "zone:\n"
        )
        config += "".join(f'  - domain: "{zone}"\n' for zone in configured)
        (self._dir / "knot.conf").write_text(config)
        log = open(self._dir / "knotd.log", "wb")
        self._process = subprocess.Popen(
            [KNOTD, "-c", str(self._dir / "knot.conf")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
        )
        log.close()
        self.port = port
        waiting = list(loaded)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                self._process = None
                return False  # the port was taken meanwhile
            while waiting:
                answer = query(self.address, port, waiting[0], 6, timeout=0.2)
                # Authoritative and NOERROR: the zone is loaded.
                if answer is None or not answer[2] & 0x04 or rcode(answer):
                    break
                waiting.pop(0)
            if not waiting:
                return True
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"knotd did not load {waiting} in 15 s")
