"""The relay tunnel agent against the same requests made directly to the local
container, side by side in one run.

    PYTHONPATH=build/bench:python python3 bench/bench_relay.py [--build build/bench] [--rounds 5]

Needs a build with -DORVEX_BUILD_BENCH=ON (bench_relay_server, the stand-in relay on
Beast, in the build directory) and the module. Two containers (keepalive_server.py,
processes of their own) answer: one with a 64 MiB body, one with "ok" (and /slow after
20 ms). Two agents (orvex_tunnel_start, leases "big" and "small") attach to the
stand-in relay, which times the requests and the direct ones itself. One run prints:

- big: a 64 MiB answer relayed against the same GET made directly (goal: at most 3x);
- latency: a small request relayed against one direct request plus one WebSocket round
  trip (goal: at most 2x);
- parallel: 16 relayed requests at once against the same requests one after the other
  (GET /slow; goal: at least 8x).

Each figure is the median of the rounds. Everything started here ends with the run.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keepalive_server  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--requests", type=int, default=300)
    args = ap.parse_args()

    os.environ.setdefault("HOME", tempfile.mkdtemp(prefix="bench-relay-home-"))
    import orvex_ai_py as m

    big_port, big_procs = keepalive_server.start(b"x" * (64 << 20), 1, content_type="application/octet-stream")
    small_port, small_procs = keepalive_server.start(b"ok", 4, content_type="text/plain", delays=[("/slow", 0.02)])
    relay = subprocess.Popen([os.path.join(args.build, "bench_relay_server"), str(big_port), str(small_port),
                              str(args.rounds), str(args.requests)], stdout=subprocess.PIPE, text=True)
    agents = []
    try:
        line = relay.stdout.readline().split()
        assert line and line[0] == "LISTENING", line
        url = "ws://127.0.0.1:%s/agent" % line[1]
        for lease, port in (("big", big_port), ("small", small_port)):
            agents.append(m.orvex_tunnel_start(url, "bench", lease, "127.0.0.1", port, "", "", []))
        out = json.loads(relay.stdout.readline())
        relay.wait(600)
    finally:
        for a in agents:
            a.stop()
        if relay.poll() is None:
            relay.kill()
            relay.wait()
        keepalive_server.stop(big_procs)
        keepalive_server.stop(small_procs)
        for a in agents:
            a.close()

    big = out["big_relayed_ms"] / out["big_direct_ms"]
    base = out["small_direct_us"] + out["ws_rtt_us"]
    lat = out["small_relayed_us"] / base
    par = out["parallel_rps"] / out["sequential_rps"]
    print("big:      64 MiB relayed %.1f ms, direct %.1f ms: %.2fx (goal <= 3x)"
          % (out["big_relayed_ms"], out["big_direct_ms"], big))
    print("latency:  relayed %.0f us, direct %.0f us + ws round trip %.0f us = %.0f us: %.2fx (goal <= 2x)"
          % (out["small_relayed_us"], out["small_direct_us"], out["ws_rtt_us"], base, lat))
    print("parallel: 16 at once %.0f req/s, one by one %.0f req/s: %.1fx (goal >= 8x)"
          % (out["parallel_rps"], out["sequential_rps"], par))


if __name__ == "__main__":
    main()
