"""A server on 127.0.0.1 that answers with bodies a client must not hold: endless ones,
sent as fast as the socket takes them, and bodies that never come.

    with FloodServer() as f:                 # FloodServer(tls=certs) for https
        f.url("/flood/chunked?status=500")   # any method, any path below /flood/
        f.sent("/flood/chunked")             # bytes of body sent to that path, summed
        f.closed_after("/stall")             # seconds from the answer's head to the client's close

Routes (any method; a request body given by Content-Length is read first):
  /flood/chunked  a chunked body of 1 MiB chunks
  /flood/close    a body without a length, ended by closing the connection
  /flood/length   "Content-Length: 4294967296" and that body
                  Each (and any path below it: "/flood/chunked/api/x" floods as
                  "/flood/chunked") answers query "status" (default 200) with a JSON content type and
                  sends until the client goes away or query "total" bytes (default
                  1 GiB) are out: a client that stops at a bound sent far less.
  /stall          HEAD: 405; otherwise 200 with "Content-Length: 1000" and no body, the
                  connection held until the client closes it (at most a minute)
  /endless        HEAD: 405; otherwise 200 with a chunked body of one small chunk every
                  20 ms until the client goes away (at most a minute)
                  Both answer query "status" instead of 200 and send query "location"
                  as a Location header (a redirect whose body stalls or never ends).
  anything else   the JSON of `routes[path]` (a dict path -> (status, value)), else 404
"""

import json
import select
import socket
import ssl
import threading
import time
from urllib.parse import parse_qs, urlsplit

_MIB = 1 << 20
_CHUNK = b"[" + b" " * (_MIB - 1)


class FloodServer:
    def __init__(self, tls=None):
        self.routes = {}
        self._lock = threading.Lock()
        self._sent = {}
        self._closed_after = {}
        self._ctx = None
        if tls:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(str(tls.cert), str(tls.key))
        self.scheme = "https" if tls else "http"
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def sent(self, path):
        with self._lock:
            return self._sent.get(path, 0)

    def paths(self):
        with self._lock:
            return dict(self._sent)

    def closed_after(self, path, timeout=10.0):
        """Seconds from the head of the last answer on `path` to the client's close, once
        the client has closed (None when it did not within `timeout`)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if path in self._closed_after:
                    return self._closed_after[path]
            time.sleep(0.01)
        return None

    def close(self):
        self._sock.close()
        for c in list(self._conns):
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- serving

    def _accept(self):
        while True:
            try:
                c, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._ctx:
                c = self._ctx.wrap_socket(c, server_side=True)
            self._conns.append(c)
            while self._one(c):
                pass
        except (OSError, ValueError):
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def _one(self, c):
        """Serves one request; False when the connection ends."""
        data = b""
        while b"\r\n\r\n" not in data:
            got = c.recv(65536)
            if not got:
                return False
            data += got
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(rest) < length:
            got = c.recv(65536)
            if not got:
                return False
            rest += got
        parts = urlsplit(target)
        path = parts.path
        query = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        if path.startswith("/flood/"):
            self._flood(c, path, query)
            return False
        if path in ("/stall", "/endless"):
            if method == "HEAD":
                c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return True
            self._hold(c, path, int(query.get("status", "200")), query.get("location"))
            return False
        status, value = self.routes.get(path, (404, {"detail": "no such route"}))
        body = json.dumps(value).encode()
        c.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                  % (status, len(body), body))
        return True

    def _count(self, path, n):
        with self._lock:
            self._sent[path] = self._sent.get(path, 0) + n

    def _flood(self, c, path, query):
        status = int(query.get("status", "200"))
        total = int(query.get("total", str(1 << 30)))
        mode = path.split("/")[2]
        head = "HTTP/1.1 %d X\r\nContent-Type: application/json\r\n" % status
        if mode == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        elif mode == "length":
            head += "Content-Length: 4294967296\r\n"
        else:
            head += "Connection: close\r\n"
        c.sendall((head + "\r\n").encode())
        frame = (b"%x\r\n" % len(_CHUNK)) + _CHUNK + b"\r\n" if mode == "chunked" else _CHUNK
        sent = 0
        try:
            while sent < total:
                c.sendall(frame)
                sent += len(_CHUNK)
                self._count(path, len(_CHUNK))
        except OSError:
            pass  # the client went away

    def _hold(self, c, path, status, location):
        start = time.monotonic()
        head = "HTTP/1.1 %d X\r\n" % status
        if location:
            head += "Location: %s\r\n" % location
        if path == "/stall":
            c.sendall((head + "Content-Length: 1000\r\n\r\n").encode())
        else:
            c.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
        try:
            while time.monotonic() - start < 60:
                if path == "/endless":
                    c.sendall(b"5\r\nhello\r\n")
                readable, _, _ = select.select([c], [], [], 0.02)
                if readable and not c.recv(4096):
                    break  # the client closed
        except OSError:
            pass
        with self._lock:
            self._closed_after[path] = time.monotonic() - start
