"""A stand-in for the service's demo-key and device-login endpoints on 127.0.0.1.

The server runs in a child process.
`AuthStub()` starts it; its methods talk to the child over two control routes:

  POST /__program   {"path": p, "replies": [[status, body], ...]}: the path answers
                    from the list, one reply per request, the last one repeating; a
                    body is {"raw": text} (sent as it is), {"json": value}, {"cut":
                    text} (announced 1000 bytes longer than the text, the connection
                    closed after it) or {"fill": n} (n bytes of a JSON string in chunks
                    of 64 KiB, chunked, without a length, until the client goes)
  GET  /__log       the requests received since the last /__log (and clears them)
  GET  /__sent      {"bytes": n}: the body bytes of "fill" answers written so far

Paths without a program answer 404. Run as a script, the server prints
"PORT <port>" and serves until its standard input closes.
"""

import json
import os
import subprocess
import sys
import threading
import urllib.request

if __package__ in (None, ""):  # run as a script: the folder above holds the support package
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402


class _Handler(StandInHandler):
    def _answer(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        srv = self.server
        if self.path == "/__program":
            spec = json.loads(body)
            with srv.lock:
                srv.routes[spec["path"]] = spec["replies"]
            return self._answer(200, b"{}")
        if self.path == "/__log":
            with srv.lock:
                out, srv.log = srv.log, []
            return self._answer(200, json.dumps(out).encode())
        if self.path == "/__sent":
            with srv.lock:
                return self._answer(200, json.dumps({"bytes": srv.sent}).encode())
        with srv.lock:
            srv.log.append(
                {
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                }
            )
            replies = srv.routes.get(self.path)
            if replies:
                status, payload = replies[0] if len(replies) == 1 else replies.pop(0)
            else:
                status, payload = 404, {"raw": "no such route"}
        if "cut" in payload:
            data = payload["cut"].encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(data) + 1000))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return
        if "fill" in payload:
            return self._fill(status, payload["fill"])
        data = payload["raw"].encode() if "raw" in payload else json.dumps(payload["json"]).encode()
        self._answer(status, data)

    def _fill(self, status, n):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        piece = b'"' + b"x" * (65536 - 1)
        try:
            while n > 0:
                part = piece[: min(n, len(piece))]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
                n -= len(part)
                piece = b"x" * 65536
                with self.server.lock:
                    self.server.sent += len(part)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client went

    do_GET = do_POST = _handle


def main():
    server = StandInServer(_Handler)
    server.lock = threading.Lock()
    server.routes = {}
    server.log = []
    server.sent = 0
    serve(server)
    print("PORT %d" % server.server_address[1], flush=True)
    while sys.stdin.buffer.read(4096):
        pass


class Kind(dict):
    """A body of the stub's own kinds, for `program`: Kind(cut=text), Kind(fill=n)."""


class AuthStub:
    """The test side: starts the server process and programs it."""

    def __init__(self):
        self._proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        line = self._proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def _control(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.base + path, data=data, method="POST" if data else "GET")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as r:
            return json.loads(r.read())

    def program(self, path, replies):
        """Replies as (status, body): bytes/str bodies are sent as they are, a `Kind`
        as that kind, other values as JSON."""
        wire = []
        for status, body in replies:
            if isinstance(body, bytes):
                body = body.decode()
            if isinstance(body, Kind):
                wire.append([status, dict(body)])
                continue
            wire.append([status, {"raw": body} if isinstance(body, str) else {"json": body}])
        self._control("/__program", {"path": path, "replies": wire})

    def taken(self):
        """The requests received so far (method, path, lower-case headers, body text), cleared."""
        return self._control("/__log")

    def sent(self):
        """The body bytes of "fill" answers written so far."""
        return self._control("/__sent")["bytes"]

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=10)
        self._proc.stdout.close()


if __name__ == "__main__":
    main()
