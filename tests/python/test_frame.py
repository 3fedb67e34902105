"""The call frame, argument binding and conversions, and the class builder, through
the companion test extension orvex_ai_testext."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from support.processes import end

t = pytest.importorskip("orvex_ai_testext")

GENERIC_FAULT = "an internal fault occurred in native code"


def _child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def run_python(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=_child_env(),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---------------------------------------------------------------- descriptors

def test_function_descriptors():
    for name, sig in [
        ("noargs", "()"),
        ("defaults", "(a, b=None, c=30)"),
        ("keywords", "(a, /, b, *, c, d='x')"),
        ("collect", "(a, *args, **kwargs)"),
    ]:
        fn = getattr(t, name)
        assert fn.__module__ == "orvex_ai_testext"
        assert fn.__doc__ is None
        assert fn.__text_signature__ == sig
    assert t.__all__[:3] == ["noargs", "defaults", "optional_default"]


def test_class_descriptors():
    C = t.Counter
    assert C.__module__ == "builtins"
    assert C.__qualname__ == "Counter" and C.__name__ == "Counter"
    assert C.__text_signature__ == "(start=0, *, step=1)"
    assert C.incr.__text_signature__ == "($self, by=None)"
    assert C.incr.__doc__ is None
    assert C.from_dict.__text_signature__ == "(payload)"
    assert t.Bag.__text_signature__ == "(**kwargs)"
    for cls in (t.Counter, t.Countdown, t.Opaque, t.Bag):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.__mro__ == (cls, object)


# ---------------------------------------------------------------- binding errors

@pytest.mark.parametrize(
    "call, message",
    [
        # The interpreter's own messages for an empty signature.
        (lambda: t.noargs(1), "orvex_ai_testext.noargs() takes no arguments (1 given)"),
        (lambda: t.noargs(x=1), "orvex_ai_testext.noargs() takes no keyword arguments"),
        (lambda: t.defaults(), "defaults() missing 1 required positional argument: 'a'"),
        (lambda: t.many_required(), "many_required() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: t.many_required(1), "many_required() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: t.many_required(1, c=3), "many_required() missing 1 required positional argument: 'b'"),
        (lambda: t.defaults("a", "b", 1, 2), "defaults() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: t.typed(1, 2, 3, 4, 5, 6, 7), "typed() takes 6 positional arguments but 7 were given"),
        (lambda: t.json_echo(1, 2), "json_echo() takes 1 positional arguments but 2 were given"),
        (lambda: t.defaults("a", x=1), "defaults() got an unexpected keyword argument 'x'"),
        (lambda: t.defaults("a", a="b"), "defaults() got multiple values for argument 'a'"),
        (lambda: t.defaults("a", None, 1, c=2), "defaults() got multiple values for argument 'c'"),
        (lambda: t.keywords(1, 2), "keywords() missing 1 required keyword argument: 'c'"),
        (lambda: t.keywords(1, 2, 3), "keywords() takes 2 positional arguments but 3 were given"),
        (lambda: t.keywords(a=1, b=2, c=3), "keywords() got an unexpected keyword argument 'a'"),
        (lambda: t.Counter.from_dict(), "Counter.from_dict() missing 1 required positional argument: 'payload'"),
        (lambda: t.Counter.from_dict({}, {}), "Counter.from_dict() takes 1 positional arguments but 2 were given"),
        (lambda: t.Counter.from_dict({}, x=1), "Counter.from_dict() got an unexpected keyword argument 'x'"),
        (lambda: t.Counter.from_dict({}, payload=1), "Counter.from_dict() got multiple values for argument 'payload'"),
        (lambda: t.Counter(1, 2), "Counter.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: t.Counter(stp=2), "Counter.__new__() got an unexpected keyword argument 'stp'"),
        (lambda: t.Counter().incr(1, 2), "Counter.incr() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: t.Bag(1), "Bag.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: t.Bag(1, 2), "Bag.__new__() takes 0 positional arguments but 2 were given"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_defaults_and_none():
    assert t.defaults("a") == ("a", None, 30)
    assert t.defaults("a", None) == ("a", None, 30)
    assert t.defaults("a", b=None) == ("a", None, 30)
    assert t.defaults("a", "x", 5) == ("a", "x", 5)
    assert t.defaults(c=1, a="z") == ("z", None, 1)
    # A non-None default is taken only when the argument is omitted.
    with pytest.raises(TypeError, match=r"^argument 'c' must be int, not NoneType$"):
        t.defaults("a", c=None)
    with pytest.raises(TypeError, match=r"^argument 'a' must be str, not NoneType$"):
        t.defaults(None)
    assert t.optional_default() == 7
    assert t.optional_default(3) == 3
    with pytest.raises(TypeError, match=r"^argument 'x' must be int, not NoneType$"):
        t.optional_default(None)
    assert t.json_default() == "null"
    assert t.json_default(None) == "null"
    assert t.json_default({"b": [1], "a": 2.5}) == '{"a":2.5,"b":[1]}'
    assert t.raw() is None
    o = object()
    assert t.raw(o) is o
    assert t.keywords(1, 2, c=3) == (1, 2, 3, "x")
    assert t.keywords(1, b=2, c=3, d="y") == (1, 2, 3, "y")
    assert t.collect(1, 2, 3, x=4) == (1, (2, 3), {"x": 4})
    assert t.collect(1) == (1, (), None)
    assert t.collect(a=1, z=2) == (1, (), {"z": 2})


# ---------------------------------------------------------------- conversions

def test_typed_arguments_convert():
    assert t.typed("s", True, -2**31, -2**63, 2**64 - 1, 1) == ("s", True, -2**31, -2**63, 2**64 - 1, 1.0)
    r = t.typed(s="é😀", flag=False, i32=2**31 - 1, i64=2**63 - 1, u64=0, f=2.5)
    assert r == ("é😀", False, 2**31 - 1, 2**63 - 1, 0, 2.5)
    assert type(r[5]) is float


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"s": 1}, TypeError, "argument 's' must be str, not int"),
        ({"s": b"x"}, TypeError, "argument 's' must be str, not bytes"),
        ({"flag": 1}, TypeError, "argument 'flag' must be bool, not int"),
        ({"flag": None}, TypeError, "argument 'flag' must be bool, not NoneType"),
        ({"i32": 1.0}, TypeError, "argument 'i32' must be int, not float"),
        ({"i32": "1"}, TypeError, "argument 'i32' must be int, not str"),
        ({"i32": 2**31}, OverflowError, None),
        ({"i32": -2**31 - 1}, OverflowError, None),
        ({"i64": 2**63}, OverflowError, None),
        ({"u64": -1}, OverflowError, None),
        ({"u64": 2**64}, OverflowError, None),
        ({"f": "1.0"}, TypeError, "argument 'f' must be float, not str"),
        ({"f": 10**400}, TypeError, "argument 'f': int too large to convert to float"),
    ],
)
def test_typed_argument_errors(kwargs, exc, message):
    args = {"s": "s", "flag": True, "i32": 1, "i64": 1, "u64": 1, "f": 1.0}
    args.update(kwargs)
    with pytest.raises(exc) as info:
        t.typed(**args)
    if message:
        assert str(info.value) == message


WIDTHS = [("i8", -2**7, 2**7 - 1, "int8"), ("u8", 0, 2**8 - 1, "uint8"),
          ("i16", -2**15, 2**15 - 1, "int16"), ("u16", 0, 2**16 - 1, "uint16"),
          ("i32", -2**31, 2**31 - 1, "int32"), ("u32", 0, 2**32 - 1, "uint32"),
          ("i64", -2**63, 2**63 - 1, "int64"), ("u64", 0, 2**64 - 1, "uint64")]


@pytest.mark.parametrize("name, low, high, ctype", WIDTHS)
def test_int_arguments_of_every_width_name_the_argument(name, low, high, ctype):
    """Every width takes its whole range and refuses what lies beyond it, far beyond 64
    bits too, with OverflowError naming the argument and the type."""
    at = [w[0] for w in WIDTHS].index(name)
    for value in (low, high, 0, True):
        assert t.widths(**{name: value})[at] == value
    for value in (low - 1, high + 1, -2**64, 2**64, 2**200, -2**200):
        with pytest.raises(OverflowError) as e:
            t.widths(**{name: value})
        assert str(e.value) == f"argument '{name}': int out of range for {ctype}", value
    with pytest.raises(TypeError, match=f"^argument '{name}' must be int, not float$"):
        t.widths(**{name: 1.0})


def real_entry_points():
    """Integer arguments of the module's own functions and methods, one or more of every
    width the module takes: (call taking the value, argument name, type name)."""
    import orvex_ai_py as m

    def deploy(v):
        m.container_deploy_from_dir("n", "Dockerfile", "/nonexistent", "e", port=v)

    return [
        (lambda v: m.make_container_url("localhost", v), "port", "uint16"),
        (lambda v: m.local_backend_url("localhost", v), "port", "uint16"),
        (lambda v: m.calculate_backoff(1, 1, v), "consecutive", "uint32"),
        (lambda v: m.write_private_text("/nonexistent/x", "c", v), "mode", "uint32"),
        (deploy, "port", "int32"),
        (lambda v: m.tracing_calculate_cost("gpt-4o", v, 1), "input_tokens", "int64"),
        (lambda v: m.poll_events("prompt_learning", "j", "http://127.0.0.1:9", "k", since_seq=v), "since_seq", "int64"),
        (lambda v: m.poll_events("prompt_learning", "j", "http://127.0.0.1:9", "k", limit=v), "limit", "uint64"),
        (lambda v: m.OrvexClient("k", None, v), "timeout_secs", "uint64"),
        (lambda v: m.StreamConfig().set_max_events_per_poll(v), "max_events", "uint64"),
        (lambda v: m.calculate_backoff(v, 1, 1), "base_ms", "uint64"),
    ]


def test_int_arguments_of_real_entry_points_name_the_argument():
    """Out of range on either side, a module function refuses the int before it does
    anything, naming its argument."""
    ranges = {w[3]: (w[1], w[2]) for w in WIDTHS}
    for call, name, ctype in real_entry_points():
        low, high = ranges[ctype]
        for value in (low - 1, high + 1, 2**100):
            with pytest.raises(OverflowError) as e:
                call(value)
            assert str(e.value) == f"argument '{name}': int out of range for {ctype}", (name, value)


def test_containers():
    assert t.containers(["a", "b"], {"x": 1}) == (["a", "b"], {"x": 1}, None)
    assert t.containers(("a",), {}, [1, 2.5]) == (["a"], {}, [1.0, 2.5])
    for items, mapping, maybe, message in [
        ("ab", {}, None, "argument 'items': Can't extract `str` to `Vec`"),
        (5, {}, None, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
        ({"a"}, {}, None, "argument 'items': 'set' object cannot be converted to 'Sequence'"),
        ((x for x in "a"), {}, None, "argument 'items': 'generator' object cannot be converted to 'Sequence'"),
        ({"a": 1}, {}, None, "argument 'items': 'dict' object cannot be converted to 'Sequence'"),
        (b"ab", {}, None, "argument 'items[0]' must be str, not int"),  # bytes is a sequence of ints
        (["a", 1], {}, None, "argument 'items[1]' must be str, not int"),
        ([], [], None, "argument 'mapping' must be dict, not list"),
        ([], {1: 2}, None, "argument 'mapping' keys must be str, not int"),
        ([], {"k": "v"}, None, "argument 'mapping['k']' must be int, not str"),
        ([], {}, [None], "argument 'maybe[0]' must be float, not NoneType"),
    ]:
        with pytest.raises(TypeError) as info:
            t.containers(items, mapping, maybe)
        assert str(info.value) == message


def test_sequences_of_any_kind_convert():
    import collections
    import collections.abc

    class Seq(collections.abc.Sequence):
        def __init__(self, *items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    for items in (collections.deque(["a", "b"]), collections.UserList(["a", "b"]), Seq("a", "b"), ("a", "b")):
        assert t.containers(items, {}) == (["a", "b"], {}, None)
    assert t.containers([], {}, collections.deque([1, 2.5])) == ([], {}, [1.0, 2.5])

    class Broken(Seq):
        def __getitem__(self, i):
            raise KeyError("from the sequence")

    with pytest.raises(KeyError, match="from the sequence"):  # its own error, as raised
        t.containers(Broken("a"), {})
    with pytest.raises(TypeError, match=r"^argument 'items\[1\]' must be str, not int$"):
        t.containers(collections.deque(["a", 1]), {})


def test_floats_from_any_number_that_converts():
    import decimal
    import fractions

    numpy = pytest.importorskip("numpy")

    class Floaty:
        def __float__(self):
            return 0.25

    class Indexy:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    class Raising:
        def __float__(self):
            raise ArithmeticError("no float here")

    args = {"s": "s", "flag": True, "i32": 1, "i64": 1, "u64": 1}
    for value, expected in [
        (decimal.Decimal("0.5"), 0.5), (fractions.Fraction(3, 4), 0.75), (numpy.float32(1.5), 1.5),
        (numpy.float64(2.5), 2.5), (numpy.int64(3), 3.0), (Floaty(), 0.25), (Indexy(7), 7.0), (True, 1.0),
        (decimal.Decimal("NaN"), float("nan")),
    ]:
        got = t.typed(**args, f=value)[5]
        assert type(got) is float and (got == expected or (got != got and expected != expected)), value
    for bad in ("1.5", b"1", None, 1j, [1.0], object()):
        with pytest.raises(TypeError, match="^argument 'f' must be float, not "):
            t.typed(**args, f=bad)
    with pytest.raises(ArithmeticError, match="no float here"):
        t.typed(**args, f=Raising())
    with pytest.raises(TypeError, match="^argument 'f': int too large to convert to float$"):
        t.typed(**args, f=Indexy(10**400))


def test_json_values_cross_both_ways():
    out = t.json_echo({"b": 1, "a": [1.5, None, True, "x", 2**64 - 1]})
    assert out == {"a": [1.5, None, True, "x", 2**64 - 1], "b": 1}
    assert list(out) == ["a", "b"]


# ---------------------------------------------------------------- faults

def test_fault_becomes_panic_exception():
    with pytest.raises(BaseException) as info:
        t.fault()
    panic = type(info.value)
    assert panic.__name__ == "PanicException"
    assert not issubclass(panic, Exception)
    assert issubclass(panic, BaseException)
    assert str(info.value) == "invariant broken: value missing"
    assert not hasattr(t, "PanicException")
    # `except Exception` does not catch it.
    caught = None
    try:
        try:
            t.fault()
        except Exception:
            caught = "Exception"
    except BaseException as e:
        caught = type(e)
    assert caught is panic

    for call, text in [
        (t.fault_empty, GENERIC_FAULT),
        (lambda: t.fault_nonstd(1), GENERIC_FAULT),
        (t.block_on_fault, "fault inside the coroutine"),
        (lambda: list(t.Countdown(3, fail_at=2)), "countdown fault"),
    ]:
        with pytest.raises(panic) as info:
            call()
        assert str(info.value) == text


def test_memory_that_cannot_be_had_is_the_calls_fault():
    # In the call's frame and in the work it waits for alike: the call raises
    # MemoryError with a text, the process goes on.
    for call in (t.out_of_memory, t.block_on_out_of_memory):
        with pytest.raises(MemoryError, match="^out of memory$"):
            call()


def test_argument_errors_are_not_faults():
    with pytest.raises(TypeError):
        t.fault_nonstd("x")  # conversion fails before the fault


def test_raised_python_errors_pass_through():
    with pytest.raises(ValueError, match="^bad value$"):
        t.raise_value_error("bad value")
    with pytest.raises(ValueError) as info:
        t.value_error_from_result("not valid here")
    assert "not valid here" in str(info.value)
    assert type(info.value) is ValueError
    assert t.result_ok(21) == 42


# ---------------------------------------------------------------- runtime and threads

def test_runtime_starts_lazily_and_is_reused():
    out = run_python(
        """
        import os
        def threads():
            return len(os.listdir("/proc/self/task"))
        start = threads()
        import orvex_ai_testext as t
        t.typed("s", True, 1, 2, 3, 4.0)
        t.Counter(1).incr()
        print(start, threads(), t.runtime_started())
        assert t.block_on_sum(2, 3) == 5
        first = threads()
        print(first, t.runtime_started())
        for i in range(20):
            assert t.block_on_sum(i, 1) == i + 1
        print(threads())
        """
    )
    lines = out.splitlines()
    start, after_sync, started = lines[0].split()
    assert after_sync == start and started == "False"
    first, started = lines[1].split()
    assert started == "True"
    assert int(first) - int(start) >= min(2, os.cpu_count())
    assert lines[2] == first  # later calls reuse the same workers


_THREADS_OF_THE_FIRST_CALLS = """
import os, socket
def threads():
    return len(os.listdir("/proc/self/task"))
start = threads()
import orvex_ai_testext as t
assert t.block_on_sum(2, 3) == 5
after_runtime = threads()
import orvex_ai_py
# A refused connection on 127.0.0.1: the transport's first request, no name to resolve.
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
try:
    orvex_ai_py.HttpClient(f"http://127.0.0.1:{port}", "", 5).get_json("/x")
except Exception:
    pass
print(len(os.sched_getaffinity(0)), after_runtime - start, threads() - after_runtime)
"""


@pytest.mark.skipif(not shutil.which("taskset"), reason="needs taskset")
def test_worker_count_follows_the_cores_the_process_may_run_on():
    # One worker per core of the process's CPU affinity, whatever the machine has: in the
    # runtime of the test extension and in the module's own (its first request starts
    # that, and nothing else of the request is a thread of its own).
    allowed = sorted(os.sched_getaffinity(0))
    for cores in ([allowed[0]], allowed[:2], allowed[:3]):
        cpu_list = ",".join(str(c) for c in cores)
        out = subprocess.run(["taskset", "-c", cpu_list, sys.executable, "-c", _THREADS_OF_THE_FIRST_CALLS],
                             env=_child_env(), capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert [int(x) for x in out.stdout.split()] == [len(cores)] * 3, cpu_list


def _worker_timestamps(blocking_call):
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.monotonic())

    th = threading.Thread(target=spin)
    th.start()
    try:
        while not stamps:
            time.sleep(0.001)
        t0 = time.monotonic()
        blocking_call()
        t1 = time.monotonic()
    finally:
        stop.set()
        th.join()
    return [s for s in stamps if t0 + 0.05 < s < t1 - 0.05]


def test_blocking_call_releases_the_interpreter_lock():
    # While one thread waits inside a blocking call, other Python threads keep running.
    assert len(_worker_timestamps(lambda: t.block_sleep(400))) >= 3  # a wait that held the lock would let none in
    assert t.last_sleep_outcome() == "finished"


def test_blocking_calls_from_many_threads_overlap():
    # Eight threads each wait a second on the runtime: all eight waits are under way at
    # the same time.
    t.reset_sleep_stats()
    results = []
    threads = [threading.Thread(target=lambda: results.append(t.block_sleep(1000))) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [True] * 8
    assert t.max_concurrent_sleeps() == 8


def test_work_that_never_waits_is_done_on_the_calling_thread():
    assert t.block_on_ready(7) == 7
    for depth in (0, 1, 200):
        assert t.block_on_steps(depth) == (depth, True)
    # Thousands of calls in a row, each reusing what the one before left.
    assert sum(t.block_on_steps(2)[0] for _ in range(5000)) == 10000


def test_work_that_never_waits_runs_without_the_interpreter_lock():
    # The work returns only after this second thread has run Python code meanwhile.
    def acker():
        while not t.handshake_entered():
            pass
        t.handshake_ack()

    th = threading.Thread(target=acker)
    th.start()
    try:
        assert t.block_on_handshake(30000) is True
    finally:
        th.join()


def test_work_that_starts_at_once_and_waits_midway():
    # Steps at once, a timer, pipe I/O, a lock held by a task on the runtime: every step
    # runs on the calling thread, in order, and calls before and after are unaffected.
    assert t.block_on_steps(3) == (3, True)
    for millis in (0, 1, 20):
        assert t.block_on_mixed(millis) == ("hello", 7, True)
    assert t.block_on_sum(2, 3) == 5
    assert t.block_on_steps(3) == (3, True)


def test_steps_queued_by_the_work_leave_room_for_completions_from_the_runtime():
    # Work that keeps queueing its next step still sees the timer's completion.
    assert t.block_on_yield_until_timer(1) is True
    assert t.block_on_yield_until_timer(0) is True


def test_work_that_fails_before_it_waits():
    for _ in range(3):
        with pytest.raises(BaseException) as info:
            t.block_on_fault_now()
        assert type(info.value).__name__ == "PanicException"
        assert str(info.value) == "fault before any wait"
        assert t.block_on_steps(1) == (1, True)


def test_handler_left_behind_never_runs_after_the_call():
    before = t.late_handler_ran()
    assert t.block_on_leave_timer(1) == 1
    # Later calls (with waits of their own, long past the timer) still work; the timer's
    # completion went to the ended call's queue and is never run.
    assert t.block_sleep(30) is True
    for i in range(100):
        assert t.block_on_steps(i % 3) == (i % 3, True)
    assert t.block_on_mixed(1) == ("hello", 7, True)
    assert t.late_handler_ran() == before


_INTERRUPTED_CHILD = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import sys, threading, time
import orvex_ai_testext as t
from support.frames import act_in_call
{setup}


def the_call():
    t.{call}(60000)


act_in_call(threading.main_thread(), "the_call", lambda: print("inside", flush=True))
t0 = time.monotonic()
try:
    the_call()
except {caught} as e:
    print("raised", type(e).__name__, round(time.monotonic() - t0, 3), t.last_sleep_outcome(), flush=True)
else:
    print("returned", flush=True)
"""


@pytest.mark.parametrize("call", ["block_sleep", "block_on_steps_then_sleep"])
@pytest.mark.parametrize(
    "setup, caught, expected",
    [
        # The default handler: KeyboardInterrupt, and the sleep on the runtime is cancelled.
        ("", "KeyboardInterrupt", "KeyboardInterrupt"),
        # A handler of the program's own: whatever it raises ends the call.
        (
            "import signal\nclass Stop(Exception): pass\n"
            "def handler(*a):\n    raise Stop()\nsignal.signal(signal.SIGINT, handler)",
            "Exception",
            "Stop",
        ),
    ],
)
def test_sigint_interrupts_a_blocking_call(setup, caught, expected, call):
    # `block_on_steps_then_sleep` does steps at once before its sleep: the wait that
    # began there is interrupted the same way.
    proc = subprocess.Popen(
        [sys.executable, "-c", _INTERRUPTED_CHILD.format(setup=setup, caught=caught, call=call)],
        stdout=subprocess.PIPE, text=True, env=_child_env(),
    )
    try:
        assert proc.stdout.readline().strip() == "inside"
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        end(proc)
    kind, name, elapsed, outcome = out.split()
    assert (kind, name, outcome) == ("raised", expected, "cancelled")
    assert float(elapsed) < 30  # long before the 60 s sleep would have ended


# For a child: a SIGINT once the main thread is inside its call below the_call().
_SIGNAL_INSIDE = (
    "from support.frames import act_in_call\n"
    "act_in_call(threading.main_thread(), 'the_call', lambda: os.kill(os.getpid(), signal.SIGINT))\n"
)


def test_handler_that_does_not_raise_lets_the_call_finish():
    # A SIGINT handler that only records the signal: the call goes on to its end.
    setup = "import signal\nseen = []\nsignal.signal(signal.SIGINT, lambda *a: seen.append(1))"
    code = (
        "import time, signal, os, threading\nimport orvex_ai_testext as t\n" + setup + "\n" + _SIGNAL_INSIDE +
        "def the_call():\n    return t.block_sleep(800)\n"
        "print(the_call(), t.last_sleep_outcome(), seen)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_child_env(), timeout=60)
    assert out.stdout.split() == ["True", "finished", "[1]"], out.stderr


def test_signal_handler_that_makes_blocking_calls_of_its_own():
    # The handler runs between the steps of a waiting call and makes calls of its own on
    # the same thread (one done at once, one that waits): each gets its own wait, and the
    # interrupted call goes on to its end.
    setup = (
        "import signal\nseen = []\n"
        "def handler(*a):\n"
        "    seen.append((t.block_on_steps(4), t.block_on_mixed(1), t.block_on_ready(5)))\n"
        "signal.signal(signal.SIGINT, handler)"
    )
    code = (
        "import time, signal, os, threading\nimport orvex_ai_testext as t\n" + setup + "\n" + _SIGNAL_INSIDE +
        "def the_call():\n    return t.block_on_steps_then_sleep(800)\n"
        "print(the_call(), t.last_sleep_outcome(), seen)\n"
        "print(t.block_on_steps(2), t.block_on_ready(1))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_child_env(), timeout=60)
    assert out.stdout.splitlines() == [
        "True finished [((4, True), ('hello', 7, True), 5)]",
        "(2, True) 1",
    ], out.stderr


# ---------------------------------------------------------------- classes

def test_counter_class():
    c = t.Counter(5, step=2)
    assert c.incr() == 7
    assert c.incr(10) == 17
    assert c.incr(by=None) == 19
    assert c.value() == 19
    assert c.current() == 19  # a second name for the same entry
    assert repr(c) == "Counter(19)" and str(c) == "Counter(19)"
    assert c.step == 2
    assert t.Counter().value() == 0
    assert t.Counter(start=3).value() == 3
    assert t.Counter(1) != t.Counter(1)
    c.label = "hello"
    assert c.label == "hello"
    with pytest.raises(TypeError, match="^argument 'label' must be str, not int$"):
        c.label = 1
    with pytest.raises(TypeError):
        del c.label
    with pytest.raises(AttributeError):
        c.step = 3
    with pytest.raises(AttributeError):
        c.other = 1
    assert not hasattr(c, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(c)


def test_static_and_class_methods():
    c = t.Counter.from_dict({"value": 3})
    assert type(c) is t.Counter and c.value() == 3
    assert t.Counter(9).from_dict({"value": 4}).value() == 4
    assert t.Counter.kind() == "Counter"
    assert t.Counter(1).kind() == "Counter"
    with pytest.raises(Exception) as info:
        t.Counter.from_dict({"other": 1})
    assert "payload needs an integer value" in str(info.value)


def test_borrow_flags():
    c = t.Counter(1)
    assert c.read_while(lambda: c.value()) == 1  # shared with shared
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.read_while(lambda: c.incr())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.change_while(lambda: c.value())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.change_while(lambda: repr(c))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.change_while(lambda: c.label)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.read_while(lambda: setattr(c, "label", "x"))
    # The flags are restored after each call.
    assert c.incr() == 2
    assert c.change_while(lambda: None) == 3


def test_class_without_constructor():
    with pytest.raises(TypeError):
        t.Opaque()
    o = t.make_opaque("tag-1")
    assert type(o) is t.Opaque and o.tag == "tag-1"
    assert t.opaque_tag(o) == "tag-1"
    assert t.opaque_tag(obj=t.make_opaque("b")) == "b"
    with pytest.raises(TypeError, match="^argument 'obj' must be Opaque, not Counter$"):
        t.opaque_tag(t.Counter())
    with pytest.raises(TypeError, match="^argument 'obj' must be Opaque, not NoneType$"):
        t.opaque_tag(None)


def test_iterator_class():
    cd = t.Countdown(3)
    assert iter(cd) is cd
    assert list(cd) == [3, 2, 1]
    with pytest.raises(StopIteration):
        next(cd)
    assert list(t.Countdown(0)) == []


def test_attribute_hooks():
    b = t.Bag(a=1, b="x")
    assert b.a == 1 and b.b == "x"
    assert b.to_dict() == {"a": 1, "b": "x"}  # ordinary lookup first
    with pytest.raises(AttributeError, match="no attribute 'c'"):
        b.c
    b.c = [1, {"z": None}]
    assert b.c == [1, {"z": None}]
    del b.a
    assert b.to_dict() == {"b": "x", "c": [1, {"z": None}]}
    with pytest.raises(AttributeError):
        del b.a
    assert t.Bag().to_dict() == {}


# ---------------------------------------------------------------- module initialisation

def test_failed_initialisation_leaves_no_module_behind():
    # Registration fails after the first entry: the error comes out unchanged and the
    # half-filled module is dropped.
    with pytest.raises(RuntimeError, match="^registration failed$"):
        t.init_probe(True)
    assert t.probe_fill_count() == 1
    # The next attempt starts again with a fresh module object.
    mod = t.init_probe(False)
    assert t.probe_fill_count() == 2
    assert mod.__name__ == "orvex_probe"
    assert mod.__all__ == ["probe_one", "probe_two", "Opaque"]
    assert mod.probe_two(5) == 5
    assert mod.Opaque is t.Opaque  # a class's type object is created once
    # Cached from now on: the module function does not run again.
    assert t.init_probe(True) is mod
    assert t.probe_fill_count() == 2


@pytest.mark.parametrize(
    "kind, text",
    [
        ("arity", "invalid Python callable broken_arity(): the signature has 2 parameters, the C++ callable 1"),
        ("none_default", "invalid Python callable broken_none_default(): parameter 'a' defaults to None"),
        ("signature", "invalid Python callable broken_signature(): signature (a, b=[]): unsupported default '[]'"),
        ("marker", "invalid Python callable broken_marker(): only methods have a $-parameter"),
        ("shared_second", "invalid Python callable shared_second(): the same callable type backs two"),
    ],
)
def test_broken_declarations_fail_registration(kind, text):
    with pytest.raises(BaseException) as info:
        t.register_broken(kind)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value).startswith(text)


def test_first_binding_of_a_shared_callable_works():
    mod = t.register_broken("shared_first")
    assert mod.shared_first(3) == 3
