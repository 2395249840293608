"""A real authoritative DNS server (knotd) for end-to-end tests.

    server = DnsServer()
    server.start({"example.test": "@ SOA ns.test. h.test. 1 60 60 600 60\\n"
                                  "www CNAME t.svc.test.\\n"})
    ... let the binary ask server.server ("127.0.0.1:PORT") ...
    server.stop()

The zone files, configuration and knotd's databases live in a temporary
directory removed by stop(). knotd answers only for its zones (REFUSED
elsewhere) and follows CNAME records only inside one zone. A zone named in
`broken` is configured without a file: every name in it gets SERVFAIL. A
zone named in `silent` gets no answer at all, as when its own servers are
down: a front on the server's port drops the questions about its names and
passes the others to knotd, and their answers back (over UDP only, which
is all a resolver uses unless an answer is truncated).
"""

from __future__ import annotations

import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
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


def question_name(message: bytes) -> str:
    """The question's name in `message`, lower case without the final dot;
    "" when it cannot be read."""
    labels = []
    at = 12
    while at < len(message) and message[at]:
        length = message[at]
        if length > 63 or at + 1 + length > len(message):
            return ""
        labels.append(message[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    return ".".join(labels)


class _SilentFront:
    """UDP on `address`:`port` (0: a free one): drops the questions about
    names in `zones`, passes the others to `upstream_port` and the answers
    back to their askers."""

    def __init__(self, address: str, port: int, upstream_port: int,
                 zones: tuple[str, ...]) -> None:
        self._zones = tuple(zone.lower() for zone in zones)
        self._front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._front.bind((address, port))
        self.port = self._front.getsockname()[1]
        self._upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._upstream.connect((address, upstream_port))
        self._wake, self._waker = socket.socketpair()
        self._thread = threading.Thread(target=self._pass, daemon=True)
        self._thread.start()

    def _silent(self, name: str) -> bool:
        return any(name == zone or name.endswith("." + zone) for zone in self._zones)

    def _pass(self) -> None:
        askers: dict[bytes, tuple[str, int]] = {}  # by the question's ID
        while True:
            ready, _, _ = select.select([self._front, self._upstream, self._wake], [], [])
            if self._wake in ready:
                return
            if self._front in ready:
                message, asker = self._front.recvfrom(65535)
                if len(message) >= 12 and not self._silent(question_name(message)):
                    askers[message[:2]] = asker
                    self._upstream.send(message)
            if self._upstream in ready:
                try:
                    message = self._upstream.recv(65535)
                except OSError:
                    continue  # knotd gone: a silence the asker's time-out covers
                asker = askers.pop(message[:2], None)
                if asker is not None:
                    self._front.sendto(message, asker)

    def stop(self) -> None:
        self._waker.send(b"s")
        self._thread.join()
        for sock in (self._front, self._upstream, self._wake, self._waker):
            sock.close()


class DnsServer:
    """knotd on `address` (a loopback address) at `port` (0: a free one)."""

    def __init__(self, address: str = "127.0.0.1", port: int = 0) -> None:
        self.address = address
        self.port = port
        self._wanted_port = port
        self._dir: Path | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._front: _SilentFront | None = None

    @property
    def server(self) -> str:
        """"ADDRESS:PORT", as ossimar is given one server."""
        return f"{self.address}:{self.port}"

    def start(self, zones: dict[str, str], broken: tuple[str, ...] = (),
              silent: tuple[str, ...] = ()) -> None:
        """Serves `zones` (name without final dot -> zone file text, names
        relative to the zone), the `broken` zones and the `silent` ones;
        returns once every zone with a file answers."""
        self._dir = Path(tempfile.mkdtemp(prefix="ossimar-knot-"))
        for zone, text in zones.items():
            (self._dir / f"{zone}.zone").write_text(text)
        # With silent zones knotd listens where only the front reaches it.
        knot_port = 0 if silent else self._wanted_port
        attempts = 1 if knot_port else 5
        for _ in range(attempts):
            port = knot_port or _free_port(self.address)
            if self._run(port, list(zones), list(zones) + list(broken)):
                if silent:
                    try:
                        self._front = _SilentFront(self.address, self._wanted_port, port,
                                                   silent)
                    except OSError:
                        self.stop()
                        raise
                    self.port = self._front.port
                return
        log = (self._dir / "knotd.log").read_text(errors="replace")
        self.stop()
        raise RuntimeError(f"knotd did not start:\n{log}")

    def stop(self) -> None:
        if self._front is not None:
            self._front.stop()
            self._front = None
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
