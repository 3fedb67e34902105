"""SessionTracer into a trace store, beside two peers, at 1,000 and 10,000 events.

Each event is recorded with a message (record_event + record_message), one commit per
insert, into a database file (write-ahead logging) and into ":memory:". The caller's
event and message dicts are built before the clock starts (the C peer's values are
constants): what is timed is the recording. Peers, run side by side in the same process
and rounds, storing the same rows (same columns, same JSON texts; a message's time is
the clock's when it is recorded):
  (a) pure Python: sqlite3 and json doing the same inserts at the same commit
      granularity (autocommit), keeping the trace in memory as the tracer does;
  (b) C++: the same statements through SQLite's C API with prepared statements
      (bench/bench_store_capi.cpp, built with -DORVEX_BUILD_BENCH=ON).

    PYTHONPATH=<build> python3 bench/bench_store.py --capi <build>/bench_store_capi

Prints, per store and size, the time of each, the ratios tracer/(a) and tracer/(b),
and the cost per event.
"""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import orvex_ai_py as m

ROUNDS = 5


def event(i):
    return {"event_type": "cais", "system_instance_id": "agent",
            "time_record": {"event_time": 1700000000.0 + i}, "metadata": {"i": i, "tag": "bench"},
            "model_name": "gpt-4", "provider": "openai", "input_tokens": 100, "output_tokens": 20,
            "total_tokens": 120, "cost_usd": 0.01, "latency_ms": 250}


def message(i):
    return {"content": {"text": f"message number {i}"}, "message_type": "assistant",
            "time_record": {"event_time": 1700000000.0 + i}}


def inputs(n):
    return [(event(i), message(i)) for i in range(n)]


def run_tracer(path, n):
    t = m.SessionTracer(m.LibsqlTraceStorage.memory()) if path == ":memory:" else m.SessionTracer.file(path)
    t.start_session("bench")
    t.start_timestep("step")
    given = inputs(n)
    start = time.perf_counter()
    for e, msg in given:
        t.record_event(e)
        t.record_message(msg)
    return time.perf_counter() - start


SCHEMA_SQL = None


def run_python(path, n):
    conn = sqlite3.connect(path, isolation_level=None)
    if path != ":memory:":
        conn.execute("PRAGMA journal_mode=WAL")
    conn.executescript(SCHEMA_SQL)
    conn.execute("INSERT INTO session_traces (session_id, created_at, metadata) VALUES (?, ?, ?)",
                 ("bench", "2024-01-01T00:00:00+00:00", "{}"))
    step = conn.execute("INSERT INTO session_timesteps (session_id, step_id, step_index, started_at, step_metadata) "
                        "VALUES ('bench', 'step', 0, '2024-01-01T00:00:00+00:00', '{}')").lastrowid
    history, messages = [], []
    given = inputs(n)
    start = time.perf_counter()
    for e, msg in given:
        cur = conn.execute(
            "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, message_time, "
            "model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, latency_ms, call_records, "
            "reward, terminated, truncated, system_state_before, system_state_after, metadata, event_metadata) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
            ("bench", step, e["event_type"], e["system_instance_id"], e["time_record"]["event_time"], None,
             e["model_name"], e["provider"], e["input_tokens"], e["output_tokens"], e["total_tokens"],
             round(e["cost_usd"] * 100), e["latency_ms"], None, None, None, None, None, None,
             json.dumps(e["metadata"], separators=(",", ":"), sort_keys=True), None))
        history.append((cur.lastrowid, dict(e)))
        cur = conn.execute(
            "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, metadata) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            ("bench", step, msg["message_type"], msg["content"]["text"], time.time(), None, "{}"))
        messages.append((cur.lastrowid, dict(msg)))
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def run_capi(binary, path, n):
    out = subprocess.run([binary, path, str(n)], capture_output=True, text=True, check=True).stdout
    return float(out.split()[1])


def main():
    global SCHEMA_SQL
    ap = argparse.ArgumentParser()
    ap.add_argument("--capi", required=True, help="path of the bench_store_capi program")
    ap.add_argument("--sizes", default="1000,10000")
    args = ap.parse_args()
    # The store's own schema, as the tracer's store created it.
    probe = m.LibsqlTraceStorage.memory()
    SCHEMA_SQL = ";\n".join(r["sql"] for r in probe.query(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid")) + ";"

    print(f"{'store':8} {'events':>7} {'tracer s':>9} {'python s':>9} {'C API s':>9} "
          f"{'tracer/py':>9} {'tracer/C':>9} {'tracer us/ev':>12} {'C us/ev':>8}")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as d:
        for where in ("file", ":memory:"):
            for n in (int(x) for x in args.sizes.split(",")):
                times = {"tracer": [], "python": [], "capi": []}
                for r in range(ROUNDS):
                    for name, fn in (("tracer", run_tracer), ("python", run_python),
                                     ("capi", lambda p, k: run_capi(args.capi, p, k))):
                        path = ":memory:" if where == ":memory:" else os.path.join(d, f"{name}-{n}-{r}.db")
                        times[name].append(fn(path, n))
                t, p, c = (statistics.median(times[k]) for k in ("tracer", "python", "capi"))
                print(f"{where:8} {n:7d} {t:9.3f} {p:9.3f} {c:9.3f} {t / p:9.2f} {t / c:9.2f} "
                      f"{t / n * 1e6:12.1f} {c / n * 1e6:8.1f}", flush=True)


if __name__ == "__main__":
    main()
