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
                   [--any-password] [--tenant UUID]... [--tenants-file PATH]
                   [--any-tenant] [--pending-probes N]
                   [--server-url URL] [--ready-file PATH]
  local_service.py issue --state-dir DIR --name DOMAIN --out-cert F --out-key F
  local_service.py issue-batch --state-dir DIR --out-dir OUT [--days D]
                   (--name DOMAIN... | --names-file PATH)

Tenants: --tenant and --tenants-file (one UUID a line, # comments) list the
known ones (default: the demo tenant alone); --any-tenant accepts every
well-formed tenant ID, for fleets of any size.

issue-batch writes OUT/<name>/fullchain.pem and OUT/<name>/privkey.pem for
each name in one process, in about a second per hundred: every certificate
is distinct and names its own domain, signed by the CA; they share one key.

Only the Python standard library and the openssl command are used.

Control API (loopback only), under /_control/ on any host name:
  POST /_control/script       queue a scripted answer (JSON, see Script)
  GET  /_control/requests     requests received, in order
  GET  /_control/connections  TLS connections per server name and Host; also
                              "open" now and the most open at once
                              ("max_open", "max_open_by_sni",
                              "max_open_by_host"), counting a connection from
                              its first service request until it closes;
                              "max_in_flight": the most service requests
                              being answered at once
  POST /_control/connections/reset
                              forget connections and their maxima alone
  GET  /_control/tokens       bearer tokens issued
  GET  /_control/state        certificates and favicons stored
  POST /_control/reset        forget requests, connections, scripts, state
                              and certificates installed for TLS names
  POST /_control/certificate  present a certificate chosen by the test for a
                              TLS server name (JSON, see Certificates)
  POST /_control/stall-handshake
                              {"server_name": N}: a client asking for N is
                              accepted and never finishes its TLS handshake
                              (until it gives up, or STALL_SECONDS pass)

Scripts: a JSON object that answers the next matching requests in place of
the service. Keys: "endpoint" (required: discovery, token, certificates,
favicon or branded), "method" (only requests with this method), "status"
(default 200, or 302 with "redirect"), "redirect" (the Location value),
"headers" (an object), "body" (text, or an object sent as JSON),
"body_base64" (raw bytes instead of "body", for bodies that are not UTF-8),
"repeat" (the body is sent this many times over, for large bodies), "close"
(announce a longer body, send part of it and drop the connection), "reset"
(true: drop the connection without an answer, with a TCP reset), "stall"
(true: read the request and never answer, until the client gives up or
STALL_SECONDS pass) and "times"
(how many requests it answers, default 1; negative: all). A script may be
for one tenant or domain only: "tenant_id" matches the tenant of a
certificates request (its body's field, or the query of a DELETE), in any
accepted form; "cname" matches its body's cname, or the Host of a branded
request. E.g. {"endpoint": "certificates", "tenant_id": T, "status": 429,
"headers": {"Retry-After": "5"}, "times": 2}.

Certificates: the body is one object or a list of them; each names a
"server_name" N and what to present to a client asking for N:
  "cert_pem" and "key_pem"  this pair, as PEM text
  "expires_in_days": D      one for N signed by the CA, ending D days from
                            now (negative: ended D days ago)
  "expired": true           one for N signed by the CA that ended yesterday
  "lifetime_days": L        with expires_in_days or expired: valid for L
                            days in all (default 90)
  "issued_for": M           one signed by the CA that names only M (with
                            expires_in_days or expired, or alone)
  "untrusted": true         a self-signed one, which no client trusts
  "security_level": L       served at OpenSSL security level L (0-5), so
                            that a weak pair (a 1024-bit key, a SHA-1
                            signature) can be served at 0
With "tenant_id": T, N becomes T's branded domain, applied (the branded
endpoint answers 200, /_control/state lists it, and a later upload replaces
it); without it, N's certificate stays in front of any upload. After a
certificate request with use_letsencrypt the domain presents one signed by
the CA, which a client trusting ca.pem accepts.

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
import struct
import subprocess
import sys
import tempfile
import threading
import time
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
# How long a stalled handshake or answer holds its connection at most.
STALL_SECONDS = 120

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


def server_context(cert: Path, key: Path, security_level: int | None = None) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(["http/1.1"])
    if security_level is not None:
        # A lower level lets a test serve what clients refuse (a 1024-bit
        # key, a SHA-1 signature): OpenSSL would not load it otherwise.
        context.set_ciphers(f"DEFAULT:@SECLEVEL={security_level}")
    # An encrypted key must not make OpenSSL prompt on a terminal.
    context.load_cert_chain(str(cert), str(key), password=lambda: b"")
    return context


# ---------------------------------------------------------------------------
# Many certificates at once. One openssl run per certificate takes tens of
# milliseconds; a fleet needs a thousand, so they are put together here in
# DER and signed with the CA's RSA key directly (PKCS #1 v1.5, SHA-256).


def _der(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def _der_int(value: int) -> bytes:
    return _der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True))


def _der_seq(*parts: bytes) -> bytes:
    return _der(0x30, b"".join(parts))


def _der_oid(dotted: str) -> bytes:
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return _der(0x06, bytes(out))


def _der_time(when: float) -> bytes:
    t = time.gmtime(when)
    if 1950 <= t.tm_year < 2050:
        return _der(0x17, time.strftime("%y%m%d%H%M%SZ", t).encode())
    return _der(0x18, time.strftime("%Y%m%d%H%M%SZ", t).encode())


def _der_read(data: bytes, pos: int = 0) -> tuple[int, int, int]:
    """(tag, start of content, end of content) of the element at pos."""
    tag = data[pos]
    first = data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + length


def _der_children(data: bytes, start: int, end: int) -> list[tuple[int, int, int, int]]:
    """(tag, element start, content start, end) of each element in a range."""
    children = []
    pos = start
    while pos < end:
        tag, content, stop = _der_read(data, pos)
        children.append((tag, pos, content, stop))
        pos = stop
    return children


_SHA256_WITH_RSA = _der_seq(_der_oid("1.2.840.113549.1.1.11"), _der(0x05, b""))
_SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


class BatchIssuer:
    """Signs many leaf certificates with the CA's key in this process. They
    share one EC key (fleet-leaf.key in the state directory); each has its
    own serial number and names its own domain."""

    def __init__(self, ca: CertificateAuthority):
        ca.ensure()
        self.ca = ca
        key_der = subprocess.run(
            ["openssl", "rsa", "-in", str(ca.key), "-outform", "DER", "-traditional"],
            capture_output=True, check=True).stdout
        _, content, end = _der_read(key_der)
        ints = []
        for tag, _, start, stop in _der_children(key_der, content, end):
            if tag == 0x02:
                ints.append(int.from_bytes(key_der[start:stop], "big"))
        (_, self.n, _, self.d, self.p, self.q, self.dp, self.dq, self.qinv) = ints[:9]
        ca_der = ssl.PEM_cert_to_DER_cert(ca.cert.read_text())
        _, cert_content, cert_end = _der_read(ca_der)
        tbs = _der_children(ca_der, cert_content, cert_end)[0]
        fields = _der_children(ca_der, tbs[2], tbs[3])
        offset = 1 if fields[0][0] == 0xA0 else 0
        subject = fields[offset + 4]
        self.issuer_name = ca_der[subject[1]:subject[3]]
        ca_spki = fields[offset + 5]
        spki_parts = _der_children(ca_der, ca_spki[2], ca_spki[3])
        bits = spki_parts[1]
        # The CA's key identifier as OpenSSL's "hash" makes it.
        self.ca_key_id = hashlib.sha1(ca_der[bits[2] + 1:bits[3]]).digest()

        self.key_file = ca.state_dir / "fleet-leaf.key"
        if not self.key_file.exists():
            tmp = self.key_file.with_name(self.key_file.name + ".tmp")
            _openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-out", str(tmp))
            os.chmod(tmp, 0o600)
            os.replace(tmp, self.key_file)
        self.key_pem = self.key_file.read_text()
        self.spki = subprocess.run(
            ["openssl", "pkey", "-in", str(self.key_file), "-pubout", "-outform", "DER"],
            capture_output=True, check=True).stdout
        self.key_id = hashlib.sha1(
            self.spki[_der_children(self.spki, *_der_read(self.spki)[1:])[1][2] + 1:]
        ).digest()

    def _sign(self, data: bytes) -> bytes:
        size = (self.n.bit_length() + 7) // 8
        digest = _SHA256_DIGEST_INFO + hashlib.sha256(data).digest()
        padded = b"\x00\x01" + b"\xff" * (size - len(digest) - 3) + b"\x00" + digest
        m = int.from_bytes(padded, "big")
        # The Chinese remainder theorem: four times faster than pow(m, d, n).
        m1 = pow(m, self.dp, self.p)
        m2 = pow(m, self.dq, self.q)
        h = (self.qinv * (m1 - m2)) % self.p
        return (m2 + h * self.q).to_bytes(size, "big")

    def certificate_pem(self, name: str, days: int = 30,
                        lifetime_days: int = 90) -> str:
        """A certificate for the DNS name, valid until `days` days from now
        (negative: expired that many days ago) and for `lifetime_days` in
        all, as a CA's certificates are (started at least an hour ago)."""
        now = time.time()
        not_before = min(now - 3600, now + (days - lifetime_days) * 86400)
        common_name = _der_seq(_der(0x31, _der_seq(
            _der_oid("2.5.4.3"), _der(0x0C, name.encode()))))
        true = _der(0x01, b"\xff")
        extensions = _der_seq(
            _der_seq(_der_oid("2.5.29.19"), true, _der(0x04, _der_seq())),
            _der_seq(_der_oid("2.5.29.15"), true,
                     _der(0x04, _der(0x03, b"\x07\x80"))),
            _der_seq(_der_oid("2.5.29.37"),
                     _der(0x04, _der_seq(_der_oid("1.3.6.1.5.5.7.3.1")))),
            _der_seq(_der_oid("2.5.29.17"),
                     _der(0x04, _der_seq(_der(0x82, name.encode())))),
            _der_seq(_der_oid("2.5.29.14"), _der(0x04, _der(0x04, self.key_id))),
            _der_seq(_der_oid("2.5.29.35"),
                     _der(0x04, _der_seq(_der(0x80, self.ca_key_id)))),
        )
        tbs = _der_seq(
            _der(0xA0, _der_int(2)),
            _der_int(int.from_bytes(secrets.token_bytes(16), "big") >> 1),
            _SHA256_WITH_RSA,
            self.issuer_name,
            _der_seq(_der_time(not_before), _der_time(now + days * 86400)),
            common_name,
            self.spki,
            _der(0xA3, extensions),
        )
        cert = _der_seq(tbs, _SHA256_WITH_RSA, _der(0x03, b"\x00" + self._sign(tbs)))
        return ssl.DER_cert_to_PEM_cert(cert)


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
        # What this connection is counted as open under (see OpenCounts).
        self.counted: OpenCounts | None = None
        self.counted_hosts: list[str] = []


class OpenCounts:
    """Connections open now and the most at once, overall and by key. A
    connection counts from its first service request until it closes."""

    def __init__(self):
        self.now = 0
        self.most = 0
        # Service requests between their arrival and their answer: unlike
        # an open connection, whose end the server sees only later, one in
        # flight is one the client is waiting for.
        self.in_flight = 0
        self.most_in_flight = 0
        self.now_by: dict[str, dict[str, int]] = {"sni": {}, "host": {}}
        self.most_by: dict[str, dict[str, int]] = {"sni": {}, "host": {}}

    def _up(self, kind: str, key: str) -> None:
        now = self.now_by[kind][key] = self.now_by[kind].get(key, 0) + 1
        self.most_by[kind][key] = max(self.most_by[kind].get(key, 0), now)

    def opened(self, conn: Connection, host: str) -> None:
        """Counts a service request's connection and Host (under the lock)."""
        if conn.counted is not self:
            conn.counted = self
            conn.counted_hosts = []
            self.now += 1
            self.most = max(self.most, self.now)
            self._up("sni", conn.sni or "")
        if host not in conn.counted_hosts:
            conn.counted_hosts.append(host)
            self._up("host", host)

    def request_began(self) -> None:
        """Counts a service request being answered (under the lock)."""
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)

    def request_ended(self) -> None:
        self.in_flight -= 1

    def closed(self, conn: Connection) -> None:
        """Ends the count of a closing connection (under the lock)."""
        if conn.counted is not self:
            return
        conn.counted = None
        self.now -= 1
        self.now_by["sni"][conn.sni or ""] -= 1
        for host in conn.counted_hosts:
            self.now_by["host"][host] -= 1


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
        self.any_tenant = args.any_tenant
        listed = list(args.tenant or [])
        if args.tenants_file:
            listed += _read_tenants_file(args.tenants_file)
        if not listed and not args.any_tenant:
            listed = [DEFAULT_TENANT]
        self.tenants = {normalise_tenant(t) for t in listed}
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
        # server name -> context presenting a certificate chosen by a test
        self.tls_overrides: dict[str, ssl.SSLContext] = {}
        # server names whose handshakes never finish
        self.stalled_handshakes: set[str] = set()
        # Connections carrying service traffic open now, and the most at
        # once: overall, by server name and by Host.
        self.open = OpenCounts()
        self.batch_issuer: BatchIssuer | None = None

    def knows_tenant(self, tenant: str | None) -> bool:
        """Whether a normalised tenant ID (None: not well formed) exists."""
        return tenant is not None and (self.any_tenant or tenant in self.tenants)

    def new_connection(self, peer: str) -> Connection:
        with self.lock:
            conn = Connection(self.next_connection, peer)
            self.next_connection += 1
            self.connections[conn.id] = conn
            return conn

    def take_script(self, endpoint: str, method: str,
                    subject: dict | None = None) -> dict | None:
        """The first script for the request; `subject` holds the request's
        tenant (normalised) and cname, when it names them."""
        subject = subject or {}
        with self.lock:
            for script in self.scripts:
                if script["endpoint"] != endpoint:
                    continue
                if script.get("method") and script["method"].upper() != method:
                    continue
                if any(script.get(key) is not None and script[key] != subject.get(key)
                       for key in ("tenant_id", "cname")):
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

    def _log(self, status: int | str) -> None:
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
        state: State = self.server.state
        counts = None
        if not self.path.startswith("/_control/"):
            with state.lock:
                counts = state.open
                counts.request_began()
        try:
            self._handle_request()
        except (ssl.SSLError, OSError):
            raise  # the client went away; the connection is dropped
        except Exception:  # a fault of this service: say so and keep serving
            traceback.print_exc(file=sys.stderr)
            self._send(Answer(500, "local service fault\n"))
            self.close_connection = True
        finally:
            if counts is not None:
                with state.lock:
                    counts.request_ended()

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

        with state.lock:
            state.open.opened(self.conn, host_header)
        try:
            body = self._read_body()
        except (ValueError, OSError):
            self._send(Answer(400, "bad request body\n", close=True))
            return
        endpoint = self._endpoint(split.path, host)
        record = {
            "received": time.time(),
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
        script = (state.take_script(endpoint, self.command,
                                    _subject(endpoint, split, body, host))
                  if endpoint else None)
        if endpoint != "token":
            record["body"] = body.decode("utf-8", errors="replace")
        if script:
            record["scripted"] = True
            if endpoint == "token":
                record.update(_describe_form(body, None))
            if script["reset"] or script["stall"]:
                record["status"] = None
                with state.lock:
                    state.requests.append(record)
                if script["stall"]:
                    self._stall()
                else:
                    self._reset_connection()
                return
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

    def _reset_connection(self) -> None:
        """Drops the connection without an answer: the client sees a reset."""
        self.close_connection = True
        self._log("reset")
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
        except OSError:
            pass

    def _stall(self) -> None:
        """Answers nothing until the client closes the connection."""
        self.close_connection = True
        self._log("stalled")
        self.connection.settimeout(1.0)
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(4096):
                    return
            except (TimeoutError, socket.timeout):
                continue
            except (ssl.SSLError, OSError):
                return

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
        if not state.knows_tenant(tenant):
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
        if not state.knows_tenant(tenant):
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
        if self.command == "POST" and path == "/_control/connections/reset":
            with state.lock:
                keep = self.conn
                state.connections = {keep.id: keep}
                state.open = OpenCounts()
            return Answer(204)
        if self.command == "POST" and path == "/_control/reset":
            with state.lock:
                keep = self.conn
                state.reset()
                state.connections[keep.id] = keep
                state.next_connection = keep.id + 1
            return Answer(204)
        if self.command == "POST" and path == "/_control/certificate":
            try:
                installed = _chosen_certificates(state, body)
            except ValueError as e:
                return Answer(400, f"bad certificate request: {e}\n")
            except (RuntimeError, ssl.SSLError, OSError) as e:
                return Answer(500, f"cannot make the certificate: {e}\n")
            with state.lock:
                for name, context, tenant, pem in installed:
                    if tenant is None:
                        state.tls_overrides[name] = context
                    else:
                        # As if uploaded and applied: a later upload replaces it.
                        state.tls_overrides.pop(name, None)
                        _register_domain(state, tenant, name, pem, context)
            return Answer(204)
        if self.command == "POST" and path == "/_control/stall-handshake":
            try:
                name = json.loads(body).get("server_name")
            except (json.JSONDecodeError, AttributeError):
                name = None
            if not isinstance(name, str) or not HOSTNAME_RE.fullmatch(name):
                return Answer(400, "server_name must be a host name\n")
            with state.lock:
                state.stalled_handshakes.add(name.lower())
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
    tenant_id = script.get("tenant_id")
    if tenant_id is not None:
        if not isinstance(tenant_id, str) or normalise_tenant(tenant_id) is None:
            raise ValueError("tenant_id must be a tenant ID")
        tenant_id = normalise_tenant(tenant_id)
    cname = script.get("cname")
    if cname is not None:
        if not isinstance(cname, str) or not HOSTNAME_RE.fullmatch(cname):
            raise ValueError("cname must be a host name")
        cname = cname.lower()
    reset = script.get("reset", False)
    if not isinstance(reset, bool):
        raise ValueError("reset must be true or false")
    stall = script.get("stall", False)
    if not isinstance(stall, bool):
        raise ValueError("stall must be true or false")
    return {
        "endpoint": script["endpoint"],
        "method": script.get("method"),
        "tenant_id": tenant_id,
        "cname": cname,
        "reset": reset,
        "stall": stall,
        "status": status,
        "body": body,
        "headers": {str(k): str(v) for k, v in headers.items()},
        "redirect": script.get("redirect"),
        "close": bool(script.get("close", False)),
        "times": times,
    }


def _chosen_certificates(state: State, body: bytes) -> list[tuple]:
    """(server name, context, tenant or None, certificate PEM) for each
    certificate a control request asks for: one object or a list."""
    try:
        request = json.loads(body)
    except json.JSONDecodeError as e:
        raise ValueError(str(e)) from e
    items = request if isinstance(request, list) else [request]
    checked = [_check_chosen(item) for item in items]
    directory = state.branded_dir.parent / "chosen"
    directory.mkdir(exist_ok=True)
    installed = []
    for item, name, tenant in checked:
        cert = directory / f"{name}.pem"
        key = directory / f"{name}.key"
        if "cert_pem" in item:
            pem, key_pem = item["cert_pem"], item["key_pem"]
        elif item.get("untrusted", False):
            pem, key_pem = _self_signed(directory, item.get("issued_for", name),
                                        item.get("expires_in_days", 30))
        else:
            with state.lock:
                if state.batch_issuer is None:
                    state.batch_issuer = BatchIssuer(state.ca)
                issuer = state.batch_issuer
            days = -1 if item.get("expired", False) else item.get("expires_in_days", 30)
            pem = issuer.certificate_pem(item.get("issued_for", name), days,
                                         item.get("lifetime_days", 90))
            key_pem = issuer.key_pem
        cert.write_text(pem)
        _write_private(key, key_pem)
        try:
            context = server_context(cert, key, item.get("security_level"))
        except ssl.SSLError as e:
            raise ValueError(f"certificate and key of {name} are not a usable pair: "
                             f"{e.reason or e}") from e
        installed.append((name, context, tenant, pem))
    return installed


def _check_chosen(item) -> tuple[dict, str, str | None]:
    """The request for one certificate, its server name and its tenant."""
    if not isinstance(item, dict):
        raise ValueError("expected a JSON object")
    name = item.get("server_name")
    if not isinstance(name, str) or not HOSTNAME_RE.fullmatch(name):
        raise ValueError("server_name must be a host name")
    tenant = None
    if "tenant_id" in item:
        tenant = normalise_tenant(item["tenant_id"]) if isinstance(
            item["tenant_id"], str) else None
        if tenant is None:
            raise ValueError("tenant_id must be a tenant ID")
    level = item.get("security_level")
    if level is not None and (not isinstance(level, int) or isinstance(level, bool)
                              or not 0 <= level <= 5):
        raise ValueError("security_level must be an integer from 0 to 5")
    if "cert_pem" in item or "key_pem" in item:
        if not all(isinstance(item.get(k), str) for k in ("cert_pem", "key_pem")):
            raise ValueError("cert_pem and key_pem go together, as PEM text")
        if set(item) & {"expired", "expires_in_days", "untrusted", "issued_for",
                        "lifetime_days"}:
            raise ValueError("cert_pem excludes expired, expires_in_days, "
                             "untrusted and issued_for")
        return item, name.lower(), tenant
    expired = item.get("expired", False)
    untrusted = item.get("untrusted", False)
    days = item.get("expires_in_days")
    issued_for = item.get("issued_for", name)
    if not isinstance(expired, bool) or not isinstance(untrusted, bool):
        raise ValueError("expired and untrusted must be true or false")
    if days is not None and (not isinstance(days, int) or isinstance(days, bool)
                             or days == 0):
        raise ValueError("expires_in_days must be a non-zero integer")
    if expired and days is not None:
        raise ValueError("expired and expires_in_days exclude each other")
    lifetime = item.get("lifetime_days", 90)
    if not isinstance(lifetime, int) or isinstance(lifetime, bool) or lifetime < 1:
        raise ValueError("lifetime_days must be a positive integer")
    if not isinstance(issued_for, str) or not HOSTNAME_RE.fullmatch(issued_for):
        raise ValueError("issued_for must be a host name")
    if (not expired and not untrusted and days is None
            and issued_for.lower() == name.lower()):
        raise ValueError("nothing would be wrong with that certificate")
    return item, name.lower(), tenant


def _self_signed(directory: Path, name: str, days: int) -> tuple[str, str]:
    """A certificate for name signed by its own key: no client trusts it."""
    with tempfile.TemporaryDirectory(dir=directory) as work:
        cert = Path(work) / "c.pem"
        key = Path(work) / "k.pem"
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key),
                 "-out", str(cert), "-subj", f"/CN={name}",
                 "-addext", f"subjectAltName=DNS:{name}", "-days", str(max(days, 1)))
        return cert.read_text(), key.read_text()


def _register_domain(state: State, tenant: str, name: str, pem: str,
                     context: ssl.SSLContext) -> None:
    """Makes name the tenant's branded domain, applied, presenting pem
    (under the lock)."""
    for other in [n for n, e in state.certificates.items() if e["tenant"] == tenant]:
        del state.certificates[other]
    state.certificates[name] = {
        "tenant": tenant,
        "tenant_id": tenant,
        "use_letsencrypt": False,
        "certificate": pem,
        "probes": state.pending_probes,
        "context": context,
        "previous_context": None,
    }


def _subject(endpoint: str, split, body: bytes, host: str) -> dict:
    """The tenant and cname a request is about, for scripts that match one."""
    if endpoint == "branded":
        return {"cname": host}
    if endpoint != "certificates":
        return {}
    fields = {}
    try:
        value = json.loads(body.decode("utf-8")) if body else {}
    except (UnicodeDecodeError, json.JSONDecodeError):
        value = {}
    if isinstance(value, dict):
        fields = value
    tenant_id = fields.get("tenant_id")
    if tenant_id is None:
        tenant_id = parse_qs(split.query).get("tenant_id", [None])[0]
    cname = fields.get("cname")
    return {
        "tenant_id": normalise_tenant(tenant_id) if isinstance(tenant_id, str) else None,
        "cname": cname.lower() if isinstance(cname, str) else None,
    }


def _read_tenants_file(path: str) -> list[str]:
    """Tenant IDs, one a line; blank lines and # comments are skipped."""
    tenants = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        if normalise_tenant(text) is None:
            raise SystemExit(f"{path}:{number}: not a UUID: {text}")
        tenants.append(text)
    return tenants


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
        open_counts = state.open
        return {
            "total": sum(by_sni.values()),
            "by_sni": by_sni,
            "by_host": by_host,
            "handshake_failures_by_sni": failed,
            "connections": listed,
            "open": open_counts.now,
            "max_open": open_counts.most,
            "max_open_by_sni": dict(open_counts.most_by["sni"]),
            "max_open_by_host": dict(open_counts.most_by["host"]),
            "max_in_flight": open_counts.most_in_flight,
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
            with self.state.lock:
                stalled = server_name.lower() in self.state.stalled_handshakes
            if stalled:
                # The ServerHello never comes; the client's time limit ends it.
                time.sleep(STALL_SECONDS)
                return ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE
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
            with self.state.lock:
                self.state.open.closed(conn)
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


def issue_batch(args) -> int:
    names = list(args.name)
    if args.names_file:
        names += [n.strip() for n in Path(args.names_file).read_text().splitlines()
                  if n.strip()]
    bad = [n for n in names if not HOSTNAME_RE.fullmatch(n)]
    if bad or not names:
        print(f"not a host name: {bad[0]}" if bad else "no names given",
              file=sys.stderr)
        return 2
    state_dir = Path(args.state_dir)
    state_dir.mkdir(parents=True, exist_ok=True)
    issuer = BatchIssuer(CertificateAuthority(state_dir))
    out = Path(args.out_dir)
    for name in names:
        folder = out / name
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "fullchain.pem").write_text(issuer.certificate_pem(name, args.days))
        _write_private(folder / "privkey.pem", issuer.key_pem)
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

    if argv and argv[0] == "issue-batch":
        parser = argparse.ArgumentParser(
            prog="local_service.py issue-batch",
            description="Issue certificates for many domains at once, signed by "
            "the state directory's CA and sharing one key: "
            "OUT/<name>/fullchain.pem and OUT/<name>/privkey.pem.",
        )
        parser.add_argument("--state-dir", required=True)
        parser.add_argument("--out-dir", required=True)
        parser.add_argument("--name", action="append", default=[],
                            help="DNS name to certify (repeatable)")
        parser.add_argument("--names-file", help="DNS names, one a line")
        parser.add_argument("--days", type=int, default=30,
                            help="validity from now; negative: expired")
        return issue_batch(parser.parse_args(argv[1:]))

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
    parser.add_argument("--tenants-file", metavar="PATH",
                        help="known tenants, one UUID a line (# comments)")
    parser.add_argument("--any-tenant", action="store_true",
                        help="every well-formed tenant ID is known")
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
