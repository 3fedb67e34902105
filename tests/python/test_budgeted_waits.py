"""Waits with a time budget against a peer that accepts and never answers: each read
inside the wait is bounded by what is left of the budget, so the wait ends within
about a second of its budget, whatever the request time-out of its client."""

import os
import sys
import time

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import TimeoutError as OrvexTimeoutError

sys.path.insert(0, os.path.dirname(__file__))
from support.silent_server import SilentServer, time_limit  # noqa: E402

# What a wait may take beyond its budget: the bound is the budget itself; this leaves
# room for a loaded machine, and stays far below the request time-outs that a wait not
# bounded by its budget would take (10 s and more).
SLACK = 3
# What a wait may seem to take below its budget: the clocks that the wait and the test
# read tick apart (a time-out of the transport's can fire a clock tick early).
GRAIN = 0.05


@pytest.fixture
def silent():
    with SilentServer() as srv:
        yield srv


def timed(call):
    """Runs `call` (which must raise or return) under a hard limit; (outcome, seconds)."""
    start = time.monotonic()
    with time_limit(60):
        try:
            outcome = call()
        except Exception as e:  # noqa: BLE001 - the outcome is what is looked at
            outcome = e
    return outcome, time.monotonic() - start


def test_poll_job(silent):
    # The client's own request time-out (120 s) is far beyond the budget.
    client = m.OrvexClient(api_key="sk", base_url=silent.base)
    e, took = timed(lambda: client.poll_job("j1", timeout_secs=2, interval_secs=1))
    assert type(e) is ValueError and str(e) == "timeout: job j1 did not complete within 2 seconds"
    assert 2 - GRAIN <= took < 2 + SLACK, took
    assert silent.requests() == [("GET", "/api/v1/offline/jobs/j1")]


def test_poll_job_with_a_short_client_time_out(silent):
    # Reads that fail on the client's own time-out are ordinary failed reads; the one
    # that the budget cuts ends the poll.
    client = m.OrvexClient(api_key="sk", base_url=silent.base, timeout_secs=1)
    e, took = timed(lambda: client.poll_job("j1", timeout_secs=2.4, interval_secs=0))
    assert type(e) is ValueError and str(e) == "timeout: job j1 did not complete within 2 seconds"
    assert 2.4 - GRAIN <= took < 2.4 + SLACK, took
    assert len(silent.requests()) >= 2


def test_prompt_learning_job_poll(silent):
    job = m.PromptLearningJob.from_job_id("j1", api_key="sk", base_url=silent.base)
    e, took = timed(lambda: job.poll_until_complete(timeout_secs=2, interval_secs=1))
    assert type(e) is ValueError and str(e) == "timeout: job j1 did not complete within 2 seconds"
    assert 2 - GRAIN <= took < 2 + SLACK, took
    # The handle stays usable.
    e, _ = timed(lambda: job.poll_until_complete(timeout_secs=0))
    assert str(e) == "timeout: job j1 did not complete within 0 seconds"


def test_prompt_learning_job_stream(silent, capfd):
    # The stream's time-out bounds the whole request, its answer included.
    job = m.PromptLearningJob.from_job_id("j1", api_key="sk", base_url=silent.base)
    e, took = timed(lambda: job.stream_until_complete(timeout_secs=1.5))
    assert type(e) is ValueError and "Operation timed out after " in str(e), str(e)
    assert 1.5 - GRAIN <= took < 1.5 + SLACK, took
    assert silent.requests() == [("GET", "/api/v1/offline/jobs/j1/events/stream")]
    assert capfd.readouterr().err.splitlines() == ["[PL] stream_until_complete: job=j1 timeout=2s"]


def test_wait_for_healthy(silent):
    client = m.ContainerClient(silent.base)  # request time-out 300 s
    e, took = timed(lambda: client.wait_for_healthy(1.5, 0.1))
    assert type(e) is ValueError
    assert str(e) == "timeout: Container at %s did not become healthy within 1.5 seconds" % silent.base
    assert 1.5 - GRAIN <= took < 1.5 + SLACK, took
    assert silent.requests() == [("GET", "/health")]


def test_deployment_wait_for_ready(tmp_path):
    (tmp_path / "Dockerfile").write_text("FROM scratch\n")
    upload = {"deployment_id": "dep-1", "status": "queued", "container_url": "https://dep-1.test"}
    with SilentServer({("POST", "/api/container/deployments"): (200, upload)}) as srv:
        result, took = timed(lambda: m.container_deploy_from_dir(
            "app", "Dockerfile", str(tmp_path), "run", backend_url=srv.base, api_key="sk", wait_for_ready=True,
            build_timeout_s=2))
        # Running out of time is no error: the answer keeps the last status it had.
        assert result == upload
        assert 2 - GRAIN <= took < 2 + SLACK, took
        assert srv.requests() == [("POST", "/api/container/deployments"),
                                  ("GET", "/api/container/deployments/dep-1/status")]


def test_device_token_poll(silent):
    # The poll's client has a 10-second request time-out; the budget is 1 second.
    e, took = timed(lambda: m.poll_device_token(silent.base, "dc", poll_interval_secs=0, timeout_secs=1))
    assert type(e) is OrvexTimeoutError and str(e) == "device auth timed out before credentials were returned"
    assert 1 - GRAIN <= took < 1 + SLACK, took
    assert len(silent.requests()) == 1
