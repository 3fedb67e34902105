"""A peer that stalls: an HTTP server on 127.0.0.1 that accepts every connection, reads
the request and, unless the request is one it was told to answer, never answers. It
holds such a connection open until the client drops it or the server is closed.

    with SilentServer({("POST", "/api/container/deployments"): (200, {...})}) as srv:
        srv.base                # "http://127.0.0.1:<port>"
        srv.requests()          # [(method, path), ...] in arrival order

Also `time_limit(seconds)`: a hard limit for a blocking call in the main thread (a
SIGALRM whose handler raises), for tests whose own bound is what is tested.
"""

import contextlib
import json
import signal
import socket
import threading


class SilentServer:
    def __init__(self, answers=None):
        self._answers = dict(answers or {})
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.base = "http://127.0.0.1:%d" % self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._seen = []
        self._conns = []
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def requests(self):
        with self._lock:
            return list(self._seen)

    def close(self):
        self._stop.set()
        self._acceptor.join(5)
        self._listener.close()
        with self._lock:
            conns, threads = list(self._conns), list(self._threads)
        for c in conns:
            with contextlib.suppress(OSError):
                c.shutdown(socket.SHUT_RDWR)
            c.close()
        for t in threads:
            t.join(5)

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(0.2)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._conns.append(conn)
                self._threads.append(t)
            t.start()

    def _read_request(self, conn, buf):
        while b"\r\n\r\n" not in buf:
            chunk = self._recv(conn)
            if chunk is None:
                return None, b""
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        length, chunked = 0, False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "transfer-encoding" and "chunked" in value.lower():
                chunked = True
        request = (method, target.split("?")[0])
        if chunked:
            # Read up to the last chunk (the body itself is not looked at).
            while b"\r\n0\r\n\r\n" not in b"\r\n" + rest:
                chunk = self._recv(conn)
                if chunk is None:
                    return None, b""
                rest += chunk
            return request, (b"\r\n" + rest).split(b"\r\n0\r\n\r\n", 1)[1]
        while len(rest) < length:
            chunk = self._recv(conn)
            if chunk is None:
                return None, b""
            rest += chunk
        return request, rest[length:]

    def _recv(self, conn):
        """The next bytes, or None once the client is gone or the server closes."""
        while not self._stop.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return None
            return data or None
        return None

    def _serve(self, conn):
        buf = b""
        while True:
            request, buf = self._read_request(conn, buf)
            if request is None:
                return
            with self._lock:
                self._seen.append(request)
            answer = self._answers.get(request)
            if answer is None:
                # Silent: hold the connection until the client or the server ends it.
                while self._recv(conn) is not None:
                    pass
                return
            status, value = answer
            body = json.dumps(value).encode()
            head = "HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
                status, len(body))
            try:
                conn.sendall(head.encode() + body)
            except OSError:
                return


class TimeLimit(Exception):
    pass


@contextlib.contextmanager
def time_limit(seconds):
    """Raises TimeLimit in the main thread once `seconds` have passed in the block."""

    def expired(signum, frame):
        raise TimeLimit("still running after %s s" % seconds)

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
