"""GETs to a local server: our HttpClient against a plain libcurl loop and, when it is
installed, httpx's synchronous client.

    python3 bench/bench_http.py [--requests 20000] [--threads 8] [--workers 4] [--rounds 5]
                                [--curl-loop build/bench_curl_loop]
    pip install httpx        # the optional peer; not needed by the tests

A small keep-alive HTTP/1.1 server (keepalive_server.py: asyncio, SO_REUSEPORT, several
processes) answers every GET with the same small JSON document. Each client and mode runs in a fresh child
process. One run prints, measured side by side against the same server:

- sequential: our microseconds per request (HttpClient.get_json: the call, the request,
  the JSON answer as a dict) against bench_curl_loop's (one reused libcurl easy handle,
  no threads), and their ratio (goal: at most 1.5);
- concurrent: the requests per second of N threads sharing one HttpClient against our
  sequential rate, and their ratio (goal: at least 3); beside it the rate of N parallel
  libcurl loops, which tells whether the server kept up;
- with httpx installed: requests per second and memory (VmRSS after the client was built
  and warmed up, and the peak VmHWM) of ours against httpx, sequential and concurrent.

The rounds alternate the clients so that a busy machine slows all of them alike; each
figure is the median of the rounds. bench_curl_loop is taken from --curl-loop, else from
beside the imported module (a build directory configured with -DORVEX_BUILD_BENCH=ON),
else compiled from bench/bench_curl_loop.cpp with the system's C++ compiler.

Every loop is bounded by the request count; the servers exit with their parent.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import keepalive_server

BODY = json.dumps({"ok": True, "items": list(range(8)), "name": "bench"}).encode()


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
    elapsed, n, errors = keepalive_server.timed_calls(get, requests, threads)
    print(
        json.dumps(
            {
                "rps": n / elapsed,
                "us_per_request": elapsed / n * 1e6,
                "rss_warm_mib": rss_warm / 1024,
                "rss_end_mib": rss_kib() / 1024,
                "rss_peak_mib": rss_kib("VmHWM") / 1024,
                "errors": errors,
            }
        )
    )


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def run_client(kind, base, requests, threads):
    out = subprocess.run(
        [sys.executable, __file__, "--client", kind, base, str(requests), str(threads)],
        check=True,
        capture_output=True,
        text=True,
        timeout=600,
        env=clean_env(),
    )
    return json.loads(out.stdout)


# ---------------------------------------------------------------- the plain libcurl loop


def find_curl_loop(given):
    """The bench_curl_loop program: given, beside the module, or compiled now."""
    if given:
        return given
    try:
        import orvex_ai_py

        beside = os.path.join(os.path.dirname(os.path.abspath(orvex_ai_py.__file__)), "bench_curl_loop")
        if os.access(beside, os.X_OK):
            return beside
    except ImportError:
        pass
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_curl_loop.cpp")
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        sys.exit("no bench_curl_loop and no C++ compiler: pass --curl-loop")
    out = os.path.join(tempfile.mkdtemp(prefix="bench_curl_loop."), "bench_curl_loop")
    subprocess.run([compiler, "-O2", "-std=c++17", source, "-o", out, "-lcurl"], check=True)
    return out


def curl_loop_us(program, url, requests):
    out = subprocess.run([program, url, str(requests)], check=True, capture_output=True, text=True, timeout=600,
                         env=clean_env())
    return float(out.stdout.split()[1])


def curl_loops_rps(program, url, requests, parallel):
    """Requests per second of `parallel` libcurl loops at once: what the server can take."""
    per = requests // parallel
    start = time.perf_counter()
    procs = [subprocess.Popen([program, url, str(per), "0"], stdout=subprocess.DEVNULL, env=clean_env())
             for _ in range(parallel)]
    for p in procs:
        if p.wait(timeout=600) != 0:
            sys.exit("bench_curl_loop failed")
    return per * parallel / (time.perf_counter() - start)


# ---------------------------------------------------------------- the run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--workers", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--curl-loop")
    ap.add_argument("--client", nargs=4)
    args = ap.parse_args()
    if args.client:
        kind, base, n, t = args.client
        return client_main(kind, base, int(n), int(t))

    curl_loop = find_curl_loop(args.curl_loop)
    try:
        import httpx  # noqa: F401

        have_httpx = True
    except ImportError:
        have_httpx = False
    port, procs = keepalive_server.start(BODY, args.workers)
    base = "http://127.0.0.1:%d" % port
    print("server: %d processes on %s; libcurl loop: %s" % (args.workers, base, curl_loop), flush=True)
    try:
        curl_us, seq_us, conc_rps, server_rps = [], [], [], []
        for r in range(args.rounds):
            curl_us.append(curl_loop_us(curl_loop, base + "/item", args.requests))
            seq = run_client("orvex", base, args.requests, 1)
            conc = run_client("orvex", base, args.requests, args.threads)
            server_rps.append(curl_loops_rps(curl_loop, base + "/item", args.requests, args.threads))
            for res in (seq, conc):
                if res["errors"]:
                    print("errors: %s" % res["errors"], flush=True)
            seq_us.append(seq["us_per_request"])
            conc_rps.append(conc["rps"])
            print(
                "round %d: libcurl loop %6.1f us/request   ours %6.1f us/request   ours %d threads %7.0f req/s"
                "   %d libcurl loops %7.0f req/s"
                % (r + 1, curl_us[-1], seq_us[-1], args.threads, conc_rps[-1], args.threads, server_rps[-1]),
                flush=True,
            )
        med = statistics.median
        ours_seq_rps = 1e6 / med(seq_us)
        print(
            "sequential: ours %.1f us/request, plain libcurl loop %.1f us/request: ratio %.2f (goal <= 1.5)"
            % (med(seq_us), med(curl_us), med(seq_us) / med(curl_us)),
            flush=True,
        )
        print(
            "concurrent: ours with %d threads %.0f req/s, ours sequential %.0f req/s: ratio %.2f (goal >= 3);"
            " the server took %.0f req/s from %d libcurl loops"
            % (args.threads, med(conc_rps), ours_seq_rps, med(conc_rps) / ours_seq_rps, med(server_rps),
               args.threads),
            flush=True,
        )

        if not have_httpx:
            print("httpx is not installed: no comparison with it (pip install httpx)", flush=True)
            return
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
        keepalive_server.stop(procs)


if __name__ == "__main__":
    main()
