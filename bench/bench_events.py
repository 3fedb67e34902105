"""Event pages into Python objects: poll_events and JobStreamer.poll_events against
json.loads followed by the same per-event dicts built in Python, on the same answers;
and a typed reader on a large answer of which it returns a few fields.

    python3 bench/bench_events.py [--events 100000] [--tiny-bytes 2097152] [--status-zeros 10000000] [--rounds 5]

A local keep-alive server (keepalive_server.py) answers every request with one event
page. Two pages: `small`, N events of about 75 bytes each ({"seq", "type", "message",
"data": {"i"}}: 100,000 of them make 7.5 MB), and `tiny`, a list of empty objects of a
given size ("[{},{},...]", the shape that costs most per byte). Every measurement runs in
a fresh child process, after one call that starts the module's runtime: the peak resident
size reached by the work (VmHWM after a reset, less the resident size before) and its
time.

- ours: poll_events (the request, the answer read straight into Python objects, one dict
  per event); peer: the body already fetched, json.loads and the per-event dicts of the
  same rules (seq, type, message, data_json, ts) built in Python. The peer's time leaves
  the request out, ours keeps it.
- streamer: JobStreamer.poll_events (StreamConfig.all(): no filter, keys de-duplicated)
  against json.loads and the message dicts built in Python, with a set of the same keys.
- a third page, `status`: a job status answer {"job_id", "status", "pad": [0, 0, ...]}
  (10 million zeros make 20 MB) read by the typed reader OrvexClient.get_job_status,
  against json.loads and the status dict of the same fields built in Python.

Printed per page: the memory growth and time of each, and the ratios ours / peer (goal:
memory at most 2, time at most 1). The rounds alternate the children; each figure is the
median of the rounds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

import keepalive_server

MEMORY_GOAL, TIME_GOAL = 2.0, 1.0

CHILD = r'''
import gc, json, sys, time, urllib.request
from datetime import datetime, timezone

mode, base, warm_base = sys.argv[1:4]
PATH = "/api/v1/offline/jobs/j1/events"

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

LO, HI = -(1 << 63), 1 << 63

def event_list(page):
    if isinstance(page, list):
        return page
    if isinstance(page, dict):
        for key in ("events", "data"):
            if isinstance(page.get(key), list):
                return page[key]
    return []

def python_poll(body):
    # The rules of poll_events, written as plainly and quickly as Python allows.
    out = []
    append = out.append
    for e in event_list(json.loads(body)):
        if type(e) is not dict:
            append({"seq": -1, "type": "unknown", "message": None, "data_json": e, "ts": None})
            continue
        get = e.get
        seq = get("seq")
        if type(seq) is not int or not LO <= seq < HI:
            seq = get("sequence")
            if type(seq) is not int or not LO <= seq < HI:
                seq = -1
        t = get("type")
        if type(t) is not str:
            t = get("event_type")
            if type(t) is not str:
                t = "unknown"
        message = get("message")
        ts = get("ts")
        if type(ts) is not str:
            ts = get("timestamp")
            if type(ts) is not str:
                ts = get("created_at")
                if type(ts) is not str:
                    ts = None
        append({"seq": seq, "type": t, "message": message if type(message) is str else None,
                "data_json": e["data"] if "data" in e else e, "ts": ts})
    return out

def python_streamer(body, seen):
    page = json.loads(body)
    items = page.get("events") if isinstance(page, dict) else page
    out = []
    append = out.append
    now = datetime.now
    utc = timezone.utc
    for e in items if isinstance(items, list) else []:
        d = e if type(e) is dict else {}
        seq = d.get("seq")
        if type(seq) is not int or not LO <= seq < HI:
            seq = None
        seen.add("event:%d" % seq if seq is not None else
                 "event:~" + json.dumps(e, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
        t, level = d.get("type"), d.get("level")
        append({"stream_type": "events", "timestamp": now(utc).isoformat(), "job_id": "j1", "data": e,
                "seq": 0 if seq is None else seq, "step": None, "phase": None,
                "event_type": t if type(t) is str else None, "level": level if type(level) is str else None})
    return out

STATUS_KEYS = ("job_id", "status", "best_reward", "best_candidate", "lever_summary", "sensor_frames",
               "lever_versions", "best_lever_version", "error", "generations_completed", "candidates_evaluated")

def python_status(body):
    d = json.loads(body)
    return {k: d.get(k) for k in STATUS_KEYS}

import orvex_ai_py as m
m.poll_events("prompt_learning", "j1", backend_base_url=warm_base)
m.JobStreamer(warm_base, "", "j1", m.StreamEndpoints.prompt_learning("j1"), m.StreamConfig.all()).poll_events()
body = None
if mode.startswith("peer"):
    with urllib.request.urlopen(base + PATH) as r:
        body = r.read()
streamer = m.JobStreamer(base, "", "j1", m.StreamEndpoints.prompt_learning("j1"), m.StreamConfig.all())
client = m.OrvexClient(api_key="k", base_url=base)
seen = set()
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
t0 = time.perf_counter()
if mode == "ours":
    n = len(m.poll_events("prompt_learning", "j1", backend_base_url=base)["events"])
elif mode == "ours-streamer":
    n = len(streamer.poll_events())
elif mode == "ours-status":
    n = len(client.get_job_status("j1"))
elif mode == "peer-status":
    n = len(python_status(body))
elif mode == "peer":
    n = len(python_poll(body))
else:
    n = len(python_streamer(body, seen))
seconds = time.perf_counter() - t0
print(json.dumps({"growth_kib": status("VmHWM") - before, "seconds": seconds, "events": n}))
'''


def small_page(n):
    return json.dumps({"events": [{"seq": i, "type": "job.progress", "message": "step %d" % i, "data": {"i": i}}
                                  for i in range(n)]}, separators=(",", ":")).encode()


def tiny_page(size):
    n = max(1, (size - 1) // 3)
    return ("[" + ",".join(["{}"] * n) + "]").encode()


def status_page(zeros):
    return b'{"job_id":"j1","status":"running","pad":[' + b",".join([b"0"] * zeros) + b"]}"


def child(mode, base, warm_base):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    p = subprocess.run([sys.executable, "-c", CHILD, mode, base, warm_base], capture_output=True, text=True,
                       timeout=900, env=env)
    if p.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (mode, p.returncode, p.stderr[-2000:]))
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000, help="events of the small page")
    ap.add_argument("--tiny-bytes", type=int, default=2 << 20, help="size of the page of empty objects")
    ap.add_argument("--status-zeros", type=int, default=10_000_000, help="padding items of the status answer")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    for name in list(os.environ):
        if name.lower().endswith("_proxy"):
            del os.environ[name]

    warm_port, warm_procs = keepalive_server.start(b'{"events":[{"seq":1}]}', 1)
    procs = list(warm_procs)
    try:
        warm = "http://127.0.0.1:%d" % warm_port
        polls = [("poll_events", "ours", "peer"), ("JobStreamer.poll_events", "ours-streamer", "peer-streamer")]
        pages = [("small", small_page(args.events), polls), ("tiny", tiny_page(args.tiny_bytes), polls),
                 ("status", status_page(args.status_zeros), [("get_job_status", "ours-status", "peer-status")])]
        print("rounds: %d; each figure the median; memory: peak growth of a fresh child" % args.rounds)
        for name, body, pairs in pages:
            port, page_procs = keepalive_server.start(body, 1)
            procs += page_procs
            base = "http://127.0.0.1:%d" % port
            results = {mode: [] for _, a, b in pairs for mode in (a, b)}
            for r in range(args.rounds):
                for _, a, b in pairs:
                    for mode in ((a, b) if r % 2 == 0 else (b, a)):
                        results[mode].append(child(mode, base, warm))
            first = results[pairs[0][1]][0]["events"]
            print("\npage %s: %d bytes, %s" % (name, len(body), "%d events" % first if pairs is polls else
                                              "%d fields returned" % first))
            for label, a, b in pairs:
                mem = {k: statistics.median(x["growth_kib"] for x in results[k]) / 1024 for k in (a, b)}
                sec = {k: statistics.median(x["seconds"] for x in results[k]) for k in (a, b)}
                mem_ratio, time_ratio = mem[a] / max(mem[b], 1e-9), sec[a] / sec[b]
                print("  %-24s %8.1f MiB %8.3f s" % (label, mem[a], sec[a]))
                print("  %-24s %8.1f MiB %8.3f s" % ("json.loads + dict" + ("s" if pairs is polls else ""), mem[b], sec[b]))
                print("  ratio ours / Python:     memory %.2f (want <= %.1f: %s), time %.2f (want <= %.1f: %s)" % (
                    mem_ratio, MEMORY_GOAL, "yes" if mem_ratio <= MEMORY_GOAL else "NO",
                    time_ratio, TIME_GOAL, "yes" if time_ratio <= TIME_GOAL else "NO"))
    finally:
        keepalive_server.stop(procs)


if __name__ == "__main__":
    main()
