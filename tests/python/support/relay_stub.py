"""A stand-in relay: an RFC 6455 server on 127.0.0.1 (the `websockets` package, its
threaded server) that speaks the relay protocol with the agent.

    with RelayStub() as relay:                      # RelayStub(tls=certs) for wss
        agent = m.orvex_tunnel_start(relay.url, "tok", "lease-1", "127.0.0.1", port, ...)
        conn = relay.connection()                   # the first attached connection
        conn.attach                                 # the ATTACH message (dict); conn.attach_text
        conn.request("r1", "GET", "/health")        # REQ_HEADERS, REQ_BODY pieces, REQ_END
        answer = conn.answer("r1")                  # status, headers, body, error, messages

Each connection answers the agent's first frame as `relay.first_reply` says: "ack"
(the default), "silent", ("text", text), ("bytes", data), ("ping", payload),
("pong", payload) or "close".
`relay.refuse_upgrade = 403` answers the upgrade with that status. A connection can
send any frame (`send`, `send_text`, `send_bytes`, `ping`), close with a close frame
(`close`) or drop the TCP connection at once (`drop`). `stop_reading_at(pred)` makes it
read nothing more from the first agent message for which `pred` is true (that message is
recorded; `stopped` is set then, at `stopped_at`), as a relay whose window stays at
zero: once the library's small queue is full, nothing is taken from the socket and no
ping is answered. `stuck()` tells when the agent's bytes no longer arrive;
`resume_reading()` goes on. `until_closed()` waits for the agent to have dropped the
connection, whether the relay reads or not.

FreezableProxy sits between the agent and the relay: `freeze()` stops passing bytes on
the connections open at that moment (neither side sees a close), as a dead network
path does; later connections pass. `drop()` closes the connections open at that
moment. After `swallow()`, later connections are accepted and then held without a byte
passed either way, as a relay that accepts and answers nothing; `swallowed` lists them,
each with an event set once the agent has closed it.
"""

import base64
import json
import socket
import ssl
import threading
import time

from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.sync.server import serve


def eventually(pred, timeout=10.0, step=0.005):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            return v
        time.sleep(step)


class Answer:
    def __init__(self, messages):
        self.messages = messages
        self.kinds = [m["type"] for m in messages]
        head = next((m for m in messages if m["type"] == "RESP_HEADERS"), None)
        self.status = head["status"] if head else None
        self.headers = [tuple(h) for h in head["headers"]] if head else []
        self.chunks = [base64.b64decode(m["chunk_b64"]) for m in messages if m["type"] == "RESP_BODY"]
        self.body = b"".join(self.chunks)
        err = next((m for m in messages if m["type"] == "RESP_ERROR"), None)
        self.error = (err["code"], err["message"]) if err else None

    def header(self, name):
        return [v for n, v in self.headers if n == name]


class RelayConnection:
    def __init__(self, stub, ws):
        self.stub = stub
        self.ws = ws
        self.request_headers = ws.request.headers
        self.path = ws.request.path
        self.attach_text = None
        self.attach = None
        self.texts = []      # agent frames after the ATTACH, as text
        self.messages = []   # the same, parsed
        self.other = []      # non-text frames seen (bytes)
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.stop_at = None
        self.stopped = threading.Event()  # set once it has stopped reading
        self.stopped_at = None  # and when (time.monotonic())
        # Set once the first reply is out: the test's own frames go after it, as a relay's
        # do (a request sent before the ATTACH_ACK would be the agent's first frame).
        self.replied = threading.Event()

    # ---- what the agent sent

    def for_rid(self, rid):
        with self.lock:
            return [m for m in self.messages if m.get("rid") == rid]

    def answer(self, rid, timeout=10.0):
        """Waits for the end of the answer to `rid` (RESP_END or RESP_ERROR)."""
        done = eventually(lambda: any(m["type"] in ("RESP_END", "RESP_ERROR") for m in self.for_rid(rid)), timeout)
        assert done, "no end of the answer to %s: %r" % (rid, self.for_rid(rid))
        return Answer(self.for_rid(rid))

    # ---- what the relay sends

    def _after_first_reply(self):
        assert self.replied.wait(10.0), "the first reply was never sent"

    def send(self, obj):
        self.send_text(json.dumps(obj))

    def send_text(self, text):
        self._after_first_reply()
        self.ws.send(text)

    def send_bytes(self, data):
        self._after_first_reply()
        self.ws.send(data)

    def ping(self, payload, timeout=5.0):
        """True when the agent answered the ping with a pong of the same payload."""
        self._after_first_reply()
        return self.ws.ping(payload).wait(timeout)

    def close(self):
        self.ws.close()

    def stop_reading_at(self, pred):
        self.stop_at = pred

    def resume_reading(self):
        self.stop_at = None
        self.reading.set()

    def until_closed(self, timeout=10.0):
        """True once the agent has closed or dropped the TCP connection (seen in the
        socket's TCP state: unread bytes of the agent's may still stand before its end)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.closed.is_set() or self._tcp_state() not in (1,):  # 1: established
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)

    def _tcp_state(self):
        try:
            return self.ws.socket.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        except (OSError, ValueError):
            return 0

    def stuck(self, settle=0.1):
        """True when bytes of the agent's wait unread and no more arrive for `settle`
        seconds: the agent's writer is stuck."""
        before = self.unread_bytes()
        time.sleep(settle)
        return before > 0 and self.unread_bytes() == before

    def unread_bytes(self):
        """The bytes of the agent's that the relay's socket holds unread."""
        import fcntl
        import struct
        import termios

        try:
            return struct.unpack("i", fcntl.ioctl(self.ws.socket.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        except (OSError, ValueError):
            return 0

    def drop(self):
        try:
            self.ws.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.ws.socket.close()

    def request(self, rid, method="GET", path="/", query=None, headers=None, body=b"", chunk=65536,
                lease_id="lease-1", end=True):
        msg = {"type": "REQ_HEADERS", "lease_id": lease_id, "rid": rid, "method": method, "path": path}
        if query is not None:
            msg["query"] = query
        if headers is not None:
            msg["headers"] = [list(h) for h in headers]
        self.send(msg)
        for i in range(0, len(body), chunk):
            self.send({"type": "REQ_BODY", "rid": rid, "chunk_b64": base64.b64encode(body[i:i + chunk]).decode()})
        if end:
            self.send({"type": "REQ_END", "rid": rid})


class RelayStub:
    def __init__(self, tls=None):
        self.first_reply = "ack"
        self.refuse_upgrade = None
        self.connections = []
        self._cv = threading.Condition()
        ctx = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(str(tls.cert), str(tls.key))
        self.server = serve(self._handler, "127.0.0.1", 0, ssl=ctx, process_request=self._process_request,
                            max_size=None, compression=None)
        self.port = self.server.socket.getsockname()[1]
        self.url = "%s://127.0.0.1:%d/agent/connect" % ("wss" if tls else "ws", self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _process_request(self, conn, request):
        if self.refuse_upgrade:
            return Response(self.refuse_upgrade, "Refused", Headers(), b"no\n")
        return None

    def _handler(self, ws):
        conn = RelayConnection(self, ws)
        try:
            first = ws.recv()
        except Exception:
            conn.closed.set()
            return
        conn.attach_text = first
        try:
            conn.attach = json.loads(first)
        except (TypeError, ValueError):
            conn.attach = None
        with self._cv:
            self.connections.append(conn)
            self._cv.notify_all()
        reply = self.first_reply
        try:
            try:
                if reply == "ack":
                    ws.send(json.dumps({"type": "ATTACH_ACK", "agent_id": "relay-side"}))
                elif reply == "close":
                    ws.close()
                elif isinstance(reply, tuple) and reply[0] in ("text", "bytes"):
                    ws.send(reply[1])
                elif isinstance(reply, tuple) and reply[0] == "ping":
                    ws.ping(reply[1])
                elif isinstance(reply, tuple) and reply[0] == "pong":
                    ws.pong(reply[1])
            finally:
                conn.replied.set()
            while True:
                if not conn.reading.is_set():
                    conn.stopped_at = time.monotonic()
                    conn.stopped.set()
                    conn.reading.wait()
                msg = ws.recv()
                if isinstance(msg, bytes):
                    conn.other.append(msg)
                    continue
                parsed = json.loads(msg)
                with conn.lock:
                    conn.texts.append(msg)
                    conn.messages.append(parsed)
                if conn.stop_at and conn.stop_at(parsed):
                    conn.reading.clear()
        except Exception:
            pass
        finally:
            conn.closed.set()

    def connection(self, n=1, timeout=10.0):
        """The n-th attached connection (from 1), waiting for it."""
        with self._cv:
            ok = self._cv.wait_for(lambda: len(self.connections) >= n, timeout)
            assert ok, "only %d connections" % len(self.connections)
            return self.connections[n - 1]

    def close(self):
        for c in list(self.connections):
            c.resume_reading()  # the server's shutdown waits for every handler
        self.server.shutdown()
        for c in list(self.connections):
            try:
                c.drop()
            except Exception:
                pass
        self.thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FreezableProxy:
    """A TCP proxy to 127.0.0.1:`target_port`; freeze() stops passing bytes, drop()
    closes the open connections, swallow() makes later ones accepted and held."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.frozen = []  # one event per connection
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.pairs = []  # (agent side, relay side) of each connection passed on
        self.accepted = 0
        self.swallowing = False
        self.swallowed = []  # (socket, closed event) of each connection held
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            if self.swallowing:
                closed = threading.Event()
                self.sockets.append(c)
                self.swallowed.append((c, closed))
                threading.Thread(target=self._hold, args=(c, closed), daemon=True).start()
                continue
            u = socket.create_connection(("127.0.0.1", self.target_port))
            self.sockets += [c, u]
            self.pairs.append((c, u))
            frozen = threading.Event()
            self.frozen.append(frozen)
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self._pump, args=(a, b, frozen), daemon=True).start()

    def _pump(self, a, b, frozen):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                while frozen.is_set() and not self._stop.is_set():
                    time.sleep(0.01)
                if self._stop.is_set():
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _hold(self, c, closed):
        """Reads what the agent sends, answers nothing, until the agent closes."""
        try:
            while not self._stop.is_set():
                if not c.recv(65536):
                    break
        except OSError:
            pass
        finally:
            closed.set()

    def freeze(self):
        for f in self.frozen:
            f.set()

    def swallow(self):
        self.swallowing = True

    def drop(self):
        for pair in self.pairs:
            for sock in pair:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self.listener.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
