"""PromptLearningJob against the stand-in service on 127.0.0.1: creation and its
refusals, submission, status, polling, results, pause / cancel / resume, and
stream_until_complete over scripted GEPA and MIPRO runs with its "[PL] " lines on
standard error (whole lines compared), terminal outcomes, failures, the mirrored
status host, the interpreter lock and Ctrl-C."""

import dataclasses
import datetime
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support import pl_runs  # noqa: E402
from support.pl_runs import GEPA_RUN, MIPRO_RUN, l2, script_job, sse, status  # noqa: E402
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.processes import end  # noqa: E402

try:
    import orvex_ai_testext as testext
except ImportError:  # the companion extension is built with -DORVEX_BUILD_TESTS=ON
    testext = None

PromptLearningJob = m.PromptLearningJob
JOBS = "/api/v1/offline/jobs"
KEY = "sk-test"
NOT_SUBMITTED = "validation error: job not submitted yet"
RESULT_KEYS = ["job_id", "status", "best_reward", "best_candidate", "lever_summary", "sensor_frames",
               "lever_versions", "best_lever_version", "baseline_reward", "candidates_evaluated",
               "generations_completed", "error", "raw"]
CONFIG = {"prompt_learning": {"algorithm": "gepa", "container_url": "http://container:8001",
                              "gepa": {"generations": 2}}}


def job_for(stub, job_id="pl-1", base=None):
    return PromptLearningJob.from_job_id(job_id, api_key=KEY, base_url=base or stub.base())


def pl_lines(capfd):
    """The "[PL] " lines written so far: all on standard error, none on standard output."""
    out, err = capfd.readouterr()
    assert "[PL]" not in out
    return [line for line in err.splitlines() if line.startswith("[PL] ")]


def requests(stub, method=None):
    return [r for r in stub.log() if method is None or r["method"] == method]


# ---------------------------------------------------------------- creation and refusals


def test_class_and_members():
    with pytest.raises(TypeError):
        PromptLearningJob()
    assert PromptLearningJob.from_dict.__text_signature__ == "(config, api_key=None, base_url=None, container_worker_token=None)"
    assert PromptLearningJob.from_job_id.__text_signature__ == "(job_id, api_key=None, base_url=None)"
    sigs = {
        "submit": "($self)",
        "get_status": "($self)",
        "poll_until_complete": "($self, timeout_secs=3600.0, interval_secs=15.0)",
        "stream_until_complete": "($self, timeout_secs=3600.0)",
        "cancel": "($self, reason=None)",
        "pause": "($self, reason=None)",
        "resume": "($self, reason=None)",
        "get_results": "($self)",
        "tracker_summary": "($self)",
    }
    for name, sig in sigs.items():
        assert getattr(PromptLearningJob, name).__text_signature__ == sig, name
    with pytest.raises(TypeError):
        class Sub(PromptLearningJob):  # noqa: F841
            pass


def test_job_id_property(stub):
    job = PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=stub.base())
    assert job.job_id is None
    assert PromptLearningJob.from_job_id("", api_key=KEY).job_id == ""
    existing = job_for(stub, "job-7")
    assert existing.job_id == "job-7"
    with pytest.raises(AttributeError):
        existing.job_id = "other"
    assert existing.job_id == "job-7"


@pytest.mark.parametrize("config, start", [
    ({"when": datetime.date(2024, 1, 1)}, "invalid config: "),
    ({"x": dataclasses.make_dataclass("D", [("a", int)])(1)}, "invalid config: "),
    ({1: "int key"}, "invalid config: "),
])
def test_from_dict_takes_plain_data_only(config, start):
    with pytest.raises(ValueError) as e:
        PromptLearningJob.from_dict(config, api_key=KEY)
    assert str(e.value).startswith(start)


def test_argument_types_are_checked_before_the_configuration():
    with pytest.raises(TypeError, match="api_key"):
        PromptLearningJob.from_dict({"when": datetime.date(2024, 1, 1)}, api_key=5)
    with pytest.raises(TypeError, match="base_url"):
        PromptLearningJob.from_job_id("j", api_key=KEY, base_url=3)
    with pytest.raises(TypeError):
        PromptLearningJob.from_job_id(None, api_key=KEY)


def test_api_key_given_found_or_missing(stub, monkeypatch):
    with pytest.raises(ValueError) as e:
        PromptLearningJob.from_job_id("j", base_url=stub.base())
    assert str(e.value) == "authentication failed: ORVEX_API_KEY not found"
    with pytest.raises(ValueError) as e:
        PromptLearningJob.from_dict(CONFIG, base_url=stub.base())
    assert str(e.value) == "authentication failed: ORVEX_API_KEY not found"

    script_job(stub, "j", statuses=[{"json": status("j", "running")}])
    monkeypatch.setenv("ORVEX_API_KEY", "sk-env")
    PromptLearningJob.from_job_id("j", base_url=stub.base()).get_status()
    # An empty key given is used as it is: no lookup, no bearer header.
    PromptLearningJob.from_job_id("j", api_key="", base_url=stub.base()).get_status()
    first, second = requests(stub)
    assert header_values(first, "Authorization") == ["Bearer sk-env"]
    assert header_values(second, "Authorization") == []


def test_a_key_that_cannot_be_a_header_fails_creation():
    with pytest.raises(ValueError) as e:
        PromptLearningJob.from_job_id("j", api_key="sk\nx")
    assert str(e.value).startswith("internal error: failed to create HTTP client: ")


def test_everything_but_submit_needs_a_job_id(stub, capfd):
    job = PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=stub.base())
    calls = [job.get_status, job.poll_until_complete, job.get_results, job.pause, job.cancel, job.resume,
             job.stream_until_complete]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == NOT_SUBMITTED, call
    assert requests(stub) == []
    assert pl_lines(capfd) == []
    summary = job.tracker_summary()
    assert summary["phase"] == "init" and summary["best_reward"] == 0.0 and summary["lift"] is None


def test_null_configuration_is_refused_at_submit(stub):
    job = PromptLearningJob.from_dict(None, api_key=KEY, base_url=stub.base())
    with pytest.raises(ValueError) as e:
        job.submit()
    assert str(e.value) == "validation error: no configuration provided"
    assert requests(stub) == []


# ---------------------------------------------------------------- submit, status, poll, results, state


def test_submit_once_with_the_worker_token(stub):
    stub.script("POST", JOBS, [{"status": 500, "text": "busy"}, {"json": {"job_id": "pl-9"}}])
    job = PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=stub.base(), container_worker_token="wt-1")
    with pytest.raises(ValueError) as e:
        job.submit()
    assert str(e.value).startswith("HTTP 500 for ")
    assert job.job_id is None
    with pytest.raises(ValueError, match="job not submitted yet"):
        job.get_status()
    assert job.submit() == "pl-9"
    assert job.job_id == "pl-9"
    with pytest.raises(ValueError) as e:
        job.submit()
    assert str(e.value) == "validation error: job already submitted"
    posts = requests(stub, "POST")
    assert len(posts) == 2 and all(r["path"] == JOBS for r in posts)
    assert header_values(posts[1], "X-OrvexTunnel-Worker-Token") == ["wt-1"]
    assert header_values(posts[1], "Authorization") == ["Bearer " + KEY]
    body = json.loads(posts[1]["body"])
    assert body["kind"] == "gepa_offline"
    assert body["prompt_learning"]["gepa"] == {"generations": 2}
    # A handle for an existing job never submits.
    with pytest.raises(ValueError, match="job already submitted"):
        job_for(stub).submit()


def test_status_dict_has_thirteen_keys_in_order(stub):
    script_job(stub, "pl-1", statuses=[
        {"json": status("pl-1", "running")},
        {"json": status("pl-1", "succeeded", best_reward=0.9, best_candidate={"z": 1, "a": {"y": 2, "b": 3}},
                        lever_summary={"k": "v"}, sensor_frames=[{"f": 1}], lever_versions={"l": 3},
                        best_lever_version=3, error="none really", candidates_evaluated=12,
                        generations_completed=4)},
    ])
    job = job_for(stub)
    first = job.get_status()
    assert list(first) == RESULT_KEYS
    assert first == {"job_id": "pl-1", "status": "running", "best_reward": None, "best_candidate": None,
                     "lever_summary": None, "sensor_frames": [], "lever_versions": {}, "best_lever_version": None,
                     "baseline_reward": None, "candidates_evaluated": 0, "generations_completed": 0, "error": None,
                     "raw": None}
    second = job.get_status()
    assert list(second) == RESULT_KEYS
    assert second["status"] == "succeeded" and second["best_reward"] == 0.9
    assert list(second["best_candidate"]) == ["a", "z"] and list(second["best_candidate"]["a"]) == ["b", "y"]
    assert second["candidates_evaluated"] == 12 and second["generations_completed"] == 4
    assert second["baseline_reward"] is None and second["raw"] is None
    assert second["lever_versions"] == {"l": 3} and second["error"] == "none really"


def test_status_errors_are_value_errors_with_their_text(stub):
    script_job(stub, "pl-1", statuses=[{"status": 404, "json": {"detail": "no such job"}}])
    with pytest.raises(ValueError) as e:
        job_for(stub).get_status()
    assert str(e.value).startswith("HTTP 404 for %s%s/pl-1: " % (stub.base(), JOBS))


def test_ids_are_one_segment_and_api_is_joined_once(stub):
    job_id = "a/b c?#"
    encoded = "a%2Fb%20c%3F%23"
    stub.script("GET", JOBS + "/" + encoded, [{"json": status(job_id, "queued")}])
    for base in (stub.base(), stub.base() + "/", stub.base() + "/api", stub.base() + "/api/"):
        assert job_for(stub, job_id, base).get_status()["status"] == "queued"
    assert [r["target"] for r in requests(stub)] == [JOBS + "/" + encoded] * 4
    for bad in ("", ".", ".."):
        with pytest.raises(ValueError, match="invalid job id"):
            job_for(stub, bad).get_status()
    assert requests(stub) == []


def test_poll_until_complete(stub):
    script_job(stub, "pl-1", statuses=[{"json": status("pl-1", "running")}, {"json": status("pl-1", "paused")}])
    job = job_for(stub)
    result = job.poll_until_complete(60, 0)
    assert list(result) == RESULT_KEYS
    assert result["status"] == "paused" and result["baseline_reward"] is None and result["raw"] is None
    assert len(requests(stub)) == 2
    with pytest.raises(TypeError, match="timeout_secs"):
        job.poll_until_complete(None)
    with pytest.raises(TypeError, match="interval_secs"):
        job.poll_until_complete(1.0, "x")
    with pytest.raises(ValueError) as e:
        job.poll_until_complete(-1.0, 0)
    assert str(e.value).startswith("invalid input: poll timeout must be a finite, non-negative number")
    for big, shown in ((1e30, "1e+30"), (1e300, "1e+300")):
        with pytest.raises(ValueError) as e:
            job.poll_until_complete(big, 0.1)
        assert str(e.value) == "invalid input: poll timeout of %s seconds is too large for a duration" % shown
    assert requests(stub) == []
    assert job.poll_until_complete(timeout_secs=60.0, interval_secs=0.0)["status"] == "paused"


def test_get_results(stub):
    script_job(stub, "pl-1", statuses=[
        {"json": status("pl-1", "succeeded", best_reward=0.8,
                        best_candidate={"system_prompt": 7, "instruction": "Be brief."},
                        lever_summary={"a": 1}, sensor_frames=[1, 2], lever_versions={"x": 1},
                        best_lever_version=1, error="e")},
        {"json": status("pl-1", "succeeded", best_candidate={"stages": {"main": {"instruction": "Main."}}})},
        {"json": status("pl-1", "succeeded", best_candidate=["not", "an", "object"])},
    ])
    job = job_for(stub)
    first = job.get_results()
    assert first == {"best_candidate": "Be brief.", "best_reward": 0.8, "lever_summary": {"a": 1},
                     "sensor_frames": [1, 2], "lever_versions": {"x": 1}, "best_lever_version": 1}
    assert list(first) == ["best_candidate", "best_reward", "lever_summary", "sensor_frames", "lever_versions",
                           "best_lever_version"]
    # Without a best reward of the service: the tracker's (0.0 before any event).
    second = job.get_results()
    assert second["best_candidate"] == "Main." and second["best_reward"] == 0.0
    assert job.get_results()["best_candidate"] is None


@pytest.mark.parametrize("method, state", [("pause", "paused"), ("cancel", "cancelled"), ("resume", "running")])
def test_state_changes(stub, method, state):
    stub.script("PATCH", JOBS + "/pl-1", [{"json": {"ok": True}}])
    job = job_for(stub)
    assert getattr(job, method)() is None
    assert getattr(job, method)(reason="because") is None
    assert getattr(job, method)(None) is None
    bodies = [json.loads(r["body"]) for r in requests(stub, "PATCH")]
    assert bodies == [{"reason": None, "state": state}, {"reason": "because", "state": state},
                      {"reason": None, "state": state}]
    with pytest.raises(TypeError, match="reason"):
        getattr(job, method)(reason=1)


# ---------------------------------------------------------------- stream_until_complete


def gepa_lines(job_id, timeout="3600"):
    return [
        "[PL] stream_until_complete: job=%s timeout=%ss" % (job_id, timeout),
        l2(5, "prompt.learning.gepa.frontier.updated", "Frontier", "0.720", "Some(0.5)", 2, 0),
        l2(10, "prompt.learning.gepa.rollout.concurrency", "Throughput", "0.720", "Some(0.5)", 3, 2),
        l2(12, "prompt.learning.gepa.job.completed", "Complete", "0.720", "Some(0.5)", 3, 2),
        "[PL] Terminal event received: prompt.learning.gepa.job.completed (category=Complete)",
        "[PL] stream_until_complete: streaming finished, processed 12 events",
        "[PL] Fetching final job status...",
    ]


def test_submit_and_stream_a_gepa_run_to_its_end(stub, capfd):
    stub.script("POST", JOBS, [{"json": {"job_id": "pl-gepa"}}])
    script_job(stub, "pl-gepa", GEPA_RUN, statuses=[
        {"json": status("pl-gepa", "succeeded", best_reward=0.75, candidates_evaluated=99,
                        generations_completed=98, best_candidate={"instruction": "Think, then answer."})},
    ])
    job = PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=stub.base())
    assert job.submit() == "pl-gepa"
    result = job.stream_until_complete()
    assert pl_lines(capfd) == gepa_lines("pl-gepa") + [
        "[PL] Final status: status=Succeeded best_reward=Some(0.75) error=None",
        "[PL] RESULT: status=Succeeded best=Some(0.75) baseline=Some(0.5) candidates=3 gens=2",
    ]
    assert list(result) == RESULT_KEYS
    assert result == {"job_id": "pl-gepa", "status": "succeeded", "best_reward": 0.75,
                      "best_candidate": {"instruction": "Think, then answer."}, "lever_summary": None,
                      "sensor_frames": [], "lever_versions": {}, "best_lever_version": None,
                      # the tracker's values, not the record's
                      "baseline_reward": 0.5, "candidates_evaluated": 3, "generations_completed": 2,
                      "error": None, "raw": None}
    end = pl_runs.GEPA_END
    summary = job.tracker_summary()
    assert list(summary) == sorted(summary)
    assert {k: summary[k] for k in ("phase", "best_reward", "baseline_reward", "candidates_evaluated",
                                    "generations_completed", "rollouts_completed", "rollouts_total",
                                    "frontier_size")} == {
        "phase": end["phase"], "best_reward": end["best"], "baseline_reward": end["baseline"],
        "candidates_evaluated": end["candidates"], "generations_completed": end["gens"],
        "rollouts_completed": end["rollouts_completed"], "rollouts_total": end["rollouts_total"],
        "frontier_size": len(end["frontier"])}
    assert summary["lift"] == pytest.approx((0.72 - 0.5) / 0.5)
    # The service's view agrees with the stream's.
    assert job.poll_until_complete(60, 0)["status"] == "succeeded"
    assert job.get_results()["best_candidate"] == "Think, then answer."

    stream, = [r for r in requests(stub, "GET") if r["path"].endswith("/events/stream")]
    assert stream["target"] == JOBS + "/pl-gepa/events/stream"
    assert {k.lower() for k, _ in stream["headers"]} == {"host", "accept", "authorization"}
    assert header_values(stream, "Accept") == ["text/event-stream"]
    assert header_values(stream, "Authorization") == ["Bearer " + KEY]


def test_mipro_run_with_a_status_still_running(stub, capfd):
    script_job(stub, "pl-mipro", MIPRO_RUN, statuses=[{"json": status("pl-mipro", "running")}])
    result = job_for(stub, "pl-mipro").stream_until_complete(timeout_secs=2.4)
    assert pl_lines(capfd) == [
        "[PL] stream_until_complete: job=pl-mipro timeout=2s",
        l2(5, "prompt.learning.mipro.candidate.evaluated", "Candidate", "0.550", "Some(0.4)", 1, 0),
        l2(10, "prompt.learning.mipro.usage.recorded", "Usage", "0.610", "Some(0.4)", 2, 0),
        l2(11, "prompt.learning.mipro.job.completed", "Complete", "0.610", "Some(0.4)", 2, 0),
        "[PL] Terminal event received: prompt.learning.mipro.job.completed (category=Complete)",
        "[PL] stream_until_complete: streaming finished, processed 11 events",
        "[PL] Fetching final job status...",
        "[PL] Final status override from terminal event: Succeeded",
        "[PL] Final status: status=Succeeded best_reward=None error=None",
        "[PL] RESULT: status=Succeeded best=Some(0.61) baseline=Some(0.4) candidates=2 gens=0",
    ]
    assert result["status"] == "succeeded" and result["best_reward"] == 0.61
    assert (result["baseline_reward"], result["candidates_evaluated"], result["generations_completed"]) == (0.4, 2, 0)


def test_done_before_any_terminal_event(stub, capfd):
    # The MIPRO run cut at its tenth event by "[DONE]"; its completion after the marker is
    # never read.
    script_job(stub, "pl-1", stream=sse(MIPRO_RUN[:10], done=True, after=sse(MIPRO_RUN[10:])),
               statuses=[{"json": status("pl-1", "succeeded")}])
    job = job_for(stub)
    with pytest.raises(ValueError) as e:
        job.stream_until_complete()
    assert str(e.value) == "timeout: stream ended without terminal event"
    assert pl_lines(capfd) == [
        "[PL] stream_until_complete: job=pl-1 timeout=3600s",
        l2(5, "prompt.learning.mipro.candidate.evaluated", "Candidate", "0.550", "Some(0.4)", 1, 0),
        l2(10, "prompt.learning.mipro.usage.recorded", "Usage", "0.610", "Some(0.4)", 2, 0),
        "[PL] stream_until_complete: streaming finished, processed 10 events",
    ]
    # No status was read; what was folded stays folded.
    assert [r["path"] for r in requests(stub)] == [JOBS + "/pl-1/events/stream"]
    assert job.tracker_summary()["candidates_evaluated"] == 2


def test_end_of_stream_before_any_terminal_event(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN[:3])
    with pytest.raises(ValueError, match="^timeout: stream ended without terminal event$"):
        job_for(stub).stream_until_complete()
    assert pl_lines(capfd)[-1] == "[PL] stream_until_complete: streaming finished, processed 3 events"


TERMINAL = {"type": "job.completed", "data": {}}


@pytest.mark.parametrize("items, lines", [
    # The marker with white space around it ends the stream; in lower case it is an event.
    (["data:  [DONE] \n\n", "data: " + json.dumps(TERMINAL) + "\n\n"], []),
    (["data: [DONE]\ndata: \n\n"], []),
    (["data: [done]\n\n"] * 4 + ["data: not json\n\n", "data: [1, 2]\n\n", "data: " + json.dumps(TERMINAL) + "\n\n"],
     [l2(5, "", "Unknown", "0.000", "None", 0, 0), l2(7, "job.completed", "Unknown", "0.000", "None", 0, 0)]),
])
def test_end_marker_and_data_that_is_no_event(stub, capfd, items, lines):
    script_job(stub, "pl-1", stream=items, statuses=[{"json": status("pl-1", "succeeded")}])
    job = job_for(stub)
    if not lines:
        with pytest.raises(ValueError, match="stream ended without terminal event"):
            job.stream_until_complete()
        assert pl_lines(capfd)[-1] == "[PL] stream_until_complete: streaming finished, processed 0 events"
    else:
        assert job.stream_until_complete()["status"] == "succeeded"
        assert pl_lines(capfd)[1:3] == lines


def test_a_line_every_fifth_event_and_at_the_terminal_one(stub, capfd):
    events = [{"type": "prompt.learning.gepa.proposer.invoked", "seq": i} for i in range(12)]
    events.append({"type": "prompt.learning.gepa.job.failed", "seq": 12, "data": {"reason": "oom"}})
    script_job(stub, "pl-1", events, statuses=[{"json": status("pl-1", "failed", error="out of memory")}])
    job_for(stub).stream_until_complete()
    lines = pl_lines(capfd)
    assert [line.split(":")[0] for line in lines if line.startswith("[PL] Event #")] == [
        "[PL] Event #5", "[PL] Event #10", "[PL] Event #13"]
    assert "[PL] Terminal event received: prompt.learning.gepa.job.failed (category=Termination)" in lines
    # A fetched failed status stays; no override line.
    assert not any("override" in line for line in lines)
    assert lines[-2:] == ['[PL] Final status: status=Failed best_reward=None error=Some("out of memory")',
                          "[PL] RESULT: status=Failed best=Some(0.0) baseline=None candidates=0 gens=0"]


@pytest.mark.parametrize("terminal, fetched, final, override", [
    ("job.failed", "running", "failed", "Failed"),
    ("job.failed", "succeeded", "succeeded", None),
    ("prompt.learning.gepa.job.paused", "paused", "paused", "Paused"),
    ("job_cancelled", "queued", "cancelled", "Cancelled"),
    ("job.canceled", "pending", "cancelled", "Cancelled"),
    ("prompt.learning.mipro.job.completed", "cancelled", "cancelled", None),
])
def test_terminal_outcome_and_fetched_status(stub, capfd, terminal, fetched, final, override):
    script_job(stub, "pl-1", [{"type": terminal}], statuses=[{"json": status("pl-1", fetched)}])
    assert job_for(stub).stream_until_complete()["status"] == final
    lines = pl_lines(capfd)
    overrides = [line for line in lines if "override" in line]
    if override:
        assert overrides == ["[PL] Final status override from terminal event: " + override]
    else:
        assert overrides == []
    assert lines[1].startswith("[PL] Event #1: type=%s category=" % terminal)


def test_texts_of_the_service_are_shown_with_controls_escaped(stub, capfd):
    events = [{"type": "x\x1b[2J\x00y\n"}] * 5 + [{"type": "job.completed"}]
    # The id goes in as one percent-encoded segment.
    script_job(stub, "j%091", events, statuses=[{"json": status("j\t1", "failed", error="bad\x1b[31m\x00\nline")}])
    job_for(stub, "j\t1").stream_until_complete(1)
    lines = pl_lines(capfd)
    assert lines[0] == "[PL] stream_until_complete: job=j\\t1 timeout=1s"
    assert lines[1] == l2(5, "x\\u{1b}[2J\\u{0}y\\n", "Unknown", "0.000", "None", 0, 0)
    assert lines[-2] == '[PL] Final status: status=Failed best_reward=None error=Some("bad\\u{1b}[31m\\u{0}\\nline")'


def test_opening_failures_and_time_outs(stub, capfd):
    job = job_for(stub)
    stub.script("GET", JOBS + "/pl-1/events/stream", [{"status": 503, "text": "down for a while"}])
    with pytest.raises(ValueError) as e:
        job.stream_until_complete()
    assert str(e.value) == "HTTP 503 for %s%s/pl-1/events/stream: sse_stream_failed | body[0:200]=down for a while" % (
        stub.base(), JOBS)
    assert pl_lines(capfd) == ["[PL] stream_until_complete: job=pl-1 timeout=3600s"]

    assert len(requests(stub)) == 1

    with pytest.raises(TypeError, match="timeout_secs"):
        job.stream_until_complete(None)
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^invalid input: stream timeout must be a finite, non-negative"):
            job.stream_until_complete(bad)
    # Too large for a duration (2^63 ns, about 292 years): refused the same way.
    for big, shown in ((1e30, "1e+30"), (1e300, "1e+300")):
        with pytest.raises(ValueError) as e:
            job.stream_until_complete(big)
        assert str(e.value) == "invalid input: stream timeout of %s seconds is too large for a duration" % shown
    assert pl_lines(capfd) == []  # refused before its first line, and nothing sent
    assert requests(stub) == []

    # The total time-out strikes while the stream is held open: its error item ends the call.
    script_job(stub, "pl-1", stream=sse(GEPA_RUN[:5]) + [{"gate": "never"}])
    with pytest.raises(ValueError) as e:
        job.stream_until_complete(0.4)
    assert str(e.value).startswith("protocol error: Transport error: ")
    lines = pl_lines(capfd)
    assert lines[0] == "[PL] stream_until_complete: job=pl-1 timeout=0s"
    assert lines[1:] == [l2(5, "prompt.learning.gepa.frontier.updated", "Frontier", "0.720", "Some(0.5)", 2, 0)]
    stub.open_gate("never")


def unread_status_end(error_text, terminal="Succeeded"):
    """The lines after a final status that could not be read, and the result: the
    terminal event's status, the tracker's values (a GEPA run)."""
    end = pl_runs.GEPA_END
    lines = [
        "[PL] Warning: failed to fetch final job status: " + error_text,
        "[PL] Final status override from terminal event: " + terminal,
        "[PL] Final status: status=%s best_reward=None error=None" % terminal,
        "[PL] RESULT: status=%s best=Some(%s) baseline=Some(%s) candidates=%d gens=%d" % (
            terminal, end["best"], end["baseline"], end["candidates"], end["gens"]),
    ]
    result = {"job_id": "pl-1", "status": terminal.lower(), "best_reward": end["best"], "best_candidate": None,
              "lever_summary": None, "sensor_frames": [], "lever_versions": {}, "best_lever_version": None,
              "baseline_reward": end["baseline"], "candidates_evaluated": end["candidates"],
              "generations_completed": end["gens"], "error": None, "raw": None}
    return lines, result


def test_a_final_status_that_cannot_be_read_is_no_failure(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[{"status": 500, "text": "oops"}])
    job = job_for(stub)
    result = job.stream_until_complete()
    first = "HTTP 500 for %s%s/pl-1: request_failed | body[0:200]=oops" % (stub.base(), JOBS)
    lines, expected = unread_status_end(first)
    assert pl_lines(capfd) == gepa_lines("pl-1") + lines
    assert list(result) == RESULT_KEYS and result == expected
    # A 500 is not retried anywhere; the tracker keeps the run.
    assert [r["path"] for r in requests(stub)] == [JOBS + "/pl-1/events/stream", JOBS + "/pl-1"]
    assert job.tracker_summary()["candidates_evaluated"] == 3


def test_after_a_failed_terminal_event_an_unread_status_is_failed(stub, capfd):
    events = [{"type": "prompt.learning.gepa.proposer.invoked"}, {"type": "job.failed", "data": {"reason": "oom"}}]
    script_job(stub, "pl-1", events, statuses=[{"status": 500, "text": "oops"}])
    result = job_for(stub).stream_until_complete()
    assert (result["status"], result["error"], result["best_reward"]) == ("failed", None, 0.0)
    assert pl_lines(capfd)[-3:] == ["[PL] Final status override from terminal event: Failed",
                                    "[PL] Final status: status=Failed best_reward=None error=None",
                                    "[PL] RESULT: status=Failed best=Some(0.0) baseline=None candidates=0 gens=0"]


def test_a_404_on_a_host_without_a_mirror(stub, capfd):
    # The base names a production host in its path only: no mirrored host, so the key
    # goes nowhere else.
    prefix = "/api.orvex.ai"
    base = stub.base() + prefix
    script_job(stub, "pl-1", GEPA_RUN, statuses=[{"status": 404, "json": {"detail": "gone"}}], prefix=prefix)
    result = job_for(stub, base=base).stream_until_complete()
    lines = pl_lines(capfd)
    assert not any("mirrored host" in line for line in lines)
    assert lines[-4].startswith("[PL] Warning: failed to fetch final job status: HTTP 404 for %s%s%s/pl-1: " % (
        stub.base(), prefix, JOBS))
    assert lines[-3:] == unread_status_end("")[0][1:] and result == unread_status_end("")[1]
    log = requests(stub)
    assert [r["path"] for r in log] == [prefix + JOBS + "/pl-1/events/stream", prefix + JOBS + "/pl-1"]
    assert {header_values(r, "Host")[0] for r in log} == {"127.0.0.1:%d" % stub.ports[0]}


needs_testext = pytest.mark.skipif(testext is None, reason="needs the companion test extension")
LOOPBACK_HOSTS = ["", "", "127.0.0.1", "localhost"]  # the development pair on loopback names


@needs_testext
def test_a_404_is_read_once_more_from_the_mirrored_host(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[
        {"status": 404, "json": {"detail": "not here"}},
        {"json": status("pl-1", "succeeded", best_reward=0.8)},
    ])
    result = testext.pl_stream_with_status_hosts("pl-1", KEY, stub.base() + "/", LOOPBACK_HOSTS)
    mirror = "http://localhost:%d" % stub.ports[0]
    assert pl_lines(capfd) == gepa_lines("pl-1", timeout="60") + [
        "[PL] Final status fallback lookup via mirrored host: " + mirror,
        "[PL] Final status: status=Succeeded best_reward=Some(0.8) error=None",
        "[PL] RESULT: status=Succeeded best=Some(0.8) baseline=Some(0.5) candidates=3 gens=2",
    ]
    assert list(result) == RESULT_KEYS and result["status"] == "succeeded" and result["best_reward"] == 0.8
    statuses = [r for r in requests(stub) if r["path"] == JOBS + "/pl-1"]
    assert [header_values(r, "Host") for r in statuses] == [["127.0.0.1:%d" % stub.ports[0]],
                                                             ["localhost:%d" % stub.ports[0]]]
    assert [header_values(r, "Authorization") for r in statuses] == [["Bearer " + KEY]] * 2


@needs_testext
def test_when_the_mirror_fails_too_the_first_error_stands(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[{"status": 404, "text": "first"}, {"status": 500, "text": "second"}])
    result = testext.pl_stream_with_status_hosts("pl-1", KEY, stub.base(), LOOPBACK_HOSTS)
    first = "HTTP 404 for %s%s/pl-1: request_failed | body[0:200]=first" % (stub.base(), JOBS)
    lines, expected = unread_status_end(first)
    assert pl_lines(capfd)[-5:] == [
        "[PL] Final status fallback lookup via mirrored host: http://localhost:%d" % stub.ports[0]] + lines
    assert result == expected


# The final status reads get what is left of the call's time-out (counted from its
# start), however the service stalls them; the service here answers after 30 seconds,
# and the clients' own request time-out is 120 seconds.
STALLED = 30
OUT_OF_TIME = "timeout: the final job status was not read within the time-out of 3 seconds"


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def test_a_stalled_final_status_read_ends_with_the_time_out(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[{"delay": STALLED, "json": status("pl-1", "succeeded")}])
    result, took = timed(lambda: job_for(stub).stream_until_complete(timeout_secs=3))
    assert 2.95 <= took < STALLED / 2, took
    # As for a status that could not be read: the terminal event's status, the tracker's values.
    lines, expected = unread_status_end(OUT_OF_TIME)
    assert pl_lines(capfd) == gepa_lines("pl-1", timeout="3") + lines
    assert result == expected


@needs_testext
def test_a_stalled_mirrored_status_read_ends_with_the_time_out(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[
        {"status": 404, "text": "first"}, {"delay": STALLED, "json": status("pl-1", "succeeded")}])
    result, took = timed(lambda: testext.pl_stream_with_status_hosts("pl-1", KEY, stub.base(), LOOPBACK_HOSTS, 3))
    assert 2.95 <= took < STALLED / 2, took
    # The first error stands.
    lines, expected = unread_status_end("HTTP 404 for %s%s/pl-1: request_failed | body[0:200]=first" % (
        stub.base(), JOBS))
    assert pl_lines(capfd)[-5:] == [
        "[PL] Final status fallback lookup via mirrored host: http://localhost:%d" % stub.ports[0]] + lines
    assert result == expected


@needs_testext
@pytest.mark.parametrize("hosts, answer", [
    (LOOPBACK_HOSTS, {"status": 500, "text": "not a 404"}),  # only a 404 goes to the mirror
    (["", "", "127.0.0", "localhost"], {"status": 404, "text": "x"}),  # a part of the host name
    (["", "", "api.example.test", "localhost"], {"status": 404, "text": "x"}),  # in the path only
])
def test_no_mirrored_read_without_a_404_on_a_table_host(stub, capfd, hosts, answer):
    prefix = "/api.example.test"
    script_job(stub, "pl-1", GEPA_RUN, statuses=[answer], prefix=prefix)
    assert testext.pl_stream_with_status_hosts("pl-1", KEY, stub.base() + prefix, hosts)["status"] == "succeeded"
    assert not any("mirrored host" in line for line in pl_lines(capfd))
    assert {header_values(r, "Host")[0] for r in requests(stub)} == {"127.0.0.1:%d" % stub.ports[0]}


def test_each_call_folds_its_own_reading_of_the_stream(stub, capfd):
    script_job(stub, "pl-1", GEPA_RUN, statuses=[{"json": status("pl-1", "succeeded")}])
    job = job_for(stub)
    first = job.stream_until_complete()
    first_lines = pl_lines(capfd)
    second = job.stream_until_complete()
    assert pl_lines(capfd) == first_lines
    assert first == second
    assert (second["candidates_evaluated"], second["generations_completed"]) == (3, 2)
    assert job.tracker_summary()["candidates_evaluated"] == 3


# ---------------------------------------------------------------- the interpreter lock and Ctrl-C


def test_the_interpreter_lock_is_released_while_the_stream_waits(stub):
    script_job(stub, "pl-1", stream=sse(GEPA_RUN[:4]) + [{"gate": "go"}] + sse(GEPA_RUN[4:]),
               statuses=[{"json": status("pl-1", "succeeded")}])
    job = job_for(stub)
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault("result", job.stream_until_complete(30)))
    worker.start()
    try:
        # This thread runs Python while the other waits inside the call.
        seen, deadline = [], time.monotonic() + 30
        while not any(r["path"].endswith("/events/stream") for r in seen) and time.monotonic() < deadline:
            seen += stub.log()
        assert worker.is_alive()
    finally:
        stub.open_gate("go")
        worker.join(60)
    assert out["result"]["status"] == "succeeded" and out["result"]["candidates_evaluated"] == 3


_CHILD = textwrap.dedent("""
    import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
    import sys
    import orvex_ai_py as m
    job = m.PromptLearningJob.from_job_id("pl-1", api_key="sk-test", base_url=sys.argv[1])
    try:
        job.stream_until_complete(60)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    # The handle and its lock are usable after the interrupted call.
    print(job.tracker_summary()["candidates_evaluated"], flush=True)
    print(job.stream_until_complete(60)["status"], flush=True)
""")


def test_ctrl_c_ends_the_stream_and_leaves_the_handle_usable(stub):
    stub.script("GET", JOBS + "/pl-1/events/stream",
                [{"sse": sse(GEPA_RUN[:5]) + [{"gate": "held"}] + sse(GEPA_RUN[5:])}, {"sse": sse(GEPA_RUN)}])
    stub.script("GET", JOBS + "/pl-1", [{"json": status("pl-1", "succeeded")}])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _CHILD, stub.base()], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        # The fifth event's line is out: the child is in the call, waiting for the next one.
        for line in proc.stderr:
            if line.startswith("[PL] Event #5"):
                break
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        end(proc)
        stub.open_gate("held")
    assert proc.returncode == 0, err
    assert out.split("\n")[:3] == ["interrupted", "2", "succeeded"]
