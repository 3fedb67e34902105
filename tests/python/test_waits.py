"""Blocking calls release the interpreter lock while they wait: a server running in a
thread of the same process answers them, other threads keep running, and Ctrl-C
interrupts them."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import orvex_ai_py as m
from support.processes import end

# An HTTP server in a thread of this process. Routes:
#   /fast                    {"ok": true}
#   /gate                    answers once the test opens `server.gate`; sets
#                            `server.entered` when the request is in
#   /hang                    never answers; sets `server.abandoned` once the client has
#                            closed the connection
#   /api/auth/device/token   428 (pending) for the first request, then a key
INPROCESS_SERVER = textwrap.dedent(
    """
    import json, select, socket, threading
    from support.http_base import StandInHandler, StandInServer, serve

    class Handler(StandInHandler):
        def answer(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            if n:
                self.rfile.read(n)
            srv = self.server
            if self.path == "/fast":
                return self.answer(200, {"ok": True})
            if self.path == "/gate":
                srv.entered.set()
                srv.gate.wait(30)
                return self.answer(200, {"gate": "open"})
            if self.path == "/hang":
                while True:
                    readable, _, _ = select.select([self.connection], [], [], 0.05)
                    if readable and self.connection.recv(1, socket.MSG_PEEK) == b"":
                        srv.abandoned.set()
                        return
            if self.path == "/api/auth/device/token":
                with srv.lock:
                    srv.polls += 1
                    first = srv.polls == 1
                if first:
                    return self.answer(428, {})
                return self.answer(200, {"orvex_api_key": "sk-inprocess"})
            self.answer(404, {})

        do_GET = do_POST = do_DELETE = handle_any

    def start_server():
        server = StandInServer(Handler)
        server.lock = threading.Lock()
        server.polls = 0
        server.gate = threading.Event()
        server.entered = threading.Event()
        server.abandoned = threading.Event()
        serve(server)
        server.base = "http://127.0.0.1:%d" % server.server_address[1]
        return server
    """
)
exec(INPROCESS_SERVER)


@pytest.fixture
def server():
    srv = start_server()  # noqa: F821 (defined by the exec above)
    yield srv
    srv.gate.set()
    srv.shutdown()
    srv.server_close()


def test_http_client_reaches_a_server_in_the_same_process(server):
    client = m.HttpClient(server.base, "key", 5)
    assert client.get_json("/fast") == {"ok": True}
    assert client.post_json("/fast", {"a": 1}) == {"ok": True}


def test_device_login_poll_reaches_a_server_in_the_same_process(server):
    creds = m.poll_device_token(server.base, "dc", poll_interval_secs=0, timeout_secs=30)
    assert creds == {"ORVEX_API_KEY": "sk-inprocess"}
    assert server.polls == 2


def test_other_threads_run_while_a_call_waits(server):
    # The request is answered only after a third Python thread has seen it arrive and
    # opened the gate: with the interpreter lock held by the waiting call, neither that
    # thread nor the server thread could run, and the call would time out.
    def opener():
        server.entered.wait(30)
        server.gate.set()

    th = threading.Thread(target=opener)
    th.start()
    client = m.HttpClient(server.base, "key", 20)
    assert client.get_json("/gate") == {"gate": "open"}
    th.join()


def test_threads_share_one_client(server):
    client = m.HttpClient(server.base, "key", 10)
    results, errors = [], []

    def worker():
        try:
            for _ in range(25):
                results.append(client.get_json("/fast"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert results == [{"ok": True}] * 200


# The child serves /hang from a thread of its own, blocks its main thread in a request
# to it, and reports what happened once SIGINT has arrived.
_SIGINT_CHILD = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + INPROCESS_SERVER
_SIGINT_CHILD += textwrap.dedent(
    """
    import sys, time
    import orvex_ai_py as m
    server = start_server()
    client = m.HttpClient(server.base, "key", 600)
    print("ready", flush=True)
    try:
        client.get_json("/hang")
    except KeyboardInterrupt:
        abandoned = server.abandoned.wait(20)
        print(json.dumps({"raised": "KeyboardInterrupt", "abandoned": abandoned,
                          "after": client.get_json("/fast")}), flush=True)
    else:
        print(json.dumps({"raised": None}), flush=True)
    """
)


def test_sigint_interrupts_a_request_and_abandons_it():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _SIGINT_CHILD], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "ready"
        # Wait until the request is in flight: the child's server thread sees it.
        threading.Event().wait(0.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        end(proc)
    # The call raised at once (long before its 600 s time-out), the connection was
    # closed, and the client still works.
    assert json.loads(out) == {"raised": "KeyboardInterrupt", "abandoned": True, "after": {"ok": True}}
