"""A stand-in for the hosted service: two HTTP/1.1 servers on 127.0.0.1.

Run as a script: prints "PORTS <first> <second>" on stdout and serves until stdin
closes. Importable too: `start()` returns the two servers for tests in Python.

Routes (on both servers):
  /echo...              any method: 200 with a JSON record of the request
                        (method, path, raw query, headers in order, body, client and server
                        port, whether it came through as a proxy request)
  /status/<code>        answers <code>; query "body" (text) and "ctype" (content type);
                        "header" adds headers given as "Name:value"
  /redirect             query "to" (Location), "code" (default 302)
  /hops                 query "n": redirects to /hops?n=<n-1> until n is 0, then 200
  /slow                 query "delay" seconds before the answer
  /stream               chunked body: query "chunks", "size" (bytes per chunk, default:
                        "chunk<i>\\n"), "delay" seconds between chunks
  /barrier              query "n", "timeout": answers 200 once n requests wait here at
                        the same time, 500 when the timeout passes first
  /paid                 pay-per-request: without "PAYMENT-SIGNATURE" answers 402 with the
                        requirement text of query "req" (none when absent) placed by
                        "where": "header" (PAYMENT-REQUIRED, the default), "x-header"
                        (X-PAYMENT-REQUIRED), "body" ({"x402": {...}}) or "detail"
                        ({"detail": {"x402": {...}}}); with it, checks every signature
                        with eth-account (x402_verify.py; the result is logged under
                        "payments") and, when all verify, answers 200 {"paid": true,
                        ...} (a signature that does not verify is answered as none), 402 again
                        when query "again" is "1", or a 307 redirect to query
                        "signed_to" when that is given
  /__script             programmed answers: POST {"method", "path", "replies": [...]} sets
                        the answers of one route (the raw path as sent, percent-escapes
                        and all), taken one per request, the last one repeated; DELETE
                        forgets every programmed route. A reply is {"status" (200),
                        "json": value | "text": raw body, "ctype", "headers": [[name,
                        value], ...], "barrier": n (answer only once n requests wait on
                        this route at the same time; 500 after 5 s), "delay": seconds
                        before the answer}. Programmed routes
                        win over the built-in ones; an unprogrammed /api/ path is 404.
                        Two more reply kinds:
                        "events_since": [event, ...] answers {"events": [...]} with the
                        events whose integer "seq" is above the query's "since_seq"
                        and those without an integer "seq" (all of them without a
                        "since_seq"), plus "extra" members merged into the body;
                        "sse": [item, ...] answers a chunked text/event-stream body
                        (status "status", 200 by default), one chunk per item, flushed
                        one by one with "gap" seconds between them. An item is a text
                        (UTF-8, or Latin-1 bytes with "raw": true), {"gate": name}
                        (waits until /__gate opens it, at most 30 s), or {"every":
                        seconds, "data": text, "count": n} (an event "data: <text>",
                        its "%d" replaced by the event's number, every so often, n
                        times, or until the client goes, at most a minute). With
                        "hold": true the body stays open after the items until the
                        client closes the connection. A client that goes away is
                        noted ({"path", "note": "client closed"}).
  /api/container/deployments
                        POST: the container-deployment upload. The multipart form is
                        parsed strictly and checked: exactly the text part "spec_json"
                        (a JSON object with the deployment spec's keys in their order)
                        and the file part "context" named "context.tar.gz" of type
                        "application/gzip" (one gzip member without file name and with
                        modification time 0, holding a tar archive of regular files). A
                        form that fails is answered 400 {"detail": <the problem>}; one
                        that passes is answered by the programmed replies, or else 200
                        {"deployment_id": "dep-1", "status": "queued", "container_url":
                        "https://dep-1.containers.test"}
  multipart bodies      any request with a multipart/form-data body is logged with
                        "form": its parts in order ({"name", "filename", "content_type",
                        "headers", "size", "data_b64"}) or "form_error": why it does not
                        parse; a checked deployment upload also with "archive": the
                        members of its tar archive in order ({"name", "mode", "size",
                        "type", "uid", "gid", "mtime"})
  /__gate               POST {"name"} opens a gate of the "sse" replies
  /__notes              the notes since the last /__notes (and clears them)
  /__log                the requests received since the last /__log (and clears them)
"""

import base64
import gzip
import io
import json
import os
import re
import select
import tarfile
import socket
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

if __package__ in (None, ""):  # run as a script: the folder above holds the support package
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402


class _Barrier:
    def __init__(self):
        self.cond = threading.Condition()
        self.waiting = 0
        self.released = 0

    def wait(self, n, timeout):
        with self.cond:
            self.waiting += 1
            if self.waiting >= n:
                self.released += self.waiting
                self.waiting = 0
                self.cond.notify_all()
                return True
            generation = self.released
            ok = self.cond.wait_for(lambda: self.released != generation, timeout)
            if not ok:
                self.waiting -= 1
            return ok


class StubServer(StandInServer):
    allow_reuse_address = True
    request_queue_size = 128  # many clients connect at once

    def __init__(self):
        super().__init__(_Handler)
        self.log = []
        self.log_lock = threading.Lock()
        self.barrier = _Barrier()
        self.scripts = {}  # (method, raw path) -> [replies, barrier]
        self.scripts_lock = threading.Lock()
        self.gates = {}  # name -> threading.Event
        self.notes = []

    def handle_error(self, request, client_address):
        # A client that went away mid-answer (time-outs, dropped streams) is expected.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

    @property
    def port(self):
        return self.server_address[1]


def _text(value):
    # Header bytes arrive decoded as Latin-1; show them as the UTF-8 they were.
    try:
        return value.encode("latin-1").decode("utf-8", "replace")
    except UnicodeEncodeError:
        return value


class _Handler(StandInHandler):
    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, code, body=b"", ctype=None, headers=()):
        self.send_response(code)
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304) and not (100 <= code < 200):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and code not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, code, value):
        self._send(code, json.dumps(value).encode(), "application/json")

    def _handle(self):
        raw_path = self.path
        proxied = raw_path.startswith("http://") or raw_path.startswith("https://")
        parts = urlsplit(raw_path)
        path = parts.path
        query = parse_qs(parts.query, keep_blank_values=True)
        arg = lambda name, default=None: query.get(name, [default])[0]
        body = self._read_body()
        record = {
            "method": self.command,
            "path": path,
            "query": parts.query,
            "headers": [[k, _text(v)] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "client_port": self.client_address[1],
            "server_port": self.server.port,
            "proxied": proxied,
            "target": raw_path,
        }
        ctype = self.headers.get("Content-Type", "")
        if ctype.lower().startswith("multipart/form-data"):
            try:
                record["form"] = parse_multipart(ctype, body)
            except ValueError as e:
                record["form_error"] = str(e)
        deploy_problem = None
        if self.command == "POST" and path == DEPLOYMENTS:
            deploy_problem = check_deploy_form(record)
        if not path.startswith("/__"):
            with self.server.log_lock:
                self.server.log.append(record)
        if deploy_problem is not None:
            return self._json(400, {"detail": deploy_problem})

        if path == "/__script":
            return self._program(body)
        if path == "/__gate":
            self._gate(json.loads(body)["name"]).set()
            return self._json(200, {"ok": True})
        if path == "/__notes":
            with self.server.log_lock:
                notes, self.server.notes = self.server.notes, []
            return self._json(200, notes)
        reply = self._scripted(path)
        if reply is not None:
            if "sse" in reply:
                return self._sse(path, reply)
            if "events_since" in reply:
                return self._events_since(reply, arg("since_seq"))
            return self._reply(reply)
        if self.command == "POST" and path == DEPLOYMENTS:
            return self._json(200, DEFAULT_DEPLOYMENT)
        if path.startswith("/api/"):
            return self._send(404, b'{"detail": "Not Found"}', "application/json")
        if path == "/__log":
            with self.server.log_lock:
                entries, self.server.log = self.server.log, []
            return self._json(200, entries)
        if path.startswith("/echo"):
            return self._json(200, record)
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            headers = [tuple(h.split(":", 1)) for h in query.get("header", [])]
            return self._send(code, (arg("body") or "").encode(), arg("ctype"), headers)
        if path == "/redirect":
            return self._send(int(arg("code", "302")), b"moved", "text/plain", [("Location", arg("to", "/"))])
        if path == "/hops":
            n = int(arg("n", "0"))
            if n > 0:
                return self._send(302, b"", "text/plain", [("Location", "/hops?n=%d" % (n - 1))])
            return self._json(200, {"done": True})
        if path == "/slow":
            time.sleep(float(arg("delay", "1")))
            return self._json(200, {"slow": True})
        if path == "/stream":
            chunks = int(arg("chunks", "3"))
            size = arg("size")
            delay = float(arg("delay", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(chunks):
                data = (b"%c" % (ord("a") + i % 26)) * int(size) if size else b"chunk%d\n" % i
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                if delay and i + 1 < chunks:
                    time.sleep(delay)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if path == "/paid":
            return self._paid(record, arg)
        if path == "/barrier":
            ok = self.server.barrier.wait(int(arg("n", "2")), float(arg("timeout", "5")))
            return self._json(200 if ok else 500, {"released": ok})
        return self._send(404, b"no such route", "text/plain")

    def _program(self, body):
        with self.server.scripts_lock:
            if self.command == "DELETE":
                self.server.scripts.clear()
                self.server.gates.clear()
            else:
                spec = json.loads(body)
                self.server.scripts[(spec["method"], spec["path"])] = [list(spec["replies"]), _Barrier()]
        return self._json(200, {"ok": True})

    def _scripted(self, path):
        with self.server.scripts_lock:
            entry = self.server.scripts.get((self.command, path))
            if entry is None or not entry[0]:
                return None
            replies, barrier = entry
            reply = replies.pop(0) if len(replies) > 1 else replies[0]
        if reply.get("barrier") and not barrier.wait(int(reply["barrier"]), 5):
            return {"status": 500, "text": "barrier timed out"}
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        return reply

    def _reply(self, reply):
        headers = [tuple(h) for h in reply.get("headers", [])]
        if "json" in reply:
            body = json.dumps(reply["json"]).encode()
            ctype = reply.get("ctype", "application/json")
        else:
            body = reply.get("text", "").encode()
            ctype = reply.get("ctype")
        return self._send(int(reply.get("status", 200)), body, ctype, headers)

    def _gate(self, name):
        with self.server.scripts_lock:
            return self.server.gates.setdefault(name, threading.Event())

    def _note(self, path, note):
        with self.server.log_lock:
            self.server.notes.append({"path": path, "note": note})

    def _events_since(self, reply, since):
        events = reply["events_since"]
        if since is not None:
            events = [e for e in events if not isinstance(e.get("seq"), int) or e["seq"] > int(since)]
        body = dict(reply.get("extra", {}), events=events)
        return self._json(int(reply.get("status", 200)), body)

    def _client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _sse(self, path, reply):
        self.send_response(int(reply.get("status", 200)))
        self.send_header("Content-Type", reply.get("ctype", "text/event-stream"))
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        encoding = "latin-1" if reply.get("raw") else "utf-8"
        gap = float(reply.get("gap", 0))

        def chunk(data):
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

        try:
            for item in reply["sse"]:
                if isinstance(item, str):
                    chunk(item.encode(encoding))
                elif "gate" in item:
                    self._gate(item["gate"]).wait(30)
                else:
                    i, until = 0, time.monotonic() + 60  # a minute at most
                    while (item.get("count") is None or i < item["count"]) and time.monotonic() < until:
                        if self._client_gone():
                            raise ConnectionResetError
                        text = item.get("data", "tick %d")
                        chunk(("data: %s\n\n" % (text % i if "%d" in text else text)).encode())
                        i += 1
                        time.sleep(float(item["every"]))
                if gap:
                    time.sleep(gap)
            if reply.get("hold"):
                for _ in range(1200):  # a minute at most
                    if self._client_gone():
                        raise ConnectionResetError
                    time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (ConnectionError, BrokenPipeError):
            self._note(path, "client closed")
            self.close_connection = True

    def _paid(self, record, arg):
        signatures = [v for k, v in self.headers.items() if k.lower() == "payment-signature"]
        record["payments"] = [_verify_payment(v) for v in signatures]
        # A request is paid when it carries signatures and every one verifies; an
        # invalid payment is answered like none, with the requirement.
        if signatures and all("error" not in p for p in record["payments"]):
            if arg("signed_to"):
                return self._send(307, b"", "text/plain", [("Location", arg("signed_to"))])
            if arg("again") != "1":
                return self._json(200, {"paid": True, "payments": record["payments"], "body": record["body"]})
        req = arg("req")
        where = arg("where", "header")
        headers, body = [], {"detail": "payment required"}
        if req is not None:
            if where == "header":
                headers.append(("PAYMENT-REQUIRED", req))
            elif where == "x-header":
                headers.append(("X-PAYMENT-REQUIRED", req))
            elif where == "body":
                body = {"x402": {"payment_required_header": req}}
            else:
                body = {"detail": {"x402": {"payment_required_header": req}}}
        return self._send(402, json.dumps(body).encode(), "application/json", headers)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

    def __getattr__(self, name):
        # Any other method token (extension methods, lower-case names) is handled alike.
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)


DEPLOYMENTS = "/api/container/deployments"
DEFAULT_DEPLOYMENT = {"deployment_id": "dep-1", "status": "queued", "container_url": "https://dep-1.containers.test"}
DEPLOY_SPEC_KEYS = ["name", "dockerfile_path", "entrypoint", "entrypoint_mode", "port", "env_vars", "limits", "metadata"]

_DISPOSITION = re.compile(r'^form-data; name="([^"]*)"(?:; filename="([^"]*)")?$')


def parse_multipart(ctype, body):
    """The parts of a multipart/form-data body, strictly (RFC 7578): ValueError names
    the first thing that is off."""
    m = re.fullmatch(r'multipart/form-data;\s*boundary=("?)([^";]+)\1\s*', ctype, re.IGNORECASE)
    if not m:
        raise ValueError("no boundary in %r" % ctype)
    delim = b"--" + m.group(2).encode("latin-1")
    if not body.startswith(delim + b"\r\n"):
        raise ValueError("body does not start with the boundary")
    parts, pos = [], len(delim) + 2
    while True:
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise ValueError("part %d has no closing boundary" % len(parts))
        raw = body[pos:end]
        head_end = raw.find(b"\r\n\r\n")
        if head_end < 0:
            raise ValueError("part %d has no header end" % len(parts))
        headers = []
        for line in raw[:head_end].split(b"\r\n"):
            name, sep, value = line.decode("latin-1").partition(":")
            if not sep:
                raise ValueError("part %d: bad header line %r" % (len(parts), line))
            headers.append([name.strip(), value.strip()])
        data = raw[head_end + 4:]
        disposition = [v for k, v in headers if k.lower() == "content-disposition"]
        d = _DISPOSITION.match(disposition[0]) if len(disposition) == 1 else None
        if not d:
            raise ValueError("part %d: bad Content-Disposition %r" % (len(parts), disposition))
        types = [v for k, v in headers if k.lower() == "content-type"]
        parts.append({"name": d.group(1), "filename": d.group(2), "content_type": types[0] if types else None,
                      "headers": headers, "size": len(data), "data_b64": base64.b64encode(data).decode()})
        after = end + 2 + len(delim)
        if body[after:after + 2] == b"--":
            if body[after + 2:] not in (b"", b"\r\n"):
                raise ValueError("bytes after the closing boundary")
            return parts
        if body[after:after + 2] != b"\r\n":
            raise ValueError("boundary of part %d not followed by a line break" % len(parts))
        pos = after + 2


def check_deploy_form(record):
    """None when the logged request is a well-formed deployment upload (its archive's
    members then go to record["archive"]), else the problem."""
    if "form_error" in record:
        return "bad multipart form: " + record["form_error"]
    form = record.get("form")
    if form is None:
        return "not a multipart form"
    if [p["name"] for p in form] != ["spec_json", "context"]:
        return "form parts must be spec_json, context; got %r" % [p["name"] for p in form]
    spec_part, context = form
    if spec_part["filename"] is not None or spec_part["content_type"] is not None:
        return "spec_json must be a plain text part"
    try:
        spec = json.loads(base64.b64decode(spec_part["data_b64"]))
    except ValueError as e:
        return "spec_json is not JSON: %s" % e
    if not isinstance(spec, dict):
        return "spec_json is not an object"
    expected = list(DEPLOY_SPEC_KEYS)
    if "description" in spec:
        expected.insert(5, "description")
    if list(spec) != expected:
        return "spec keys %r, expected %r" % (list(spec), expected)
    if list(spec["limits"]) != ["timeout_s", "cpu_cores", "memory_mb"]:
        return "limits keys %r" % list(spec["limits"])
    if context["filename"] != "context.tar.gz" or context["content_type"] != "application/gzip":
        return "context part must be context.tar.gz of type application/gzip, got %r %r" % (
            context["filename"], context["content_type"])
    data = base64.b64decode(context["data_b64"])
    if len(data) < 18 or data[:3] != b"\x1f\x8b\x08":
        return "context is not gzip"
    if data[3] != 0:
        return "gzip header carries optional fields (flags %d)" % data[3]
    if data[4:8] != b"\0\0\0\0":
        return "gzip header carries a modification time"
    try:
        raw = gzip.decompress(data)
        with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
            members = tar.getmembers()
    except (OSError, EOFError, tarfile.TarError) as e:
        return "context does not read as tar.gz: %s" % e
    if any(not m.isfile() for m in members):
        return "the archive holds entries that are not regular files"
    record["archive"] = [{"name": m.name, "mode": m.mode, "size": m.size, "type": m.type.decode(), "uid": m.uid,
                          "gid": m.gid, "mtime": m.mtime} for m in members]
    return None


def _verify_payment(header):
    """The signer that eth-account recovers from one PAYMENT-SIGNATURE value."""
    try:
        # Imported on first use: only the payment route needs eth-account.
        try:
            from . import x402_verify
        except ImportError:
            import x402_verify

        result = x402_verify.verify(header)
        return {
            "recovered": result["recovered"],
            "from": result["payload"]["payload"]["authorization"]["from"],
            "payload": result["payload"],
        }
    except Exception as e:  # a payload that does not verify is reported, not fatal
        return {"error": "%s: %s" % (type(e).__name__, e)}


def start():
    servers = [StubServer(), StubServer()]
    for s in servers:
        serve(s)
    return servers


def main():
    servers = start()
    print("PORTS %d %d" % (servers[0].port, servers[1].port), flush=True)
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
