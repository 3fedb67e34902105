"""Server-sent events from a local server: stream_sse_events against a pure-Python reader
of the same stream (httpx streaming with a minimal SSE line parser).

    python3 bench/bench_sse.py [--events 100000] [--rounds 5]
    pip install httpx        # the peer; without it the peer reads with http.client

A small HTTP/1.1 server (asyncio, in a child process) answers GET /sse with one
text/event-stream body of N events ('data: {"i":n,"v":"abc","ok":true}' each), written
in chunks of 256 KiB. Both readers turn every event's data into a dict and count them:
ours iterates the SseEventIterator; the peer reads lines with httpx's `iter_lines()`,
gathers "data:" lines and json.loads() them at each empty line. The rounds alternate the
two readers; each figure is the median of the rounds. Prints events per second of each
and the ratio (wanted: at least 3 times the Python reader).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

WANT = 3.0  # our events per second / the Python reader's, at least

SERVER = r"""
import asyncio, json, socket, sys

N = int(sys.argv[1])
body = b"".join(b'data: {"i":%d,"v":"abc","ok":true}\n\n' % i for i in range(N)) + b"data: [DONE]\n\n"
CHUNK = 256 * 1024
chunks = [body[i:i + CHUNK] for i in range(0, len(body), CHUNK)]
framed = [b"%x\r\n%s\r\n" % (len(c), c) for c in chunks] + [b"0\r\n\r\n"]
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"

async def handle(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            writer.write(HEAD)
            for piece in framed:
                writer.write(piece)
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()

async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)  # until the parent goes

asyncio.run(main())
"""


def ours(url):
    import orvex_ai_py as m

    n = 0
    for _ in m.stream_sse_events(url):
        n += 1
    return n


def python_reader(url):
    """A minimal SSE reader in Python: data lines gathered, json.loads at each empty line."""
    try:
        import httpx
    except ImportError:
        httpx = None

    def parse(lines):
        n, data = 0, []
        for line in lines:
            if not line:
                if data:
                    text = "\n".join(data)
                    data = []
                    if text.strip() == "[DONE]":
                        return n
                    obj = json.loads(text)
                    if isinstance(obj, dict):
                        n += 1
            elif line.startswith("data:"):
                value = line[5:]
                data.append(value[1:] if value.startswith(" ") else value)
        return n

    if httpx is not None:
        with httpx.Client(timeout=None) as client, client.stream("GET", url) as r:
            return parse(r.iter_lines())
    import http.client
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    conn.request("GET", parts.path)
    resp = conn.getresponse()
    return parse(line.decode().rstrip("\r\n") for line in resp)


def timed(fn, url, expected):
    start = time.perf_counter()
    n = fn(url)
    elapsed = time.perf_counter() - start
    if n != expected:
        raise SystemExit("%s read %d events, not %d" % (fn.__name__, n, expected))
    return n / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(args.events)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    for name in list(os.environ):
        if name.lower().endswith("_proxy"):
            del os.environ[name]
    try:
        url = "http://127.0.0.1:%s/sse" % server.stdout.readline().strip()
        try:
            import httpx  # noqa: F401
            peer = "httpx"
        except ImportError:
            peer = "http.client (httpx is not installed)"
        ours(url), python_reader(url)  # warm up
        rates = {"ours": [], "peer": []}
        for r in range(args.rounds):
            order = [("ours", ours), ("peer", python_reader)]
            if r % 2:
                order.reverse()
            for key, fn in order:
                rates[key].append(timed(fn, url, args.events))
        mine, theirs = statistics.median(rates["ours"]), statistics.median(rates["peer"])
        print("events per stream: %d, rounds: %d" % (args.events, args.rounds))
        print("stream_sse_events:        %10.0f events/s" % mine)
        print("Python reader (%s): %10.0f events/s" % (peer, theirs))
        ratio = mine / theirs
        print("ratio ours / Python:      %10.2f  (want >= %.1f: %s)" % (ratio, WANT, "yes" if ratio >= WANT else "NO"))
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    main()
