"""The lines that a call writes for its user go through Python's own streams: the "[PL] "
progress lines, the job-polling lines and the build-context warnings through
sys.stderr, the provider-key notice through sys.stdout. They are written on the
caller's thread while the call runs, each written and then flushed, in the order and
with the texts of the call, so that a notebook, contextlib.redirect_stderr and capsys
see them. A stream that is None drops the line, as print does; one that refuses a line
leaves it to the file descriptor; an exception that is no Exception (KeyboardInterrupt)
ends the call. Lines written by background work that no call waits for keep going to
file descriptor 2 (test_tunnels_relay.py); where descriptor 2 is not the process's
standard error, or takes nothing, see test_descriptor_lines.py."""

import contextlib
import io
import os
import sys
import threading

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support.pl_runs import GEPA_RUN, l2, script_job, sse, status  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401

KEY = "sk-test"
JOBS = "/api/v1/offline/jobs"

# What stream_until_complete writes for the scripted GEPA run and a final status of
# succeeded with a best reward of 0.75.
GEPA_LINES = [
    "[PL] stream_until_complete: job=pl-1 timeout=%ss",
    l2(5, "prompt.learning.gepa.frontier.updated", "Frontier", "0.720", "Some(0.5)", 2, 0),
    l2(10, "prompt.learning.gepa.rollout.concurrency", "Throughput", "0.720", "Some(0.5)", 3, 2),
    l2(12, "prompt.learning.gepa.job.completed", "Complete", "0.720", "Some(0.5)", 3, 2),
    "[PL] Terminal event received: prompt.learning.gepa.job.completed (category=Complete)",
    "[PL] stream_until_complete: streaming finished, processed 12 events",
    "[PL] Fetching final job status...",
    "[PL] Final status: status=Succeeded best_reward=Some(0.75) error=None",
    "[PL] RESULT: status=Succeeded best=Some(0.75) baseline=Some(0.5) candidates=3 gens=2",
]
SUCCEEDED = [{"json": status("pl-1", "succeeded", best_reward=0.75)}]


def gepa_lines(timeout="3600"):
    return [GEPA_LINES[0] % timeout] + GEPA_LINES[1:]


def job_for(stub, job_id="pl-1"):
    return m.PromptLearningJob.from_job_id(job_id, api_key=KEY, base_url=stub.base())


class Recording(io.TextIOBase):
    """A text stream that records each write and flush with the thread that made it;
    `on_write(text)` runs inside each write."""

    def __init__(self, on_write=None):
        self.calls = []
        self.on_write = on_write

    def write(self, text):
        self.calls.append(("write", text, threading.get_ident()))
        if self.on_write:
            self.on_write(text)
        return len(text)

    def flush(self):
        self.calls.append(("flush", None, threading.get_ident()))

    def text(self):
        return "".join(t for kind, t, _ in self.calls if kind == "write")


def test_redirect_stderr_takes_the_progress_lines_in_order(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=SUCCEEDED)
    seen = io.StringIO()
    with contextlib.redirect_stderr(seen):
        result = job_for(stub).stream_until_complete()
    assert result["status"] == "succeeded"
    assert seen.getvalue().splitlines() == gepa_lines()
    # None of them went past sys.stderr to the descriptor.
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "other thread"])
def test_each_line_is_written_and_flushed_while_the_call_runs_on_its_thread(stub, on_main_thread):
    # The stream stops after its fifth event until its gate opens, and the gate is
    # opened by the line of that event: the call ends well inside its 20 s only if the
    # line reached sys.stderr while the call was still reading the stream (a gate left
    # shut holds the stream for 30 s, past the stream's time-out).
    script_job(stub, "pl-1", stream=sse(GEPA_RUN[:5]) + [{"gate": "fifth"}] + sse(GEPA_RUN[5:]), statuses=SUCCEEDED)
    job = job_for(stub)
    stream = Recording(lambda text: text.startswith("[PL] Event #5:") and stub.open_gate("fifth"))
    out = {}

    def call():
        out["thread"] = threading.get_ident()
        out["result"] = job.stream_until_complete(timeout_secs=20)

    with contextlib.redirect_stderr(stream):
        if on_main_thread:
            call()
        else:
            worker = threading.Thread(target=call)
            worker.start()
            worker.join(60)
            assert not worker.is_alive()
    assert out["result"]["status"] == "succeeded"
    assert stream.text().splitlines() == gepa_lines("20")
    # One write of one whole line, then its flush, each on the caller's thread.
    assert [kind for kind, _, _ in stream.calls] == ["write", "flush"] * len(GEPA_LINES)
    assert all(t.endswith("\n") and t.count("\n") == 1 for kind, t, _ in stream.calls if kind == "write")
    assert {ident for _, _, ident in stream.calls} == {out["thread"]}


@pytest.mark.parametrize("end, extra, line", [
    ("failed", {"error": "out of budget"}, "[orvex_ai_core] Job j1 FAILED: out of budget\n"),
    ("cancelled", {}, "[orvex_ai_core] Job j1 was cancelled\n"),
    ("paused", {}, "[orvex_ai_core] Job j1 is paused\n"),
    ("succeeded", {}, ""),
])
def test_capsys_sees_the_job_polling_lines(stub, capsys, end, extra, line):
    stub.script("GET", JOBS + "/j1", [{"json": status("j1", "running")}, {"json": status("j1", end, **extra)}])
    client = m.OrvexClient(api_key=KEY, base_url=stub.base())
    print("before")
    assert client.poll_job("j1", interval_secs=0.0)["status"] == end
    print("after")
    assert capsys.readouterr() == ("before\nafter\n", line)
    # The handle's own poll writes the same line.
    stub.script("GET", JOBS + "/j1", [{"json": status("j1", end, **extra)}])
    assert job_for(stub, "j1").poll_until_complete(60, 0)["status"] == end
    assert capsys.readouterr() == ("", line)


def test_a_call_s_lines_come_before_what_the_program_writes_next(stub):
    stub.script("GET", JOBS + "/j1", [{"json": status("j1", "cancelled")}])
    client = m.OrvexClient(api_key=KEY, base_url=stub.base())
    both = io.StringIO()
    with contextlib.redirect_stdout(both), contextlib.redirect_stderr(both):
        print("polling")
        client.poll_job("j1", interval_secs=0.0)
        print("done")
    assert both.getvalue() == "polling\n[orvex_ai_core] Job j1 was cancelled\ndone\n"


def test_the_provider_key_notice_goes_through_sys_stdout(monkeypatch, capsys):
    monkeypatch.setenv("OPENAI_API_KEY", "")
    monkeypatch.setenv("DEV_OPENAI_API_KEY", "sk-dev")
    seen = io.StringIO()
    with contextlib.redirect_stdout(seen):
        assert m.container_get_openai_key() == "sk-dev"
    assert seen.getvalue() == "[task:vendor] OPENAI_API_KEY set from DEV_OPENAI_API_KEY\n"
    assert m.container_get_openai_key() == "sk-dev"  # set now: no second notice
    assert capsys.readouterr() == ("", "")


def test_capsys_sees_the_build_context_warnings(stub, tmp_path, capsys):
    ctx = tmp_path / "ctx"
    ctx.mkdir()
    (ctx / "Dockerfile").write_text("FROM python:3.12\n")
    (tmp_path / "secret").write_text("private key")
    os.symlink(tmp_path / "secret", ctx / "key")
    m.container_deploy_from_dir("my-app", "Dockerfile", str(ctx), "python -m app", backend_url=stub.base(),
                                api_key=KEY)
    assert capsys.readouterr().err == (
        "[orvex_ai_core] build context: skipped symbolic link key -> %s: its target is outside the context "
        "directory\n" % (tmp_path / "secret"))


class Refusing(io.TextIOBase):
    def write(self, text):
        raise OSError("the stream is closed")


class Unflushable(Recording):
    def flush(self):
        raise ValueError("flush refused")


@pytest.mark.parametrize("stream", [None, Refusing(), Unflushable()], ids=["None", "refuses", "cannot flush"])
def test_a_stream_that_is_none_drops_the_line_one_that_refuses_leaves_it_to_the_descriptor(stub, capfd, monkeypatch,
                                                                                           stream):
    script_job(stub, "pl-1", GEPA_RUN, statuses=SUCCEEDED)
    capfd.readouterr()
    monkeypatch.setattr(sys, "stderr", stream)
    result = job_for(stub).stream_until_complete()
    monkeypatch.undo()
    assert result["status"] == "succeeded"  # a line of progress never fails its call
    err = capfd.readouterr().err
    if isinstance(stream, Unflushable):
        # Written (once) though not flushed: nothing on the descriptor.
        assert stream.text().splitlines() == gepa_lines() and err == ""
    elif stream is None:
        # Dropped, as print drops what it is given then.
        assert err == ""
    else:
        assert err.splitlines() == gepa_lines()


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_an_exception_that_is_no_exception_ends_the_call(stub, monkeypatch, capfd, raised):
    # The stream would hold the call for 30 s; the first line's write raises at once.
    script_job(stub, "pl-1", stream=[{"gate": "never"}], statuses=SUCCEEDED)

    def refuse(text):
        raise raised()

    job = job_for(stub)
    stream = Recording(refuse)
    monkeypatch.setattr(sys, "stderr", stream)
    with pytest.raises(raised):
        job.stream_until_complete(timeout_secs=60)
    monkeypatch.undo()
    assert stream.text() == "[PL] stream_until_complete: job=pl-1 timeout=60s\n"
    assert capfd.readouterr().err == ""
    # The handle and its lock are free again.
    stub.open_gate("never")
    script_job(stub, "pl-1", GEPA_RUN, statuses=SUCCEEDED)
    assert job.stream_until_complete()["status"] == "succeeded"
