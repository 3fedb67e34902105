"""What the module writes on file descriptor 2 when a call's sys.stderr cannot take a
line, and when background work writes one: only while descriptor 2 is the process's
standard error, and never so that the caller blocks with the interpreter lock held.

Each case runs in a child process of its own (its descriptors are the case):
- a program started with descriptor 2 closed (`2>&-`), whose first opened file takes the
  number 2: the file holds only what the program wrote, with sys.stderr None (as Python
  makes it then) or a stream that refuses every line, and a file opened before or after
  the import; likewise a program that closes its descriptor 2 after the import;
- descriptor 2 a pipe that nobody reads, full, with sys.stderr None or refusing, under
  a call that writes many lines: other threads keep running, and SIGINT ends the call
  with KeyboardInterrupt within a second.
"""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from support.pl_runs import GEPA_RUN, script_job, sse, status
from support.processes import end, killed_after
from support.service_env import stub, clean_env  # noqa: F401

KEY = "sk-test"
JOBS = "/api/v1/offline/jobs"


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def start(script, args, stderr_closed, stderr=subprocess.PIPE):
    """A child running `script` with `args`, its descriptor 2 closed from its start or
    `stderr`; its stdout a pipe."""
    argv = [sys.executable, "-c", script, *map(str, args)]
    if stderr_closed:
        argv = ["/bin/sh", "-c", 'exec "$0" "$@" 2>&-'] + argv
        stderr = None
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, text=True,
                            env=child_env())


_PRELUDE = r'''
import io, json, os, sys, threading, time, traceback
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)


class Refusing(io.TextIOBase):
    """A stream that refuses every line (a closed log, a broken pipe)."""
    refused = 0

    def write(self, text):
        Refusing.refused += 1
        raise OSError("the stream is closed")


def report(value):
    sys.stdout.write("REPORT " + json.dumps(value) + "\n")
    sys.stdout.flush()
'''

# ---------------------------------------------------------------- no line in a file of the program's

_FILE_CHILD = _PRELUDE + r'''
how, stream, base, path = sys.argv[1:5]
try:
    if how == "closed at start, file opened before the import":
        assert sys.stderr is None and sys.__stderr__ is None
        f = open(path, "w")
        import orvex_ai_py as m
    elif how == "closed at start, inheritable file opened after the import":
        assert sys.stderr is None and sys.__stderr__ is None
        import orvex_ai_py as m
        f = open(path, "w")
        os.set_inheritable(f.fileno(), True)  # as a C library might open it
    else:  # closed by the program after the import
        import orvex_ai_py as m
        os.close(2)
        sys.stderr = None
        f = open(path, "w")
    assert f.fileno() == 2, f.fileno()
    f.write("program line 1\n")
    f.flush()
    sys.stderr = Refusing() if stream == "refusing" else None
    job = m.PromptLearningJob.from_job_id("pl-1", api_key="sk-test", base_url=base)
    streamed = job.stream_until_complete(timeout_secs=60)
    client = m.OrvexClient(api_key="sk-test", base_url=base)
    polled = client.poll_job("j1", interval_secs=0.0)
    f.write("program line 2\n")
    f.close()
    report({"streamed": streamed["status"], "polled": polled["status"], "refused": Refusing.refused})
except BaseException:
    report({"failed": traceback.format_exc()})
'''

HOWS = ["closed at start, file opened before the import", "closed at start, inheritable file opened after the import",
        "closed after the import"]


@pytest.mark.parametrize("stream", ["None", "refusing"])
@pytest.mark.parametrize("how", HOWS)
def test_a_file_that_takes_descriptor_2_holds_only_what_the_program_wrote(stub, tmp_path, how, stream):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[{"json": status("pl-1", "succeeded", best_reward=0.75)}])
    stub.script("GET", JOBS + "/j1", [{"json": status("j1", "cancelled")}])
    path = tmp_path / "results.txt"
    proc = start(_FILE_CHILD, [how, stream, stub.base(), path], stderr_closed=how.startswith("closed at start"))
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        end(proc)
    reports = [json.loads(line[len("REPORT "):]) for line in out.splitlines() if line.startswith("REPORT ")]
    assert proc.returncode == 0 and len(reports) == 1, (out, err)
    assert "failed" not in reports[0], reports[0]["failed"]
    assert (reports[0]["streamed"], reports[0]["polled"]) == ("succeeded", "cancelled")
    if stream == "refusing":
        # The nine "[PL] " lines and the polling line were each offered to the stream.
        assert reports[0]["refused"] == 10
    assert path.read_text() == "program line 1\nprogram line 2\n"
    # A child whose descriptor 2 was open until it closed it: nothing came there either.
    assert not err


# ---------------------------------------------------------------- a pipe that nobody reads

# The call runs on the main thread while another thread beats every millisecond. Once
# the call has written its lines and the other thread has seen it under way, the child
# says "inside" and the test sends SIGINT. With a refusing stream, every line has been
# offered to it; with None, the first line is written at the call's very start, before
# the call lets any thread run, and the other thread waits for a hundred beats within
# the call, which reads the thousand events in a few milliseconds.
_PIPE_CHILD = _PRELUDE + r'''
import fcntl
stream, base, lines = sys.argv[1], sys.argv[2], int(sys.argv[3])
import orvex_ai_py as m

# Descriptor 2, a pipe that the test never reads, full.
flags = fcntl.fcntl(2, fcntl.F_GETFL)
fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(2, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(2, fcntl.F_SETFL, flags)

sys.stderr = Refusing() if stream == "refusing" else None
job = m.PromptLearningJob.from_job_id("pl-1", api_key="sk-test", base_url=base)
main = threading.get_ident()
beats = [0, 0]  # all, and those that saw the main thread inside the call
done = threading.Event()


def inside_the_call():
    f = sys._current_frames().get(main)
    while f is not None and f.f_code is not call.__code__:
        f = f.f_back
    return f is not None


def beat():
    while not done.is_set():
        beats[0] += 1
        if inside_the_call() and (stream != "refusing" or Refusing.refused >= lines):
            beats[1] += 1
            if beats[1] == (5 if stream == "refusing" else 100):
                report("inside")
        time.sleep(0.001)


def call():
    return job.stream_until_complete(timeout_secs=60)


watcher = threading.Thread(target=beat, daemon=True)
watcher.start()
outcome = {"raised": None}
try:
    call()
except KeyboardInterrupt:
    outcome["raised"] = "KeyboardInterrupt"
    outcome["at"] = time.monotonic()
finally:
    done.set()
    watcher.join()
outcome.update(beats=beats[0], refused=Refusing.refused)
report(outcome)
'''


@pytest.mark.parametrize("stream", ["None", "refusing"])
def test_a_full_pipe_on_descriptor_2_blocks_no_thread_and_ctrl_c_is_answered(stub, stream):
    # 1,000 events make 200 "[PL] " lines, with the first one 201; then the stream waits
    # at a gate that the test never opens (the call's stream would hold it for 30 s).
    events = [{"type": "prompt.learning.gepa.rollout.concurrency", "seq": i + 1, "data": {"in_flight": 4}}
              for i in range(1000)]
    script_job(stub, "pl-1", stream=sse(events) + [{"gate": "never"}])
    proc = start(_PIPE_CHILD, [stream, stub.base(), 201], stderr_closed=False)
    try:
        with killed_after(proc, 30):
            line = proc.stdout.readline()
        assert line.strip() == 'REPORT "inside"', line
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        with killed_after(proc, 30):
            out = proc.stdout.read()
        proc.wait(10)
    finally:
        stub.open_gate("never")
        end(proc)
    assert proc.returncode == 0, out
    outcome = json.loads(out.strip().splitlines()[-1][len("REPORT "):])
    assert outcome["raised"] == "KeyboardInterrupt", outcome
    assert outcome["at"] - sent < 1.0, outcome["at"] - sent
    if stream == "refusing":
        assert outcome["refused"] == 201
    assert outcome["beats"] >= 5
