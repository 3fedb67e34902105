"""The module inside real Python processes: daemon threads caught in calls when the
interpreter exits, Ctrl-C while another thread holds a handle, Ctrl-C during a long
local SQL statement, and a handle entered again by its own thread. Every case runs in
child processes against the stand-in service on 127.0.0.1, with a time limit, so that
a regression fails (an abort, a hang) instead of taking the test run with it."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.service_env import stub, clean_env  # noqa: E402,F401

CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONFAULTHANDLER="")
JOB = "/api/v1/offline/jobs/j1"
SSE = "/sse/endless"


def run_children(scripts, timeout=60):
    """Runs every (script, args) at once in child processes; their (returncode, stdout,
    stderr) in order. A child still running after `timeout` seconds is killed."""
    procs = [
        subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=CHILD_ENV)
        for script, args in scripts
    ]
    results = []
    try:
        for p in procs:
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                err += "\n[killed: still running after %s s]" % timeout
            results.append((p.returncode, out, err))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results


# ---------------------------------------------------------------- interpreter exit

# Daemon threads loop in calls of the module; the script ends while they are inside
# them (after each has made a first call, and a few milliseconds more, varied per run).
_EXIT_CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import orvex_ai_py as m

    pattern, base, db, run = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    entered = threading.Semaphore(0)

    def looping(call):
        def loop():
            call()
            entered.release()
            while True:
                call()
        return loop

    def http():
        client = m.HttpClient(base, "k", 30)
        return [looping(lambda: client.get_json("/echo"))] * 4

    def sse():
        # Two threads on one iterator (one inside next(), the other waiting for its
        # lock) and one on an iterator of its own.
        shared = m.stream_sse_events(base + "%(sse)s")
        own = m.stream_sse_events(base + "%(sse)s")
        return [looping(lambda: next(shared))] * 2 + [looping(lambda: next(own))]

    def jobs():
        client = m.OrvexClient(api_key="sk", base_url=base, timeout_secs=30)
        streamer = m.JobStreamer(base, "sk", "j1")
        job = m.PromptLearningJob.from_job_id("j1", api_key="sk", base_url=base)
        return [looping(lambda: client.get_job_status("j1")), looping(streamer.poll_status),
                looping(streamer.poll_status), looping(job.get_status), looping(job.get_status)]

    def tracer():
        store = m.LibsqlTraceStorage.file(db)
        t = m.SessionTracer(store)
        t.start_session("committed-before-exit")
        t.record_event({"system_instance_id": "main", "time_record": {"event_time": 1.0}, "reward": 1.0})
        t.end_session()

        def tracing(i):
            tracer = m.SessionTracer(store)
            n = iter(range(10**9))
            def step():
                tracer.start_session("t%%d-%%d" %% (i, next(n)))
                tracer.record_event({"system_instance_id": "t", "time_record": {"event_time": 2.0}, "reward": 0.5})
                tracer.end_session()
            return step
        query = lambda: store.query("SELECT count(*) AS n FROM session_traces")
        return [looping(tracing(i)) for i in range(3)] + [looping(query)]

    loops = {"http": http, "sse": sse, "jobs": jobs, "tracer": tracer}[pattern]()
    for loop in loops:
        threading.Thread(target=loop, daemon=True).start()
    for _ in loops:
        if not entered.acquire(timeout=20):
            sys.exit("a loop never got going")
    time.sleep(0.002 * (run %% 8))
    """
    % {"sse": SSE}
)

RUNS_PER_PATTERN = 6


def test_daemon_threads_inside_calls_when_the_interpreter_exits(stub, tmp_path):
    stub.script("GET", SSE, [{"sse": [{"every": 0.002, "data": '{"n": %d}', "count": 10**6}]}])
    stub.script("GET", JOB, [{"json": {"job_id": "j1", "status": "running"}}])
    patterns = ["http", "sse", "jobs", "tracer"]
    runs = [(p, i) for p in patterns for i in range(RUNS_PER_PATTERN)]
    results = run_children(
        [(_EXIT_CHILD, [p, stub.base(), str(tmp_path / ("%s-%d.db" % (p, i))), str(i)]) for p, i in runs]
    )
    failed = [(p, i, rc, err[-800:]) for (p, i), (rc, _, err) in zip(runs, results) if rc != 0 or err]
    # Exit status 0 and nothing on standard error, every run of every pattern.
    assert failed == []
    # What was committed before the exit stays committed, in a sound database file.
    import orvex_ai_py as m

    for i in range(RUNS_PER_PATTERN):
        store = m.LibsqlTraceStorage.file(str(tmp_path / ("tracer-%d.db" % i)))
        assert store.query("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
        assert store.query("SELECT session_id FROM session_traces WHERE session_id = 'committed-before-exit'") == [
            {"session_id": "committed-before-exit"}
        ]
        store.close()
