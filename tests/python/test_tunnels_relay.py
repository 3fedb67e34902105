"""The relay tunnel agent against a stand-in relay (support/relay_stub.py) and stand-in
local containers: the start and its failures, the attach message, forwarded requests and
streamed answers both ways, the rules of forwarding, cancellation, the in-flight limit,
pings, reconnection after drops and dead connections, stop and close (Ctrl-C into
close() answered at once, a reconnection under way ended by the stop), and a hostile
relay: one that stops reading or goes silent (dropped within the ping's bound, close()
within its own), and floods past the connection's bounds (refused at once, the agent's
memory bounded, serving again afterwards)."""

import base64
import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvex_ai_py as m
from orvex_ai.core.tunnels import errors as terr

from support.container_stub import ContainerStub
from support.lease_env import child_env, free_port
from support.processes import end, killed_after
from support.relay_stub import FreezableProxy, RelayStub, eventually
from support.tunnel_env import Certs
from websockets.exceptions import ConnectionClosed

testext = pytest.importorskip("orvex_ai_testext")


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


@pytest.fixture
def relay(home):
    with RelayStub() as r:
        yield r


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("relay-certs"), ["127.0.0.1", "localhost"])


@pytest.fixture
def box():
    with ContainerStub() as b:
        yield b


def start(relay, port, **kw):
    args = dict(ws_url=relay.url, agent_token="agent-tok", lease_id="lease-1", local_host="127.0.0.1",
                local_port=port, public_url="https://pub.example", worker_token="wt", container_keys=["k1"])
    args.update(kw)
    return m.orvex_tunnel_start(**args)


def start_timed(relay_url, port, max_inflight=16, ack_ms=10000, backoff_ms=250, backoff_max_ms=5000,
                ping_interval_ms=20000, ping_timeout_ms=20000, close_timeout_ms=5000, held_request_bytes=256 << 20):
    return testext.relay_start_timed(relay_url, "agent-tok", "lease-1", "127.0.0.1", port, max_inflight, ack_ms,
                                     backoff_ms, backoff_max_ms, ping_interval_ms, ping_timeout_ms, close_timeout_ms,
                                     held_request_bytes)


def close_within(agent, limit):
    """Closes the agent on a thread of its own; the seconds it took, or None past `limit`."""
    took = []

    def run():
        t0 = time.monotonic()
        agent.close()
        took.append(time.monotonic() - t0)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    return took[0] if took else None


@pytest.fixture
def agent(relay, box):
    a = start(relay, box.port)
    yield a
    a.close()


# ---------------------------------------------------------------- start and attach


def test_attach_message_headers_and_agent_id(relay, box, home):
    a = start(relay, box.port)
    try:
        conn = relay.connection()
        agent_id = (home / ".orvex" / "client_instance_id").read_text()
        assert conn.attach_text == (
            '{"type":"ATTACH","agent_id":"%s","leases":[{"lease_id":"lease-1","local_target":'
            '{"host":"127.0.0.1","port":%d}}],"capabilities":{"max_body_chunk_bytes":65536,'
            '"max_inflight":16,"streaming":true,"supports_cancel":true}}' % (agent_id, box.port))
        assert conn.request_headers["Authorization"] == "Bearer agent-tok"
        assert "User-Agent" not in conn.request_headers
        assert conn.path == "/agent/connect"
    finally:
        a.close()


def test_max_inflight_and_argument_conversion(relay, box):
    a = start(relay, box.port, max_inflight=0)
    a.close()
    assert relay.connection().attach["capabilities"]["max_inflight"] == 0
    with pytest.raises(TypeError):
        start(relay, box.port, max_inflight=None)
    with pytest.raises(TypeError):
        m.orvex_tunnel_start(relay.url, "t", "l", "127.0.0.1", box.port, "p", "w")
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        start(relay, box.port, container_keys="abc")
    with pytest.raises(OverflowError):
        start(relay, 70000)
    with pytest.raises(TypeError, match="No constructor defined for OrvexTunnelAgent"):
        m.OrvexTunnelAgent()
    assert len(relay.connections) == 1  # none of the refused calls connected
    assert m.OrvexTunnelAgent.stop.__doc__ == "Non-async stop \u2014 safe to call from Python sync code."
    assert m.OrvexTunnelAgent.close.__doc__ == "Blocking close: signal cancel and wait for the agent task to exit."
    assert m.OrvexTunnelAgent.stop.__text_signature__ == "($self)"


@pytest.mark.parametrize("reply, message", [
    (("text", '{"type":"attach_ack"}'), 'expected ATTACH_ACK, got: "attach_ack"'),
    (("text", "{}"), "expected ATTACH_ACK, got: null"),
    (("text", "[1]"), "expected ATTACH_ACK, got: null"),
    (("text", "not json"), "bad ATTACH_ACK json: "),
    (("ping", b"hi"), "expected text ATTACH_ACK, got: Ping("),
    (("bytes", b"\x01"), "expected text ATTACH_ACK, got: Binary("),
    ("close", "expected text ATTACH_ACK, got: Close("),
])
def test_attach_refused(relay, box, reply, message):
    relay.first_reply = reply
    with pytest.raises(terr.TunnelError) as e:
        start(relay, box.port)
    assert type(e.value) is terr.TunnelError
    assert str(e.value).startswith(message)
    assert relay.connection().closed.wait(5)  # nothing keeps the connection


@pytest.mark.parametrize("reply, shown", [(("ping", b"hi"), 'Ping("hi")'), (("pong", b""), 'Pong("")')])
def test_control_frame_first_fails_the_attach_at_once(relay, box, reply, shown):
    # Not answered and skipped: judged as the first frame, long before the
    # acknowledgement's time-out.
    relay.first_reply = reply
    t0 = time.monotonic()
    with pytest.raises(terr.TunnelError) as e:
        start(relay, box.port)
    assert str(e.value) == "expected text ATTACH_ACK, got: " + shown
    assert time.monotonic() - t0 < 5
    assert relay.connection().closed.wait(5)


class HeldCloseRelay:
    """A relay written on bare TCP: it takes the upgrade and the ATTACH, answers with
    `frame` (by default a close frame; any bytes, frames that `websockets` would never
    send included) and then keeps the connection open without answering, as a relay
    that never finishes its closing handshake; it notes what the agent sent after that
    frame and when the agent dropped the connection."""

    def __init__(self, frame=b"\x88\x05\x03\xe8bye"):  # close, code 1000, reason "bye"
        import hashlib
        import socket

        self.frame = frame
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.url = "ws://127.0.0.1:%d/agent/connect" % self.sock.getsockname()[1]
        self.after_close = b""
        self.dropped = threading.Event()
        self._hashlib = hashlib
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import select

        c, _ = self.sock.accept()
        with c:
            data = b""
            while b"\r\n\r\n" not in data:
                data += c.recv(4096)
            head, data = data.split(b"\r\n\r\n", 1)
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(self._hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            while len(data) < 2 or len(data) < 2 + 4 + self._length(data):  # the ATTACH, masked
                data += c.recv(65536)
            c.sendall(self.frame)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if select.select([c], [], [], 0.05)[0]:
                    try:
                        got = c.recv(65536)
                    except OSError:
                        got = b""
                    if not got:
                        break
                    self.after_close += got
            self.dropped.set()

    @staticmethod
    def _length(frame):
        n = frame[1] & 0x7F
        if n == 126:
            return 2 + int.from_bytes(frame[2:4], "big") if len(frame) >= 4 else 1 << 30
        if n == 127:
            return 8 + int.from_bytes(frame[2:10], "big") if len(frame) >= 10 else 1 << 30
        return n

    def close(self):
        self.sock.close()


def test_close_frame_first_fails_the_attach_at_once(home, box):
    # Judged as the first frame, even while the relay holds the connection open: the
    # attach neither answers the close nor waits for the acknowledgement's time-out,
    # and the connection is dropped.
    relay = HeldCloseRelay()
    try:
        t0 = time.monotonic()
        with pytest.raises(terr.TunnelError) as e:
            start(relay, box.port)
        assert str(e.value) == 'expected text ATTACH_ACK, got: Close("1000 bye")'
        assert time.monotonic() - t0 < 5
        assert relay.dropped.wait(5)
        assert relay.after_close == b""  # no close frame of its own
    finally:
        relay.close()


@pytest.mark.parametrize("frame, error", [
    (b"\x08\x02\x03\xe8", "The WebSocket control frame was fragmented"),  # a close frame without FIN
    (b"\x89\x7e\x00\x7e" + b"p" * 126, "The WebSocket control frame size was invalid"),  # a 126-byte ping
    (b"\xf1\x02hi", "The WebSocket frame contained illegal reserved bits"),  # a text frame, RSV1-3 set
    (b"\x83\x00", "The WebSocket frame contained an illegal opcode"),  # opcode 3
])
def test_a_first_frame_that_breaks_the_protocol_fails_the_attach_at_once(home, box, frame, error):
    # A read error like any other, while the relay keeps the connection open: the
    # attach fails at once (never the acknowledgement's 10 s), nothing is answered (no
    # close frame), and the connection is dropped.
    relay = HeldCloseRelay(frame)
    try:
        t0 = time.monotonic()
        with pytest.raises(terr.TunnelError) as e:
            start(relay, box.port)
        assert str(e.value) == "ws recv error: " + error
        assert time.monotonic() - t0 < 5
        assert relay.dropped.wait(5)
        assert relay.after_close == b""
    finally:
        relay.close()


class StalledRelay:
    """A relay on bare TCP that never finishes the opening: it accepts the connection and
    then, as `mode` says, reads the upgrade request and never answers it ("upgrade"),
    answers it with an HTTP 200 whose body never comes ("http-200"), or reads a TLS
    client's first flight and never answers it ("tls", the URL is wss). `reached` is set
    once it stalls, `dropped` once the agent has closed the connection."""

    def __init__(self, mode):
        import socket

        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.url = "%s://127.0.0.1:%d/agent/connect" % ("wss" if mode == "tls" else "ws", self.sock.getsockname()[1])
        self.reached = threading.Event()
        self.dropped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import select

        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        with c:
            data = b""
            while (b"\r\n\r\n" not in data) if self.mode != "tls" else not data:
                got = c.recv(65536)
                if not got:
                    return
                data += got
            if self.mode == "http-200":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
            self.reached.set()
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if select.select([c], [], [], 0.05)[0]:
                    try:
                        if not c.recv(65536):
                            break
                    except OSError:
                        break
            self.dropped.set()

    def close(self):
        self.sock.close()


# Ctrl-C (SIGINT from another process, once the relay sees the start waiting in a step
# of the opening or for the acknowledgement): KeyboardInterrupt at once, the
# connection dropped.
_CTRL_C_CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import orvex_ai_py as m

    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        m.orvex_tunnel_start(sys.argv[1], "tok", "lease-1", "127.0.0.1", 9, "https://pub.example", "wt", [])
        out = {"raised": None}
    except KeyboardInterrupt:
        out = {"raised": "KeyboardInterrupt", "at": time.monotonic()}
    except BaseException as e:
        out = {"raised": type(e).__name__, "text": str(e)}
    print(json.dumps(out), flush=True)
    """
)


@pytest.mark.parametrize("mode", ["upgrade", "http-200", "tls", "ack"])
def test_ctrl_c_during_the_opening_or_the_attach_is_answered_at_once(home, mode):
    if mode == "ack":
        relay = RelayStub()
        relay.first_reply = "silent"
    else:
        relay = StalledRelay(mode)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _CTRL_C_CHILD, relay.url], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        if mode == "ack":
            relay.connection(timeout=30)  # its attachment is in: the start waits for the answer
        else:
            assert relay.reached.wait(30)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        got = json.loads(out)
        assert (got["raised"], err) == ("KeyboardInterrupt", ""), (got, err)
        # About 100 ms (the signal is looked for every 50 ms); generous for a busy
        # machine, far from the opening's 30 s or the acknowledgement's 10 s.
        assert got["at"] - sent < 5.0
        if mode == "ack":
            assert relay.connection().closed.wait(5)
        else:
            assert relay.reached.is_set()
            assert relay.dropped.wait(5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        relay.close()


def test_attach_ack_with_other_members_is_accepted(relay, box):
    relay.first_reply = ("text", '{"agent_id":"other","type":"ATTACH_ACK","x":[1]}')
    start(relay, box.port).close()


def test_silent_relay_times_out(relay, box):
    relay.first_reply = "silent"
    with pytest.raises(terr.TunnelError, match=r"^ATTACH_ACK timeout \(10s\)$"):
        start_timed(relay.url, box.port, ack_ms=200)


@pytest.mark.parametrize("url, token, message", [
    ("ws://", "t", "invalid ws url: "),
    ("ws:///nohost", "t", "invalid ws url: "),  # an empty host, not the host "nohost"
    ("ws:nohost", "t", "invalid ws url: "),
    ("ws://:%(port)d/agent", "t", "invalid ws url: "),
    ("ws://127.0.0.1:%(port)d/a b", "t", "invalid ws url: "),
    ("http://127.0.0.1:%(port)d/", "t", "ws connect failed: "),
    ("WSS://127.0.0.1", "t", "ws connect failed: "),
    ("ws://127.0.0.1:%(free)d/", "t", "ws connect failed: "),
    ("ws://127.0.0.1:%(port)d/", "a\nb", "bad token header: "),
])
def test_start_failures(relay, box, url, token, message):
    with pytest.raises(terr.TunnelError) as e:
        start(relay, box.port, ws_url=url % {"port": relay.port, "free": free_port()}, agent_token=token)
    assert str(e.value).startswith(message)
    assert "a\nb" not in str(e.value)
    assert relay.connections == []


def test_ws_url_is_used_as_written(relay, box):
    a = start(relay, box.port, ws_url="ws://127.0.0.1:%d/agent/../connect/%%7e?x=%%2F&y" % relay.port)
    a.close()
    assert relay.connection().path == "/agent/../connect/%7e?x=%2F&y"


def test_upgrade_refused_names_the_status(relay, box):
    relay.refuse_upgrade = 403
    with pytest.raises(terr.TunnelError, match="ws connect failed: .*403"):
        start(relay, box.port)


def test_wss(home, box, certs, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca))
    with RelayStub(tls=certs) as relay:
        a = start(relay, box.port)
        try:
            conn = relay.connection()
            conn.request("r1", "GET", "/health")
            assert conn.answer("r1").status == 200
        finally:
            a.close()
    monkeypatch.setenv("SSL_CERT_FILE", "/nonexistent/ca.pem")
    with RelayStub(tls=certs) as relay:
        with pytest.raises(terr.TunnelError, match="ws connect failed: "):
            start(relay, box.port)


# ---------------------------------------------------------------- forwarding


def test_get_is_forwarded_and_answered(relay, box, agent):
    conn = relay.connection()
    box.program("GET", "/items", {"json": {"ok": True}, "headers": [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"),
                                                                     ("X-Odd", "caf\u00e9")]})
    conn.request("r1", "GET", "/items", query="a=1&b=%20", headers=[
        ("X-Multi", "1"), ("X-Multi", "2"), ("Connection", "close"), ("TE", "trailers"), ("Transfer-Encoding", "x"),
        ("Host", "public.example"), ("X-Forwarded-Proto", "http"), ("Bad\nName", "v")])
    ans = conn.answer("r1")
    assert ans.kinds[0] == "RESP_HEADERS" and ans.kinds[-1] == "RESP_END"
    assert ans.status == 200 and json.loads(ans.body) == {"ok": True}
    assert ans.header("set-cookie") == ["a=1", "b=2"]
    assert ans.header("x-odd") == [""]
    assert all(n == n.lower() for n, _ in ans.headers)
    assert all(msg["lease_id"] == "lease-1" for msg in ans.messages)
    req = box.log()[0]
    assert req["target"] == "/items?a=1&b=%20"
    names = [n.lower() for n, _ in req["headers"]]
    values = {n.lower(): v for n, v in req["headers"]}
    assert [v for n, v in req["headers"] if n.lower() == "x-multi"] == ["1", "2"]
    assert "connection" not in names or values["connection"].lower() != "close"
    assert "te" not in names and "transfer-encoding" not in names and "bad\nname" not in names
    assert values["host"] == "public.example"
    assert values["x-forwarded-proto"] == "http"
    assert values["x-orvextunnel-lease-id"] == "lease-1"
    assert values["x-orvextunnel-request-id"] == "r1"


def test_defaults_and_request_body_in_pieces(relay, box, agent):
    conn = relay.connection()
    conn.send({"type": "REQ_HEADERS", "lease_id": "lease-7", "rid": "r0", "method": None})
    conn.send({"type": "REQ_END", "rid": "r0"})
    ans = conn.answer("r0")
    assert ans.status == 404 and {msg["lease_id"] for msg in ans.messages} == {"lease-7"}
    first = box.log()[0]
    assert (first["method"], first["target"]) == ("GET", "/")
    body = json.dumps({"policy": {"config": {}}, "pad": "\u00e9x" * 40000}).encode()
    conn.request("r1", "POST", "/rollout", body=body, chunk=7000)
    assert conn.answer("r1").status == 200
    req = box.log()[0]
    assert req["method"] == "POST" and req["body"].encode() == body


def test_accept_content_length_and_expect_reach_the_app_as_they_came(relay, box, agent):
    conn = relay.connection()

    def sent(rid, method="GET", headers=(), body=b""):
        conn.request(rid, method, "/rollout" if method == "POST" else "/health", headers=list(headers), body=body)
        ans = conn.answer(rid)
        log = box.log()
        return ans, (log[0] if log else None)

    def named(req, name):
        return [v for n, v in req["headers"] if n.lower() == name]

    # No accept: the client's "*/*"; one of the request's own is kept alone and unchanged.
    ans, req = sent("a1")
    assert ans.status == 200 and named(req, "accept") == ["*/*"] and named(req, "content-length") == []
    ans, req = sent("a2", headers=[("Accept", "application/json;q=0.9")])
    assert named(req, "accept") == ["application/json;q=0.9"]

    # A length that states the body goes as it came, once, repeated or not.
    body = json.dumps({"trace_correlation_id": "t", "env": {}, "policy": {}}).encode()
    for rid, headers in [("c1", [("Content-Length", str(len(body)))]),
                         ("c2", [("content-length", " %d " % len(body)), ("Content-Length", str(len(body)))])]:
        ans, req = sent(rid, "POST", headers, body)
        assert ans.status == 200 and req["body"].encode() == body
        assert [v.strip() for v in named(req, "content-length")] == [str(len(body))]
    ans, req = sent("c3", headers=[("Content-Length", "0")])
    assert ans.status == 200 and named(req, "content-length") == ["0"]

    # One that disagrees with the body would frame another request: refused, nothing sent.
    for rid, headers, b in [("d1", [("Content-Length", str(len(body) + 5))], body),
                            ("d2", [("Content-Length", "3")], b""),
                            ("d3", [("Content-Length", str(len(body))), ("Content-Length", "1")], body),
                            ("d4", [("Content-Length", "abc")], b"abc"),
                            ("d5", [("Content-Length", "-3")], b"abc")]:
        ans, req = sent(rid, "POST", headers, b)
        assert ans.kinds == ["RESP_ERROR"] and ans.error[0] == "LOCAL_CONNECT_FAILED", rid
        assert "content-length" in ans.error[1] and req is None, rid

    # "expect: 100-continue" reaches the app, which answers "100 Continue" before the body.
    ans, req = sent("e1", "POST", [("Expect", "100-continue"), ("Content-Length", str(len(body)))], body)
    assert ans.status == 200 and req["body"].encode() == body
    assert named(req, "expect") == ["100-continue"]
    ans, req = sent("e2", headers=[("Expect", "something-else")])
    assert named(req, "expect") == ["something-else"]


def test_large_answer_is_streamed_in_bounded_pieces(relay, box, agent):
    conn = relay.connection()
    payload = bytes((i * 7) % 251 for i in range(300_000))
    box.program("GET", "/big", {"body": payload, "ctype": "application/octet-stream"})
    conn.request("r1", "GET", "/big")
    ans = conn.answer("r1")
    assert ans.body == payload
    assert ans.chunks and max(len(c) for c in ans.chunks) <= 65536
    assert all(m["eof"] is False for m in ans.messages if m["type"] == "RESP_BODY")


def test_empty_answer_is_headers_then_end(relay, box, agent):
    conn = relay.connection()
    conn.request("r1", "GET", "/status/204")
    assert conn.answer("r1").kinds == ["RESP_HEADERS", "RESP_END"]


def test_paths_never_leave_the_local_app(relay, box, agent):
    conn = relay.connection()
    conn.request("r1", "GET", "@169.254.169.254/x")
    ans = conn.answer("r1")
    assert ans.kinds == ["RESP_ERROR"] and ans.error[0] == "LOCAL_CONNECT_FAILED"
    conn.request("r2", "GET", "/@169.254.169.254/x")
    assert conn.answer("r2").status == 404
    assert [r["path"] for r in box.log()] == ["/@169.254.169.254/x"]


def test_redirects(relay, box, agent):
    conn = relay.connection()
    box.program("GET", "/old", {"status": 302, "headers": [("Location", "/health")]})
    box.program("GET", "/away", {"status": 302, "headers": [("Location", "http://169.254.169.254/latest")]})
    conn.request("r1", "GET", "/old")
    ans = conn.answer("r1")
    assert ans.status == 200 and json.loads(ans.body)["healthy"] is True
    conn.request("r2", "GET", "/away")
    ans = conn.answer("r2")
    assert ans.status == 302 and ans.header("location") == ["http://169.254.169.254/latest"]


def test_local_failures(relay, box, home):
    with RelayStub() as relay2:
        a = start(relay2, free_port())
        try:
            conn = relay2.connection()
            conn.request("r1", "GET", "/")
            ans = conn.answer("r1")
            assert ans.kinds == ["RESP_ERROR"] and ans.error[0] == "LOCAL_CONNECT_FAILED" and ans.error[1]
        finally:
            a.close()


def test_body_broken_off_is_an_error_not_an_end(relay, home):
    import socket
    import threading

    srv = socket.create_server(("127.0.0.1", 0))

    def serve():
        c, _ = srv.accept()
        c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
        time.sleep(0.05)
        c.close()

    t = threading.Thread(target=serve)
    t.start()
    a = start(relay, srv.getsockname()[1])
    try:
        conn = relay.connection()
        conn.request("r1", "GET", "/")
        ans = conn.answer("r1")
        assert ans.kinds[0] == "RESP_HEADERS" and ans.kinds[-1] == "RESP_ERROR"
        assert "RESP_END" not in ans.kinds and ans.error[0] == "LOCAL_BAD_RESPONSE"
    finally:
        a.close()
        t.join()
        srv.close()


# ---------------------------------------------------------------- one task per request id


def test_undecodable_chunk_ends_the_request(relay, box, agent):
    conn = relay.connection()
    conn.request("r1", "POST", "/rollout", end=False)
    conn.send({"type": "REQ_BODY", "rid": "r1", "chunk_b64": "aGk"})  # no padding
    conn.send({"type": "REQ_END", "rid": "r1"})
    ans = conn.answer("r1")
    assert ans.kinds == ["RESP_ERROR"] and ans.error[0] == "BAD_REQUEST_BODY"
    conn.request("r2", "POST", "/rollout", end=False)
    conn.send({"type": "REQ_BODY", "rid": "r2", "chunk_b64": "-_8="})  # URL-safe alphabet
    ans = conn.answer("r2")
    assert ans.error[0] == "BAD_REQUEST_BODY"
    time.sleep(0.05)
    assert box.log() == []


def test_pending_headers_are_replaced(relay, box, agent):
    conn = relay.connection()
    conn.request("r1", "POST", "/first", body=b"lost", end=False)
    conn.request("r1", "POST", "/rollout", body=b'{"kept": 1}')
    assert conn.answer("r1").status == 200
    reqs = box.log()
    assert [r["path"] for r in reqs] == ["/rollout"] and reqs[0]["body"] == '{"kept": 1}'


def test_headers_for_a_running_request_are_ignored(relay, box, agent, capfd):
    conn = relay.connection()
    gate = box.gate("slow")
    box.program("GET", "/slow", {"gate": "slow", "text": "done"})
    conn.request("r1", "GET", "/slow")
    assert box.wait_for_requests(1)
    conn.request("r1", "GET", "/health")
    # The agent reads its frames in order: once r2 is answered, the second headers were
    # handled while r1 still ran.
    conn.request("r2", "GET", "/health")
    conn.answer("r2")
    gate.set()
    ans = conn.answer("r1")
    assert ans.body == b"done" and ans.kinds.count("RESP_HEADERS") == 1
    time.sleep(0.05)
    assert len(conn.for_rid("r1")) == len(ans.messages)
    assert "[OrvexTunnel] REQ_HEADERS for request r1 ignored" in capfd.readouterr().err


def test_unknown_rids_and_bad_frames(relay, box, agent, capfd):
    conn = relay.connection()
    conn.send({"type": "REQ_BODY", "rid": "nope", "chunk_b64": "aGk="})
    conn.send({"type": "REQ_END", "rid": "nope"})
    conn.send({"type": "CANCEL", "rid": "nope"})
    conn.send_text("{not json")
    conn.send({"type": "req_end", "rid": "x"})
    conn.send_bytes(b"\x00\x01")
    conn.request("r1", "GET", "/health")
    assert conn.answer("r1").status == 200
    assert [msg["rid"] for msg in conn.messages] == ["r1"] * len(conn.messages)
    err = capfd.readouterr().err
    assert err.count("[OrvexTunnel] bad frame: ") == 2
    assert "unknown variant `req_end`" in err


def test_cancel_aborts_the_running_request(relay, box, agent):
    conn = relay.connection()
    gate = box.gate("c")
    box.program("GET", "/slow", {"gate": "c", "text": "late"})
    conn.request("r1", "GET", "/slow")
    assert box.wait_for_requests(1)
    conn.send({"type": "CANCEL", "rid": "r1"})
    # The agent reads its frames in order: once r2 is answered, the CANCEL was handled.
    conn.request("r2", "GET", "/health")
    conn.answer("r2")
    gate.set()
    time.sleep(0.1)
    assert conn.for_rid("r1") == []


def test_agent_close_is_bounded_by_the_default_close_time_out_while_a_write_is_stuck(relay, box):
    # The Python class as users get it: pings 20 s apart, the close time-out 5 s.
    a, first = stall_mid_answer(relay, box, lambda: start(relay, box.port))
    try:
        assert eventually(first.stuck)
        took = close_within(a, 30)
        assert took is not None and 5 - 0.05 <= took < 5 + 1 + 3  # a clock tick of room below
        assert first.until_closed(5)
    finally:
        first.resume_reading()


def test_requests_beyond_the_waiting_bound_are_refused_at_once(relay, box):
    a = start(relay, box.port, max_inflight=2)
    try:
        conn = relay.connection()
        gate = box.gate("stall")
        box.program("GET", "/stall", {"gate": "stall", "text": "late"})
        n = 2 + 4 * 2 + 3  # two running, eight waiting, three beyond
        for i in range(n):
            conn.request("r%d" % i, "GET", "/stall")
        for i in range(10, n):
            ans = conn.answer("r%d" % i)
            assert ans.kinds == ["RESP_ERROR"] and ans.error == ("AGENT_OVERLOADED", "8 requests wait for a slot already")
        assert box.wait_for_requests(2)
        assert all(conn.for_rid("r%d" % i) == [] for i in range(10))
        gate.set()
        for i in range(10):
            assert conn.answer("r%d" % i).body == b"late"
        conn.request("again", "GET", "/health")
        assert conn.answer("again").status == 200
    finally:
        a.close()


AGENT_CHILD = """
import os, resource, sys
sys.path.insert(0, os.environ["ORVEX_TESTEXT_DIR"])
import orvex_ai_testext as testext
url, port, held = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
a = testext.relay_start_timed(url, "t", "lease-1", "127.0.0.1", port, 16, 10000, 250, 5000, 20000, 20000, 5000, held)
print("READY", flush=True)
for line in sys.stdin:
    print("RSS", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, flush=True)
a.close()
"""


class AgentChild:
    """A relay agent in a child process of its own, whose peak memory it reports.

    The child's allocator keeps one arena: glibc otherwise gives the runtime's threads
    arenas of their own as they contend, each keeping memory freed in it for later (up
    to tens of MiB each, however little the program holds), and the figure would measure
    that cache rather than what the agent holds."""

    def __init__(self, relay, port, held):
        env = child_env(ORVEX_TESTEXT_DIR=os.path.abspath(os.environ.get("ORVEX_TESTEXT_DIR", ".")),
                        MALLOC_ARENA_MAX=1)
        self.p = subprocess.Popen([sys.executable, "-c", AGENT_CHILD, relay.url, str(port), str(held)], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "READY"

    def peak_rss(self):
        self.p.stdin.write("\n")
        self.p.stdin.flush()
        word, value = self.p.stdout.readline().split()
        assert word == "RSS"
        return int(value)

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(20)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()


def test_flood_of_unended_requests_is_refused_and_memory_stays_bounded(relay, box):
    held = 16 << 20
    child = AgentChild(relay, box.port, held)
    try:
        conn = relay.connection()
        base = child.peak_rss()
        # Headers without an end: each about 64 KiB; some 250 fit in the bound, the rest
        # is refused as it comes.
        pad = [["x-pad-%d" % k, "v" * 4096] for k in range(16)]
        for i in range(2000):
            conn.send({"type": "REQ_HEADERS", "lease_id": "lease-1", "rid": "h%d" % i, "method": "GET",
                       "path": "/health", "headers": pad})
        assert conn.answer("h1999", timeout=30).kinds == ["RESP_ERROR"]  # frames are handled in order
        errors = {m["rid"]: (m["code"], m["message"]) for m in conn.messages if m["type"] == "RESP_ERROR"}
        kept = [i for i in range(2000) if "h%d" % i not in errors]
        assert 150 < len(kept) < 300 and kept == list(range(len(kept)))
        assert set(errors.values()) == {
            ("AGENT_OVERLOADED", "the requests held on this connection would exceed %d bytes" % held)}
        assert child.peak_rss() - base < 64 << 20  # holding all would take 130 MiB
        # A kept request is whole: ended, it is served.
        conn.send({"type": "REQ_END", "rid": "h0"})
        assert conn.answer("h0").status == 200
        for i in kept[1:]:
            conn.send({"type": "CANCEL", "rid": "h%d" % i})

        # Bodies without an end: 128 pieces of 2 MiB over 16 requests, far beyond the bound.
        piece = base64.b64encode(b"b" * (2 << 20)).decode()
        for r in range(16):
            conn.send({"type": "REQ_HEADERS", "lease_id": "lease-1", "rid": "b%d" % r, "method": "POST",
                       "path": "/rollout"})
            for _ in range(8):
                conn.send({"type": "REQ_BODY", "rid": "b%d" % r, "chunk_b64": piece})
        # Each request is refused at the piece that would take the connection past the
        # bound (the eighth: 16 MiB and its headers), and forgotten.
        for r in range(16):
            ans = conn.answer("b%d" % r, timeout=30)
            assert ans.kinds == ["RESP_ERROR"] and ans.error[0] == "AGENT_OVERLOADED"
        peak = child.peak_rss()
        # Bounded: a few bounds' worth, where holding all that was sent would take
        # 256 MiB and more.
        assert peak - base < 64 << 20, (base, peak)

        # Serving again: the requests still held cancelled, a new one is answered.
        for r in range(16):
            conn.send({"type": "CANCEL", "rid": "b%d" % r})
        conn.request("after", "POST", "/rollout", body=json.dumps({"x": 1}).encode())
        assert conn.answer("after").status == 200
    finally:
        child.close()


def test_requests_beyond_max_inflight_wait_for_a_slot(relay, box):
    a = start(relay, box.port, max_inflight=2)
    try:
        conn = relay.connection()
        gates = [box.gate("g%d" % i) for i in range(3)]
        for i in range(3):
            box.program("GET", "/g%d" % i, {"gate": "g%d" % i, "text": str(i)})
            conn.request("r%d" % i, "GET", "/g%d" % i)
        assert box.wait_for_requests(2)
        time.sleep(0.2)
        first = box.log()
        assert len(first) == 2
        started = {r["path"] for r in first}
        done = sorted(started)[0]
        gates[int(done[-1])].set()
        assert box.wait_for_requests(1)  # the third now has a slot
        for g in gates:
            g.set()
        for i in range(3):
            assert conn.answer("r%d" % i).body == str(i).encode()
    finally:
        a.close()


# ---------------------------------------------------------------- the connection


def test_relay_ping_is_answered_with_the_same_payload(relay, box, agent):
    conn = relay.connection()
    assert conn.ping(b"\x00payload\xff")


def test_agent_survives_drops_and_close_frames(relay, box, agent, capfd):
    # The running agent's lines are no call's: they go to the descriptor, past sys.stderr.
    seen = io.StringIO()
    with contextlib.redirect_stderr(seen):
        first = relay.connection(1)
        first.drop()
        second = relay.connection(2)
        second.request("r1", "GET", "/health")
        assert second.answer("r1").status == 200
        second.close()
        third = relay.connection(3)
        third.request("r2", "GET", "/health")
        assert third.answer("r2").status == 200
    assert third.attach == first.attach  # the same agent id after every reconnect
    err = capfd.readouterr().err
    assert err.count("[OrvexTunnel] ws disconnected; reconnecting") == 2
    assert seen.getvalue() == ""


def test_dead_connection_is_noticed_by_ping_and_replaced(relay, box, capfd):
    proxy = FreezableProxy(relay.port)
    try:
        a = start_timed("ws://127.0.0.1:%d/agent" % proxy.port, box.port, ping_interval_ms=200, ping_timeout_ms=300)
        try:
            relay.connection(1)
            proxy.freeze()
            t0 = time.monotonic()
            conn = relay.connection(2)
            # Within the ping interval plus its time-out (and the back-off), with room
            # for a loaded machine.
            assert time.monotonic() - t0 < 0.2 + 0.3 + 0.25 + 5
            conn.request("r1", "GET", "/health")
            assert conn.answer("r1").status == 200
            assert "[OrvexTunnel] ws error: no frame from the relay within 300 ms of a ping" in capfd.readouterr().err
        finally:
            a.close()
    finally:
        proxy.close()


def test_close_is_bounded_on_a_silent_network(relay, box):
    proxy = FreezableProxy(relay.port)
    try:
        a = start_timed("ws://127.0.0.1:%d/agent" % proxy.port, box.port, ping_interval_ms=60000,
                        ping_timeout_ms=60000, close_timeout_ms=300)
        relay.connection(1)
        proxy.freeze()
        took = close_within(a, 20)
        assert took is not None and took < 0.3 + 1 + 3
    finally:
        proxy.close()


BIG = 32 << 20  # beyond what the sockets between the agent and the relay buffer


def stall_mid_answer(relay, box, agent_start):
    """An agent whose relay stops reading at the first piece of a large answer."""
    box.program("GET", "/big", {"body": b"x" * BIG, "ctype": "application/octet-stream"})
    a = agent_start()
    first = relay.connection(1)
    first.stop_reading_at(lambda msg: msg["type"] == "RESP_BODY")
    first.request("r1", "GET", "/big")
    assert first.stopped.wait(10)
    return a, first


def test_relay_that_stops_reading_mid_answer_is_dropped_and_replaced(relay, box, capfd):
    a, first = stall_mid_answer(relay, box, lambda: start_timed(relay.url, box.port, ping_interval_ms=300,
                                                                ping_timeout_ms=700))
    try:
        assert first.until_closed(15)
        assert time.monotonic() - first.stopped_at < 0.3 + 0.7 + 5
        second = relay.connection(2)
        second.request("r2", "GET", "/health")
        assert second.answer("r2").status == 200
        err = capfd.readouterr().err
        assert ("[OrvexTunnel] ws error: the relay did not take a frame within 700 ms" in err
                or "[OrvexTunnel] ws error: a ping could not be sent within 700 ms" in err), err
        assert "[OrvexTunnel] ws disconnected; reconnecting" in err
    finally:
        first.resume_reading()
        a.close()


def test_close_is_bounded_while_a_write_is_stuck(relay, box):
    # Pings far away: only the close time-out can end the stuck write.
    a, first = stall_mid_answer(relay, box, lambda: start_timed(relay.url, box.port, ping_interval_ms=60000,
                                                                ping_timeout_ms=60000, close_timeout_ms=500))
    try:
        assert eventually(first.stuck)
        a.stop()
        took = close_within(a, 20)
        assert took is not None and took < 0.5 + 1 + 3
        assert first.until_closed(5)
        time.sleep(0.3)
        assert len(relay.connections) == 1  # stopped: no reconnection
    finally:
        first.resume_reading()


# Ctrl-C into close() (with or without a stop() before it), from a timer thread of the
# child, 50 ms after the close begins. `go` on standard input says when: the parent has
# put the agent where the test wants it. The signal lands in close() if it still waits,
# else in the sleep after it; either way the time from the signal to KeyboardInterrupt
# is reported, and the time a second close() takes (the agent's end).
_CLOSE_CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    sys.path.insert(0, os.environ["ORVEX_TESTEXT_DIR"])
    import orvex_ai_py as m
    import orvex_ai_testext as testext

    signal.signal(signal.SIGINT, signal.default_int_handler)
    url, port, how, pings = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if pings == "fast":  # a ping every 200 ms, answered within 300 ms: a dead path is noticed at once
        a = testext.relay_start_timed(url, "tok", "lease-1", "127.0.0.1", port, 16, 10000, 250, 5000, 200, 300)
    else:  # the class as users get it
        a = m.orvex_tunnel_start(url, "tok", "lease-1", "127.0.0.1", port, "https://pub.example", "wt", [])
    print("READY", flush=True)
    sys.stdin.readline()
    out, sent = {}, []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    try:
        try:
            if how == "stop":
                a.stop()
            threading.Timer(0.05, interrupt).start()
            t0 = time.monotonic()
            a.close()
            out["close_took"] = time.monotonic() - t0
            time.sleep(10)
        except KeyboardInterrupt:
            out["after_signal"] = time.monotonic() - sent[0]
        t1 = time.monotonic()
        a.close()
        out["second_close_took"] = time.monotonic() - t1
    except BaseException as e:
        out["raised"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)
    """
)


class CloseChild:
    """The agent of _CLOSE_CHILD in a child process, attached to `url`."""

    def __init__(self, url, port, how, pings, certs):
        env = child_env(ORVEX_TESTEXT_DIR=os.path.abspath(os.environ.get("ORVEX_TESTEXT_DIR", ".")),
                        SSL_CERT_FILE=str(certs.ca))
        self.p = subprocess.Popen([sys.executable, "-c", _CLOSE_CHILD, url, str(port), how, pings], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with killed_after(self.p, 30):
            assert self.p.stdout.readline().strip() == "READY", self.p.stderr.read()

    def close_now(self):
        """Tells the child to close; what it reported."""
        self.p.stdin.write("go\n")
        self.p.stdin.flush()
        out, err = self.p.communicate(timeout=60)
        lines = out.strip().splitlines()
        assert lines, err
        return json.loads(lines[-1])

    def end(self):
        end(self.p)


def put_into_reconnect(state, relay, proxy):
    """Breaks the agent's connection so that its reconnection waits: on a relay that
    accepts and answers nothing ("silent": the connection closed, new ones swallowed),
    on a path that stops passing bytes and then swallows the new connection ("frozen",
    noticed by the pings), or on a relay that upgrades and never acknowledges
    ("no-ack"). The event set once the agent has given up the connection it waits on."""
    first = relay.connection(1)
    if state == "no-ack":
        relay.first_reply = "silent"
        first.drop()
        return relay.connection(2, timeout=15).closed
    proxy.swallow()
    if state == "frozen":
        proxy.freeze()
    else:
        proxy.drop()
    assert eventually(lambda: proxy.swallowed, 15), "the agent did not reconnect"
    return proxy.swallowed[0][1]


@pytest.mark.parametrize("how", ["close", "stop"])
@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("state", ["silent", "frozen", "no-ack"])
def test_ctrl_c_into_close_while_reconnecting_is_answered_at_once(home, box, certs, state, scheme, how):
    # Without a bound of its own the reconnection would hold close() for its opening's
    # 30 s or the acknowledgement's 10 s: the stop ends it at once, and Ctrl-C is
    # answered within about 100 ms.
    with RelayStub(tls=certs if scheme == "wss" else None) as relay:
        proxy = FreezableProxy(relay.port)
        child = None
        try:
            url = "%s://127.0.0.1:%d/agent/connect" % (scheme, proxy.port)
            child = CloseChild(url, box.port, how, "fast" if state == "frozen" else "default", certs)
            given_up = put_into_reconnect(state, relay, proxy)
            time.sleep(0.2)  # well inside the step that waits
            got = child.close_now()
            assert "raised" not in got, got
            # Generous for a busy machine, far from 10 s and 30 s.
            assert got.get("after_signal", 0) < 2.0 and got.get("close_took", 0) < 2.0, got
            assert got["second_close_took"] < 2.0, got
            assert given_up.wait(5)
            time.sleep(0.3)
            assert len(relay.connections) == (2 if state == "no-ack" else 1)  # no attempt after the close
        finally:
            if child:
                child.end()
            proxy.close()


def test_ctrl_c_into_close_while_a_write_is_stuck_is_answered_at_once(relay, box, certs):
    # The close waits its time-out (5 s) for a relay that stopped reading: Ctrl-C ends
    # the wait at once, the agent winds down on its own, and the next close() waits for
    # that end.
    box.program("GET", "/big", {"body": b"x" * BIG, "ctype": "application/octet-stream"})
    child = CloseChild(relay.url, box.port, "close", "default", certs)
    first = relay.connection(1)
    try:
        first.stop_reading_at(lambda msg: msg["type"] == "RESP_BODY")
        first.request("r1", "GET", "/big")
        assert first.stopped.wait(10)
        assert eventually(first.stuck)
        got = child.close_now()
        assert "raised" not in got and "close_took" not in got, got
        assert got["after_signal"] < 2.0, got
        assert got["second_close_took"] < 5 + 3, got
        assert first.until_closed(5)
    finally:
        first.resume_reading()
        child.end()


def test_reconnects_with_back_off_while_the_relay_is_away(home, box, capfd):
    port = free_port()
    relay = RelayStub()
    url = relay.url
    a = start_timed(url, box.port, backoff_ms=5, backoff_max_ms=20)
    try:
        relay.connection(1)
        relay.close()
        assert eventually(lambda: capfd.readouterr().err.count("ws reconnect failed: websocket error: ws connect failed")
                          or False, 10)
    finally:
        a.close()
    assert port  # (a port that was free; nothing listens there)


def test_stop_and_close(relay, box):
    a = start(relay, box.port)
    conn = relay.connection()
    t0 = time.monotonic()
    a.stop()
    assert time.monotonic() - t0 < 5  # a stop asks, it does not wait for the agent's end
    a.stop()
    a.close()
    assert conn.closed.wait(5)
    a.close()  # a second close returns at once
    time.sleep(0.3)
    assert len(relay.connections) == 1  # no reconnect after the stop


def test_dropped_agent_keeps_serving(home, tmp_path):
    code = textwrap.dedent("""
        import gc, json, sys
        sys.path.insert(0, %(support)r)
        from support.relay_stub import RelayStub
        from support.container_stub import ContainerStub
        with ContainerStub() as box, RelayStub() as relay:
            a = m.orvex_tunnel_start(relay.url, "t", "lease-1", "127.0.0.1", box.port, "", "", [])
            del a
            gc.collect()
            conn = relay.connection()
            conn.request("r1", "GET", "/health")
            report(conn.answer("r1").status)
    """) % {"support": str(__import__("pathlib").Path(__file__).parent)}
    from support.lease_env import run_scenario
    reports, p = run_scenario(code, child_env(HOME=str(tmp_path)))
    assert reports == [200], p.stderr


# ---------------------------------------------------------------- a relay's megabytes


@pytest.mark.parametrize("reply, begins", [
    (("bytes", b"\x01" * (16 << 20)), 'expected text ATTACH_ACK, got: Binary("\\x01'),
    (("text", '{"type":"%s"}' % ("T" * (15 << 20))), 'expected ATTACH_ACK, got: "TTTT'),
    (("text", '{"type":"ATTACH_ACK","agent_id":%s' % ("[" * 300)), "bad ATTACH_ACK json: "),
])
def test_an_attach_refusal_quotes_the_first_frame_by_a_bounded_excerpt(relay, box, reply, begins):
    relay.first_reply = reply
    with pytest.raises(terr.TunnelError) as e:
        start(relay, box.port)
    text = str(e.value)
    assert text.startswith(begins) and len(text) < 2000, text[:300]


def test_log_lines_quote_a_peers_values_by_bounded_excerpts(relay, capfd):
    from support.silent_server import SilentServer

    rid = "r" * (768 << 10)  # (sent on as a header of the local request: within what the transport sends)
    with SilentServer() as app:
        a = start(relay, int(app.base.rsplit(":", 1)[1]))
        try:
            conn = relay.connection()
            conn.request(rid, "GET", "/slow")  # running: the local app never answers
            assert eventually(lambda: app.requests(), timeout=10)
            for _ in range(3):  # headers again for the running request: a line each
                conn.request(rid, "GET", "/health")
            conn.send({"type": "X" * (4 << 20), "rid": "x"})  # a bad frame
            err = []

            def seen():
                err.append(capfd.readouterr().err)
                return "bad frame" in "".join(err)

            assert eventually(seen, timeout=10)
            conn.send({"type": "CANCEL", "rid": rid})
        finally:
            a.close()
    err = "".join(err)
    lines = [line for line in err.splitlines() if line.startswith("[OrvexTunnel]")]
    ignored = [line for line in lines if "REQ_HEADERS for request" in line]
    assert len(ignored) == 3 and all(line.startswith("[OrvexTunnel] REQ_HEADERS for request rrrr") for line in ignored)
    assert any(line.startswith("[OrvexTunnel] bad frame: unknown variant `XXXX") for line in lines), lines
    assert max(len(line) for line in lines) < 1000 and len(err) < 10_000, [line[:300] for line in lines]


RELAY_LIMIT_CHILD = """
import orvex_ai_py as m
agent = m.orvex_tunnel_start(sys.argv[1], "t", "lease-1", "127.0.0.1", int(sys.argv[2]), "", "", [])
print("READY", flush=True)
for line in sys.stdin:
    word, *rest = line.split()
    if word == "limit":
        limit_address_space(int(rest[0]))
    else:
        unlimit_address_space()
    print("DONE", flush=True)
agent.close()
"""


def test_frames_too_large_to_hold_are_dropped_and_the_agent_serves_on(relay, box):
    # Under an address-space limit the relay sends three REQ_HEADERS frames of 15 MiB
    # (whose padding no reader keeps): a frame that cannot be read or held is dropped with
    # a line and the connection replaced; one that can is served; the agent serves on
    # either way.
    from support.peak_memory import PRELUDE

    frames = ['{"type":"REQ_HEADERS","lease_id":"lease-1","rid":"big%d","method":"GET","path":"/health","pad":[%s]}'
              % (i, ",".join(["{}"] * (5 << 20))) for i in range(3)]
    env = child_env(MALLOC_ARENA_MAX=1, MALLOC_MMAP_THRESHOLD_=131072, MALLOC_TRIM_THRESHOLD_=131072)
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + RELAY_LIMIT_CHILD, relay.url, str(box.port)], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def command(text):
        child.stdin.write(text + "\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "DONE"

    outcomes = {}
    try:
        assert child.stdout.readline().strip() == "READY"
        for mib in (4, 16, 48, 256):
            conn = relay.connections[-1]
            conn.request("before%d" % mib, "GET", "/health")
            assert conn.answer("before%d" % mib).status == 200
            count = len(relay.connections)
            command("limit %d" % mib)
            try:
                for i, frame in enumerate(frames):
                    try:
                        conn.send_text(frame)
                        conn.send({"type": "REQ_END", "rid": "big%d" % i})
                    except ConnectionClosed:  # (the agent dropped the connection)
                        break
                served = lambda: all(conn.for_rid("big%d" % i) for i in range(3))  # noqa: E731
                eventually(lambda: conn.until_closed(0) or served(), timeout=30)
            finally:
                command("unlimit")
            outcomes[mib] = "served" if served() else "dropped"
            # Serving on: on this connection, or on the one that replaced it.
            latest = relay.connection(count + 1) if outcomes[mib] == "dropped" else conn
            latest.request("after%d" % mib, "GET", "/health")
            assert latest.answer("after%d" % mib, timeout=30).status == 200, outcomes
        assert child.poll() is None
        child.stdin.close()
        assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    err = child.stderr.read()
    print("relay frames under a limit:", outcomes)
    assert outcomes[4] == "dropped" and outcomes[256] == "served", (outcomes, err[-2000:])
    dropped = [line for line in err.splitlines() if "memory" in line]
    assert len(dropped) == list(outcomes.values()).count("dropped"), err[-2000:]
    assert all(line.startswith(("[OrvexTunnel] ws error: no memory for a frame ", "[OrvexTunnel] frame of "))
               for line in dropped), dropped
    assert max(len(line) for line in err.splitlines()) < 1000
