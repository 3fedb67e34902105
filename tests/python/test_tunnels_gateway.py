"""The local gateway of lease tunnels under odd requests and floods, from Python: a lease
tunnel opened with tunnel_open in a child process (the gateway is process-wide), against
the stand-ins of the lease tests (the lease API on the stand-in service, the stand-in
cloudflared), with a local app in this process that records each request's bytes as they
came. The child reports its own peak memory (ru_maxrss) when asked, so what the gateway
held under a flood is measured where it ran.

- a request reaches the app with its exact bytes (a byte a URL cannot carry as it is
  arrives as its escape), or is refused with 400 and the app gets nothing;
- a HEAD, with or without an empty body, is answered at once;
- 300 connections at once: 256 served, the rest 503 with "Connection: close", and the
  gateway serves as before once they go;
- request and answer bodies beyond 256 MiB in all are refused with 503, and the child's
  peak memory stays within that bound (each body held once).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from support.lease_env import LEASE_PATH, free_port, payload
from support.service_proc import ServiceStub

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLOUDFLARED_STUB = os.path.join(ROOT, "tests", "python", "support", "cloudflared_stub.py")
PREFIX = "/t/gw"
MIB = 1 << 20

HOST_CODE = """
import resource, sys
import orvex_ai_py as m
h = m.tunnel_open("cloudflare_managed_lease", int(sys.argv[1]), api_key="k", backend_url=sys.argv[2],
                  verify_dns=False)
print("READY", flush=True)
for line in sys.stdin:
    if line.strip() == "rss":
        print("RSS", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, flush=True)
    else:
        break
h.close()
"""


class RawApp:
    """The local app: a keep-alive HTTP/1.1 server that records each request as it came
    (request line, head and body length, as bytes) and answers by its path (a "Host"
    other than 127.0.0.1 is what tells the requests of a test from the health probes):
      /hold...      reads the body, then waits until release() (at most 60 s), 200 "ok"
      /big/<n>...   200 with n bytes
      anything else 200 "ok" (a HEAD: the length, no body)"""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []
        self.holding = 0
        self.released = threading.Event()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def log(self):
        """The requests since the last call, but for the probes of the app's health (the
        tunnel's heartbeat asks for its root by its own address)."""
        with self.lock:
            got, self.requests = self.requests, []
        return [r for r in got if b"\r\nHost: 127.0.0.1:" not in r["head"]]

    def release(self):
        self.released.set()

    def close(self):
        self.closed = True
        self.released.set()
        self.sock.close()

    def _accept(self):
        while not self.closed:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = c.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                method, target = lines[0].split(b" ")[:2]
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    headers[name.strip().lower()] = value.strip()
                length = int(headers.get(b"content-length", b"0") or 0)
                got = len(buf[:length])
                buf = buf[length:]
                while got < length:
                    data = c.recv(min(4 * MIB, length - got))
                    if not data:
                        return
                    got += len(data)
                with self.lock:
                    self.requests.append({"line": lines[0], "head": head, "body": got})
                if target.startswith(b"/hold"):
                    with self.lock:
                        self.holding += 1
                    self.released.wait(60)
                if target.startswith(b"/big/"):
                    n = int(target.split(b"/")[2])
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
                    block = b"b" * MIB
                    while n > 0:
                        c.sendall(block[:n])
                        n -= len(block)
                    continue
                body = b"" if method == b"HEAD" else b"ok"
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-App: raw\r\n\r\n" + body)
        except OSError:
            return
        finally:
            c.close()


class GatewayHost:
    """A child process holding a lease tunnel open (its gateway on a free port) to `app`."""

    def __init__(self, app):
        self.home = tempfile.mkdtemp(prefix="orvex-gateway-test-")
        os.makedirs(os.path.join(self.home, ".orvex", "bin"))
        os.symlink(CLOUDFLARED_STUB, os.path.join(self.home, ".orvex", "bin", "cloudflared"))
        self.stub = ServiceStub()
        self.stub.script("POST", LEASE_PATH, [{"json": payload("gw", "tok-gw", "gw.tunnels.test", PREFIX)}])
        self.stub.script("POST", LEASE_PATH + "/gw/heartbeat", [{"json": {}}])
        self.stub.script("POST", LEASE_PATH + "/gw/release", [{"json": {}}])
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith(("ORVEX_", "CLOUDFLARED_STUB_"))}
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
        env.update(HOME=self.home, ORVEX_TUNNEL_GATEWAY_PORT=str(self.port), ORVEX_TUNNEL_DNS_SERVERS="127.0.0.1:9",
                   PATH="/usr/bin:/bin")
        self.proc = subprocess.Popen([sys.executable, "-c", HOST_CODE, str(app.port), self.stub.base()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "READY":
            self.close()
            raise AssertionError("the gateway's host did not start: %r" % line)

    def peak_rss_mib(self):
        self.proc.stdin.write("rss\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().split()
        assert line[0] == "RSS", line
        return int(line[1]) / 1024

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(20)
        except Exception:  # noqa: BLE001 - ended below
            self.proc.kill()
            self.proc.wait()
        self.stub.close()
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture
def app():
    a = RawApp()
    yield a
    a.close()


@pytest.fixture
def host(app):
    h = GatewayHost(app)
    yield h
    h.close()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s):
    """One answer (head and a body of its Content-Length); b"" when the peer closes first."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        if not data:
            return buf
        buf += data
    head, body = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length and not head.startswith(b"HTTP/1.1 100"):
        data = s.recv(65536)
        if not data:
            break
        body += data
    return head + b"\r\n\r\n" + body


def exchange(port, request):
    s = connect(port)
    try:
        s.sendall(request)
        return read_answer(s)
    finally:
        s.close()


def get(port, target, extra=b""):
    return exchange(port, b"GET " + target + b" HTTP/1.1\r\nHost: public.test\r\n" + extra +
                    b"Connection: close\r\n\r\n")


BUSY = b'{"status":"unavailable","error":"gateway_busy"}'


def refused_busy(answer):
    return answer.startswith(b"HTTP/1.1 503") and b"\r\nConnection: close\r\n" in answer and answer.endswith(BUSY)


# The request targets, as the client sends them, and what the app receives (None:
# refused with 400, and nothing reaches the app).
TARGETS = [
    (b"/t/gw/items/5\xff", b"/items/5%FF"),
    (b"/t/gw/pay?to=x\xff", b"/pay?to=x%FF"),
    (b"/t/gw/\x80\xc3\xa9?\xc3\xa9=\xfe", b"/%80%C3%A9?%C3%A9=%FE"),
    (b"/t/gw//evil", b"//evil"),
    (b"/t/gw/@h", b"/@h"),
    (b"/t/gw@h", b"/@h"),
    (b"/t/gw/%2e%2e/secret", b"/%2e%2e/secret"),
    (b"/t/gw/x/../y", b"/x/../y"),
    (b"/t/gw/a\\b", b"/a\\b"),
    (b"/t/gw/a#b?c#d", b"/a%23b?c%23d"),
    (b"http://public.test/t/gw/x?q=1", b"/x?q=1"),
    (b"@h", None),
    (b"*", None),
    (b"public.test:443", None),
    (b"http:///t/gw/x", None),
]


def test_targets_reach_the_app_with_their_exact_bytes_or_not_at_all(host, app):
    for sent, arrived in TARGETS:
        answer = get(host.port, sent)
        got = app.log()
        if arrived is None:
            assert answer.startswith(b"HTTP/1.1 400") and answer.endswith(b'{"error":"bad_request"}'), (sent, answer)
            assert got == [], sent
        else:
            assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok"), (sent, answer)
            assert [r["line"] for r in got] == [b"GET " + arrived + b" HTTP/1.1"], sent


def test_a_head_is_answered_at_once(host, app):
    for declared in (b"", b"Content-Length: 0\r\n"):
        started = time.monotonic()
        answer = exchange(host.port, b"HEAD /t/gw/h HTTP/1.1\r\nHost: h\r\n" + declared + b"Connection: close\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"\r\n\r\n"), answer
        assert b"\r\nContent-Length: 2\r\n" in answer and b"\r\nx-app: raw\r\n" in answer
        assert time.monotonic() - started < 30  # not the forwarding's minute
        (r,) = app.log()
        assert r["line"] == b"HEAD /h HTTP/1.1" and r["body"] == 0
        assert (b"\r\nContent-Length: 0" in r["head"]) == bool(declared)


def test_300_connections_at_once(host, app):
    baseline = host.peak_rss_mib()
    socks = [connect(host.port) for _ in range(300)]
    try:
        for s in socks:
            s.sendall(b"GET /t/gw/flood HTTP/1.1\r\nHost: h\r\n\r\n")
        answers = [read_answer(s) for s in socks]
        served = [a for a in answers if a.startswith(b"HTTP/1.1 200")]
        refused = [a for a in answers if refused_busy(a)]
        assert (len(served), len(refused)) == (256, 44)
        # The refused ones are closed; those served are served further.
        assert all(socks[i].recv(1) == b"" for i, a in enumerate(answers) if refused_busy(a))
        kept = [s for s, a in zip(socks, answers) if a.startswith(b"HTTP/1.1 200")]
        kept[0].sendall(b"GET /t/gw/again HTTP/1.1\r\nHost: h\r\n\r\n")
        assert read_answer(kept[0]).endswith(b"ok")
    finally:
        for s in socks:
            s.close()
    assert len([r for r in app.log() if r["line"] == b"GET /flood HTTP/1.1"]) == 256
    # Once they are gone, the gateway serves as before.
    deadline = time.monotonic() + 30
    while not get(host.port, b"/t/gw/after").startswith(b"HTTP/1.1 200"):
        assert time.monotonic() < deadline, "the gateway did not serve again"
        time.sleep(0.05)
    assert host.peak_rss_mib() - baseline < 128


def test_bodies_beyond_the_sum_are_refused_and_memory_stays_bounded(host, app):
    baseline = host.peak_rss_mib()
    body = b"x" * (60 * MIB)
    # Four requests of 60 MiB each are held at once (the app holds its answers).
    held = []
    for _ in range(4):
        s = connect(host.port)
        s.sendall(b"POST /t/gw/hold HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % len(body))
        s.sendall(body)
        held.append(s)
    deadline = time.monotonic() + 60
    while app.holding < 4:
        assert time.monotonic() < deadline, "the app did not get the four bodies"
        time.sleep(0.05)
    # A fifth does not fit: refused before its body comes.
    fifth = exchange(host.port, b"POST /t/gw/hold HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                                b"Content-Length: %d\r\n\r\n" % len(body))
    assert refused_busy(fifth), fifth[:200]
    # Nor does an answer of 20 MB.
    big = get(host.port, b"/t/gw/big/20000000")
    assert refused_busy(big), big[:200]
    peak = host.peak_rss_mib() - baseline
    # Each body held once: 240 MiB of bodies (three copies would be 720), and some room
    # for the buffers of the connections and the transport.
    assert peak < 256 + 96, "peak memory grew by %.0f MiB" % peak
    app.release()
    for s in held:
        answer = read_answer(s)
        assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok"), answer[:200]
        s.close()
    bodies = [r["body"] for r in app.log() if r["line"] == b"POST /hold HTTP/1.1"]
    assert bodies == [len(body)] * 4
    # Their bytes are free again: four such bodies are taken at once. (An answer's bytes
    # are given back once its last write has completed, just after the client may have
    # read them: a refusal in that moment is tried again.)
    again = []
    deadline = time.monotonic() + 30
    while len(again) < 4:
        s = connect(host.port)
        s.sendall(b"POST /t/gw/hold HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body))
        answer = read_answer(s)
        if answer == b"HTTP/1.1 100 Continue\r\n\r\n":
            again.append(s)
            continue
        s.close()
        assert refused_busy(answer) and time.monotonic() < deadline, answer[:200]
        time.sleep(0.05)
    for s in again:
        s.sendall(body)
        answer = read_answer(s)
        assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok"), answer[:200]
        s.close()
