"""Fixtures of the tunnel tests: a clean environment whose name resolution never leaves
this machine, a home with the stand-in `cloudflared`, a stand-in DNS server, and test
certificates for https stand-ins.

A test file takes them by importing them: `from support.tunnel_env import tunnel_env, home`.
`tunnel_env` (autouse where imported) removes the steering variables and proxies and
always points ORVEX_TUNNEL_DNS_SERVERS at the module's stand-in DNS server, so that no
lookup of any test, passing or failing, can reach a public or the system's resolver.
"""

import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

from support.dns_stub import DnsStub
from support.http_base import StandInHandler, StandInServer, serve
from support.processes import gone, reaped  # noqa: F401 - the tunnel tests take them from here
from support.service_env import is_steering_variable, remove_steering_variables

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cloudflared_stub.py")


def _steering(name):
    """A variable that steers a client (service_env's), the stand-in cloudflared, the
    certificates trusted or the name resolution."""
    return (
        is_steering_variable(name)
        or name.startswith(("CLOUDFLARED_STUB_", "SSL_CERT_"))
        or name in {"TUNNEL_TOKEN", "CARES_HOSTS"}
    )


@pytest.fixture(scope="module")
def dns():
    d = DnsStub()
    yield d
    d.close()


@pytest.fixture(autouse=True)
def tunnel_env(monkeypatch, tmp_path, dns):
    remove_steering_variables(monkeypatch, _steering)
    monkeypatch.setenv("ORVEX_TUNNEL_DNS_SERVERS", dns.server)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    yield


class Home:
    """The test's home: the stand-in cloudflared as .orvex/bin/cloudflared, its record."""

    def __init__(self, root, monkeypatch):
        self.root = root
        self.monkeypatch = monkeypatch
        self.record_path = root / "cloudflared-record.json"
        self.started = []  # pids of stand-ins seen, ended at teardown

    def install_stub(self):
        bindir = self.root / ".orvex" / "bin"
        bindir.mkdir(parents=True, exist_ok=True)
        target = bindir / "cloudflared"
        if not target.exists():
            target.symlink_to(STUB)
        self.monkeypatch.setenv("CLOUDFLARED_STUB_RECORD", str(self.record_path))
        return target

    def plan(self, steps=None, then="wait", ignore_sigterm=False):
        plan = {"then": then, "ignore_sigterm": ignore_sigterm}
        if steps is not None:
            plan["steps"] = steps
        self.monkeypatch.setenv("CLOUDFLARED_STUB_PLAN", json.dumps(plan))

    def record(self):
        """What the last stand-in was given (it writes it when it starts)."""
        deadline = time.monotonic() + 10
        while not self.record_path.exists():
            if time.monotonic() > deadline:
                raise AssertionError("the stand-in cloudflared wrote no record")
            time.sleep(0.01)
        rec = json.loads(self.record_path.read_text())
        self.started.append(rec["pid"])
        return rec


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = Home(tmp_path / "home", monkeypatch)
    yield h
    if h.record_path.exists():
        try:
            h.started.append(json.loads(h.record_path.read_text())["pid"])
        except (ValueError, KeyError):
            pass
    for pid in set(h.started):
        if gone(pid, timeout=0):
            continue  # ended already: its id may be another's by now
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


# ---------------------------------------------------------------- https stand-ins


class Certs:
    """A test CA and a server certificate signed by it (made with openssl)."""

    def __init__(self, directory, names):
        self.dir = directory
        self.ca = directory / "ca.pem"
        self.cert = directory / "server.pem"
        self.key = directory / "server.key"
        ca_key = directory / "ca.key"
        csr = directory / "server.csr"
        ext = directory / "ext.cnf"
        alt = ",".join(("IP:" + n) if n[0].isdigit() else ("DNS:" + n) for n in names)
        ext.write_text(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(self.ca),
            "-days", "2", "-subj", "/CN=orvex test CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.key), "-out", str(csr),
            "-subj", "/CN=" + names[0])
        run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(self.ca), "-CAkey", str(ca_key),
            "-CAcreateserial", "-out", str(self.cert), "-days", "2", "-extfile", str(ext))


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("certs"), ["127.0.0.1", "localhost", "*.trycloudflare.com"])


class _Httpd(StandInServer):
    request_queue_size = 128  # many clients connect at once (the default of 5 drops some)

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):  # a client gone, a handshake refused
            super().handle_error(request, client_address)


class Server:
    """An HTTP(S) server on 127.0.0.1 answering from a table of routes.

    `routes[path] = (status, headers, body)` or a callable(handler) -> that tuple.
    Every request is logged as {"method", "path", "headers"}.
    """

    def __init__(self, tls_certs=None):
        self.routes = {}
        self.log = []
        outer = self

        class Handler(StandInHandler):
            def do_GET(self):
                outer.log.append({"method": "GET", "path": self.path, "headers": dict(self.headers.items())})
                route = outer.routes.get(self.path.split("?")[0])
                if route is None:
                    status, headers, body = 404, {}, b"not found"
                else:
                    status, headers, body = route(self) if callable(route) else route
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

        self.httpd = _Httpd(Handler)
        if tls_certs:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(str(tls_certs.cert), str(tls_certs.key))
            # The handshake on each connection's own thread (at its first read), not in
            # the loop that accepts: one slow client must not hold up the others.
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls_certs else "http"
        self.thread = serve(self.httpd, poll_interval=0.02)

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that tunnels every CONNECT to one fixed local port,
    whatever host the client names; logs the CONNECT targets (and refuses plain
    requests with 502)."""

    def __init__(self, target_port):
        self.targets = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.target_port = target_port
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                c.close()
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode()
        method, target, _ = line.split(" ", 2)
        self.targets.append((method, target))
        if method != "CONNECT":
            c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            c.close()
            return
        up = socket.create_connection(("127.0.0.1", self.target_port))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(up, c), daemon=True).start()
        pump(c, up)

    def close(self):
        self.sock.close()
