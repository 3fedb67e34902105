"""The jobs functions that need no service: the versioned route builders and route
versions, the back-off rule, the local JobLifecycle and the status-word functions."""

import dataclasses
import datetime
import time

import pytest

import orvex_ai_py as m

JobLifecycle = m.JobLifecycle

ROUTE_FUNCTIONS = [
    "optimization_route_offline_jobs_base", "optimization_route_offline_job_path",
    "optimization_route_offline_job_subpath", "optimization_route_online_sessions_base",
    "optimization_route_online_session_path", "optimization_route_online_session_subpath",
    "optimization_route_policy_systems_base", "optimization_route_policy_system_path",
    "optimization_route_gepa_api_version", "optimization_route_mipro_api_version",
    "optimization_route_eval_api_version",
]


def test_registered_in_table_order():
    names = ROUTE_FUNCTIONS + ["JobLifecycle", "job_status_is_terminal", "job_status_from_str", "calculate_backoff",
                               "OrvexClient"]
    positions = [m.__all__.index(n) for n in names]
    assert positions == sorted(positions)
    assert m.__all__.index("optimization_route_offline_jobs_base") == m.__all__.index("backend_demo_keys_url") + 1
    assert m.__all__.index("job_status_from_str") + 1 == m.__all__.index("get_api_key")


# ---------------------------------------------------------------- routes


@pytest.mark.parametrize(
    "fn, args, path",
    [
        ("optimization_route_offline_jobs_base", ("v1",), "/v1/offline/jobs"),
        ("optimization_route_offline_jobs_base", (" V2\t",), "/v2/offline/jobs"),
        ("optimization_route_offline_job_path", ("pl_1", "v1"), "/v1/offline/jobs/pl_1"),
        ("optimization_route_offline_job_path", ("", "v1"), "/v1/offline/jobs/"),
        ("optimization_route_offline_job_subpath", ("pl_1", "events", "V2"), "/v2/offline/jobs/pl_1/events"),
        ("optimization_route_offline_job_subpath", ("pl_1", "/events", "v2"), "/v2/offline/jobs/pl_1/events"),
        ("optimization_route_offline_job_subpath", ("pl_1", "//events", "v2"), "/v2/offline/jobs/pl_1//events"),
        ("optimization_route_offline_job_subpath", ("pl_1", "", "v2"), "/v2/offline/jobs/pl_1/"),
        ("optimization_route_online_sessions_base", ("v2",), "/v2/online/sessions"),
        ("optimization_route_online_session_path", ("s-1", "v1"), "/v1/online/sessions/s-1"),
        ("optimization_route_online_session_subpath", ("s-1", "metrics", "v1"), "/v1/online/sessions/s-1/metrics"),
        ("optimization_route_policy_systems_base", ("v1",), "/v1/policy-optimization/systems"),
        ("optimization_route_policy_system_path", ("sys_9", "v2"), "/v2/policy-optimization/systems/sys_9"),
        # Ids are one path segment: what could leave it is percent-encoded.
        ("optimization_route_offline_job_path", ("../admin", "v1"), "/v1/offline/jobs/..%2Fadmin"),
        ("optimization_route_offline_job_path", ("a b?c#d", "v1"), "/v1/offline/jobs/a%20b%3Fc%23d"),
        ("optimization_route_offline_job_path", ("..", "v1"), "/v1/offline/jobs/%2E%2E"),
        ("optimization_route_offline_job_subpath", ("a/b", "x/y", "v2"), "/v2/offline/jobs/a%2Fb/x/y"),
        ("optimization_route_online_session_path", ("50%", "v1"), "/v1/online/sessions/50%25"),
        ("optimization_route_policy_system_path", ("caf\u00e9", "v1"), "/v1/policy-optimization/systems/caf%C3%A9"),
        ("optimization_route_policy_system_path", ("a:b@c+d", "v1"), "/v1/policy-optimization/systems/a:b@c+d"),
    ],
)
def test_route_builders(fn, args, path):
    assert getattr(m, fn)(*args) == path


@pytest.mark.parametrize("version", ["v3", "2", "", " V3 ", "v1 x"])
def test_unsupported_api_version(version):
    for fn, args in [
        ("optimization_route_offline_jobs_base", ()),
        ("optimization_route_offline_job_subpath", ("j", "events")),
        ("optimization_route_policy_system_path", ("s",)),
    ]:
        with pytest.raises(ValueError) as e:
            getattr(m, fn)(*args, version)
        assert str(e.value) == "unsupported api version: " + version


def test_route_arguments():
    assert m.optimization_route_offline_job_subpath.__text_signature__ == "(job_id, suffix, api_version)"
    assert m.optimization_route_offline_job_path(api_version="v1", job_id="j") == "/v1/offline/jobs/j"
    with pytest.raises(TypeError):
        m.optimization_route_offline_jobs_base(2)
    with pytest.raises(TypeError):
        m.optimization_route_offline_job_path("j")
    with pytest.raises(TypeError):
        m.optimization_route_offline_job_path(None, "v1")


def test_route_versions():
    assert m.optimization_route_gepa_api_version() == "v2"
    assert m.optimization_route_eval_api_version() == "v2"
    assert m.optimization_route_mipro_api_version() == "v1"
    assert m.optimization_route_gepa_api_version.__text_signature__ == "()"
    with pytest.raises(TypeError):
        m.optimization_route_mipro_api_version("v1")


# ---------------------------------------------------------------- back-off


@pytest.mark.parametrize(
    "base, cap, n, delay",
    [
        (1000, 60000, 0, 1000), (1000, 60000, 1, 1000), (1000, 60000, 2, 2000), (1000, 60000, 3, 4000),
        (1000, 60000, 4, 8000), (1000, 60000, 5, 16000), (1000, 60000, 40, 16000),
        (5000, 60000, 5, 60000), (90000, 60000, 0, 90000), (100, 500, 4, 500), (900, 600, 1, 600),
        (2**63, 2**64 - 1, 2, 2**64 - 1), (2**64 - 1, 7, 2**32 - 1, 7),
    ],
)
def test_calculate_backoff(base, cap, n, delay):
    assert m.calculate_backoff(base, cap, n) == delay
    assert m.calculate_backoff(base_ms=base, max_ms=cap, consecutive=n) == delay


@pytest.mark.parametrize("args, error", [((-1, 1, 1), OverflowError), ((1, 1, 2**32), OverflowError),
                                         ((1, 2**64, 1), OverflowError), ((1.0, 1, 1), TypeError),
                                         ((1, 1), TypeError), ((1, None, 1), TypeError)])
def test_calculate_backoff_arguments(args, error):
    with pytest.raises(error):
        m.calculate_backoff(*args)


# ---------------------------------------------------------------- lifecycle


def test_new_lifecycle():
    life = JobLifecycle("j1")
    assert (life.job_id, life.status, life.elapsed_seconds, life.events()) == ("j1", "pending", None, [])
    assert JobLifecycle.__text_signature__ == "(job_id)"
    assert JobLifecycle(job_id="k").job_id == "k"
    with pytest.raises(TypeError):
        JobLifecycle()
    with pytest.raises(TypeError):
        JobLifecycle(5)


def test_start_then_complete():
    before = time.time()
    life = JobLifecycle("j1")
    started = life.start()
    assert list(started) == ["type", "job_id", "seq", "timestamp", "message"]
    assert started["type"] == "job.in_progress" and started["seq"] == 1 and started["message"] == "Job started"
    assert started["job_id"] == "j1"
    assert isinstance(started["timestamp"], float) and started["timestamp"] >= before - 1
    assert life.status == "running"
    assert life.elapsed_seconds >= 0
    done = life.complete()
    assert list(done) == ["type", "job_id", "seq", "timestamp", "data", "message"]
    assert (done["type"], done["seq"], done["message"]) == ("job.completed", 2, "Job completed successfully")
    assert list(done["data"]) == ["elapsed_seconds"]
    assert life.status == "succeeded"
    # Fixed after the end, and equal to the event's figure.
    assert life.elapsed_seconds == done["data"]["elapsed_seconds"]
    assert life.elapsed_seconds == life.elapsed_seconds
    assert life.events() == [started, done]
    # events() hands out copies.
    life.events()[0]["type"] = "changed"
    assert life.events()[0]["type"] == "job.in_progress"


def test_data_and_messages():
    life = JobLifecycle("j2")
    event = life.start({"z": 1, "a": [1, None]}, "kick-off")
    assert event["data"] == {"z": 1, "a": [1, None]} and list(event["data"]) == ["a", "z"]
    assert event["message"] == "kick-off"
    failed = life.fail(data={"mine": True, "elapsed_seconds": "replaced"})
    assert failed["message"] == "Job failed"
    assert failed["data"]["mine"] is True and isinstance(failed["data"]["elapsed_seconds"], float)

    pending = JobLifecycle("j3")
    failed = pending.fail("boom")
    assert (failed["data"], failed["message"], pending.status, pending.elapsed_seconds) == (
        {"error": "boom"}, "boom", "failed", None)

    listed = JobLifecycle("j4")
    listed.start()
    failed = listed.fail(error="bad", data=[1, 2])
    assert failed["data"] == [1, 2] and failed["message"] == "bad"

    cancelled = JobLifecycle("j5").cancel()
    assert (cancelled["data"], cancelled["message"], cancelled["seq"]) == ({}, "Job cancelled", 1)

    running = JobLifecycle("j6")
    running.start()
    stopped = running.cancel(message="stop")
    assert stopped["message"] == "stop" and list(stopped["data"]) == ["elapsed_seconds"]

    text = JobLifecycle("j7")
    text.start()
    assert text.complete("all done", message="ok")["data"] == "all done"


@pytest.mark.parametrize(
    "before, call, text",
    [
        ([], "complete", "Job j1 failed: Cannot complete job in pending status (code: INVALID_TRANSITION)"),
        (["start"], "start", "Job j1 failed: Cannot start job in running status (code: INVALID_TRANSITION)"),
        (["start", "complete"], "cancel", "Job j1 failed: Cannot cancel job in succeeded status (code: INVALID_TRANSITION)"),
        (["fail"], "cancel", "Job j1 failed: Cannot cancel job in failed status (code: INVALID_TRANSITION)"),
        (["cancel"], "fail", "Job j1 failed: Cannot fail job in cancelled status (code: INVALID_TRANSITION)"),
    ],
)
def test_illegal_transitions_change_nothing(before, call, text):
    life = JobLifecycle("j1")
    for step in before:
        getattr(life, step)()
    status, events, elapsed = life.status, life.events(), life.elapsed_seconds
    with pytest.raises(ValueError) as e:
        getattr(life, call)()
    assert str(e.value) == text
    assert (life.status, life.events()) == (status, events)
    if life.status != "running":
        assert life.elapsed_seconds == elapsed


@dataclasses.dataclass
class Point:
    x: int


def test_transition_arguments():
    life = JobLifecycle("j1")
    with pytest.raises(TypeError):
        life.start(message=3)
    with pytest.raises(TypeError):
        life.fail(error=b"x")
    # The direct conversion alone: a dataclass or a date is refused, and nothing changes.
    for data, text in [(Point(1), "unsupported type Point"), (datetime.date(2024, 1, 2), "unsupported type date"),
                       ({1: "x"}, "dict keys must have type str")]:
        with pytest.raises(ValueError) as e:
            life.start(data=data)
        assert str(e.value) == text
    assert life.status == "pending" and life.events() == []
    # The message is checked before the data is converted.
    with pytest.raises(TypeError):
        life.start(data=Point(1), message=1)


@pytest.mark.parametrize(
    "text, word",
    [
        (" In Progress ", "running"), ("in_progress", "running"), ("in-progress", None), ("COMPLETE", "succeeded"),
        ("completed", "succeeded"), ("Success", "succeeded"), ("error", "failed"), ("Failure", "failed"),
        ("Cancel", "cancelled"), ("CANCELED", "cancelled"), ("cancelled", "cancelled"), ("queued", "queued"),
        ("paused", "paused"), ("pending", "pending"), ("", None), ("   ", None), ("finished", None),
    ],
)
def test_job_status_from_str(text, word):
    assert m.job_status_from_str(text) == word
    assert m.job_status_is_terminal(status=text) == (word in ("succeeded", "failed", "cancelled"))


def test_job_status_arguments():
    with pytest.raises(TypeError):
        m.job_status_from_str(None)
    with pytest.raises(TypeError):
        m.job_status_is_terminal(1)
