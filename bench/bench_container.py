"""Rollouts against a local stand-in task container: ContainerClient.rollout against
HttpClient.post_json with the same body (the same transport) and httpx's synchronous
client, sequentially and from several Python threads sharing one client.

    python3 bench/bench_container.py [--requests 10000] [--threads 8] [--workers 4] [--rounds 5]

A small keep-alive HTTP/1.1 server (keepalive_server.py: asyncio, SO_REUSEPORT, several
processes) answers every POST with the same rollout response. The request is a realistic rollout request
with all its twelve fields written out, so that HttpClient.post_json and httpx send the
very bytes ContainerClient sends. Each client and mode runs in a fresh child process; the
rounds alternate the clients, so that a busy machine slows all of them alike, and each
figure is the median of the rounds. One run prints:

- sequential: microseconds per rollout of ContainerClient.rollout (the request read
  from the dict, written, sent, the answer read as a RolloutResponse and written into a
  dict) against HttpClient.post_json (the dict converted, sent, the answer as a dict):
  ratio (goal: at most 1.3); and against httpx.Client.post(json=...).json(): how many
  times faster ours is (goal: at least 3);
- concurrent: rollouts per second of N threads sharing one ContainerClient against our
  sequential rate (goal: at least 3).

Every loop is bounded by the request count; the servers exit with their parent.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

import keepalive_server

REQUEST = {
    "trace_correlation_id": "trace_0f3a9c2e-77b1-4f4e-9a51-1c2d3e4f5a6b",
    "env": {"env_id": None, "env_name": "crafter", "config": {"difficulty": "normal", "max_steps": 200}, "seed": 42},
    "policy": {
        "policy_id": None,
        "policy_name": "react-agent",
        "config": {
            "model": "gpt-4o-mini",
            "inference_url": "https://api.example.test/v1/chat/completions?cid=trace_0f3a9c2e",
            "temperature": 0.2,
            "max_tokens": 1024,
        },
        "output_mode": "tool_calls",
        "structured_config": None,
    },
    "on_done": "reset",
    "safety": {"max_time_s": 600, "max_memory_mb": 2048, "allow_network": True},
    "training_session_id": "ts-123",
    "orvex_base_url": None,
    "planner_mode": None,
    "paired_eval": None,
    "waypoint_plan_request": None,
    "context_overrides": None,
    "override_bundle_id": None,
}

ANSWER_BODY = json.dumps(
    {
        "trace_correlation_id": REQUEST["trace_correlation_id"],
        "reward_info": {
            "outcome_reward": 0.75,
            "event_rewards": [0.0, 0.25, 0.5],
            "outcome_objectives": {"reward": 0.75, "accuracy": 1.0},
            "details": {"steps": 37, "achievements": ["collect_wood", "place_table"]},
        },
        "trace": None,
        "inference_url": REQUEST["policy"]["config"]["inference_url"],
        "success_status": "success",
        "status_detail": None,
    }
).encode()


# ---------------------------------------------------------------- clients


def make_call(kind, base):
    if kind == "rollout":
        import orvex_ai_py

        c = orvex_ai_py.ContainerClient(base, "sk-bench", 30)
        return lambda: c.rollout(REQUEST)
    if kind == "post_json":
        import orvex_ai_py

        c = orvex_ai_py.HttpClient(base, "sk-bench", 30)
        return lambda: c.post_json("/rollout", REQUEST)
    import httpx

    limits = httpx.Limits(max_connections=200, max_keepalive_connections=200)
    c = httpx.Client(base_url=base, timeout=30, limits=limits, trust_env=False,
                     headers={"Authorization": "Bearer sk-bench"})
    return lambda: c.post("/rollout", json=REQUEST).json()


def client_main(kind, base, requests, threads):
    call = make_call(kind, base)
    for _ in range(200):
        assert call()["trace_correlation_id"] == REQUEST["trace_correlation_id"]
    elapsed, n, errors = keepalive_server.timed_calls(call, requests, threads)
    print(json.dumps({"rps": n / elapsed, "us": elapsed / n * 1e6, "errors": errors}))


def run_client(kind, base, requests, threads):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("ORVEX_")}
    out = subprocess.run([sys.executable, __file__, "--client", kind, base, str(requests), str(threads)], check=True,
                         capture_output=True, text=True, timeout=900, env=env)
    r = json.loads(out.stdout)
    if r["errors"]:
        print("%s errors: %s" % (kind, r["errors"]), flush=True)
    return r


# ---------------------------------------------------------------- the run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--workers", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--client", nargs=4)
    args = ap.parse_args()
    if args.client:
        kind, base, n, t = args.client
        return client_main(kind, base, int(n), int(t))

    try:
        import httpx  # noqa: F401

        have_httpx = True
    except ImportError:
        have_httpx = False
        print("httpx is not installed: no comparison with it (pip install httpx)", flush=True)
    port, procs = keepalive_server.start(ANSWER_BODY, args.workers)
    base = "http://127.0.0.1:%d" % port
    print("server: %d processes on %s" % (args.workers, base), flush=True)
    try:
        ours, post, peer, conc = [], [], [], []
        for r in range(args.rounds):
            ours.append(run_client("rollout", base, args.requests, 1)["us"])
            post.append(run_client("post_json", base, args.requests, 1)["us"])
            if have_httpx:
                peer.append(run_client("httpx", base, args.requests // 4, 1)["us"])
            conc.append(run_client("rollout", base, args.requests, args.threads)["rps"])
            print(
                "round %d: rollout %6.1f us   post_json %6.1f us   httpx %s   rollout x%d threads %7.0f/s"
                % (r + 1, ours[-1], post[-1], "%6.1f us" % peer[-1] if peer else "-", args.threads, conc[-1]),
                flush=True,
            )
        med = statistics.median
        print("sequential: ContainerClient.rollout %.1f us, HttpClient.post_json %.1f us: ratio %.2f (goal <= 1.3)"
              % (med(ours), med(post), med(ours) / med(post)), flush=True)
        if peer:
            print("sequential: httpx %.1f us per rollout: ours is %.2fx faster (goal >= 3)"
                  % (med(peer), med(peer) / med(ours)), flush=True)
        seq_rps = 1e6 / med(ours)
        print("concurrent: %d threads sharing one ContainerClient %.0f rollouts/s, sequential %.0f/s: ratio %.2f (goal >= 3)"
              % (args.threads, med(conc), seq_rps, med(conc) / seq_rps), flush=True)
    finally:
        keepalive_server.stop(procs)


if __name__ == "__main__":
    main()
