"""Requests per second and memory of GETs to a local server: our HttpClient against
httpx's synchronous client.

    pip install httpx        # the peer; not needed by the tests
    python3 bench/bench_http.py [--requests 20000] [--threads 8] [--workers 4]

A small keep-alive HTTP/1.1 server (asyncio, SO_REUSEPORT, several processes) answers
every GET with the same small JSON document, so the clients, not the server, set the
pace. Each client and mode runs in a fresh child process, which reports requests per
second and its resident memory (VmRSS after the client was built and warmed up, and
the peak VmHWM). Sequential: one thread, one client. Concurrent: N threads sharing one
client. Note that our module keeps the interpreter lock while a request is in flight,
so its threads take turns; httpx releases the lock while it waits on the socket.

Every loop is bounded by the request count; the server exits with its parent.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

BODY = json.dumps({"ok": True, "items": list(range(8)), "name": "bench"}).encode()
ANSWER = (
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(BODY)
) + BODY


# ---------------------------------------------------------------- server


def serve(sock):
    import asyncio

    class Proto(asyncio.Protocol):
        def connection_made(self, transport):
            self.t = transport
            self.buf = b""
            s = transport.get_extra_info("socket")
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def data_received(self, data):
            self.buf += data
            out = []
            while True:
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                self.buf = self.buf[end + 4 :]  # GETs only: no request body
                out.append(ANSWER)
            if out:
                self.t.write(b"".join(out))

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(Proto, sock=sock, backlog=1024)
        await loop.connect_read_pipe(lambda: _Watch(loop), sys.stdin)
        async with server:
            await server.serve_forever()

    class _Watch(asyncio.Protocol):
        def __init__(self, loop):
            self.loop = loop

        def connection_lost(self, exc):
            self.loop.stop()

    try:
        asyncio.run(main())
    except RuntimeError:
        pass  # the loop stopped when the parent closed our stdin


def server_main(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(1024)
    print("READY", flush=True)
    serve(sock)


def start_servers(workers):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    procs = []
    for _ in range(workers):
        p = subprocess.Popen(
            [sys.executable, __file__, "--serve", str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        assert p.stdout.readline().strip() == b"READY"
        procs.append(p)
    return port, procs


# ---------------------------------------------------------------- clients


def rss_kib(field="VmRSS"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def make_get(kind, base):
    if kind == "orvex":
        import orvex_ai_py

        c = orvex_ai_py.HttpClient(base, "", 30)
        return lambda: c.get_json("/item")
    import httpx

    limits = httpx.Limits(max_connections=200, max_keepalive_connections=200)
    c = httpx.Client(base_url=base, timeout=30, limits=limits, trust_env=False)
    return lambda: c.get("/item").json()


def client_main(kind, base, requests, threads):
    get = make_get(kind, base)
    for _ in range(200):
        assert get()["ok"] is True
    rss_warm = rss_kib()
    per_thread = requests // threads
    errors = []

    def loop():
        try:
            for _ in range(per_thread):
                get()
        except Exception as e:  # reported, not hidden
            errors.append(repr(e))

    start = time.perf_counter()
    if threads == 1:
        loop()
    else:
        ts = [threading.Thread(target=loop) for _ in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    elapsed = time.perf_counter() - start
    print(
        json.dumps(
            {
                "rps": per_thread * threads / elapsed,
                "rss_warm_mib": rss_warm / 1024,
                "rss_end_mib": rss_kib() / 1024,
                "rss_peak_mib": rss_kib("VmHWM") / 1024,
                "errors": errors[:3],
            }
        )
    )


def run_client(kind, base, requests, threads):
    out = subprocess.run(
        [sys.executable, __file__, "--client", kind, base, str(requests), str(threads)],
        check=True,
        capture_output=True,
        text=True,
        timeout=600,
        env={k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")},
    )
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--workers", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--serve", type=int)
    ap.add_argument("--client", nargs=4)
    args = ap.parse_args()
    if args.serve is not None:
        return server_main(args.serve)
    if args.client:
        kind, base, n, t = args.client
        return client_main(kind, base, int(n), int(t))

    port, procs = start_servers(args.workers)
    base = "http://127.0.0.1:%d" % port
    try:
        results = {}
        for mode, threads in (("sequential", 1), ("concurrent", args.threads)):
            for kind in ("orvex", "httpx"):
                r = run_client(kind, base, args.requests, threads)
                results[(mode, kind)] = r
                print(
                    "%-10s %-6s %9.0f req/s   RSS warm %6.1f MiB  end %6.1f MiB  peak %6.1f MiB%s"
                    % (mode, kind, r["rps"], r["rss_warm_mib"], r["rss_end_mib"], r["rss_peak_mib"],
                       "   errors: %s" % r["errors"] if r["errors"] else ""),
                    flush=True,
                )
            ratio = results[(mode, "orvex")]["rps"] / results[(mode, "httpx")]["rps"]
            mem = results[(mode, "orvex")]["rss_peak_mib"] / results[(mode, "httpx")]["rss_peak_mib"]
            print("%-10s ratio orvex/httpx: %.2fx requests per second, %.2fx peak RSS" % (mode, ratio, mem), flush=True)
    finally:
        for p in procs:
            p.stdin.close()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
