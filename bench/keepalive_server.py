"""The benchmarks' local HTTP/1.1 server and their timed loop of calls.

The server is small and keep-alive: asyncio, SO_REUSEPORT, in several processes, each
answering every request (a GET, or a request with a Content-Length body) with one fixed
body (JSON unless told otherwise), at once or, for paths of a given start, after a
delay. The processes exit when the benchmark closes their standard input. With
`spin=True` a server never sleeps: it polls its sockets in a loop (one processor busy
for each), so that a request after an idle gap is answered as fast as one right after
another (on a virtual machine a sleeping process's wake-up costs tens of microseconds,
more after a longer sleep: a cost of the server, not of the client being measured).

    port, procs = keepalive_server.start(body, workers)
    port, procs = keepalive_server.start(b"ok", 1, content_type="text/plain", delays=[("/slow", 0.02)])
    ...
    keepalive_server.stop(procs)

`timed_calls(call, requests, threads)` runs a bounded loop of calls, sequentially or from
several threads at once, and gives its time, its count and the first errors.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def _serve(sock, answer, delays):
    import asyncio

    class Proto(asyncio.Protocol):
        def connection_made(self, transport):
            self.t = transport
            self.buf = b""
            transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def data_received(self, data):
            paths, self.buf = _requests_in(self.buf + data)
            out = []
            for path in paths:
                delay = next((d for prefix, d in delays if path.startswith(prefix)), 0)
                if delay:
                    asyncio.get_running_loop().call_later(delay, self.t.write, answer)
                else:
                    out.append(answer)
            if out:
                self.t.write(b"".join(out))

    class Watch(asyncio.Protocol):
        def __init__(self, loop):
            self.loop = loop

        def connection_lost(self, exc):
            self.loop.stop()

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(Proto, sock=sock, backlog=1024)
        await loop.connect_read_pipe(lambda: Watch(loop), sys.stdin)
        async with server:
            await server.serve_forever()

    try:
        asyncio.run(main())
    except RuntimeError:
        pass  # the loop stopped when the parent closed our stdin


def _requests_in(buf):
    """The requests complete at the start of `buf`: (their paths, the bytes left over)."""
    paths = []
    while True:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return paths, buf
        head = buf[:end].lower()
        length = 0
        at = head.find(b"content-length:")
        if at >= 0:
            length = int(head[at + 15 :].split(b"\r\n", 1)[0])
        if len(buf) < end + 4 + length:
            return paths, buf  # the body is not all in yet
        paths.append(buf[:end].split(b" ", 2)[1])
        buf = buf[end + 4 + length :]


def _spin(sock, answer):
    """Serves every connection from one loop of non-blocking calls that never sleeps;
    returns when the benchmark closes our standard input."""
    import fcntl

    sock.setblocking(False)
    fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK)
    conns = {}  # socket -> bytes of requests not yet complete
    while True:
        try:
            if os.read(0, 1) == b"":
                return  # stdin closed
        except BlockingIOError:
            pass
        try:
            conn, _ = sock.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.setblocking(False)
            conns[conn] = b""
        except BlockingIOError:
            pass
        for conn in list(conns):
            try:
                data = conn.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                conn.close()
                del conns[conn]
                continue
            paths, conns[conn] = _requests_in(conns[conn] + data)
            if paths:
                conn.settimeout(5)  # a client that stops reading is dropped, not waited for
                try:
                    conn.sendall(answer * len(paths))
                except OSError:
                    conn.close()
                    del conns[conn]
                    continue
                conn.setblocking(False)


def _server_main(port, body, content_type, delays, spin):
    answer = b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (content_type.encode(), len(body))
    answer += body
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(1024)
    print("READY", flush=True)
    if spin:
        _spin(sock, answer)
    else:
        _serve(sock, answer, [(prefix.encode(), seconds) for prefix, seconds in delays])


def start(body, workers, content_type="application/json", delays=(), spin=False):
    """`workers` server processes on one free port of 127.0.0.1, each answering `body`
    (bytes) as `content_type`; a request whose path starts with one of the `delays`'
    prefixes is answered after its number of seconds; with `spin`, the servers poll
    instead of sleeping (no delays then). The port and the processes."""
    if spin and delays:
        raise ValueError("a spinning server answers at once: no delays")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    procs = []
    # A large body goes through a temporary file (a command line has a bounded length);
    # the servers have read it once they are ready.
    body_file = None
    if len(body) > 64 * 1024:
        fd, body_file = tempfile.mkstemp(prefix="keepalive-body-")
        with os.fdopen(fd, "wb") as f:
            f.write(body)
    args = [sys.executable, __file__, str(port), "@" + body_file if body_file else body.hex(), content_type,
            json.dumps(list(delays)), "spin" if spin else "wait"]
    try:
        for _ in range(workers):
            p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            procs.append(p)
            assert p.stdout.readline().strip() == b"READY"
    finally:
        if body_file:
            os.unlink(body_file)
    return port, procs


def stop(procs):
    """Ends the server processes (their stdin closed; killed when they do not go)."""
    for p in procs:
        p.stdin.close()
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


def timed_calls(call, requests, threads):
    """`requests` calls of `call` (split among `threads` threads when more than one):
    (seconds taken, calls made, the first three errors, as repr texts)."""
    per_thread = requests // threads
    errors = []

    def loop():
        try:
            for _ in range(per_thread):
                call()
        except Exception as e:  # reported, not hidden
            errors.append(repr(e))

    start_time = time.perf_counter()
    if threads == 1:
        loop()
    else:
        ts = [threading.Thread(target=loop) for _ in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    return time.perf_counter() - start_time, per_thread * threads, errors[:3]


if __name__ == "__main__":
    if sys.argv[2].startswith("@"):
        with open(sys.argv[2][1:], "rb") as f:
            served = f.read()
    else:
        served = bytes.fromhex(sys.argv[2])
    _server_main(int(sys.argv[1]), served, sys.argv[3], json.loads(sys.argv[4]), sys.argv[5] == "spin")
