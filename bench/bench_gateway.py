"""The local gateway of lease tunnels against the same requests made directly to the
local container, side by side in one run.

    PYTHONPATH=build/dev:python python3 bench/bench_gateway.py [--requests 3000] [--rounds 5]

A lease tunnel is opened with tunnel_open("cloudflare_managed_lease") in a child
process, against the stand-ins of the tests: the lease API on the stand-in service, the
stand-in cloudflared as connector (HOME is a temporary directory), the gateway on a
free port (ORVEX_TUNNEL_GATEWAY_PORT). The container is a small keep-alive HTTP/1.1
server (keepalive_server.py, a process of its own) with two routes: /small answers "ok"
at once, /slow after 20 ms. The client is http.client on one kept-alive connection per thread.
One run prints:

- small requests: microseconds per GET /small through the gateway against the same GET
  made directly to the container (goal: at most 1.5 times);
- concurrency: requests per second of 16 clients, each on its own connection, through
  the gateway against one client through it (GET /slow; goal: at least 8 times).

Each figure is the median of the rounds; the rounds alternate the two ways, so that a
busy machine slows both alike. Everything started here ends with the run.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import keepalive_server  # noqa: E402
from support.lease_env import LEASE_PATH, free_port, payload  # noqa: E402
from support.service_proc import ServiceStub  # noqa: E402

STUB = os.path.join(ROOT, "tests", "python", "support", "cloudflared_stub.py")
PREFIX = "/t/bench"


# ---------------------------------------------------------------- the gateway's host

HOST_CODE = """
import sys, orvex_ai_py as m
h = m.tunnel_open("cloudflare_managed_lease", int(sys.argv[1]), api_key="bench", backend_url=sys.argv[2],
                  verify_dns=False)
print("READY", h.lease_id, flush=True)
sys.stdin.read()
h.close()
"""


def start(cmd, env=None):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    line = p.stdout.readline().decode()
    if not line.startswith("READY"):
        p.kill()
        raise SystemExit("did not start: %r" % line)
    return p


# ---------------------------------------------------------------- the client


def run_client(port, path, requests):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(50):  # warm-up: the connections on both legs
        c.request("GET", path)
        assert c.getresponse().read() == b"ok"
    start_t = time.perf_counter()
    for _ in range(requests):
        c.request("GET", path)
        r = c.getresponse()
        if r.read() != b"ok":
            raise SystemExit("unexpected answer %d" % r.status)
    took = time.perf_counter() - start_t
    c.close()
    return took


def per_request_us(port, path, requests):
    return run_client(port, path, requests) / requests * 1e6


def rate(port, path, clients, per_client):
    took = []
    errors = []

    def one():
        try:
            took.append(run_client(port, path, per_client))
        except BaseException as e:  # noqa: BLE001 - reported
            errors.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(clients)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    if errors:
        raise SystemExit("client failed: %s" % errors[0])
    # The warm-up requests are outside each client's timing; the wall clock includes
    # them, so count them in.
    return clients * (per_client + 50) / wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()

    home = tempfile.mkdtemp(prefix="orvex-bench-gateway-")
    procs = []
    stub = ServiceStub()
    try:
        os.makedirs(os.path.join(home, ".orvex", "bin"))
        os.symlink(STUB, os.path.join(home, ".orvex", "bin", "cloudflared"))
        container_port, container = keepalive_server.start(b"ok", 1, content_type="text/plain",
                                                            delays=[("/slow", 0.02)])
        procs.extend(container)
        stub.script("POST", LEASE_PATH, [{"json": payload("bench", "tok-bench", "bench.tunnels.test", PREFIX)}])
        stub.script("POST", LEASE_PATH + "/bench/heartbeat", [{"json": {}}])
        stub.script("POST", LEASE_PATH + "/bench/release", [{"json": {}}])
        gateway_port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("ORVEX_")}
        env.update(HOME=home, ORVEX_TUNNEL_GATEWAY_PORT=str(gateway_port), ORVEX_TUNNEL_DNS_SERVERS="127.0.0.1:9",
                   PATH="/usr/bin:/bin")
        procs.append(start([sys.executable, "-c", HOST_CODE, str(container_port), stub.base()], env))

        direct, through = [], []
        seq, conc = [], []
        for _ in range(a.rounds):
            direct.append(per_request_us(container_port, "/small", a.requests))
            through.append(per_request_us(gateway_port, PREFIX + "/small", a.requests))
            seq.append(rate(gateway_port, PREFIX + "/slow", 1, 50))
            conc.append(rate(gateway_port, PREFIX + "/slow", 16, 50))
        d, g = statistics.median(direct), statistics.median(through)
        s, c = statistics.median(seq), statistics.median(conc)
        print("small request, direct to the container:   %8.1f us" % d)
        print("small request, through the gateway:       %8.1f us" % g)
        print("ratio gateway / direct:                   %8.2f  (goal: at most 1.5)" % (g / d))
        print("one client through the gateway (20 ms):   %8.1f req/s" % s)
        print("16 clients through the gateway (20 ms):   %8.1f req/s" % c)
        print("ratio 16 clients / one client:            %8.2f  (goal: at least 8)" % (c / s))
        print(json.dumps({"gateway_over_direct": round(g / d, 3), "concurrent_over_sequential": round(c / s, 3)}))
    finally:
        for p in reversed(procs):
            try:
                p.stdin.close()
                p.wait(10)
            except Exception:  # noqa: BLE001
                p.kill()
        stub.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
