"""The module inside real Python processes: daemon threads caught in calls when the
interpreter exits, Ctrl-C while another thread holds a handle, Ctrl-C during a long
local SQL statement, and a handle entered again by its own thread. Every case runs in
child processes against the stand-in service on 127.0.0.1, with a time limit, so that
a regression fails (an abort, a hang) instead of taking the test run with it."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.tunnel_env import STUB, Server, certs  # noqa: E402,F401
from support.processes import end, killed_after, run_children  # noqa: E402

JOB = "/api/v1/offline/jobs/j1"
STREAMER_STATUS = "/learning/jobs/j1"
SSE = "/sse/endless"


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
    stub.script("GET", STREAMER_STATUS, [{"json": {"status": "running"}}])
    patterns = ["http", "sse", "jobs", "tracer"]
    runs = [(p, i) for p in patterns for i in range(RUNS_PER_PATTERN)]
    results = run_children(
        [(_EXIT_CHILD, [p, stub.base(), str(tmp_path / ("%s-%d.db" % (p, i))), str(i)]) for p, i in runs]
    )
    failed = [(p, i, rc, err[-800:]) for (p, i), (rc, _, err) in zip(runs, results) if rc != 0 or err]
    # Exit status 0 and nothing on standard error, every run of every pattern.
    assert failed == []
    # What was committed before the exit stays committed, in a sound database file.
    for i in range(RUNS_PER_PATTERN):
        store = m.LibsqlTraceStorage.file(str(tmp_path / ("tracer-%d.db" % i)))
        assert store.query("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
        assert store.query("SELECT session_id FROM session_traces WHERE session_id = 'committed-before-exit'") == [
            {"session_id": "committed-before-exit"}
        ]
        store.close()


# ---------------------------------------------------------------- exit while threads are inside torn-down libraries

# The children's daemon threads: four, each looping in the call that `make_call()` gives
# it; start_loops returns once each has made its first call.
_DAEMON_LOOPS = textwrap.dedent(
    """
    import sys, threading

    def start_loops(make_call, timeout):
        entered = threading.Semaphore(0)

        def loop():
            call = make_call()
            call()
            entered.release()
            while True:
                call()

        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        for _ in range(4):
            if not entered.acquire(timeout=timeout):
                sys.exit("a loop never got going")
    """
)

# Daemon threads loop in calls that work inside the libraries that the C exit handlers
# tear down (OpenSSL's clean-up, the static destructors): HTTPS calls with a TLS
# handshake each (the stand-in closes every connection), or quick-tunnel opens (the
# tunnels' log patterns, with the stand-in cloudflared). The script then ends in one of
# four ways while they are inside: its end, sys.exit(7), an atexit handler or a
# finalizer of the last collection that makes a call of its own. Some runs are pinned
# to one CPU, where the exit and the threads interleave most finely.
_LIBRARY_EXIT_CHILD = _DAEMON_LOOPS + textwrap.dedent(
    """
    import atexit, gc, os, sys, threading, time
    import orvex_ai_py as m

    kind, end, base, cpu, run = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    if cpu != "-":
        os.sched_setaffinity(0, {int(cpu)})

    def call():
        if kind == "https":
            m.HttpClient(base, "k", 30).get_json("/close")
        else:
            m.stop_tunnel(m.open_quick_tunnel(8000, 10.0)[1])

    start_loops(lambda: call, 30)
    time.sleep(0.003 * (run % 6))
    if end == "atexit":
        atexit.register(call)
    elif end == "collect":
        class Cycle:
            def __del__(self):
                call()
        c = Cycle()
        c.me = c
        del c
        gc.disable()  # left to the interpreter's last collection
    elif end == "sys.exit":
        sys.exit(7)
    """
)

LIBRARY_EXIT_ENDS = {"end": 0, "sys.exit": 7, "atexit": 0, "collect": 0}


def test_daemon_threads_inside_tls_and_tunnel_calls_when_the_interpreter_exits(certs, tmp_path):
    server = Server(tls_certs=certs)
    server.routes["/close"] = (200, {"Content-Type": "application/json", "Connection": "close"}, '{"ok": true}')
    home = tmp_path / "home"
    (home / ".orvex" / "bin").mkdir(parents=True)
    (home / ".orvex" / "bin" / "cloudflared").symlink_to(STUB)
    env = {"SSL_CERT_FILE": str(certs.ca), "HOME": str(home), "NO_PROXY": "*"}
    runs = [(kind, end, cpu, i) for kind in ("https", "quick") for end in LIBRARY_EXIT_ENDS
            for i, cpu in enumerate(("-", "0"))]
    try:
        results = run_children(
            [(_LIBRARY_EXIT_CHILD, [kind, end, server.url("").rstrip("/"), cpu, str(i)]) for kind, end, cpu, i in runs],
            env=env,
        )
    finally:
        server.close()
    failed = [(kind, end, cpu, rc, err[-800:]) for (kind, end, cpu, _), (rc, _, err) in zip(runs, results)
              if rc != LIBRARY_EXIT_ENDS[end] or err]
    # Each run ends with its own status, nothing on standard error.
    assert failed == []


_TRUST_EXIT_CHILD = _DAEMON_LOOPS + textwrap.dedent(
    """
    import sys, threading
    first, end, base = sys.argv[1], sys.argv[2], sys.argv[3]
    if first == "ssl":
        import ssl
        ssl.create_default_context()  # OpenSSL started by Python's ssl, with its clean-up at exit
    import orvex_ai_py as m
    start_loops(lambda: lambda: m.HttpClient(base, "k", 60).get_json("/close"), 120)
    if end == "sys.exit":
        sys.exit(7)
    """
)


def test_daemon_threads_reading_trusted_certificates_when_the_interpreter_exits(certs, tmp_path):
    # A directory of trusted certificates that is read again for each request (its files
    # are dated in the future, so no reading of it is kept) and long to read: at the
    # exit, the daemon threads are most likely inside OpenSSL, reading it, for longer
    # than the exit hook waits. They stop at once, whoever started OpenSSL; nothing
    # may be inside it when its clean-up at exit runs.
    trust_dir = tmp_path / "trust"
    trust_dir.mkdir()
    pem = certs.ca.read_bytes()
    later = time.time() + 3600
    for i in range(2000):
        f = trust_dir / f"{i:08x}.0"
        f.write_bytes(pem)
        os.utime(f, (later, later))
    os.utime(trust_dir, (later, later))
    server = Server(tls_certs=certs)
    server.routes["/close"] = (200, {"Content-Type": "application/json", "Connection": "close"}, '{"ok": true}')
    env = {"SSL_CERT_FILE": str(certs.ca), "SSL_CERT_DIR": str(trust_dir), "NO_PROXY": "*"}
    runs = [(first, end) for first in ("ssl", "module") for end in ("end", "sys.exit") for _ in range(2)]
    try:
        results = run_children([(_TRUST_EXIT_CHILD, [first, end, server.url("").rstrip("/")]) for first, end in runs],
                               timeout=180, env=env)
    finally:
        server.close()
    failed = [(first, end, rc, err[-800:]) for (first, end), (rc, _, err) in zip(runs, results)
              if rc != LIBRARY_EXIT_ENDS[end] or err]
    assert failed == []


# ---------------------------------------------------------------- exit while threads are inside the caller's Python code

# Daemon threads loop in conversions that call the caller's Python code for each item
# (a dataclass, a to_dict(), a date's isoformat(), an enum's value, a sequence whose
# iterator is a generator, a mapping's own items()) or call it once for long (a dataset's
# loader), so that at any moment each is most likely inside that code; the script then
# ends, by its end or by Ctrl-C (the main thread sleeping, the KeyboardInterrupt made
# exit status 130), while they are there.
_PYTHON_CODE_EXIT_CHILD = _DAEMON_LOOPS + textwrap.dedent(
    """
    import collections.abc, dataclasses, datetime, enum, signal, sys, threading, time
    import orvex_ai_py as m

    case, end, run = sys.argv[1], sys.argv[2], int(sys.argv[3])
    N = 400

    @dataclasses.dataclass
    class Point:
        x: int
        label: str

    class Record:
        def __init__(self, i):
            self.i = i
        def to_dict(self):
            return {"i": self.i, "tags": ["a", "b"]}

    class Color(enum.Enum):
        RED = 1
        GREEN = "green"

    class Lazy(collections.abc.Sequence):
        def __len__(self):
            return N
        def __getitem__(self, i):
            return i
        def __iter__(self):
            for i in range(N):
                yield {"i": i}

    class Table(collections.abc.Mapping):
        def __init__(self):
            self.d = {"k%d" % i: i for i in range(N // 8)}
        def __getitem__(self, k):
            return self.d[k]
        def __iter__(self):
            return iter(self.d)
        def __len__(self):
            return len(self.d)
        def items(self):
            return [(k, self.d[k]) for k in self.d]

    points = [Point(i, "p") for i in range(N)]
    shared = {
        "dataclass": lambda: m.normalize_for_json(points),
        "to_dict": (lambda items: lambda: m.normalize_for_json(items))([Record(i) for i in range(N)]),
        "jsonable": lambda: m.container_to_jsonable({"points": points}),
        "datetime": (lambda items: lambda: m.normalize_for_json(items))(
            [{"at": datetime.datetime(2024, 1, 1, 0, 0, i % 60)} for i in range(N)]),
        "enum": (lambda items: lambda: m.normalize_for_json(items))([Color.RED, Color.GREEN] * (N // 2)),
        "generator": lambda: m.dumps_http_json(Lazy()),
        "mapping": (lambda tables: lambda: m.dumps_http_json(tables))([Table() for _ in range(8)]),
    }

    def own_call():
        if case in shared:
            return shared[case]
        # A registry of the thread's own (one is used by one call at a time).
        registry = m.TaskDatasetRegistry()
        registry.register({"id": "d", "name": "n"}, lambda spec: [{"row": i, "of": spec.id} for i in range(N)],
                          cache=False)
        return lambda: registry.get("d")

    start_loops(own_call, 30)
    if end == "ctrl-c":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            print("ready", flush=True)
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            sys.exit(130)
    time.sleep(0.001 * (run % 4))
    """
)

PYTHON_CODE_CASES = ["dataclass", "to_dict", "jsonable", "datetime", "enum", "generator", "mapping", "loader"]
# Runs of each case (and way to end); a stress loop by hand sets more.
PYTHON_CODE_RUNS = int(os.environ.get("ORVEX_EXIT_STRESS_RUNS", "2"))


def test_daemon_threads_inside_the_callers_python_code_when_the_interpreter_exits():
    runs = [(case, i) for case in PYTHON_CODE_CASES for i in range(PYTHON_CODE_RUNS)]
    results = run_children([(_PYTHON_CODE_EXIT_CHILD, [case, "end", str(i)]) for case, i in runs])
    failed = [(case, i, rc, err[-800:]) for (case, i), (rc, _, err) in zip(runs, results) if rc != 0 or err]
    # Exit status 0 and nothing on standard error: never a signal.
    assert failed == []


def test_ctrl_c_while_daemon_threads_are_inside_the_callers_python_code():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    runs = [(case, i) for case in ("to_dict", "generator") for i in range(PYTHON_CODE_RUNS)]
    procs = [subprocess.Popen([sys.executable, "-c", _PYTHON_CODE_EXIT_CHILD, case, "ctrl-c", str(i)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for case, i in runs]
    failed = []
    try:
        for (case, i), proc in zip(runs, procs):
            with killed_after(proc, 60):
                ready = proc.stdout.readline()
                proc.send_signal(signal.SIGINT)
                _, err = proc.communicate(timeout=60)
            if ready != "ready\n" or proc.returncode != 130 or err:
                failed.append((case, i, ready, proc.returncode, err[-800:]))
    finally:
        for proc in procs:
            end(proc)
    # Exit status 130 (the KeyboardInterrupt's), nothing on standard error: never a signal.
    assert failed == []


# ---------------------------------------------------------------- Ctrl-C while another thread holds a handle

# Shared by the children below: the handles, each with a call that holds it for long
# (`hold`: a 600-second pause, or an event behind a gate) and a short call (`use`).
_HANDLES = textwrap.dedent(
    """
    import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
    import gc, json, os, signal, sys, threading, time, urllib.request
    import orvex_ai_py as m
    from support.frames import wait_in_call

    case, base = sys.argv[1], sys.argv[2]

    def open_gate(name):
        req = urllib.request.Request(base + "/__gate", data=json.dumps({"name": name}).encode(), method="POST")
        urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=10).read()

    if case == "streamer":
        config = m.StreamConfig.minimal()
        config.with_interval(600)
        streamer = m.JobStreamer(base, "sk", "j1", config=config)
        hold = streamer.stream_until_terminal
        use = streamer.poll_status
    elif case == "job":
        job = m.PromptLearningJob.from_job_id("j1", api_key="sk", base_url=base)
        hold = lambda: job.poll_until_complete(timeout_secs=600, interval_secs=600)
        use = job.get_status
    else:
        # The first event at once, the next one only once the gate named after the
        # case opens.
        it = m.stream_sse_events(base + "/sse/gated/" + case)
        assert next(it) == {"n": 1}
        hold = use = lambda: next(it)

    def holding():
        hold()

    def wait_inside(thread, name):
        # Until `thread` is inside the call that `name` (its function) makes.
        wait_in_call(thread, name)

    def interrupt_when_inside(thread, name):
        def later():
            wait_inside(thread, name)
            times["signal"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=later, daemon=True).start()

    times = {}
    """
)

_CTRL_C_CHILD = _HANDLES + textwrap.dedent(
    """
    holder = threading.Thread(target=holding, daemon=True)
    holder.start()
    wait_inside(holder, "holding")

    def using():
        return use()

    interrupt_when_inside(threading.main_thread(), "using")
    out = {}
    try:
        using()
        out["raised"] = None
    except KeyboardInterrupt:
        out["raised"] = "KeyboardInterrupt"
        out["seconds"] = time.monotonic() - times["signal"]
    out["holder_still_inside"] = holder.is_alive()
    if case.startswith("sse"):
        # The holder gets its event, and the iterator serves this thread next.
        open_gate(case)
        holder.join(30)
        out["after"] = next(it)
    print(json.dumps(out), flush=True)
    """
)


def script_handles(stub):
    stub.script("GET", JOB, [{"json": {"job_id": "j1", "status": "running"}}])
    stub.script("GET", STREAMER_STATUS, [{"json": {"status": "running"}}])
    for case in ("sse", "sse-reentry"):
        stub.script("GET", "/sse/gated/" + case,
                    [{"sse": ['data: {"n": 1}\n\n', {"gate": case}, 'data: {"n": 2}\n\n', 'data: {"n": 3}\n\n']}])


def test_ctrl_c_while_another_thread_holds_the_handle(stub):
    # The main thread waits for a handle that another thread holds for minutes: Ctrl-C
    # ends that wait at once (the bound is generous for busy machines; the holder would
    # keep it 600 s), the holder goes on, and the handle stays usable.
    script_handles(stub)
    cases = ["streamer", "job", "sse"]
    results = run_children([(_CTRL_C_CHILD, [case, stub.base()]) for case in cases])
    for case, (rc, out, err) in zip(cases, results):
        assert (case, rc, err) == (case, 0, "")
        got = json.loads(out)
        assert got.pop("seconds") < 5
        expected = {"raised": "KeyboardInterrupt", "holder_still_inside": True}
        if case == "sse":
            expected["after"] = {"n": 3}
        assert (case, got) == (case, expected)


# ---------------------------------------------------------------- a handle entered again by its own thread

# The main thread is inside a long call on the handle when Ctrl-C comes; the signal
# handler collects garbage, and a finalizer calls the same handle.
_REENTRY_CHILD = _HANDLES + textwrap.dedent(
    """
    seen = []

    class Reentering:
        def __del__(self):
            try:
                use()
                seen.append("no error")
            except RuntimeError as e:
                seen.append(str(e))

    def on_sigint(signum, frame):
        garbage = Reentering()
        garbage.cycle = garbage
        del garbage
        gc.collect()
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    interrupt_when_inside(threading.main_thread(), "holding")
    try:
        holding()
        out = {"raised": None}
    except KeyboardInterrupt:
        out = {"raised": "KeyboardInterrupt"}
    out["seen"] = seen
    if case.startswith("sse"):
        open_gate(case)
        out["after"] = next(it)
    print(json.dumps(out), flush=True)
    """
)


@pytest.mark.parametrize("case, name", [("streamer", "JobStreamer"), ("job", "PromptLearningJob"),
                                        ("sse-reentry", "SseEventIterator")])
def test_a_finalizer_that_enters_a_handle_in_use_by_its_thread_gets_runtime_error(stub, case, name):
    script_handles(stub)
    [(rc, out, err)] = run_children([(_REENTRY_CHILD, [case, stub.base()])])
    assert (rc, err) == (0, "")
    expected = {"raised": "KeyboardInterrupt", "seen": ["%s is already in use in this thread" % name]}
    if case.startswith("sse"):
        expected["after"] = {"n": 2}  # the interrupted wait left the stream as it was
    assert json.loads(out) == expected


# The garbage collector runs inside next() (at an allocation of the event's objects),
# and a finalizer reads the iterator: the handle is free by then, so the
# finalizer's call is served (the next event) and the outer call returns its own.
_GC_INSIDE_NEXT_CHILD = textwrap.dedent(
    """
    import gc, json, sys
    import orvex_ai_py as m

    it = m.stream_sse_events(sys.argv[1] + "/sse/three")
    in_finalizer = []

    class Reader:
        def __del__(self):
            in_finalizer.append(next(it)["n"])

    gc.disable()
    garbage = Reader()
    garbage.cycle = garbage
    del garbage
    gc.set_threshold(1)
    gc.enable()
    first = next(it)["n"]
    gc.disable()
    print(json.dumps({"first": first, "in_finalizer": in_finalizer, "rest": [e["n"] for e in it]}), flush=True)
    """
)


def test_the_garbage_collector_inside_next_may_use_the_iterator(stub):
    # Two hundred lists in each event: more than the interpreter keeps for reuse, so
    # that making them counts as allocations for the collector.
    events = ['data: {"n": %d, "pad": %s}\n\n' % (n, json.dumps([[]] * 200)) for n in (1, 2, 3)]
    stub.script("GET", "/sse/three", [{"sse": events + ["data: [DONE]\n\n"]}])
    [(rc, out, err)] = run_children([(_GC_INSIDE_NEXT_CHILD, [stub.base()])])
    assert (rc, err) == (0, "")
    assert json.loads(out) == {"first": 1, "in_finalizer": [2], "rest": [3]}


# ---------------------------------------------------------------- Ctrl-C during a local SQL statement

_ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "

_SQL_CHILD = textwrap.dedent(
    """
    import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
    import json, os, signal, sys, threading, time
    import orvex_ai_py as m
    from support.frames import act_in_call

    kind, path = sys.argv[1], sys.argv[2]
    store = m.LibsqlTraceStorage.memory() if kind == "memory" else m.LibsqlTraceStorage.file(path)
    store.query("CREATE TABLE t(x)")
    store.query("INSERT INTO t VALUES (0)")
    statements = {"select": %(endless)r + "SELECT max(x) FROM c",
                  "insert": "INSERT INTO t " + %(endless)r + "SELECT x FROM c"}
    out = {}

    def the_statement(sql):
        store.query(sql)

    for name, sql in statements.items():
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        act_in_call(threading.main_thread(), "the_statement", interrupt)
        try:
            the_statement(sql)
            out[name] = "returned"
        except KeyboardInterrupt:
            out[name] = "KeyboardInterrupt"
            out[name + "_seconds"] = time.monotonic() - sent[0]
    out["rows"] = store.query("SELECT x FROM t")
    store.query("INSERT INTO t VALUES (1)")
    out["after"] = store.query("SELECT x FROM t")
    print(json.dumps(out), flush=True)
    """
    % {"endless": _ENDLESS}
)


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_ctrl_c_interrupts_an_endless_local_statement(kind, tmp_path):
    path = str(tmp_path / "traces.db")
    [(rc, out, err)] = run_children([(_SQL_CHILD, [kind, path])])
    assert (rc, err) == (0, "")
    got = json.loads(out)
    # Each endless statement is interrupted at once (the bound is generous for busy
    # machines), the insert's rows are rolled back, and the store answers afterwards.
    assert got.pop("select_seconds") < 5 and got.pop("insert_seconds") < 5
    assert got == {"select": "KeyboardInterrupt", "insert": "KeyboardInterrupt", "rows": [{"x": 0}],
                   "after": [{"x": 0}, {"x": 1}]}
    if kind == "file":
        store = m.LibsqlTraceStorage.file(path)
        assert store.query("SELECT x FROM t") == [{"x": 0}, {"x": 1}]
        assert store.query("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
        store.close()
