#!/usr/bin/env python3
"""Local emulation of the branding cloud service, for the demo and the tests.

One HTTPS server on 127.0.0.1 plays every host of the service:

  localhost, 127.0.0.1   entry host (data-centre discovery)
  mc-dc1.localhost       data centre (token, certificates, favicon)
  branded-dc1.localhost  branded endpoint, reached with a custom domain as
                         TLS server name and Host

libcurl resolves localhost and *.localhost to 127.0.0.1 by itself, so no DNS
set-up is needed. The client trusts the service when run with
SSL_CERT_FILE=<state-dir>/ca.pem.

Usage:
  local_service.py [serve] --state-dir DIR [--port N] [--user NAME:PASSWORD]...
                   [--any-password] [--tenant UUID]... [--pending-probes N]
                   [--server-url URL] [--ready-file PATH]
  local_service.py issue --state-dir DIR --name DOMAIN --out-cert F --out-key F

Only the Python standard library and the openssl command are used.

Control API (loopback only), under /_control/ on any host name:
  POST /_control/script       queue a scripted answer (JSON, see Script)
  GET  /_control/requests     requests received, in order
  GET  /_control/connections  TLS connections per server name and Host
  GET  /_control/tokens       bearer tokens issued
  GET  /_control/state        certificates and favicons stored
  POST /_control/reset        forget requests, connections, scripts, state
                              and certificates installed for TLS names
  POST /_control/certificate  present a broken certificate for one TLS server
                              name (JSON, see Certificates)

Scripts: a JSON object that answers the next matching requests in place of
the service. Keys: "endpoint" (required: discovery, token, certificates,
favicon or branded), "method" (only requests with this method), "status"
(default 200, or 302 with "redirect"), "redirect" (the Location value),
"headers" (an object), "body" (text, or an object sent as JSON),
"body_base64" (raw bytes instead of "body", for bodies that are not UTF-8),
"repeat" (the body is sent this many times over, for large bodies), "close"
(announce a longer body, send part of it and drop the connection) and
"times" (how many requests it answers, default 1; negative: all).

Certificates: {"server_name": N, "expired": true} makes the service present,
to a client asking for N, a certificate for N that expired yesterday;
{"server_name": N, "issued_for": M} one that is valid but names only M.
Both are signed by the service's CA, so only the named fault stands out.

Passwords, tokens and Authorization values are never logged; the token
endpoint's body is recorded only with its password value masked.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import hashlib
import json
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

# Names on the server's own certificate. libcurl does not accept a
# wildcard over *.localhost, so each name is listed.
SERVICE_DNS_NAMES = ("localhost", "mc-dc1.localhost", "branded-dc1.localhost")
SERVICE_IP_NAMES = ("127.0.0.1",)
# Hosts that serve the API; any other Host is a branded domain.
API_HOSTS = ("localhost", "127.0.0.1", "mc-dc1.localhost")

DEFAULT_USER = "admin@partner.localhost"
DEFAULT_PASSWORD = "password"
DEFAULT_TENANT = "11111111-2222-3333-4444-555555555555"
CLIENT_ID = "backupAgent"
FORM_CONTENT_TYPE = "application/x-www-form-urlencoded; charset=utf-8"
JSON_CONTENT_TYPE = "application/json; charset=utf-8"

DISCOVERY_PATH = "/api/1/accounts/"
TOKEN_PATH = "/api/idp/v1/token"
CERTIFICATES_PATH = "/api/branding/v1/certificates"
FAVICON_PATH = "/api/branding/v1/favicon"
ENDPOINTS = ("discovery", "token", "certificates", "favicon", "branded")

HOSTNAME_RE = re.compile(
    r"(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.)*"
    r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
)
HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
PASSWORD_IN_QUERY_RE = re.compile(r"(?i)([?&]password=)[^&#]*")

# ---------------------------------------------------------------------------
# Certificates, made with the openssl command line tool.


def _openssl(*args: str) -> None:
    result = subprocess.run(
        ["openssl", *args], capture_output=True, text=True, check=False
    )
    if result.returncode != 0:
        raise RuntimeError(
            f"openssl {args[0]} failed ({result.returncode}): {result.stderr.strip()}"
        )


def _write_private(path: Path, text: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class CertificateAuthority:
    """A CA kept in a state directory (ca.pem, ca.key), made once."""

    def __init__(self, state_dir: Path):
        self.state_dir = state_dir
        self.cert = state_dir / "ca.pem"
        self.key = state_dir / "ca.key"
        self._lock = threading.Lock()

    def ensure(self) -> None:
        if self.cert.exists() and self.key.exists():
            return
        self.state_dir.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=self.state_dir) as work:
            config = Path(work) / "ca.cnf"
            config.write_text(
                "[req]\n"
                "distinguished_name = dn\n"
                "prompt = no\n"
                "[dn]\n"
                "CN = Local branding service CA\n"
                "[ext]\n"
                "basicConstraints = critical,CA:TRUE\n"
                "keyUsage = critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier = hash\n"
            )
            key = Path(work) / "ca.key"
            cert = Path(work) / "ca.pem"
            # The CA signs with RSA: the Windows build is tested under wine,
            # whose chain check now and then refuses a valid ECDSA
            # signature ("error mask: 0x00000008", signature not valid).
            _openssl(
                "req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes",
                "-keyout", str(key), "-out", str(cert), "-days", "365",
                "-config", str(config), "-extensions", "ext",
            )
            os.chmod(key, 0o600)
            os.replace(key, self.key)
            os.replace(cert, self.cert)

    def issue(self, dns_names, ip_names, cert_out: Path, key_out: Path,
              days: int = 30) -> None:
        """Issues a server certificate for the names, signed by this CA.

        A negative number of days gives a certificate that has already
        expired (its end lies that many days before now)."""
        self.ensure()
        alt_names = [f"DNS:{n}" for n in dns_names] + [f"IP:{n}" for n in ip_names]
        common_name = (list(dns_names) + list(ip_names))[0]
        with self._lock, tempfile.TemporaryDirectory(dir=self.state_dir) as work:
            config = Path(work) / "leaf.cnf"
            config.write_text(
                "[req]\n"
                "distinguished_name = dn\n"
                "prompt = no\n"
                "[dn]\n"
                f"CN = {common_name}\n"
                "[leaf]\n"
                "basicConstraints = critical,CA:FALSE\n"
                "keyUsage = critical,digitalSignature\n"
                "extendedKeyUsage = serverAuth\n"
                f"subjectAltName = {','.join(alt_names)}\n"
                "subjectKeyIdentifier = hash\n"
                "authorityKeyIdentifier = keyid\n"
            )
            key = Path(work) / "leaf.key"
            csr = Path(work) / "leaf.csr"
            cert = Path(work) / "leaf.pem"
            _openssl(
                "req", "-new", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(key), "-out", str(csr), "-config", str(config),
            )
            _openssl(
                "x509", "-req", "-in", str(csr), "-CA", str(self.cert),
                "-CAkey", str(self.key), "-set_serial",
                "0x" + secrets.token_hex(16), "-days", str(days),
                "-extfile", str(config), "-extensions", "leaf", "-out", str(cert),
            )
            _write_private(key_out, key.read_text())
            Path(cert_out).write_text(cert.read_text())


def server_context(cert: Path, key: Path) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(["http/1.1"])
    # An encrypted key must not make OpenSSL prompt on a terminal.
    context.load_cert_chain(str(cert), str(key), password=lambda: b"")
    return context


# ---------------------------------------------------------------------------
# Small helpers.


def normalise_tenant(text: str) -> str | None:
    """The canonical lower-case form of a tenant ID in any accepted form."""
    if len(text) == 38:
        text = text[1:-1]
    elif len(text) == 45 and text[:9].lower() == "urn:uuid:":
        text = text[9:]
    if len(text) == 32 and all(c in HEX_DIGITS for c in text):
        text = f"{text[:8]}-{text[8:12]}-{text[12:16]}-{text[16:20]}-{text[20:]}"
    elif len(text) == 36 and all(
        (c == "-") if i in (8, 13, 18, 23) else (c in HEX_DIGITS)
        for i, c in enumerate(text)
    ):
        pass
    else:
        return None
    return text.lower()


def host_name(host_header: str) -> str:
    """The Host header without its port, in lower case."""
    host = host_header.strip().lower()
    if host.startswith("["):
        return host.split("]")[0] + "]"
    return host.rsplit(":", 1)[0] if ":" in host else host


def masked_path(path: str) -> str:
    return PASSWORD_IN_QUERY_RE.sub(r"\1***", path)


def error_body(code: str, message: str) -> dict:
    return {"domain": "branding", "code": code, "message": message}


class Answer:
    """An HTTP answer to write."""

    def __init__(self, status, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, close=False):
        self.status = status
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            content_type = "application/json"
        elif isinstance(body, str):
            body = body.encode()
        self.body = body
        self.content_type = content_type if body else None
        self.headers = dict(headers or {})
        self.close = close


# ---------------------------------------------------------------------------
# The service's state.


class Connection:
    def __init__(self, conn_id: int, peer: str):
        self.id = conn_id
        self.peer = peer
        self.sni: str | None = None
        self.handshake_ok = False
        self.handshake_error = ""
        self.hosts: list[str] = []
        self.requests = 0
        self.control = False


class State:
    def __init__(self, args, ca: CertificateAuthority, state_dir: Path):
        self.lock = threading.Lock()
        self.ca = ca
        self.branded_dir = state_dir / "branded"
        self.branded_dir.mkdir(parents=True, exist_ok=True)
        self.users: dict[str, str | None] = {}
        for spec in args.user or [f"{DEFAULT_USER}:{DEFAULT_PASSWORD}"]:
            name, _, password = spec.partition(":")
            self.users[name] = None if args.any_password else password
        self.tenants = {normalise_tenant(t) for t in (args.tenant or [DEFAULT_TENANT])}
        self.pending_probes = args.pending_probes
        self.server_url = args.server_url
        self.reset()

    def reset(self) -> None:
        self.next_connection = 1
        self.connections: dict[int, Connection] = {}
        self.requests: list[dict] = []
        self.tokens: list[str] = []
        self.scripts: list[dict] = []
        # cname -> {tenant, tenant_id, use_letsencrypt, certificate, probes,
        # context, previous_context}; previous_context is the certificate a
        # renewal replaced, still presented while the change is pending.
        self.certificates: dict[str, dict] = {}
        self.favicons: dict[str, dict] = {}
        # server name -> context presenting a broken certificate
        self.tls_overrides: dict[str, ssl.SSLContext] = {}

    def new_connection(self, peer: str) -> Connection:
        with self.lock:
            conn = Connection(self.next_connection, peer)
            self.next_connection += 1
            self.connections[conn.id] = conn
            return conn

    def take_script(self, endpoint: str, method: str) -> dict | None:
        with self.lock:
            for script in self.scripts:
                if script["endpoint"] != endpoint:
                    continue
                if script.get("method") and script["method"].upper() != method:
                    continue
                if script["times"] > 0:
                    script["times"] -= 1
                    if script["times"] == 0:
                        self.scripts.remove(script)
                return script
        return None

    def context_for(self, server_name: str) -> ssl.SSLContext | None:
        with self.lock:
            override = self.tls_overrides.get(server_name.lower())
            if override is not None:
                return override
            entry = self.certificates.get(server_name.lower())
            return _served_context(entry, self.pending_probes) if entry else None


# ---------------------------------------------------------------------------
# The HTTP handler.


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LocalBranding/1"
    # Idle keep-alive connections are dropped after this many seconds.
    timeout = 300

    # The per-connection record is set by the server before handling.
    conn: Connection

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 - base class name
        pass  # one line per request is written by _log instead

    def _log(self, status: int) -> None:
        line = " ".join(
            [
                self.command or "-",
                self.headers.get("Host", "-") if self.headers else "-",
                self.conn.sni or "-",
                masked_path(self.path or "-"),
                str(status),
            ]
        )
        self.server.log(line)

    # -- entry points of BaseHTTPRequestHandler --

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_DELETE(self):
        self._handle()

    def do_PUT(self):
        self._handle()

    def do_PATCH(self):
        self._handle()

    def do_HEAD(self):
        self._handle()

    # -- request handling --

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size_line = self.rfile.readline(1024).strip()
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline(1024).strip():
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(16)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _endpoint(self, path: str, host: str) -> str | None:
        if host not in API_HOSTS:
            return "branded"
        return {
            DISCOVERY_PATH: "discovery",
            TOKEN_PATH: "token",
            CERTIFICATES_PATH: "certificates",
            FAVICON_PATH: "favicon",
        }.get(path)

    def _handle(self):
        try:
            self._handle_request()
        except (ssl.SSLError, OSError):
            raise  # the client went away; the connection is dropped
        except Exception:  # a fault of this service: say so and keep serving
            traceback.print_exc(file=sys.stderr)
            self._send(Answer(500, "local service fault\n"))
            self.close_connection = True

    def _handle_request(self):
        state: State = self.server.state
        split = urlsplit(self.path)
        host_header = self.headers.get("Host", "")
        host = host_name(host_header)
        self.conn.requests += 1
        if host_header not in self.conn.hosts:
            self.conn.hosts.append(host_header)

        if split.path.startswith("/_control/"):
            self.conn.control = True
            answer = self._control(split.path, split.query)
            self._send(answer)
            return

        try:
            body = self._read_body()
        except (ValueError, OSError):
            self._send(Answer(400, "bad request body\n", close=True))
            return
        endpoint = self._endpoint(split.path, host)
        record = {
            "connection": self.conn.id,
            "endpoint": endpoint,
            "method": self.command,
            "path": self.path,
            "host": host_header,
            "sni": self.conn.sni,
            "content_type": self.headers.get("Content-Type"),
            "authorization_present": "Authorization" in self.headers,
            "header_names": list(self.headers.keys()),
        }
        script = state.take_script(endpoint, self.command) if endpoint else None
        if endpoint != "token":
            record["body"] = body.decode("utf-8", errors="replace")
        if script:
            record["scripted"] = True
            if endpoint == "token":
                record.update(_describe_form(body, None))
            answer = _scripted_answer(script)
        elif endpoint is None:
            answer = Answer(404, "not found\n")
        else:
            answer = getattr(self, f"_{endpoint}")(split, body, record)
        record["status"] = answer.status
        with state.lock:
            state.requests.append(record)
        self._send(answer)

    def _send(self, answer: Answer) -> None:
        if answer.close:
            self._send_broken(answer)
            return
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        if answer.status not in (204, 304) and not (100 <= answer.status < 200):
            if answer.content_type:
                self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if answer.status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(answer.body)
        self.wfile.flush()
        self._log(answer.status)

    def _send_broken(self, answer: Answer) -> None:
        """Announces a longer body than it sends, then drops the connection."""
        body = answer.body or b"partial answer"
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) * 2 + 16))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True
        self._log(answer.status)
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- the service's endpoints --

    def _authorized(self, record: dict) -> Answer | None:
        """The error answer for a request without a valid token, or None."""
        state: State = self.server.state
        auth = self.headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        with state.lock:
            ok = scheme == "Bearer" and token in state.tokens
        record["authorized"] = ok
        if not ok:
            return Answer(401, error_body("unauthorized", "missing or invalid bearer token"))
        if self.headers.get("Content-Type") != JSON_CONTENT_TYPE:
            return Answer(
                415,
                error_body("unsupported_media_type", f"expected {JSON_CONTENT_TYPE}"),
            )
        return None

    def _discovery(self, split, body, record) -> Answer:
        state: State = self.server.state
        if self.command != "GET":
            return Answer(405, "method not allowed\n", headers={"Allow": "GET"})
        login = parse_qs(split.query, keep_blank_values=True).get("login", [None])[0]
        record["login"] = login
        if login is None or login not in state.users:
            return Answer(404, {"error": "account not found"})
        server_url = state.server_url.format(port=self.server.server_address[1])
        return Answer(200, {"login": login, "server_url": server_url})

    def _token(self, split, body, record) -> Answer:
        state: State = self.server.state
        if self.command != "POST":
            return Answer(405, "method not allowed\n", headers={"Allow": "POST"})
        form = parse_qs(body.decode("utf-8", errors="replace"), keep_blank_values=True)
        first = {k: v[0] for k, v in form.items()}
        password = first.get("password")
        record.update(_describe_form(body, password))
        if self.headers.get("Content-Type") != FORM_CONTENT_TYPE:
            return Answer(
                400,
                {"error": "invalid_request",
                 "error_description": f"expected Content-Type {FORM_CONTENT_TYPE}"},
            )
        if first.get("grant_type") != "password":
            return Answer(400, {"error": "unsupported_grant_type"})
        if first.get("client_id") != CLIENT_ID:
            return Answer(401, {"error": "invalid_client"})
        username = first.get("username")
        with state.lock:
            known = username in state.users
            expected = state.users.get(username)
        if password is None or not known or (
            expected is not None and not secrets.compare_digest(
                password.encode(), expected.encode())
        ):
            return Answer(
                401,
                {"error": "invalid_grant",
                 "error_description": "invalid username or password"},
            )
        token = secrets.token_urlsafe(32)
        with state.lock:
            state.tokens.append(token)
        return Answer(200, {"id_token": token})

    def _certificates(self, split, body, record) -> Answer:
        if self.command == "POST":
            return self._set_certificate(body, record)
        if self.command == "DELETE":
            return self._delete_certificate(split, record)
        return Answer(405, "method not allowed\n", headers={"Allow": "POST, DELETE"})

    def _set_certificate(self, body, record) -> Answer:
        state: State = self.server.state
        refused = self._authorized(record)
        if refused:
            return refused
        fields = {"certificate": str, "key": str, "tenant_id": str, "cname": str,
                  "use_letsencrypt": bool}
        request, problem = _json_record(body, fields)
        if problem:
            return Answer(400, error_body("bad_request", problem))
        tenant_id = request.get("tenant_id", "")
        tenant = normalise_tenant(tenant_id)
        record["tenant_id"] = tenant_id
        if tenant is None or tenant not in state.tenants:
            return Answer(404, error_body("tenant_not_found", f"tenant not found: {tenant_id}"))
        cname = request.get("cname", "")
        if not HOSTNAME_RE.fullmatch(cname):
            return Answer(400, error_body("invalid_cname", f"invalid cname: {cname}"))
        cname = cname.lower()
        cert_file = state.branded_dir / f"{cname}.pem"
        key_file = state.branded_dir / f"{cname}.key"
        use_letsencrypt = request.get("use_letsencrypt", False)
        try:
            if use_letsencrypt:
                state.ca.issue([cname], [], cert_file, key_file)
            else:
                problem = _install_pair(
                    request.get("certificate", ""), request.get("key", ""),
                    cert_file, key_file,
                )
                if problem:
                    return Answer(400, error_body("invalid_certificate", problem))
            context = server_context(cert_file, key_file)
        except (RuntimeError, ssl.SSLError, OSError) as e:
            return Answer(500, error_body("internal", f"cannot install certificate: {e}"))
        with state.lock:
            # A renewal: the domain already had a certificate, which stays
            # in front of it while the new one is being applied.
            replaced = state.certificates.get(cname)
            previous = (_served_context(replaced, state.pending_probes)
                        if replaced else None)
            # One branded domain per tenant: a new cname replaces the old one.
            for name in [n for n, e in state.certificates.items() if e["tenant"] == tenant]:
                del state.certificates[name]
            state.certificates[cname] = {
                "tenant": tenant,
                "tenant_id": tenant_id,
                "use_letsencrypt": use_letsencrypt,
                "certificate": cert_file.read_text(),
                "probes": 0,
                "context": context,
                "previous_context": previous,
            }
        return Answer(204)

    def _delete_certificate(self, split, record) -> Answer:
        state: State = self.server.state
        record["query"] = split.query
        refused = self._authorized(record)
        if refused:
            return refused
        values = parse_qs(split.query, keep_blank_values=True).get("tenant_id")
        tenant_id = values[0] if values else None
        record["tenant_id"] = tenant_id
        tenant = normalise_tenant(tenant_id) if tenant_id is not None else None
        if tenant is None or tenant not in state.tenants:
            return Answer(404, error_body("tenant_not_found", f"tenant not found: {tenant_id}"))
        with state.lock:
            for name in [n for n, e in state.certificates.items() if e["tenant"] == tenant]:
                del state.certificates[name]
        return Answer(204)

    def _favicon(self, split, body, record) -> Answer:
        state: State = self.server.state
        if self.command != "POST":
            return Answer(405, "method not allowed\n", headers={"Allow": "POST"})
        refused = self._authorized(record)
        if refused:
            return refused
        request, problem = _json_record(body, {"image": str, "hostname": str})
        if problem:
            return Answer(400, error_body("bad_request", problem))
        try:
            image = base64.b64decode(request.get("image", ""), validate=True)
        except (binascii.Error, ValueError):
            return Answer(400, error_body("invalid_image", "image is not valid base64"))
        if not image:
            return Answer(400, error_body("invalid_image", "image is empty"))
        with state.lock:
            state.favicons[request.get("hostname", "")] = {
                "size": len(image),
                "sha256": hashlib.sha256(image).hexdigest(),
            }
        return Answer(204)

    def _branded(self, split, body, record) -> Answer:
        state: State = self.server.state
        host = host_name(self.headers.get("Host", ""))
        with state.lock:
            entry = state.certificates.get(host)
            if entry is None:
                return Answer(404, "no branded domain for this host\n")
            entry["probes"] += 1
            # A renewed domain keeps answering, with the previous
            # certificate until the new one is applied (see _served_context).
            ready = (entry["previous_context"] is not None
                     or entry["probes"] > state.pending_probes)
        if not ready:
            return Answer(503, "branding settings are being applied\n",
                          headers={"Retry-After": "60"})
        return Answer(200, f"branded portal for {host}\n")

    # -- control API --

    def _control(self, path: str, query: str) -> Answer:
        state: State = self.server.state
        peer = self.client_address[0]
        if not (peer.startswith("127.") or peer == "::1"):
            return Answer(403, "control API is reachable from loopback only\n")
        try:
            body = self._read_body()
        except (ValueError, OSError):
            return Answer(400, "bad request body\n", close=True)
        if self.command == "GET" and path == "/_control/requests":
            with state.lock:
                return Answer(200, list(state.requests))
        if self.command == "GET" and path == "/_control/tokens":
            with state.lock:
                return Answer(200, {"tokens": list(state.tokens)})
        if self.command == "GET" and path == "/_control/connections":
            return Answer(200, _connection_counts(state))
        if self.command == "GET" and path == "/_control/state":
            with state.lock:
                certificates = {
                    name: {k: v for k, v in entry.items() if not k.endswith("context")}
                    for name, entry in state.certificates.items()
                }
                return Answer(200, {"certificates": certificates,
                                    "favicons": dict(state.favicons)})
        if self.command == "POST" and path == "/_control/reset":
            with state.lock:
                keep = self.conn
                state.reset()
                state.connections[keep.id] = keep
                state.next_connection = keep.id + 1
            return Answer(204)
        if self.command == "POST" and path == "/_control/certificate":
            try:
                name, context = _broken_certificate(state, body)
            except ValueError as e:
                return Answer(400, f"bad certificate request: {e}\n")
            except (RuntimeError, ssl.SSLError, OSError) as e:
                return Answer(500, f"cannot make the certificate: {e}\n")
            with state.lock:
                state.tls_overrides[name] = context
            return Answer(204)
        if self.command == "POST" and path == "/_control/script":
            try:
                script = _parse_script(body)
            except ValueError as e:
                return Answer(400, f"bad script: {e}\n")
            with state.lock:
                state.scripts.append(script)
            return Answer(204)
        return Answer(404, "unknown control request\n")


def _describe_form(body: bytes, password: str | None) -> dict:
    """What may be recorded of a token request: the form, password masked."""
    text = body.decode("utf-8", errors="replace")
    pairs = [p.partition("=") for p in text.split("&")] if text else []
    masked = "&".join(
        f"{k}={'***' if k == 'password' else v}" if sep else k for k, sep, v in pairs
    )
    form = parse_qs(text, keep_blank_values=True)
    described = {
        "form_masked": masked,
        "username": form.get("username", [None])[0],
    }
    if password is not None:
        described["password_length"] = len(password)
    return described


def _json_record(body: bytes, fields: dict) -> tuple[dict, str | None]:
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        return {}, f"body is not JSON: {e}"
    if not isinstance(value, dict):
        return {}, "body is not a JSON object"
    for name, kind in fields.items():
        if name in value and not isinstance(value[name], kind):
            return {}, f"field {name} has the wrong type"
    return value, None


def _install_pair(certificate: str, key: str, cert_file: Path, key_file: Path) -> str | None:
    """Checks that the PEM texts are a matching pair and stores them."""
    if "-----BEGIN CERTIFICATE-----" not in certificate:
        return "certificate is not PEM"
    if "PRIVATE KEY-----" not in key:
        return "key is not a PEM private key"
    with tempfile.TemporaryDirectory(dir=cert_file.parent) as work:
        cert_tmp = Path(work) / "c.pem"
        key_tmp = Path(work) / "k.pem"
        cert_tmp.write_text(certificate)
        _write_private(key_tmp, key)
        try:
            server_context(cert_tmp, key_tmp)
        except ssl.SSLError as e:
            return f"certificate and key are not a usable pair: {e.reason or e}"
        os.replace(cert_tmp, cert_file)
        os.replace(key_tmp, key_file)
    return None


def _parse_script(body: bytes) -> dict:
    try:
        script = json.loads(body)
    except json.JSONDecodeError as e:
        raise ValueError(str(e)) from e
    if not isinstance(script, dict):
        raise ValueError("expected a JSON object")
    if script.get("endpoint") not in ENDPOINTS:
        raise ValueError(f"endpoint must be one of {', '.join(ENDPOINTS)}")
    status = script.get("status", 302 if script.get("redirect") else 200)
    if not isinstance(status, int) or not 100 <= status <= 999:
        raise ValueError("status must be an integer from 100 to 999")
    times = script.get("times", 1)
    if not isinstance(times, int) or times == 0:
        raise ValueError("times must be a non-zero integer (negative: always)")
    headers = script.get("headers", {})
    if not isinstance(headers, dict):
        raise ValueError("headers must be an object")
    body = script.get("body", "")
    if "body_base64" in script:
        if "body" in script:
            raise ValueError("body and body_base64 exclude each other")
        try:
            body = base64.b64decode(script["body_base64"], validate=True)
        except (binascii.Error, TypeError, ValueError) as e:
            raise ValueError("body_base64 is not valid base64") from e
    repeat = script.get("repeat", 1)
    if not isinstance(repeat, int) or isinstance(repeat, bool) or repeat < 1:
        raise ValueError("repeat must be a positive integer")
    if repeat > 1:
        if isinstance(body, (dict, list)):
            raise ValueError("repeat needs a text or base64 body")
        body = (body.encode() if isinstance(body, str) else body) * repeat
    return {
        "endpoint": script["endpoint"],
        "method": script.get("method"),
        "status": status,
        "body": body,
        "headers": {str(k): str(v) for k, v in headers.items()},
        "redirect": script.get("redirect"),
        "close": bool(script.get("close", False)),
        "times": times,
    }


def _broken_certificate(state: State, body: bytes) -> tuple[str, ssl.SSLContext]:
    """The server name and a context presenting the certificate asked for."""
    try:
        request = json.loads(body)
    except json.JSONDecodeError as e:
        raise ValueError(str(e)) from e
    if not isinstance(request, dict):
        raise ValueError("expected a JSON object")
    name = request.get("server_name")
    if not isinstance(name, str) or not HOSTNAME_RE.fullmatch(name):
        raise ValueError("server_name must be a host name")
    expired = request.get("expired", False)
    issued_for = request.get("issued_for", name)
    if not isinstance(expired, bool):
        raise ValueError("expired must be true or false")
    if not isinstance(issued_for, str) or not HOSTNAME_RE.fullmatch(issued_for):
        raise ValueError("issued_for must be a host name")
    if not expired and issued_for.lower() == name.lower():
        raise ValueError("nothing would be wrong with that certificate")
    directory = state.branded_dir.parent / "broken"
    directory.mkdir(exist_ok=True)
    cert = directory / f"{name.lower()}.pem"
    key = directory / f"{name.lower()}.key"
    state.ca.issue([issued_for], [], cert, key, days=-1 if expired else 30)
    return name.lower(), server_context(cert, key)


def _served_context(entry: dict, pending_probes: int) -> ssl.SSLContext:
    """The certificate a branded domain presents now: after a renewal the
    previous one, for the first pending_probes probes."""
    if entry["previous_context"] is not None and entry["probes"] < pending_probes:
        return entry["previous_context"]
    return entry["context"]


def _scripted_answer(script: dict) -> Answer:
    headers = dict(script["headers"])
    if script["redirect"]:
        headers["Location"] = script["redirect"]
    body = script["body"]
    content_type = headers.pop("Content-Type", "text/plain; charset=utf-8")
    return Answer(script["status"], body, content_type=content_type,
                  headers=headers, close=script["close"])


def _connection_counts(state: State) -> dict:
    """Connections that carried service traffic, by server name and Host."""
    by_sni: dict[str, int] = {}
    by_host: dict[str, int] = {}
    failed: dict[str, int] = {}
    listed = []
    with state.lock:
        for conn in state.connections.values():
            sni = conn.sni or ""
            if not conn.handshake_ok:
                failed[sni] = failed.get(sni, 0) + 1
                listed.append({"id": conn.id, "sni": conn.sni, "handshake_ok": False,
                               "error": conn.handshake_error})
                continue
            if conn.control:
                continue
            by_sni[sni] = by_sni.get(sni, 0) + 1
            for host in conn.hosts:
                by_host[host] = by_host.get(host, 0) + 1
            listed.append({"id": conn.id, "sni": conn.sni, "handshake_ok": True,
                           "hosts": list(conn.hosts), "requests": conn.requests})
    return {
        "total": sum(by_sni.values()),
        "by_sni": by_sni,
        "by_host": by_host,
        "handshake_failures_by_sni": failed,
        "connections": listed,
    }


# ---------------------------------------------------------------------------
# The server.


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int, state: State, default_context: ssl.SSLContext):
        self.state = state
        self.default_context = default_context
        self._log_lock = threading.Lock()
        default_context.sni_callback = self._select_certificate
        super().__init__(("127.0.0.1", port), Handler)

    def log(self, line: str) -> None:
        with self._log_lock:
            print(line, flush=True)

    def _select_certificate(self, ssl_socket, server_name, _context):
        conn = getattr(ssl_socket, "branding_connection", None)
        if conn is not None:
            conn.sni = server_name
        if server_name:
            context = self.state.context_for(server_name)
            if context is not None:
                ssl_socket.context = context
        return None

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # slow or failing client never holds up the accepting loop.
        conn = self.state.new_connection(client_address[0])
        request.settimeout(60)
        try:
            tls = self.default_context.wrap_socket(
                request, server_side=True, do_handshake_on_connect=False
            )
        except OSError as e:
            conn.handshake_error = str(e)
            return
        tls.branding_connection = conn
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            conn.handshake_error = getattr(e, "reason", None) or str(e)
            self.log(f"TLS handshake failed {conn.sni or '-'} {conn.handshake_error}")
            tls.close()
            return
        conn.handshake_ok = True
        tls.settimeout(None)

        handler_class = self.RequestHandlerClass

        class ConnectionHandler(handler_class):
            pass

        ConnectionHandler.conn = conn
        try:
            ConnectionHandler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass  # the client went away
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # connection errors are expected when clients drop connections


def serve(args) -> int:
    state_dir = Path(args.state_dir)
    state_dir.mkdir(parents=True, exist_ok=True)
    ca = CertificateAuthority(state_dir)
    ca.ensure()
    server_cert = state_dir / "server.pem"
    server_key = state_dir / "server.key"
    ca.issue(SERVICE_DNS_NAMES, SERVICE_IP_NAMES, server_cert, server_key)
    state = State(args, ca, state_dir)
    server = Server(args.port, state, server_context(server_cert, server_key))
    port = server.server_address[1]

    stop = threading.Event()

    def on_signal(_signum, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.log(f"listening on https://localhost:{port}")
    if args.ready_file:
        ready = Path(args.ready_file)
        tmp = ready.with_name(ready.name + ".tmp")
        tmp.write_text(f"{port}\n")
        os.replace(tmp, ready)
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    thread.join()
    return 0


def issue(args) -> int:
    state_dir = Path(args.state_dir)
    state_dir.mkdir(parents=True, exist_ok=True)
    ca = CertificateAuthority(state_dir)
    if not HOSTNAME_RE.fullmatch(args.name):
        print(f"not a host name: {args.name}", file=sys.stderr)
        return 2
    ca.issue([args.name], [], Path(args.out_cert), Path(args.out_key))
    return 0


def _tenant_argument(text: str) -> str:
    if normalise_tenant(text) is None:
        raise argparse.ArgumentTypeError(f"not a UUID: {text}")
    return text


def _user_argument(text: str) -> str:
    if ":" not in text or not text.partition(":")[0]:
        raise argparse.ArgumentTypeError("expected NAME:PASSWORD")
    return text


def main(argv: list[str]) -> int:
    if argv and argv[0] == "issue":
        parser = argparse.ArgumentParser(
            prog="local_service.py issue",
            description="Issue a certificate and key for a domain, signed by "
            "the state directory's CA (made if missing).",
        )
        parser.add_argument("--state-dir", required=True)
        parser.add_argument("--name", required=True, help="DNS name to certify")
        parser.add_argument("--out-cert", required=True)
        parser.add_argument("--out-key", required=True)
        return issue(parser.parse_args(argv[1:]))

    if argv and argv[0] == "serve":
        argv = argv[1:]
    parser = argparse.ArgumentParser(
        prog="local_service.py",
        description="Local HTTPS emulation of the branding service.",
    )
    parser.add_argument("--state-dir", required=True,
                        help="CA, server certificate and installed certificates")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--user", action="append", type=_user_argument,
                        metavar="NAME:PASSWORD",
                        help=f"a known user (default {DEFAULT_USER}:{DEFAULT_PASSWORD})")
    parser.add_argument("--any-password", action="store_true",
                        help="known users sign in with any password")
    parser.add_argument("--tenant", action="append", type=_tenant_argument,
                        metavar="UUID", help=f"a known tenant (default {DEFAULT_TENANT})")
    parser.add_argument("--pending-probes", type=int, default=1, metavar="N",
                        help="branded endpoint answers 503 this many times "
                        "after a first certificate is set for a domain; after a "
                        "renewal it presents the previous certificate this many "
                        "times (default 1)")
    parser.add_argument("--server-url", default="https://mc-dc1.localhost:{port}",
                        help="data-centre URL that discovery returns; {port} is "
                        "replaced by the listening port")
    parser.add_argument("--ready-file", help="the port is written here once listening")
    return serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
