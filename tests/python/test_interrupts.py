"""Ctrl-C, and whatever else a signal handler raises, reaches the caller: from real child
processes, the signal sent from this one at a chosen moment.

A child runs the call on its main thread while another of its threads looks at it every
millisecond (`watched`). That thread runs only while the call lets other threads run,
and says "inside" once it has seen the main thread within the call five times; only
then is the signal sent, so the signal lands inside the call, however fast or slow the
machine. Calls that hold the interpreter lock throughout (converting Python objects)
give the thread no chance: there the signal is sent a moment after the child says it
is about to call, the call being far longer than that moment, and the child tells when
the call started so that the test sees the signal came after it.
"""

import json
import os
import random
import signal
import stat
import subprocess
import sys
import time

import pytest

import orvex_ai_py as m
from support.processes import end, killed_after
from support.service_env import stub, clean_env  # noqa: F401
from support.trace_files import big_session

# How long after the signal the call may end at the latest: generous, for a busy
# machine; each step below runs for several times as long when nothing stops it.
ANSWER_WITHIN = 2.0

_PRELUDE = r'''
import json, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import orvex_ai_py as m


def _step(fn, args, kwargs):
    return fn(*args, **kwargs)


def watched(fn, *args, **kwargs):
    """fn(*args, **kwargs) on this (the main) thread, another thread looking at it every
    millisecond and saying "inside" once it has seen it within the call five times.
    What happened: when it started, what it raised (None when it returned) and when,
    how often the other thread saw it inside."""
    main = threading.get_ident()
    beats = [0]
    done = threading.Event()

    def beat():
        while not done.is_set():
            f = sys._current_frames().get(main)
            while f is not None and f.f_code is not _step.__code__:
                f = f.f_back
            if f is not None:
                beats[0] += 1
                if beats[0] == 5:
                    print("inside", flush=True)
            time.sleep(0.001)

    watcher = threading.Thread(target=beat, daemon=True)
    watcher.start()
    out = {"started": time.monotonic(), "raised": None}
    try:
        _step(fn, args, kwargs)
    except KeyboardInterrupt:
        out["raised"] = "KeyboardInterrupt"
        out["at"] = time.monotonic()
    finally:
        done.set()
        watcher.join()
    out["beats"] = beats[0]
    return out
'''


def start(script, *args):
    """A child running the prelude and then `script` with `args`; its stdin a pipe that
    nothing is written to."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", _PRELUDE + script, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def expect_line(proc, word, limit=30):
    """The child's next line, which must be `word` (the child is killed should it not come
    within `limit` seconds, and the test fails with what it wrote)."""
    with killed_after(proc, limit):
        line = proc.stdout.readline()
    if line.strip() != word:
        proc.kill()
        raise AssertionError("expected %r, got %r; stderr: %s" % (word, line, proc.stderr.read()[-3000:]))


def signal_inside(proc, sig=signal.SIGINT):
    """Sends `sig` once the child says its call is under way; the time it was sent."""
    expect_line(proc, "inside")
    sent = time.monotonic()
    proc.send_signal(sig)
    return sent


def last_json(proc, limit=60):
    out, err = proc.communicate(timeout=limit)
    assert proc.returncode == 0, (out, err[-3000:])
    return json.loads(out.strip().splitlines()[-1])


def answered(outcome, sent):
    """The watched call ended with KeyboardInterrupt soon after the signal, and other
    threads ran while it was under way."""
    assert outcome["raised"] == "KeyboardInterrupt", outcome
    assert outcome["at"] - sent < ANSWER_WITHIN, outcome["at"] - sent
    assert outcome["beats"] >= 5


# ---------------------------------------------------------------- inputs of the long steps

def big_toml(path):
    """About 4 MB of TOML (just below the most a TOML document may hold) whose one fault
    is at its very end."""
    with open(path, "w") as f:
        f.write('[[t]]\nk = "vvvvvvvvvvvvvvvv"\nn = 12345\n' * 100_000)
        f.write("broken = \n")
    return path


def big_json(path):
    """About 40 MB of JSON, one object."""
    with open(path, "w") as f:
        f.write('{"a": [' + ",".join(['{"k": [1, "vvvvvvvvvv", null, 1.5]}'] * 1_100_000) + "]}")
    return path


def big_tree(path, dirs=30, files=1000):
    os.mkdir(path)
    for i in range(dirs):
        os.mkdir(path / ("d%d" % i))
        for j in range(files):
            os.mknod(path / ("d%d" % i) / ("f%d" % j))
    return path


def slow_listing(home, entries=500, depth=600, hops=30):
    """A home directory whose "cfg" lists slowly however fast the machine, with few files:
    each of its entries "c{i}.json" is a link through `hops` links that climb `depth`
    directories up and down again, so that each look at what an entry is walks some
    36,000 path steps (milliseconds), where a plain file takes one."""
    cfg = home / "cfg"
    cfg.mkdir(parents=True)
    fd = os.open(cfg, os.O_RDONLY)
    at = os.dup(fd)
    try:
        for _ in range(depth):  # by descriptor: the path grows past what one name may hold
            os.mkdir("a", dir_fd=at)
            below = os.open("a", os.O_RDONLY, dir_fd=at)
            os.close(at)
            at = below
        os.close(os.open("end", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=at))
        down = "a/" * depth
        for k in range(hops):
            os.symlink("../" * depth + down + ("hop%d" % (k + 1) if k + 1 < hops else "end"), "hop%d" % k, dir_fd=at)
        for i in range(entries):
            os.symlink(down + "hop0", "c%d.json" % i, dir_fd=fd)
    finally:
        os.close(at)
        os.close(fd)
    return home


def files_below(path):
    return {os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs}


# ---------------------------------------------------------------- long steps

_LONG_STEPS = {
    "load_toml": "out = watched(m.load_toml, sys.argv[1])",
    "parse_toml": "text = open(sys.argv[1]).read()\nout = watched(m.parse_toml, text)",
    "load_json_to_dict": "out = watched(m.load_json_to_dict, sys.argv[1])",
    "cleanup_paths": "out = watched(m.cleanup_paths, os.path.join(sys.argv[1], 'd0', 'f0'), sys.argv[1])",
    "get_home_config_file_paths": "os.environ['HOME'] = sys.argv[1]\nout = watched(m.get_home_config_file_paths, 'cfg')",
}


@pytest.mark.parametrize("what", sorted(_LONG_STEPS))
def test_a_long_step_lets_other_threads_run_and_answers_ctrl_c(tmp_path, what):
    """Parsing a large TOML file or text, reading a large JSON file, removing a large
    tree, listing a slow configuration directory: other threads run meanwhile, and a Ctrl-C ends the call with KeyboardInterrupt
    at once (not at the end, not a parse error of the end instead). An interrupted
    removal stops where it is: the directory and what was not reached yet are still
    there, and nothing beside it is touched."""
    if what == "cleanup_paths":
        target = big_tree(tmp_path / "tree")
        before = files_below(target)
        (tmp_path / "beside").write_text("kept")
    elif what == "load_json_to_dict":
        target = big_json(tmp_path / "big.json")
    elif what == "get_home_config_file_paths":
        target = slow_listing(tmp_path / "home")
    else:
        target = big_toml(tmp_path / "big.toml")
    proc = start(_LONG_STEPS[what] + "\nprint(json.dumps(out), flush=True)\n", target)
    try:
        sent = signal_inside(proc)
        answered(last_json(proc), sent)
    finally:
        end(proc)
    if what == "cleanup_paths":
        left = files_below(target)
        assert left and left <= before
        assert (tmp_path / "beside").read_text() == "kept"


_SYSTEM_EXIT_CHILD = r'''
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
text = open(sys.argv[2]).read() if sys.argv[1] == "parse_toml" else None
try:
    if text is None:
        watched(m.load_toml, sys.argv[2])
    else:
        watched(m.parse_toml, text)
except Exception as e:
    print("recovered:", type(e).__name__, e, flush=True)
print("went on", flush=True)
'''


@pytest.mark.parametrize("what", ["load_toml", "parse_toml"])
def test_a_sigterm_handler_that_exits_ends_a_toml_parse(tmp_path, what):
    """A service whose SIGTERM handler calls sys.exit(143), parsing a large TOML file with
    a fault at its end inside `except Exception`: the SystemExit ends the process with
    status 143; it is neither lost nor turned into the parse error."""
    proc = start(_SYSTEM_EXIT_CHILD, what, big_toml(tmp_path / "big.toml"))
    try:
        signal_inside(proc, signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        end(proc)
    assert (proc.returncode, out) == (143, ""), (out, err[-2000:])


_NORMALIZE_CHILD = r'''
class Item:
    def __init__(self, i):
        self.i = i

    def to_dict(self):
        return {"i": self.i}


items = [Item(i) for i in range(300_000)]
print(json.dumps(watched(getattr(m, sys.argv[1]), items)), flush=True)
'''


@pytest.mark.parametrize("fn", ["normalize_for_json", "container_to_jsonable"])
def test_ctrl_c_while_normalizing_objects_with_to_dict(fn):
    """300,000 objects normalised through their to_dict(): a Ctrl-C ends the call with
    KeyboardInterrupt, never a result holding an object that was not converted."""
    proc = start(_NORMALIZE_CHILD, fn)
    try:
        sent = signal_inside(proc)
        answered(last_json(proc), sent)
    finally:
        end(proc)


_TRACE_CHILD = r'''
def big_trace():
    t = m.SessionTracer.memory()
    t.start_session("s")
    t.start_timestep("x")
    item = {"a": 1, "b": "xxxxxxxx", "c": [1.5, None, True]}
    t.record_message({"content": {"text": "hi"}, "message_type": "user", "time_record": {"event_time": 0.0},
                      "metadata": {"parts": [item] * 500_000}})
    return t


# How long the conversion takes here when nothing stops it: the measure of "at once".
t = big_trace()
started = time.monotonic()
t.end_session(save=False)
out = {"whole": time.monotonic() - started, "raised": None}
t = big_trace()
print("ready", flush=True)
out["started"] = time.monotonic()
try:
    t.end_session(save=False)
except KeyboardInterrupt:
    out["raised"] = "KeyboardInterrupt"
    out["at"] = time.monotonic()
print(json.dumps(out), flush=True)
'''


def test_ctrl_c_while_a_returned_trace_is_converted():
    """end_session of a trace holding 500,000 values: turning it into Python objects holds
    the interpreter lock (seconds of it), and a Ctrl-C a moment into it ends the call
    there: long before the whole conversion, as the child timed it unstopped, would have
    ended (a measure that a busy machine stretches alike)."""
    proc = start(_TRACE_CHILD)
    try:
        expect_line(proc, "ready")
        time.sleep(0.1)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        got = last_json(proc)
    finally:
        end(proc)
    assert got["started"] < sent
    assert got["raised"] == "KeyboardInterrupt", got
    assert got["at"] - sent < got["whole"] / 2, got


# ---------------------------------------------------------------- the first call of a process

_FIRST_CALL_CHILD = r'''
base, context, traces = sys.argv[1:4]
c = m.HttpClient(base, "sk")
item = {"a": 1, "b": "xxxxxxxx", "c": [1.5, None, True]}
body = {"items": [item] * 2_000_000}
out = {}
print("ready", flush=True)
out["first_started"] = time.monotonic()
try:
    c.post_json("/echo/first", body)
    out["first"] = "returned"
except KeyboardInterrupt:
    out["first"] = "KeyboardInterrupt"
    out["first_at"] = time.monotonic()
del body
out["packing"] = watched(m.container_deploy_from_dir, "n", "Dockerfile", context, "run", backend_url=base,
                         api_key="k")
tracer = m.SessionTracer.file(traces)
out["delete"] = watched(tracer.delete_session, "big")
out["messages_after"] = tracer.query("SELECT count(*) AS n FROM messages WHERE session_id = 'big'")[0]["n"]
print(json.dumps(out), flush=True)
'''


def test_ctrl_c_in_the_first_call_of_a_process_and_in_every_later_one(stub, tmp_path):
    """A fresh process's very first call is interrupted while it encodes a large request
    body: KeyboardInterrupt, and the request is never sent. Later calls of the same
    process answer Ctrl-C as well: packing a 2 GiB build context ends with nothing
    uploaded, and a delete of 600,000 messages ends with every message kept."""
    context = tmp_path / "ctx"
    context.mkdir()
    (context / "Dockerfile").write_text("FROM scratch\n")
    with open(context / "weights.bin", "wb") as f:
        f.truncate(2 << 30)
    traces = tmp_path / "traces.db"
    big_session(traces, 600_000)
    proc = start(_FIRST_CALL_CHILD, stub.base(), context, traces)
    try:
        expect_line(proc, "ready")
        time.sleep(0.2)
        first_sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        packing_sent = signal_inside(proc)
        delete_sent = signal_inside(proc)
        got = last_json(proc)
    finally:
        end(proc)
    assert got["first_started"] < first_sent
    assert got["first"] == "KeyboardInterrupt", got
    assert got["first_at"] - first_sent < ANSWER_WITHIN
    answered(got["packing"], packing_sent)
    answered(got["delete"], delete_sent)
    assert got["messages_after"] == 600_000
    assert stub.log() == []


# ---------------------------------------------------------------- a retry loop

_RETRY_CHILD = r'''
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
c = m.HttpClient(sys.argv[1], "sk")
failures = 0
deadline = time.monotonic() + 30
try:
    while time.monotonic() < deadline:
        try:
            c.get_json("/status/503")
        except Exception:
            failures += 1
            if failures == 1:
                print("failing", flush=True)
    print("still retrying", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
'''


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_retry_loop_catching_exception_still_stops_on_a_signal(stub, sig):
    """`while True: try: c.get_json(...) except Exception: pass` against a server that
    answers 503: a Ctrl-C (KeyboardInterrupt) or a SIGTERM whose handler calls
    sys.exit(143) (SystemExit) ends the loop, wherever in a request and its error it
    lands. Several children, each signalled at a different moment."""
    rng = random.Random(7)
    procs = [start(_RETRY_CHILD, stub.base()) for _ in range(4)]
    try:
        sent = []
        for proc in procs:
            expect_line(proc, "failing")
            time.sleep(rng.uniform(0, 0.05))
            sent.append(time.monotonic())
            proc.send_signal(sig)
        for proc, at in zip(procs, sent):
            out, err = proc.communicate(timeout=60)
            if sig == signal.SIGTERM:
                assert (proc.returncode, out) == (143, ""), (out, err[-2000:])
            else:
                word, *when = out.split()
                assert (proc.returncode, word) == (0, "KeyboardInterrupt"), (out, err[-2000:])
                assert float(when[0]) - at < ANSWER_WITHIN
    finally:
        for proc in procs:
            end(proc)


# ---------------------------------------------------------------- what is not a regular file

_READERS_CHILD = r'''
target, user_home, container_home = sys.argv[1:4]


def attempt(home, fn, *args):
    os.environ["HOME"] = home
    try:
        return ["returned", fn(*args)]
    except Exception as e:
        return ["raised", type(e).__name__, str(e)]


out = {
    "load_toml": attempt(user_home, m.load_toml, target),
    "load_json_to_dict": attempt(user_home, m.load_json_to_dict, target),
    "auth_load_credentials": attempt(user_home, m.auth_load_credentials, target),
    "auth_load_user_config": attempt(user_home, m.auth_load_user_config),
    "auth_load_user_env": attempt(user_home, m.auth_load_user_env),
    "get_api_key": attempt(user_home, m.get_api_key),
    "container config": attempt(container_home, m.auth_load_user_env),
    "auth_store_credentials": attempt(user_home, m.auth_store_credentials, {"ORVEX_API_KEY": "sk"}, target),
}
if sys.argv[4] == "write":
    out["create_and_write_json"] = attempt(user_home, m.create_and_write_json, target, {"a": 1})
print(json.dumps(out), flush=True)
'''

_LIMIT = 64 << 20
_TOML_LIMIT = 4 << 20  # the most a TOML document may hold


def _make(kind, path):
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "silent pipe":
        os.symlink("/dev/stdin", path)  # the child's stdin: a pipe nothing is written to
    elif kind == "/dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.truncate(_LIMIT + 1)


def _kind_of(path):
    st = os.stat(path)
    return stat.S_IFMT(st.st_mode), st.st_size if stat.S_ISREG(st.st_mode) else None


_WHAT = {
    "FIFO": "is a named pipe (FIFO), not a regular file",
    "silent pipe": "is a named pipe (FIFO), not a regular file",
    "/dev/zero": "is a character device, not a regular file",
    "directory": "is a directory, not a regular file",
    "too large": "is larger than %d bytes, the most that is read of a file as a whole" % _LIMIT,
}


@pytest.mark.parametrize("kind", sorted(_WHAT))
def test_every_whole_file_read_refuses_what_is_not_a_regular_file(tmp_path, kind):
    """A FIFO, a pipe nothing is written to, /dev/zero, a directory or a file larger than
    any configuration at the place of a TOML file, a JSON file, the credentials, the
    user configuration or the container configuration: every reader answers at once,
    with a text that names the path and what is there (the JSON reader, which reads
    what it can, with nothing), before it reads a byte; nothing there is changed."""
    target = str(tmp_path / "target")
    user_home, container_home = tmp_path / "user", tmp_path / "container"
    user_config = user_home / ".orvex-ai" / "user_config.json"
    container_config = container_home / ".orvex-ai" / "container_config.json"
    for p in (user_config, container_config):
        p.parent.mkdir(parents=True)
    made = [target, str(user_config), str(container_config)]
    for p in made:
        _make(kind, p)
    kinds = [_kind_of(p) for p in made]
    proc = start(_READERS_CHILD, target, user_home, container_home, "no" if kind == "too large" else "write")
    try:
        got = last_json(proc, limit=30)
    finally:
        end(proc)
    what = _WHAT[kind]
    toml_what = what.replace(str(_LIMIT), str(_TOML_LIMIT))
    expected = {
        "load_toml": ["raised", "ConfigError", 'failed to read TOML file: "%s" %s' % (target, toml_what)],
        "load_json_to_dict": ["returned", {}],
        "auth_load_credentials": ["raised", "ConfigError", 'failed to read config: "%s" %s' % (target, what)],
        "auth_load_user_config": ["raised", "ConfigError", 'failed to read config: "%s" %s' % (user_config, what)],
        "auth_load_user_env": ["raised", "ConfigError", 'failed to read config: "%s" %s' % (user_config, what)],
        "get_api_key": ["returned", None],
        "container config": ["raised", "ConfigError",
                             'failed to read container config: "%s" %s' % (container_config, what)],
        "auth_store_credentials": ["raised", "ConfigError", "refusing to replace %s that cannot be read: "
                                   'failed to read config: "%s" %s' % (target, target, what)],
    }
    if kind != "too large":
        # A writer opens the place itself: the platform's own word for a directory.
        expected["create_and_write_json"] = ["raised", "ValueError",
                                             "Is a directory" if kind == "directory" else '"%s" %s' % (target, what)]
    assert got == expected
    assert [_kind_of(p) for p in made] == kinds
