"""A stand-in task container: an HTTP/1.1 server on 127.0.0.1 served from a thread of
the test process (the client releases the interpreter lock while it waits, so the
container answers the very request a test is waiting for).

    with ContainerStub() as box:
        client = m.ContainerClient(box.base)
        box.health_sequence(False, False, True)   # three answers of GET /health
        box.program("POST", "/rollout", {"status": 500, "text": "boom"})
        ...
        box.log()                                 # the requests since the last log()

Built-in routes (used unless a route is programmed):
  GET|HEAD /health        {"healthy": true, "version": "stub-1"}
  GET  /info              an InfoResponse with every part
  GET  /task_info         with "seed" query pairs: one task info per seed (task id
                          "task-<seed>", task_metadata {"seed": <seed>}); without:
                          {"taskset": {"name": "stub"}}
  POST /rollout           the echo of the request: {"trace_correlation_id": as sent,
                          "reward_info": {"outcome_reward": 1.0, "details": {"echo":
                          <the request>}}, "inference_url": ...policy.config.inference_url}
  POST /done              {"ok": true}
  POST /env/<name>/<act>  {"env": <name, percent-decoded>, "action": <act>, "payload": <body>}
  any  /status/<code>     that status with an empty body (query "body": a text body)
  anything else           404 "no such route"

Programmed answers (`program(method, path, *replies)`): taken one per request, the last
one repeated. `path` is the path as sent (percent-escapes kept), without the query. A
reply is a dict: "status" (200), "json" (a value, written as JSON) or "text" (raw body)
or "body" (bytes), "ctype", "headers" ([(name, value), ...]), "gate" (the name of a
gate: the answer waits until `gate(name).set()`, at most 30 s), "delay" (seconds).
`require_payment(method, path, requirement)` answers 402 with the requirement in
"PAYMENT-REQUIRED" until a request carries a "PAYMENT-SIGNATURE" that eth-account
verifies (each logged request then shows "payments"), then the route's usual answer.

Every request is logged (method, path, query, target, headers as [name, value] pairs in
order, body text, json when the body is JSON, and "thread": the name of the serving
thread); `log()` returns and clears the log, `wait_for_requests(n)` waits for n.
"""

import base64
import json
import threading
import time
from urllib.parse import parse_qs, unquote, urlsplit

from support.http_base import StandInHandler, StandInServer, serve


def health(healthy=True, **extra):
    return {"json": dict({"healthy": healthy}, **extra)}


INFO = {
    "service": {"name": "stub", "tasks": ["a", "b"]},
    "dataset": {"id": "ds", "name": "Stub set", "version": "1", "splits": ["train", "test"], "default_split": "train"},
    "rubrics": {"outcome": {"criteria": []}},
    "inference": {"model": "gpt-test", "inference_url": "http://127.0.0.1:1/v1", "provider": "openai"},
    "limits": {"max_turns": 10, "max_response_tokens": 512, "timeout_seconds": 60, "max_total_tokens": 4096},
}


def task_info(seed):
    return {"task": {"id": "task-%d" % seed, "name": "Task %d" % seed}, "task_metadata": {"seed": seed}}


def echo_rollout(request):
    policy = request.get("policy") or {}
    config = policy.get("config") or {}
    return {
        "trace_correlation_id": request.get("trace_correlation_id"),
        "reward_info": {"outcome_reward": 1.0, "details": {"echo": request}},
        "inference_url": config.get("inference_url"),
    }


class _Server(StandInServer):
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, stub):
        super().__init__(_Handler)
        self.stub = stub

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is expected (time-outs, Ctrl-C)


class ContainerStub:
    def __init__(self):
        self._lock = threading.Condition()
        self._log = []
        self._programs = {}  # (method, path) -> [replies]
        self._payments = {}  # (method, path) -> requirement text (Base64 JSON)
        self._gates = {}
        # Bumped by reset(): a request on a connection made before it (a probe that an
        # earlier test's wait left in flight, say) is answered but not logged.
        self._epoch = 0
        self._server = _Server(self)
        self._thread = serve(self._server, name="container-stub")

    # ------------------------------------------------------------ control

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def url(self, path):
        return self.base + path

    def program(self, method, path, *replies):
        with self._lock:
            self._programs[(method, path)] = list(replies)

    def health_sequence(self, *flags):
        """GET /health answers {"healthy": flag} for each flag in turn, the last repeated."""
        self.program("GET", "/health", *[health(f) for f in flags])

    def require_payment(self, method, path, requirement):
        text = base64.b64encode(json.dumps(requirement).encode()).decode()
        with self._lock:
            self._payments[(method, path)] = text

    def gate(self, name):
        with self._lock:
            return self._gates.setdefault(name, threading.Event())

    def log(self):
        with self._lock:
            entries, self._log = self._log, []
        return entries

    def wait_for_requests(self, n, timeout=10):
        """Waits until n requests are logged (since the last log()); returns them, unread."""
        with self._lock:
            self._lock.wait_for(lambda: len(self._log) >= n, timeout)
            return list(self._log)

    def reset(self):
        with self._lock:
            self._programs.clear()
            self._payments.clear()
            for g in self._gates.values():
                g.set()  # nothing stays blocked
            self._gates.clear()
            self._log = []
            self._epoch += 1

    def close(self):
        self.reset()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ serving

    def _record(self, entry, epoch):
        with self._lock:
            if epoch != self._epoch:
                return
            self._log.append(entry)
            self._lock.notify_all()

    def _programmed(self, method, path):
        with self._lock:
            replies = self._programs.get((method, path))
            if not replies:
                return None
            return replies.pop(0) if len(replies) > 1 else replies[0]

    def _payment_for(self, method, path):
        with self._lock:
            return self._payments.get((method, path))


class _Handler(StandInHandler):
    def setup(self):
        super().setup()
        with self.server.stub._lock:
            self._epoch = self.server.stub._epoch

    def _body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", ctype=None, headers=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304) and status >= 200:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def _reply(self, reply):
        if reply.get("gate"):
            self.server.stub.gate(reply["gate"]).wait(30)
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        headers = [tuple(h) for h in reply.get("headers", [])]
        if "json" in reply:
            body, ctype = json.dumps(reply["json"]).encode(), reply.get("ctype", "application/json")
        elif "body" in reply:
            body, ctype = reply["body"], reply.get("ctype")
        else:
            body, ctype = reply.get("text", "").encode(), reply.get("ctype")
        self._send(int(reply.get("status", 200)), body, ctype, headers)

    def _handle(self):
        stub = self.server.stub
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query, keep_blank_values=True)
        raw = self._body()
        entry = {
            "method": self.command,
            "path": path,
            "query": parts.query,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": raw.decode("utf-8", "replace"),
            "json": None,
            "thread": threading.current_thread().name,
        }
        try:
            entry["json"] = json.loads(raw) if raw else None
        except ValueError:
            pass
        requirement = stub._payment_for(self.command, path)
        if requirement is not None:
            signatures = [v for k, v in self.headers.items() if k.lower() == "payment-signature"]
            entry["payments"] = [_verify_payment(v) for v in signatures]
            stub._record(entry, self._epoch)
            if not signatures or any("error" in p for p in entry["payments"]):
                return self._send(402, b'{"detail": "payment required"}', "application/json",
                                  [("PAYMENT-REQUIRED", requirement)])
        else:
            stub._record(entry, self._epoch)

        reply = stub._programmed(self.command, path)
        if reply is not None:
            return self._reply(reply)
        return self._builtin(path, query, entry)

    def _builtin(self, path, query, entry):
        method = self.command
        if path == "/health" and method in ("GET", "HEAD"):
            return self._json(200, {"healthy": True, "version": "stub-1"})
        if path == "/info" and method == "GET":
            return self._json(200, INFO)
        if path == "/task_info" and method == "GET":
            if "seed" in query:
                return self._json(200, [task_info(int(s)) for s in query["seed"]])
            return self._json(200, {"taskset": {"name": "stub"}})
        if path == "/rollout" and method == "POST":
            return self._json(200, echo_rollout(entry["json"] or {}))
        if path == "/done" and method == "POST":
            return self._json(200, {"ok": True})
        if path.startswith("/env/") and method == "POST":
            pieces = path.split("/")
            if len(pieces) == 4:
                return self._json(200, {"env": unquote(pieces[2]), "action": pieces[3], "payload": entry["json"]})
        if path.startswith("/status/"):
            body = query.get("body", [""])[0].encode()
            return self._send(int(path.split("/")[2]), body, "text/plain" if body else None)
        return self._send(404, b"no such route", "text/plain")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


def _verify_payment(header):
    try:
        from support.service_stub import _verify_payment as verify
    except ImportError:
        from service_stub import _verify_payment as verify
    return verify(header)
