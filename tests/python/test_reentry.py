"""A call that a thread makes while it is inside another call on the same object (a
signal handler run while the call waits, a finalizer, a callback) is refused at once
with RuntimeError when the enclosing call holds, or waits for, a lock that it needs:
the trace store's connection, the tracer's locks, a handle's lock. The enclosing call
then completes and the object stays usable. A nested call that needs none of what the
enclosing call holds (the tracer's readers, a tracer that does not write to the store)
works. Each case runs in a child process of its own (a deadlock there is a killed child
and a failed test, not a hung suite)."""

import json
import os
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.processes import run_children  # noqa: E402

STORE = "LibsqlTraceStorage is already in use in this thread"
TRACER = "SessionTracer is already in use in this thread"

# The main thread runs `outer` (a call that holds the store or the tracer for a while);
# once it is inside, a thread sends the signal whose handler runs `nested`.
_CHILD = textwrap.dedent(
    """
    import gc, json, os, signal, sys, threading, time, weakref
    import orvex_ai_py as m
    from support.frames import wait_in_call

    case = sys.argv[1]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    LONG = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
            "SELECT count(*) AS n FROM c")
    EVENT = {"event_type": "runtime", "system_instance_id": "agent", "time_record": {"event_time": 1.0},
             "actions": [1]}
    store = m.LibsqlTraceStorage.memory()
    tracer = m.SessionTracer(store)
    tracer.start_session("s1")
    tracer.start_timestep("t1")
    seen = []

    def attempt(name, call):
        try:
            call()
            seen.append([name, "done"])
        except RuntimeError as e:
            seen.append([name, str(e)])

    def query():
        attempt("query", lambda: store.query("SELECT 1 AS one"))

    def record_and_end():
        attempt("record_event", lambda: tracer.record_event(EVENT))
        attempt("end_session", lambda: tracer.end_session())

    class Finalized:
        def __del__(self):
            query()

    def finalizer():
        garbage = Finalized()
        garbage.cycle = garbage
        del garbage
        gc.collect()

    def callback():
        class Target:
            pass
        target = Target()
        keep = weakref.ref(target, lambda ref: record_and_end())
        del target
        return keep

    def signal_when_inside(sig):
        def later():
            wait_in_call(threading.main_thread(), "outer_call")
            os.kill(os.getpid(), sig)
        threading.Thread(target=later, daemon=True).start()

    def holding_the_store():
        return store.query(LONG)

    def start_holder():
        holder = threading.Thread(target=holding_the_store)
        holder.start()
        wait_in_call(holder, "holding_the_store")
        return holder

    holder = None
    if case == "store-query":
        nested, sig = query, signal.SIGTERM
        outer = lambda: store.query(LONG)
    elif case == "tracer-in-store":
        nested, sig = record_and_end, signal.SIGUSR1
        outer = lambda: tracer.query(LONG)
    elif case == "tracer-locks":
        # Another thread holds the store; the main thread's end_session waits for it
        # with the tracer's locks held (and in the store's queue).
        holder = start_holder()
        nested, sig = record_and_end, signal.SIGUSR1
        outer = lambda: tracer.end_session()
    elif case == "store-queue":
        # Another thread holds the store; the main thread's query waits for it.
        holder = start_holder()
        nested, sig = query, signal.SIGTERM
        outer = lambda: store.query("SELECT 3 AS three")
    elif case == "finalizer":
        nested, sig = finalizer, signal.SIGUSR1
        outer = lambda: store.query(LONG)
    elif case == "callback":
        nested, sig = callback, signal.SIGUSR1
        outer = lambda: tracer.query(LONG)

    signal.signal(sig, lambda *args: nested())
    signal_when_inside(sig)

    def outer_call():
        return outer()

    result = outer_call()
    if holder:
        holder.join(30)
    out = {"seen": seen, "after": store.query("SELECT 2 AS two")}
    if case == "tracer-locks":
        out["ended"] = [result["session_id"], [s["step_id"] for s in result["session_time_steps"]],
                        len(result["event_history"]), tracer.current_session_id()]
    else:
        # Nothing of the refused calls happened: the session is still open, and it is
        # recorded to and ended now.
        out["ended"] = [tracer.current_session_id(), isinstance(tracer.record_event(EVENT), int),
                        len(tracer.end_session()["event_history"])]
    print(json.dumps(out), flush=True)
    """
)


def run_child(script, *args, timeout=60):
    return run_children([(script, args)], timeout=timeout)[0]


OPEN_AFTER = ["s1", True, 1]  # still open; one event recorded afterwards, then ended


@pytest.mark.parametrize("case, seen, ended", [
    ("store-query", [["query", STORE]], OPEN_AFTER),
    ("store-queue", [["query", STORE]], OPEN_AFTER),
    ("tracer-in-store", [["record_event", STORE], ["end_session", STORE]], OPEN_AFTER),
    ("tracer-locks", [["record_event", TRACER], ["end_session", TRACER]], ["s1", ["t1"], 0, None]),
    ("finalizer", [["query", STORE]], OPEN_AFTER),
    ("callback", [["record_event", STORE], ["end_session", STORE]], OPEN_AFTER),
])
def test_a_nested_call_is_refused_and_the_enclosing_call_completes(case, seen, ended):
    rc, out, err = run_child(_CHILD, case)
    assert (rc, err) == (0, ""), err
    assert json.loads(out) == {"seen": seen, "after": [{"two": 2}], "ended": ended}


# A handle that another thread holds: the main thread waits for it (in the lock's
# queue) when a signal handler's finalizer uses it. Refused as for a handle the main
# thread holds itself; the main thread's call then gets the handle and completes.
_HANDLE_QUEUE_CHILD = textwrap.dedent(
    """
    import gc, json, os, signal, sys, threading, time
    import orvex_ai_py as m
    from support.frames import wait_in_call
    from support.http_base import StandInHandler, StandInServer, serve

    signal.signal(signal.SIGINT, signal.default_int_handler)
    gate = threading.Event()

    class Handler(StandInHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'data: {"n": 1}\\n\\n')
            self.wfile.flush()
            gate.wait(30)
            self.wfile.write(b'data: {"n": 2}\\n\\ndata: {"n": 3}\\n\\n')
            self.wfile.flush()

    server = StandInServer(Handler)
    serve(server)
    it = m.stream_sse_events("http://127.0.0.1:%d/sse" % server.server_address[1])
    assert next(it) == {"n": 1}
    seen, got = [], {}

    class Finalized:
        def __del__(self):
            try:
                next(it)
                seen.append("done")
            except RuntimeError as e:
                seen.append(str(e))

    def on_signal(*args):
        garbage = Finalized()
        garbage.cycle = garbage
        del garbage
        gc.collect()
        gate.set()

    def holding():
        got["holder"] = next(it)["n"]

    def waiting():
        got["main"] = next(it)["n"]

    holder = threading.Thread(target=holding, daemon=True)
    holder.start()
    wait_in_call(holder, "holding")  # the holder waits for the next event inside the iterator

    def later():
        wait_in_call(threading.main_thread(), "waiting")  # the main thread waits for the iterator's lock
        os.kill(os.getpid(), signal.SIGUSR1)

    signal.signal(signal.SIGUSR1, on_signal)
    threading.Thread(target=later, daemon=True).start()
    waiting()
    holder.join(30)
    print(json.dumps({"seen": seen, "got": got}), flush=True)
    """
)


def test_a_handle_waited_for_by_the_enclosing_call_is_refused():
    rc, out, err = run_child(_HANDLE_QUEUE_CHILD)
    assert (rc, err) == (0, ""), err
    assert json.loads(out) == {"seen": ["SseEventIterator is already in use in this thread"],
                               "got": {"holder": 2, "main": 3}}


# What a nested call does not need stays free for it: inside a query that holds the
# store, a signal handler reads the current session and step of tracers over that store
# and runs a whole session of a tracer that does not write to the store; only the calls
# that need the store are refused, and they change nothing.
_FREE_CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import orvex_ai_py as m

    case = sys.argv[1]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    LONG = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
            "SELECT count(*) AS n FROM c")
    EVENT = {"event_type": "runtime", "system_instance_id": "agent", "time_record": {"event_time": 1.0},
             "actions": [1]}
    MESSAGE = {"content": {"text": "hi"}, "message_type": "user", "time_record": {"event_time": 1.0}}
    store = m.LibsqlTraceStorage.memory()
    tracer = m.SessionTracer(store)
    tracer.start_session("s1")
    tracer.start_timestep("t1")
    other = m.SessionTracer(store)
    quiet = m.SessionTracer(store, auto_save=False)
    seen = []

    def attempt(name, call):
        try:
            seen.append([name, call()])
        except RuntimeError as e:
            seen.append([name, "refused: " + str(e)])

    def nested(*args):
        attempt("current_session_id", tracer.current_session_id)
        attempt("current_step_id", tracer.current_step_id)
        attempt("other current_session_id", other.current_session_id)
        attempt("quiet start_session", lambda: quiet.start_session("q1"))
        attempt("quiet start_timestep", lambda: quiet.start_timestep("qt"))
        attempt("quiet record_event", lambda: quiet.record_event(EVENT))
        attempt("quiet record_message", lambda: quiet.record_message(MESSAGE))
        attempt("quiet record_outcome_reward", lambda: quiet.record_outcome_reward({"total_reward": 1.0}))
        attempt("quiet current_step_id", quiet.current_step_id)
        attempt("quiet end_timestep", quiet.end_timestep)
        attempt("quiet end_session, saved", lambda: quiet.end_session())
        attempt("quiet end_session", lambda: len(quiet.end_session(save=False)["event_history"]))
        attempt("record_event", lambda: tracer.record_event(EVENT))
        attempt("other get_session", lambda: other.get_session("s1"))

    def inside(name):
        frame = sys._current_frames().get(threading.main_thread().ident)
        while frame is not None and frame.f_code.co_name != name:
            frame = frame.f_back
        return frame is not None

    def later():
        while not inside("outer_call"):
            time.sleep(0.005)
        time.sleep(0.1)  # the call holds the store by now
        os.kill(os.getpid(), signal.SIGALRM)

    signal.signal(signal.SIGALRM, nested)
    threading.Thread(target=later, daemon=True).start()
    outer = {"store-query": store.query, "tracer-query": tracer.query}[case]

    def outer_call():
        return outer(LONG)

    rows = outer_call()
    print(json.dumps({"rows": rows, "seen": seen, "sessions": store.query("SELECT session_id FROM session_traces"),
                      "after": [tracer.current_session_id(), isinstance(tracer.record_event(EVENT), int),
                                len(tracer.end_session()["event_history"])]}), flush=True)
    """
)


@pytest.mark.parametrize("case", ["store-query", "tracer-query"])
def test_calls_that_need_nothing_the_enclosing_call_holds_work_inside_it(case):
    rc, out, err = run_child(_FREE_CHILD, case)
    assert (rc, err) == (0, ""), err
    got = json.loads(out)
    assert got["rows"] == [{"n": 3000000}]
    assert got["seen"] == [
        ["current_session_id", "s1"],
        ["current_step_id", "t1"],
        ["other current_session_id", None],
        ["quiet start_session", "q1"],
        ["quiet start_timestep", None],
        ["quiet record_event", None],
        ["quiet record_message", None],
        ["quiet record_outcome_reward", None],
        ["quiet current_step_id", "qt"],
        ["quiet end_timestep", None],
        # Saving needs the store: refused before the session is taken out, so that the
        # next end finds it whole.
        ["quiet end_session, saved", "refused: " + STORE],
        ["quiet end_session", 1],
        ["record_event", "refused: " + STORE],
        ["other get_session", "refused: " + STORE],
    ]
    # Nothing of the quiet tracer reached the store; the writing tracer goes on.
    assert got["sessions"] == [{"session_id": "s1"}]
    assert got["after"] == ["s1", True, 1]
