"""The module in a process that forks (os.fork(), multiprocessing's fork start method),
with real processes and the stand-in service on 127.0.0.1: a forked child is a process
of its own. A client shared by parent and children gets every answer its own caller's;
deadlines and poll intervals fire in a child; a multiprocessing pool returns; a child
that drops an inherited stream leaves the parent's stream alone; an inherited stream
or trace store fails at once in the child, saying to open it again there; a fork never
waits long for SQLite's own locks, whoever uses SQLite in the parent (the module's stores,
Python's sqlite3), and a child forked while another thread held one refuses SQLite at
once, saying why.

Every scenario runs as a script in a fresh interpreter (the test process itself never
forks); each child it forks is killed when it has not ended in time, so a regression
fails instead of hanging the suite."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.service_env import stub, clean_env  # noqa: E402,F401

# What every script starts with. `in_child(work)` forks; the child runs `work()` and
# hands back what it returns (or the exception it raised) as JSON, then ends; the
# parent goes on at once and calls the returned function to wait for that answer (the
# child is killed when it has not ended within `limit` seconds).
PRELUDE = textwrap.dedent(
    """
    import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
    import gc, json, os, signal, sys, time, warnings
    # Python 3.12 and later warn on a fork while threads run; the fork is the point here.
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
    import orvex_ai_py as m

    BASE = sys.argv[1]

    def in_child(work, limit=30.0, exit_normally=False):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            start = time.monotonic()
            try:
                out = {"ok": work()}
            except BaseException as e:
                out = {"error": type(e).__name__, "text": str(e)}
            out["secs"] = time.monotonic() - start
            os.write(w, json.dumps(out).encode())
            os.close(w)
            if exit_normally:
                raise SystemExit(0)  # the interpreter's own end, dropping what is left
            os._exit(0)
        os.close(w)

        def wait():
            deadline = time.monotonic() + limit
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    return {"error": "hung", "text": "the child did not end within %s s" % limit, "exit": None}
                time.sleep(0.01)
            data = b""
            while chunk := os.read(r, 65536):
                data += chunk
            os.close(r)
            out = json.loads(data)
            out["exit"] = os.waitstatus_to_exitcode(status)
            return out

        wait.pid = pid
        return wait

    def answer(value):
        print(json.dumps(value), flush=True)
    """
)


def run(stub, body, *args, timeout=90, before=""):
    """Runs PRELUDE + body with the stand-in's base URL; its answer (the last line).
    `before` runs first, before the module is imported."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = before + "\n" + PRELUDE + textwrap.dedent(body)
    # A group of its own: on time-out the script and every child it forked are ended.
    proc = subprocess.Popen([sys.executable, "-c", script, stub.base(), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        pytest.fail("the script did not end within %s s: %s" % (timeout, stderr[-2000:]))
    assert proc.returncode == 0, stderr
    assert stderr == ""
    import json

    return json.loads(stdout.splitlines()[-1])


# ---------------------------------------------------------------- one client, two processes


def test_a_client_shared_by_parent_and_children_gets_its_own_answers(stub):
    # The client's pool holds a kept-alive connection when the children are forked;
    # then three processes each make their calls at the same time through it. Every
    # answer echoes the query of the request it answers.
    out = run(stub, """
        client = m.HttpClient(BASE, "k", 30)
        client.get_json("/echo", {"who": "warm-up"})

        def calls(who, n=int(sys.argv[2])):
            wrong = 0
            for i in range(n):
                answer_to = client.get_json("/echo", [("who", who), ("n", str(i))])["query"]
                wrong += answer_to != "who=%s&n=%d" % (who, i)
            return wrong

        waits = [in_child(lambda who=who: calls(who), limit=60) for who in ("c1", "c2")]
        parent = calls("p")
        children = [w() for w in waits]
        answer({"parent": parent, "children": children, "after": client.get_json("/echo", {"who": "p"})["query"]})
    """, 2000)
    assert out["parent"] == 0
    for child in out["children"]:
        assert child["exit"] == 0 and child.get("ok") == 0, child
    assert out["after"] == "who=p"


def test_forks_while_other_threads_are_inside_calls(stub):
    # Four threads of the parent keep requests going (the pool's drivers, the runtime's
    # locks and the threads' waits all in use) while the main thread forks one child
    # after another; each child makes its calls through the same client.
    out = run(stub, """
        import threading

        client = m.HttpClient(BASE, "k", 30)
        stop = threading.Event()
        wrong = []

        def busy(who):
            i = 0
            while not stop.is_set():
                i += 1
                if client.get_json("/echo", [("who", who), ("n", str(i))])["query"] != "who=%s&n=%d" % (who, i):
                    wrong.append(who)

        threads = [threading.Thread(target=busy, args=("t%d" % k,)) for k in range(4)]
        for t in threads:
            t.start()

        def calls(who):
            return sum(client.get_json("/echo", {"who": who, "n": str(i)})["query"] != "who=%s&n=%d" % (who, i)
                       for i in range(100))

        children = [in_child(lambda who="c%d" % k: calls(who))() for k in range(8)]
        stop.set()
        for t in threads:
            t.join()
        answer({"children": children, "wrong": wrong})
    """)
    assert out["wrong"] == []
    for child in out["children"]:
        assert child["exit"] == 0 and child.get("ok") == 0, child


def test_ctrl_c_ends_a_wait_in_a_child_forked_from_another_thread(stub):
    # The thread that forked is the child's main thread: its waits answer Ctrl-C there.
    out = run(stub, """
        import threading, urllib.request

        m.HttpClient(BASE, "k", 30).get_json("/echo")

        def work():
            try:
                m.HttpClient(BASE, "k", 60).get_json("/slow", {"delay": "30"})
                return "answered"
            except KeyboardInterrupt:
                return "interrupted"

        urllib.request.urlopen(BASE + "/__log").read()
        box = {}
        forker = threading.Thread(target=lambda: box.setdefault("wait", in_child(work)))
        forker.start()
        forker.join()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:  # until the child's request is in
            if any(r["path"] == "/slow" for r in json.loads(urllib.request.urlopen(BASE + "/__log").read())):
                break
            time.sleep(0.02)
        time.sleep(0.2)
        os.kill(box["wait"].pid, signal.SIGINT)
        answer(box["wait"]())
    """)
    assert out["exit"] == 0 and out.get("ok") == "interrupted", out
    assert out["secs"] < 15


# ---------------------------------------------------------------- deadlines in a child

# Each case: what the stand-in answers, and the call that the child makes (every one
# must fail by its own deadline or poll budget of about a second).
DEADLINES = {
    "get_json, a client made before the fork": (
        [],
        "early.get_json('/slow', {'delay': '20'})",
        "timed out",
    ),
    "get_json, a client made in the child": (
        [],
        "m.HttpClient(BASE, 'k', 2).get_json('/slow', {'delay': '20'})",
        "timed out",
    ),
    "poll_job": (
        [("GET", "/api/v1/offline/jobs/j1", [{"json": {"job_id": "j1", "status": "running"}}])],
        "m.OrvexClient(api_key='k', base_url=BASE).poll_job('j1', 1.0, 0.05)",
        "timeout: job j1 did not complete within 1 seconds",
    ),
    "wait_for_healthy": (
        [("GET", "/health", [{"json": {"healthy": False}}])],
        "m.ContainerClient(BASE).wait_for_healthy(1.0, 0.05)",
        "did not become healthy within 1 seconds",
    ),
    "stream_sse_events": (
        [("GET", "/held", [{"sse": ["data: {}\\n\\n"], "hold": True}])],
        "list(m.stream_sse_events(BASE + '/held', timeout=1))",
        "timed out",
    ),
    "poll_until_complete": (
        [("GET", "/api/v1/offline/jobs/pl-1", [{"json": {"job_id": "pl-1", "status": "running"}}])],
        "m.PromptLearningJob.from_job_id('pl-1', api_key='k', base_url=BASE).poll_until_complete(1.0, 0.05)",
        "did not complete within 1",
    ),
}


@pytest.mark.parametrize("case", list(DEADLINES))
def test_deadlines_and_poll_intervals_fire_in_a_child(stub, case):
    routes, call, text = DEADLINES[case]
    for method, path, replies in routes:
        stub.script(method, path, replies)
    # The parent's runtime runs (threads, reactor, a pooled connection) when it forks.
    out = run(stub, """
        early = m.HttpClient(BASE, "k", 2)
        early.get_json("/echo")
        child = in_child(lambda: eval(sys.argv[2]))()
        answer({"child": child, "parent": early.get_json("/echo", {"after": "1"})["query"]})
    """, call)
    child = out["child"]
    assert child["exit"] == 0, child
    assert "error" in child and child["error"] != "hung", child
    assert text in child["text"].lower()
    assert child["secs"] < 15
    assert out["parent"] == "after=1"


# ---------------------------------------------------------------- multiprocessing


def test_a_multiprocessing_pool_with_fork_returns(stub):
    out = run(stub, """
        import multiprocessing

        client = m.HttpClient(BASE, "k", 30)
        client.get_json("/echo")

        def work(i):
            return client.get_json("/echo", {"i": str(i)})["query"] == "i=%d" % i

        with multiprocessing.get_context("fork").Pool(3) as pool:
            results = pool.map_async(work, range(60)).get(timeout=60)
        answer({"results": results, "after": client.get_json("/echo", {"i": "x"})["query"]})
    """)
    assert out == {"results": [True] * 60, "after": "i=x"}


# ---------------------------------------------------------------- inherited streams


@pytest.fixture
def events(stub):
    """A stream of 60 events {"n": 0} ... {"n": 59}, one every 20 ms."""
    stub.script("GET", "/events", [{"sse": [{"every": 0.02, "data": '{"n": %d}', "count": 60}]}])
    return "/events"


def test_children_dropping_an_inherited_iterator_leave_the_parents_stream(stub, events):
    out = run(stub, """
        it = m.stream_sse_events(BASE + sys.argv[2], timeout=20)
        seen = [next(it)["n"]]

        def drop():
            global it
            del it
            gc.collect()
            return "dropped"

        # Forked while the parent is between two reads; each child drops its copy and
        # ends as an interpreter does.
        waits = [in_child(drop, exit_normally=True) for _ in range(4)]
        children = [w() for w in waits]
        seen += [e["n"] for e in it]
        answer({"children": children, "seen": seen})
    """, events)
    for child in out["children"]:
        assert child["exit"] == 0 and child.get("ok") == "dropped", child
    assert out["seen"] == list(range(60))


def test_an_inherited_iterator_fails_at_once_in_the_child(stub, events):
    out = run(stub, """
        it = m.stream_sse_events(BASE + sys.argv[2], timeout=20)
        first = next(it)["n"]

        def use():
            try:
                next(it)
                return "read"
            except Exception as e:
                failure = {"kind": type(e).__name__, "text": str(e)}
            # A stream opened in the child is its own.
            fresh = m.stream_sse_events(BASE + "/events")
            return {"failure": failure, "fresh": next(fresh)["n"], "rest": [e["n"] for e in it]}

        child = in_child(use)()
        answer({"child": child, "first": first, "rest": [e["n"] for e in it]})
    """, events)
    child = out["child"]
    assert child["exit"] == 0 and "ok" in child, child
    failure = child["ok"]["failure"]
    assert "forked" in failure["text"] and "open it again in this process" in failure["text"], failure
    assert child["ok"]["fresh"] == 0
    assert child["ok"]["rest"] == []  # the failure ended the inherited iterator
    assert child["secs"] < 15  # at once, not after the stream's 1.2 s
    assert [out["first"]] + out["rest"] == list(range(60))


# ---------------------------------------------------------------- an inherited trace store


def test_an_inherited_trace_store_fails_at_once_and_is_dropped_harmlessly(stub, tmp_path):
    out = run(stub, """
        path = sys.argv[2]
        store = m.LibsqlTraceStorage.file(path)
        store.query("CREATE TABLE t (x INTEGER)")
        store.query("INSERT INTO t VALUES (1)")
        tracer = m.SessionTracer.file(sys.argv[3])
        tracer.start_session("s1")

        def use():
            global store
            failures = []
            for call in (lambda: store.query("SELECT count(*) AS n FROM t"), tracer.end_session):
                try:
                    call()
                    failures.append("answered")
                except Exception as e:
                    failures.append({"kind": type(e).__name__, "text": str(e)})
            del store  # dropped in the child: the parent's connection is not closed here
            gc.collect()
            # Opened again in this process, the same file is the child's to use.
            own = m.LibsqlTraceStorage.file(path)
            own.query("INSERT INTO t VALUES (2)")
            own.close()
            return failures

        child = in_child(use, exit_normally=True)()
        store.query("INSERT INTO t VALUES (3)")
        rows = store.query("SELECT x FROM t ORDER BY x")
        answer({"child": child, "rows": [r["x"] for r in rows],
                "check": store.query("PRAGMA integrity_check"), "session": tracer.end_session()["session_id"],
                "saved": tracer.query("SELECT session_id FROM session_traces")})
    """, tmp_path / "traces.db", tmp_path / "tracer.db")
    child = out["child"]
    assert child["exit"] == 0 and "ok" in child, child
    for failure in child["ok"]:  # the store's own query, and a tracer's session saved through its store
        assert failure != "answered"
        assert "forked" in failure["text"] and "open the store again in this process" in failure["text"], failure
    assert child["secs"] < 15
    assert out["rows"] == [1, 2, 3]
    assert out["check"] == [{"integrity_check": "ok"}]
    assert out["session"] == "s1" and out["saved"] == [{"session_id": "s1"}]


# ---------------------------------------------------------------- the shared client handed to Python


def test_a_child_gets_a_shared_http_client_of_its_own(stub):
    # The parent's httpx client holds the parent's connections: the child never uses it.
    out = run(stub, """
        first = m.container_get_shared_http_client()

        def child():
            own = m.container_get_shared_http_client()
            return {"own": own is not first, "kept": m.container_get_shared_http_client() is own}

        answer({"child": in_child(child)(), "parent": m.container_get_shared_http_client() is first})
    """)
    assert out["child"]["ok"] == {"own": True, "kept": True}, out["child"]
    assert out["parent"] is True


# ---------------------------------------------------------------- objects in use at the fork

# Each case: what the stand-in answers, what a thread of the parent is in the middle of
# when the main thread forks, and the call the child then makes on the same object. The
# thread's lock on the object is never let go in the child: the call fails at once.
IN_USE = {
    "an SSE iterator": (
        [("GET", "/held", [{"sse": [{"every": 0, "data": '{"n": %d}', "count": 1}], "hold": True}])],
        "obj = m.stream_sse_events(BASE + '/held', timeout=60); next(obj)",
        "next(obj)",
        "next(obj)",
    ),
    "a prompt-learning job": (
        [("GET", "/api/v1/offline/jobs/pl-1", [{"json": {"job_id": "pl-1", "status": "running"}}])],
        "obj = m.PromptLearningJob.from_job_id('pl-1', api_key='k', base_url=BASE)",
        "obj.poll_until_complete(60.0, 0.05)",
        "obj.get_status()",
    ),
    "a trace store": (
        [],
        "obj = m.LibsqlTraceStorage.memory()",
        "obj.query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c')",
        "obj.query('SELECT 1 AS one')",
    ),
}


@pytest.mark.parametrize("case", list(IN_USE))
def test_an_object_in_use_by_another_thread_at_the_fork_fails_at_once_in_the_child(stub, case):
    routes, make, busy, call = IN_USE[case]
    for method, path, replies in routes:
        stub.script(method, path, replies)
    out = run(stub, """
        import threading
        from support.frames import wait_in_call

        exec(sys.argv[2])

        def busy():
            exec(sys.argv[3])

        thread = threading.Thread(target=busy, daemon=True)
        thread.start()
        wait_in_call(thread, "<module>")  # the thread is in the call, holding the object
        # A call that takes its object's lock on the runtime (the store's) may have let
        # the interpreter lock go a moment before it holds the object: a child forked in
        # that moment finds the object free, and the object itself refuses the child as
        # forked. Such a fork is made again, until one finds the object in use.
        for attempt in range(100):
            child = in_child(lambda: eval(sys.argv[4]))()
            if "was forked from its parent" not in child.get("text", ""):
                break
            time.sleep(0.02)
        answer({"child": child})
        os._exit(0)  # the thread is still in its call
    """, make, busy, call)
    child = out["child"]
    assert child["exit"] == 0, child
    assert child.get("error") == "RuntimeError", child
    assert "was in use by another thread when this process was forked" in child["text"], child
    assert "again" in child["text"]
    assert child["secs"] < 15


# ---------------------------------------------------------------- children of a parent busy in SQLite


FORKED_INSIDE_SQLITE = "this process was forked while another thread was inside SQLite"


# Each case: the mutex of SQLite's that a thread holds at the fork, what runs before the
# module is imported, what used SQLite in the parent before the fork, and whether SQLite
# keeps usage counts there (they take its allocator's mutex at every allocation). The
# module starts SQLite at its import, without counts, unless another user started it
# first; a fork takes SQLite's mutexes whoever used them.
HELD = {
    # A store of the module's in use; an application's mutex, whose holder needs the
    # interpreter lock to let go.
    "an application's mutex, a store open": (8, "", "inherited = m.LibsqlTraceStorage.memory()", False),
    # Python's sqlite3 started SQLite, with counts; no store was ever opened here: a
    # child's first allocation in SQLite needs the allocator's mutex.
    "the allocator's, Python's sqlite3 started first": (
        3, "import sqlite3", "inherited = None; con = sqlite3.connect(':memory:'); con.execute('SELECT 1')", True),
    # Python's sqlite3 imported after the module and used on a file; no store opened: a
    # child's store file is opened under the file layer's mutex.
    "the file layer's, Python's sqlite3 on a file": (
        11, "",
        "import sqlite3; inherited = None; con = sqlite3.connect(root + '/py.db'); con.execute('CREATE TABLE t (x)')",
        False),
}


@pytest.mark.parametrize("case", list(HELD))
def test_a_fork_while_a_thread_holds_a_lock_of_sqlite_never_waits(stub, tmp_path, case):
    # A thread holds one of SQLite's process-wide mutexes and needs the interpreter lock
    # (which the forking thread holds) before it lets go: the fork goes on within a short
    # bound, and the child (and a child of its own) refuses SQLite at once, saying why.
    # Once the mutex is let go, a fork gives a child that opens stores as usual.
    mutex_id, before, setup, counts = HELD[case]
    out = run(stub, """
        import ctypes, threading

        root = sys.argv[2]
        sqlite = ctypes.CDLL("libsqlite3.so.0")  # the library the module uses, already loaded
        sqlite.sqlite3_mutex_alloc.restype = ctypes.c_void_p
        sqlite.sqlite3_mutex_alloc.argtypes = [ctypes.c_int]
        sqlite.sqlite3_mutex_enter.argtypes = [ctypes.c_void_p]
        sqlite.sqlite3_mutex_leave.argtypes = [ctypes.c_void_p]
        sqlite.sqlite3_memory_used.restype = ctypes.c_int64
        exec(sys.argv[4])  # what used SQLite before the fork
        if inherited is not None:
            inherited.query("SELECT 1 AS one")
        counts = sqlite.sqlite3_memory_used() > 0

        def outcome(call):
            try:
                return {"ok": call()}
            except Exception as e:
                return {"error": type(e).__name__, "text": str(e)}

        def uses(name):
            out = {
                "memory": outcome(lambda: m.LibsqlTraceStorage.memory().query("SELECT 1 AS one")),
                "file": outcome(lambda: m.LibsqlTraceStorage.file(root + "/" + name).query("SELECT 2 AS two")),
                "tracer": outcome(lambda: m.SessionTracer().start_session("s")),
                "file made": os.path.exists(root + "/" + name),
            }
            if inherited is not None:
                out["inherited"] = outcome(lambda: inherited.query("SELECT 3 AS three"))
            return out

        def in_busy_child():
            mine = uses("child.db")
            pid = os.fork()  # a child of the child: it inherits the held mutex too
            if pid == 0:
                grandchild = uses("grandchild.db")
                ok = grandchild["memory"].get("error") == "RuntimeError" and not grandchild["file made"]
                os._exit(3 if ok else 4)
            mine["grandchild exit"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            return mine

        mutex = sqlite.sqlite3_mutex_alloc(int(sys.argv[3]))
        held, release = threading.Event(), threading.Event()

        def holder():
            sqlite.sqlite3_mutex_enter(mutex)
            held.set()
            release.wait()  # Python code: needs the interpreter lock to go on
            sqlite.sqlite3_mutex_leave(mutex)

        thread = threading.Thread(target=holder)
        thread.start()
        held.wait(10)
        start = time.monotonic()
        busy = in_child(in_busy_child, limit=20)
        forked_in = time.monotonic() - start
        busy = busy()
        release.set()
        thread.join(10)
        free = in_child(lambda: uses("free.db"), limit=20)()
        answer({"forked_in": forked_in, "busy": busy, "free": free, "counts": counts,
                "parent": outcome(lambda: (m.LibsqlTraceStorage.memory() if inherited is None else inherited)
                                  .query("SELECT 4 AS four"))})
    """, tmp_path, mutex_id, setup, before=before)
    assert out["forked_in"] < 5, out  # within the bound (it used to wait for ever)
    assert out["counts"] == counts, out
    busy, free = out["busy"], out["free"]
    assert busy["exit"] == 0 and "ok" in busy, busy
    for use in ("memory", "file", "tracer"):
        failure = busy["ok"][use]
        assert failure["error"] == "RuntimeError", busy
        assert failure["text"].startswith(FORKED_INSIDE_SQLITE), failure
        assert "spawn" in failure["text"], failure
    assert not busy["ok"]["file made"]
    if "inherited" in busy["ok"]:
        assert "open the store again in this process" in busy["ok"]["inherited"]["text"], busy
    assert busy["ok"]["grandchild exit"] == 3, busy
    assert busy["secs"] < 5, busy
    assert free["exit"] == 0 and free["ok"]["memory"] == {"ok": [{"one": 1}]}, free
    assert free["ok"]["file"] == {"ok": [{"two": 2}]} and free["ok"]["tracer"] == {"ok": "s"}, free
    assert out["parent"] == {"ok": [{"four": 4}]}


# What the parent's two busy threads do: write trace sessions through the module (an
# in-memory store and a file), or run Python's sqlite3 (started before the module, so
# SQLite keeps usage counts; an in-memory database and a file), no store of the
# module's ever opened in the parent; what runs before the module is imported, and how
# many children are forked by hand (beside Python's sqlite3, most of them met one of
# SQLite's mutexes held before the fork waited for it).
NEIGHBOURS = {"trace stores": ("", 12), "Python's sqlite3": ("import sqlite3", 4)}


@pytest.mark.parametrize("neighbour", list(NEIGHBOURS))
def test_children_of_a_parent_busy_in_sqlite_open_stores_of_their_own(stub, tmp_path, neighbour):
    # Two threads of the parent use SQLite all the time, so that a fork meets SQLite's
    # own locks held by one of them; every child (forked by hand, and the workers of a
    # multiprocessing pool, each writing one session) either opens new stores and uses
    # them as a process of its own or, forked while a thread was inside SQLite, is
    # refused SQLite at once; none waits. A fork once the threads have stopped gives a
    # child that opens stores.
    out = run(stub, """
        import multiprocessing, threading

        root = sys.argv[2]
        stop = threading.Event()
        written = [0, 0]

        def writer(i):
            if sys.argv[4]:
                cache_writer(i)
                return
            tracer = m.SessionTracer(m.LibsqlTraceStorage.file(root + "/parent.db") if i else None)
            while not stop.is_set():
                written[i] += 1
                tracer.start_session("p%d-%d" % (i, written[i]))
                tracer.start_timestep("step")
                tracer.record_event({"system_instance_id": "p", "time_record": {"event_time": 1.0}, "reward": 1.0})
                tracer.record_message({"content": {"text": "x" * 200}, "message_type": "user",
                                       "time_record": {"event_time": 1.0}})
                tracer.end_session()

        def cache_writer(i):
            db = sqlite3.connect(root + "/cache.db" if i else ":memory:", check_same_thread=False)
            db.execute("PRAGMA synchronous=OFF")
            db.execute("CREATE TABLE c (k INTEGER PRIMARY KEY, v TEXT)")
            while not stop.is_set():
                written[i] += 1
                db.execute("INSERT OR REPLACE INTO c VALUES (?, ?)", (written[i] % 100, "v" * 200))
                db.commit()
                # Many small allocations inside SQLite, the interpreter lock let go.
                db.execute("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 500) "
                           "SELECT count(DISTINCT printf('%d-%s', x, x * 7)) FROM r").fetchall()
            db.close()

        def task(i):
            try:
                tracer = m.SessionTracer()
            except RuntimeError as e:
                return str(e)
            tracer.start_session("c%d" % i)
            tracer.record_event({"system_instance_id": "c", "time_record": {"event_time": 1.0}, "reward": 1.0})
            own = m.LibsqlTraceStorage.file(root + "/child-%d-%d.db" % (os.getpid(), i))
            own.query("CREATE TABLE t (x INTEGER)")
            own.query("INSERT INTO t VALUES (?)", [i])
            return [tracer.end_session()["session_id"], own.query("SELECT x FROM t")[0]["x"]]

        writers = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
        for t in writers:
            t.start()
        deadline = time.monotonic() + 20
        while min(written) < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        children = [in_child(lambda k=k: task(k), limit=20)() for k in range(int(sys.argv[3]))]
        with multiprocessing.get_context("fork").Pool(4) as pool:
            try:
                pooled = pool.map_async(task, range(8)).get(30)
            except multiprocessing.TimeoutError:
                pooled = "hung"
        stop.set()
        for t in writers:
            t.join()
        after = in_child(lambda: task(99), limit=20)()
        answer({"children": children, "pooled": pooled, "written": written, "after": after})
    """, tmp_path, NEIGHBOURS[neighbour][1], "sqlite3" if NEIGHBOURS[neighbour][0] else "",
        before=NEIGHBOURS[neighbour][0])

    def works_or_is_refused(k, got):
        return got == ["c%d" % k, k] or (isinstance(got, str) and got.startswith(FORKED_INSIDE_SQLITE))

    for k, child in enumerate(out["children"]):
        assert child["exit"] == 0 and works_or_is_refused(k, child.get("ok")), child
        assert child["secs"] < 15, child
    assert out["pooled"] != "hung"
    assert all(works_or_is_refused(k, got) for k, got in enumerate(out["pooled"])), out["pooled"]
    assert min(out["written"]) > 5
    assert out["after"]["ok"] == ["c99", 99], out["after"]


# ---------------------------------------------------------------- a call inherited by a child

# Each case: the object made before, the call under way when a signal handler forks, the
# same object's next call in the child with what it gives (None: it answers), and a
# fresh object's call there.
INHERITED = {
    "an HTTP call": (
        "obj = m.HttpClient(BASE, 'k', 5)",
        "obj.get_json('/slow', {'delay': '1.5'})",
        ("obj.get_json('/echo')", None),
        "m.HttpClient(BASE, 'k', 5).get_json('/echo', {'fresh': '1'})['query']",
    ),
    "a local query": (
        "obj = m.LibsqlTraceStorage.memory()",
        "obj.query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
        "SELECT count(*) AS n FROM c')",
        ("obj.query('SELECT 1 AS one')", "was in use by another thread when this process was forked"),
        "m.LibsqlTraceStorage.memory().query('SELECT 1 AS one')",
    ),
    # Packing runs on the caller's thread, which runs the handlers within it: the child
    # stops packing at its next look and the call fails there.
    "packing a build context": (
        "import tempfile; D = tempfile.mkdtemp(); open(D + '/Dockerfile', 'w').write('FROM scratch'); "
        "f = open(D + '/weights.bin', 'wb'); f.truncate(512 << 20); f.close(); obj = None",
        "m.container_deploy_from_dir('n', 'Dockerfile', D, 'run', backend_url=BASE, api_key='k')",
        ("obj", None),
        "m.HttpClient(BASE, 'k', 5).get_json('/echo', {'fresh': '1'})['query']",
    ),
}


@pytest.mark.parametrize("case", list(INHERITED))
def test_a_call_under_way_when_a_signal_handler_forks_fails_at_once_in_the_child(stub, case):
    make, call, (again, again_text), fresh = INHERITED[case]
    out = run(stub, """
        import threading
        from support.frames import wait_in_call

        exec(sys.argv[2])
        box = {}

        def on_usr1(signum, frame):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                box.update(pipe=w, forked_at=time.monotonic())
            else:
                os.close(w)
                box["child"] = (pid, r)

        def the_call():
            return eval(sys.argv[3])

        def signal_once_inside():
            wait_in_call(threading.main_thread(), "the_call")
            os.kill(os.getpid(), signal.SIGUSR1)

        signal.signal(signal.SIGUSR1, on_usr1)
        threading.Thread(target=signal_once_inside, daemon=True).start()
        start = time.monotonic()
        try:
            result = {"ok": the_call()}
        except Exception as e:
            result = {"error": type(e).__name__, "text": str(e)}
        if "pipe" in box:  # the child, back from the handler
            result["secs"] = time.monotonic() - box["forked_at"]
            try:
                eval(sys.argv[4])
                result["again"] = "answered"
            except Exception as e:
                result["again"] = {"error": type(e).__name__, "text": str(e)}
            result["fresh"] = eval(sys.argv[5])
            os.write(box["pipe"], json.dumps(result).encode())
            os._exit(0)
        result["secs"] = time.monotonic() - start
        pid, r = box["child"]
        deadline = time.monotonic() + 10
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                answer({"parent": result, "child": "hung"})
                sys.exit(0)
            time.sleep(0.01)
        answer({"parent": result, "child": json.loads(os.read(r, 65536))})
    """, make, call, again, fresh)
    child, parent = out["child"], out["parent"]
    assert child != "hung"
    assert child.get("error") == "RuntimeError", child
    assert "under way when this process was forked" in child["text"] and "again" in child["text"], child
    assert child["secs"] < 2, child  # at once, not when the parent's call ends
    if again_text:
        assert child["again"]["error"] == "RuntimeError" and again_text in child["again"]["text"], child
    else:
        assert child["again"] == "answered", child
    assert child["fresh"] in ("fresh=1", [{"one": 1}]), child
    # The parent's call went on unharmed.
    assert "ok" in parent, parent
    if case == "packing a build context":
        assert parent["ok"]["deployment_id"] == "dep-1", parent
        assert child["secs"] < parent["secs"] / 2, out  # the child packed no further
    else:
        assert parent["ok"] in ({"slow": True}, [{"n": 3000000}]), parent
