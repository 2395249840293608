"""Runs the built ossimar binary against the local service.

The binary gets a real pseudo-terminal as standard input (it reads the
password from there with echo off) while its standard output and standard
error are separate pipes, so each can be compared exactly. The local
service runs in a temporary state directory, on an ephemeral port, and is
stopped by the test that started it.
"""

from __future__ import annotations

import base64
import dataclasses
import fcntl
import http.client
import json
import os
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from collections.abc import Callable
from pathlib import Path

PROMPT = "Please enter your password: \n"
DEFAULT_USER = "admin@partner.localhost"
TENANT = "11111111-2222-3333-4444-555555555555"
CNAME = "portal.partner.localhost"

# How many times slower than usual the binary runs, under valgrind say:
# every time-out below is stretched by it.
SLOWDOWN = float(os.environ.get("OSSIMAR_E2E_SLOWDOWN", "1"))
# How long to wait for the password prompt before giving up on a run.
PROMPT_TIMEOUT = 20.0 * SLOWDOWN
# How long a run without verification may take in all.
RUN_TIMEOUT = 60.0 * SLOWDOWN
# How long to wait for the terminal's echo to go off after the prompt; a
# program that never switches it off is typed at anyway, and the echo then
# shows in the transcript.
ECHO_OFF_TIMEOUT = 5.0 * SLOWDOWN

SOURCE_DIR = Path(
    os.environ.get("OSSIMAR_SOURCE_DIR", Path(__file__).resolve().parents[2])
)
SERVICE_SCRIPT = SOURCE_DIR / "tools" / "local-service" / "local_service.py"

# Proxy settings that would break every request if they were honoured: the
# program must ignore them.
UNUSABLE_PROXIES = {
    name: "http://127.0.0.1:9"
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")
}


def binary() -> str:
    path = os.environ.get("OSSIMAR_BINARY")
    if not path:
        raise unittest.SkipTest("OSSIMAR_BINARY is not set (run the tests through ctest)")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"OSSIMAR_BINARY is not an executable file: {path}")
    return path


def go_json_text(text: str) -> str:
    """A JSON string literal escaped the way the client writes it."""
    return (
        json.dumps(text, ensure_ascii=False)
        .replace("<", "\\u003c")
        .replace(">", "\\u003e")
        .replace("&", "\\u0026")
        .replace("\u2028", "\\u2028")
        .replace("\u2029", "\\u2029")
    )


def set_warning(cname: str) -> str:
    return (
        f"WARNING: You must update the CNAME on your domain to {cname} for this "
        "certificate to take effect. Please run the tool in verification mode to "
        "verify successful, delayed application and then update your DNS settings.\n"
        "\n"
        "Please note, this must be done even if you are updating a certificate and "
        "already had a custom URL enabled.\n"
    )


# ---------------------------------------------------------------------------
# The local service.


class Service:
    """One running local service, stopped by the test's cleanup."""

    def __init__(self, test: unittest.TestCase, *args: str):
        self.state_dir = Path(tempfile.mkdtemp(prefix="ossimar-e2e-service-"))
        test.addCleanup(shutil.rmtree, self.state_dir, ignore_errors=True)
        self.log_path = self.state_dir / "service.log"
        ready = self.state_dir / "ready"
        self._log = open(self.log_path, "wb")
        test.addCleanup(self._log.close)
        self.process = subprocess.Popen(
            [sys.executable, str(SERVICE_SCRIPT), "--state-dir", str(self.state_dir),
             "--ready-file", str(ready), *args],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
        )
        test.addCleanup(self.stop)
        deadline = time.monotonic() + 20
        while not ready.exists():
            if self.process.poll() is not None:
                raise AssertionError(f"local service exited early:\n{self.log()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"local service did not start:\n{self.log()}")
            time.sleep(0.05)
        self.port = int(ready.read_text())
        self.ca_file = self.state_dir / "ca.pem"
        self.context = ssl.create_default_context(cafile=str(self.ca_file))

    # Names a run sees.
    @property
    def entry_url(self) -> str:
        return f"https://localhost:{self.port}"

    @property
    def entry_host(self) -> str:
        return f"localhost:{self.port}"

    @property
    def server_url(self) -> str:
        return f"https://mc-dc1.localhost:{self.port}"

    @property
    def server_host(self) -> str:
        return f"mc-dc1.localhost:{self.port}"

    @property
    def branded_host(self) -> str:
        return f"branded-dc1.localhost:{self.port}"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def log(self) -> str:
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    # Control API.
    def _control(self, method: str, path: str, payload=None):
        body = json.dumps(payload) if payload is not None else None
        headers = {"Content-Type": "application/json"} if body else {}
        status, data = https_request(self, method, "localhost", "/_control/" + path,
                                     body=body, headers=headers)
        if status >= 300:
            raise AssertionError(f"control {path}: {status} {data!r}")
        return json.loads(data) if data else None

    def requests(self) -> list[dict]:
        return self._control("GET", "requests")

    def tokens(self) -> list[str]:
        return self._control("GET", "tokens")["tokens"]

    def connections(self) -> dict:
        return self._control("GET", "connections")

    def state(self) -> dict:
        return self._control("GET", "state")

    def script(self, **script) -> None:
        self._control("POST", "script", script)

    def reset(self) -> None:
        self._control("POST", "reset")

    def reset_connections(self) -> None:
        """Forgets the connections seen and their maxima, and nothing else."""
        self._control("POST", "connections/reset")

    def certificate(self, **request) -> None:
        """Presents a certificate of the test's choice for a TLS server name."""
        self._control("POST", "certificate", request)

    def stall_handshake(self, server_name: str) -> None:
        """A client asking for server_name never finishes its handshake."""
        self._control("POST", "stall-handshake", {"server_name": server_name})

    def certificates(self, requests: list[dict]) -> None:
        """Installs many chosen certificates in one control call."""
        self._control("POST", "certificate", requests)

    def issue(self, name: str, directory: Path) -> tuple[Path, Path]:
        """A certificate and key for name, signed by the service's CA."""
        cert = directory / f"{name}.pem"
        key = directory / f"{name}.key"
        subprocess.run(
            [sys.executable, str(SERVICE_SCRIPT), "issue", "--state-dir",
             str(self.state_dir), "--name", name, "--out-cert", str(cert),
             "--out-key", str(key)],
            check=True, capture_output=True,
        )
        return cert, key

    def issue_batch(self, names: list[str], directory: Path, days: int = 30) -> None:
        """Certificates for many names at once, signed by the service's CA
        and valid for `days`: directory/<name>/fullchain.pem and
        privkey.pem."""
        subprocess.run(
            [sys.executable, str(SERVICE_SCRIPT), "issue-batch", "--state-dir",
             str(self.state_dir), "--out-dir", str(directory), "--days", str(days),
             *[arg for name in names for arg in ("--name", name)]],
            check=True, capture_output=True,
        )


def https_request(service: Service, method: str, name: str, path: str, *,
                  body: str | bytes | None = None, headers: dict | None = None,
                  context: ssl.SSLContext | None = None) -> tuple[int, bytes]:
    """One request to the service over a new connection with name as TLS
    server name (and Host, unless headers say otherwise)."""
    conn = LoopbackHTTPS(name, service.port, context or service.context)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


class LoopbackHTTPS(http.client.HTTPSConnection):
    """Connects to 127.0.0.1 whatever the name, which stays the TLS name."""

    def __init__(self, name: str, port: int, context: ssl.SSLContext):
        super().__init__(name, port, context=context)
        self._name = name
        self._tls = context

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.sock = self._tls.wrap_socket(sock, server_hostname=self._name)


# ---------------------------------------------------------------------------
# Running the binary.


@dataclasses.dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    # Everything the terminal showed: only echoed keystrokes can appear
    # there, since the program's output goes to the pipes.
    terminal: str
    prompt_seen: bool
    terminal_restored: bool
    note: str = ""
    # The terminal's local modes (ECHO, ICANON, ...) after the run.
    terminal_lflag: int = 0

    def describe(self) -> str:
        return (
            f"exit status {self.status}{' (' + self.note + ')' if self.note else ''}\n"
            f"--- stdout ---\n{_shortened(self.stdout)}\n"
            f"--- stderr ---\n{_shortened(self.stderr)}\n"
            f"--- terminal ---\n{_shortened(self.terminal)!r}"
        )


def _shortened(text: str, keep: int = 4000) -> str:
    """Text for a failure message: huge outputs by their two ends."""
    if len(text) <= 2 * keep:
        return text
    return f"{text[:keep]}\n[... {len(text) - 2 * keep} characters ...]\n{text[-keep:]}"


def run_binary(
    args: list[str],
    *,
    keystrokes: bytes | None = None,
    env: dict[str, str] | None = None,
    cwd: str | None = None,
    timeout: float = RUN_TIMEOUT,
    stdin_tty: bool = True,
    at_prompt: Callable[[subprocess.Popen, int, int], None] | None = None,
    prefix: list[str] | None = None,
    stdin: int | None = None,
) -> Run:
    """Runs the binary with a terminal on standard input, under the command
    prefix if one is given (a tracer, say).

    Without a terminal (stdin_tty false), standard input is the descriptor
    stdin, or the null device.

    keystrokes are typed once the password prompt has appeared on standard
    output and the terminal's echo is off; with none, a prompt ends the run
    (the test did not expect to be asked). at_prompt, when given, is called
    at that moment instead, with the process and the terminal's master and
    slave descriptors (to signal the process, say).
    """
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)

    def become_terminal_owner():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(
        [*(prefix or []), binary(), *args],
        stdin=slave if stdin_tty else (subprocess.DEVNULL if stdin is None else stdin),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        cwd=cwd,
        preexec_fn=become_terminal_owner if stdin_tty else os.setsid,
    )
    out, err, term = bytearray(), bytearray(), bytearray()
    buffers = {proc.stdout.fileno(): out, proc.stderr.fileno(): err, master: term}
    selector = selectors.DefaultSelector()
    for fd in buffers:
        os.set_blocking(fd, False)
        selector.register(fd, selectors.EVENT_READ)
    open_pipes = {proc.stdout.fileno(), proc.stderr.fileno()}
    start = time.monotonic()
    typed = False
    note = ""
    prompt = PROMPT.encode()

    def kill(reason: str):
        nonlocal note
        note = reason
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)

    try:
        while open_pipes:
            now = time.monotonic()
            if now - start > timeout:
                kill(f"killed after {timeout:.0f} s")
                break
            if stdin_tty and not typed and prompt in out:
                if keystrokes is None and at_prompt is None:
                    kill("killed at an unexpected password prompt")
                    break
                _wait_for_echo_off(slave)
                if at_prompt is not None:
                    at_prompt(proc, master, slave)
                else:
                    os.write(master, keystrokes)
                typed = True
            elif (stdin_tty and not typed
                  and (keystrokes is not None or at_prompt is not None)
                  and now - start > PROMPT_TIMEOUT):
                if proc.poll() is None:
                    kill(f"no password prompt within {PROMPT_TIMEOUT:.0f} s")
                    break
            for key, _ in selector.select(timeout=0.05):
                fd = key.fd
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:  # EIO from the terminal
                    chunk = b""
                if chunk:
                    buffers[fd].extend(chunk)
                elif fd in open_pipes:
                    selector.unregister(fd)
                    open_pipes.discard(fd)
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            kill("killed: did not exit after closing its output")
            status = proc.wait()
        _drain(proc.stdout.fileno(), out)
        _drain(proc.stderr.fileno(), err)
        _drain(master, term)
        after = termios.tcgetattr(slave)
        restored = after == before
    finally:
        selector.close()
        proc.stdout.close()
        proc.stderr.close()
        os.close(master)
        os.close(slave)
    return Run(
        status=status,
        stdout=out.decode("utf-8", errors="surrogateescape"),
        stderr=err.decode("utf-8", errors="surrogateescape"),
        terminal=term.decode("utf-8", errors="surrogateescape"),
        prompt_seen=prompt in out,
        terminal_restored=restored,
        note=note,
        terminal_lflag=after[3],
    )


def _wait_for_echo_off(tty: int) -> None:
    deadline = time.monotonic() + ECHO_OFF_TIMEOUT
    while termios.tcgetattr(tty)[3] & termios.ECHO and time.monotonic() < deadline:
        time.sleep(0.01)


def _drain(fd: int, buffer: bytearray) -> None:
    while True:
        try:
            chunk = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            return
        if not chunk:
            return
        buffer.extend(chunk)


def run_env(service: Service | None, **extra: str) -> dict[str, str]:
    """A small, fixed environment: the service's CA trusted, proxies unusable."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "HOME": tempfile.gettempdir(),
        "TZ": "UTC",
        **UNUSABLE_PROXIES,
    }
    # OSSIMAR_LOCK_DIR: ctest gives each run a lock folder of the build's.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "OSSIMAR_LOCK_DIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    if service is not None:
        env["SSL_CERT_FILE"] = str(service.ca_file)
    env.update(extra)
    return env


def fast_clock(env: dict[str, str], factor: int = 60) -> dict[str, str]:
    """env with the binary's wall clock and sleeps running `factor` times
    faster (libfaketime, from Debian's faketime package), so that the
    minutes between verification's checks pass in seconds. The monotonic
    clock is left alone: the transport's time-outs keep their real length."""
    libraries = sorted(Path("/usr/lib").glob("*/faketime/libfaketime.so.1"))
    if not libraries:
        raise RuntimeError("libfaketime is not installed (scripts/setup.sh installs it)")
    env = dict(env)
    env.update(LD_PRELOAD=str(libraries[0]), FAKETIME=f"+0 x{factor}",
               FAKETIME_DONT_FAKE_MONOTONIC="1")
    # A sanitized build wants its runtime first among the loaded libraries.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


# ---------------------------------------------------------------------------
# Test case base.


def tree(*roots: Path) -> dict[str, tuple]:
    """Every entry under the roots, with what a write would change."""
    entries = {}
    for root in roots:
        for directory, dirs, files in os.walk(root):
            for name in dirs + files:
                path = Path(directory, name)
                info = path.lstat()
                entries[str(path)] = (info.st_mode, info.st_size, info.st_mtime_ns)
    return entries


class E2ETestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        binary()
        self.work_dir = Path(tempfile.mkdtemp(prefix="ossimar-e2e-"))
        self.addCleanup(shutil.rmtree, self.work_dir, ignore_errors=True)
        # Every run gets an empty home and temporary directory of its own
        # test, so that a file written there would be seen.
        self.home_dir = Path(tempfile.mkdtemp(prefix="ossimar-e2e-home-"))
        self.addCleanup(shutil.rmtree, self.home_dir, ignore_errors=True)
        self.tmp_dir = Path(tempfile.mkdtemp(prefix="ossimar-e2e-tmp-"))
        self.addCleanup(shutil.rmtree, self.tmp_dir, ignore_errors=True)

    def start_service(self, *args: str) -> Service:
        return Service(self, *args)

    def ossimar(
        self,
        service: Service | None,
        args: list[str],
        *,
        password: str | None = None,
        keystrokes: bytes | None = None,
        env: dict[str, str] | None = None,
        timeout: float = RUN_TIMEOUT,
        stdin_tty: bool = True,
        at_prompt: Callable[[subprocess.Popen, int, int], None] | None = None,
        prefix: list[str] | None = None,
        stdin: int | None = None,
    ) -> Run:
        """Runs the binary; then checks that no secret leaked, that no file
        was written in its working, home or temporary directory, and that
        the terminal is as it was before."""
        if password is not None and keystrokes is None:
            keystrokes = password.encode() + b"\r"
        env = dict(env if env is not None else run_env(service))
        env.update(HOME=str(self.home_dir), TMPDIR=str(self.tmp_dir))
        watched = (self.work_dir, self.home_dir, self.tmp_dir)
        before = tree(*watched)
        run = run_binary(
            args,
            keystrokes=keystrokes,
            env=env,
            cwd=str(self.work_dir),
            timeout=timeout,
            stdin_tty=stdin_tty,
            at_prompt=at_prompt,
            prefix=prefix,
            stdin=stdin,
        )
        self.assertFalse(run.note, run.describe())
        self.assertTrue(run.terminal_restored, "terminal settings changed\n" + run.describe())
        self.assertEqual(tree(*watched), before, "files changed\n" + run.describe())
        secrets = [password] if password else []
        if service is not None:
            secrets += service.tokens()
        outputs = {"stdout": run.stdout, "stderr": run.stderr, "terminal": run.terminal}
        if service is not None:
            outputs["service log"] = service.log()
        for secret in secrets:
            for where, text in outputs.items():
                self.assertNotIn(secret, text, f"a secret appears on {where}\n" + run.describe())
        return run

    def assertRun(self, run: Run, status: int, stdout: str, stderr: str = ""):
        self.assertEqual(
            (run.status, run.stdout, run.stderr), (status, stdout, stderr), run.describe()
        )

    def assertEndpoints(self, service: Service, expected: list[tuple[str, str, str]]):
        """The service saw exactly these (endpoint, method, Host) in order."""
        seen = [(r["endpoint"], r["method"], r["host"]) for r in service.requests()]
        self.assertEqual(seen, expected)


def favicon_base64(data: bytes) -> str:
    return base64.b64encode(data).decode()
