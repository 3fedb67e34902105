"""The service's values in exception texts and on standard error, against the stand-in
service on 127.0.0.1: a body, a status word, a reason or an event type of 5 MB is
quoted by its first bytes and its whole length (a word or a value by 200 bytes, a body
by 4096), so that neither an exception's text nor a line grows with what the service
sends. One row per caller."""

import json
import os
import sys

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import JobError
from orvex_ai.core.tunnels import errors as te

sys.path.insert(0, os.path.dirname(__file__))
from support.pl_runs import sse  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401

BIG = 5_000_000
KEY = "sk-test"
JOB = "/api/v1/offline/jobs/j1"
DEPLOYMENTS = "/api/container/deployments"


def big(head, tail=""):
    """A text of BIG bytes that begins with `head` and ends with `tail`."""
    return head + "x" * (BIG - len(head) - len(tail)) + tail


def client(stub):
    return m.OrvexClient(api_key=KEY, base_url=stub.base(), timeout_secs=30)


def raised(kind, fn, *args, **kwargs):
    with pytest.raises(kind) as info:
        fn(*args, **kwargs)
    return str(info.value)


def error_lines(capfd, prefix):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith(prefix)]


# Each caller: what the stand-in answers with a value of BIG bytes, and the texts that
# show the value (an exception's text, or lines on standard error), each expected to
# quote it within `limit` bytes.


def create_tunnel(stub, monkeypatch, capfd, tmp_path):
    value = big("create-body-")
    monkeypatch.setenv("ORVEX_BACKEND_URL_OVERRIDE", stub.base())
    stub.script("POST", "/api/v1/tunnels/", [{"status": 500, "text": value}])
    return value, 4096, [raised(te.TunnelAPIError, m.create_tunnel, KEY, 8080)]


def rotate_tunnel(stub, monkeypatch, capfd, tmp_path):
    value = big("rotate-body-")
    stub.script("POST", "/api/v1/tunnels/rotate", [{"status": 404, "text": value}])
    return value, 4096, [raised(te.TunnelAPIError, m.rotate_tunnel, KEY, 8080, stub.base())]


def job_status_word(stub, monkeypatch, capfd, tmp_path):
    value = big("exploded-")
    stub.script("GET", JOB, [{"json": {"status": value}}])
    return value, 200, [raised(ValueError, client(stub).get_job_status, "j1")]


def usage_limit_reason(stub, monkeypatch, capfd, tmp_path):
    value = big("slow-down-")
    detail = {"message": value, "limit": 3, "current": 3, "tier": "free"}
    stub.script("GET", JOB, [{"status": 429, "json": {"detail": detail}}])
    return value, 200, [raised(ValueError, client(stub).get_job_status, "j1")]  # the client raises its text


def poll_line(stub, monkeypatch, capfd, tmp_path):
    value = big("out-of-budget-")
    stub.script("GET", JOB, [{"json": {"status": "failed", "error": value}}])
    capfd.readouterr()
    result = client(stub).poll_job("j1", interval_secs=0.0)
    assert result["error"] == value  # the record keeps the whole value
    return value, 200, error_lines(capfd, "[orvex_ai_core] Job j1 FAILED: ")


def deployment_error(stub, monkeypatch, capfd, tmp_path):
    value = big("pip-install-failed-")
    (tmp_path / "ctx").mkdir()
    (tmp_path / "ctx" / "Dockerfile").write_text("FROM python:3.12\n")
    stub.script("GET", DEPLOYMENTS + "/dep-1/status",
                [{"json": {"deployment_id": "dep-1", "status": "failed", "provider": "modal", "error": value}}])
    text = raised(JobError, m.container_deploy_from_dir, "app", "Dockerfile", str(tmp_path / "ctx"), "run",
                  backend_url=stub.base(), api_key=KEY, wait_for_ready=True)
    assert text.startswith("Job dep-1 failed: container deployment failed on provider modal: pip-install-failed-")
    return value, 200, [text]


def deployment_provider(stub, monkeypatch, capfd, tmp_path):
    value = big("provider-")
    (tmp_path / "ctx").mkdir()
    stub.script("GET", DEPLOYMENTS + "/dep-1/status",
                [{"json": {"deployment_id": "dep-1", "status": "failed", "provider": value}}])
    text = raised(JobError, m.container_deploy_from_dir, "app", "Dockerfile", str(tmp_path / "ctx"), "run",
                  backend_url=stub.base(), api_key=KEY, wait_for_ready=True)
    assert text.endswith("bytes) (the service gave no reason)")
    return value, 200, [text]


def pl_event_lines(stub, monkeypatch, capfd, tmp_path):
    # The fifth event, a terminal one, has the long type: its progress line and its
    # terminal line show it; the final status's long error shows in the status line.
    value = big("prompt.learning.gepa.", ".job.completed")
    events = [{"type": "prompt.learning.gepa.rollout.concurrency", "seq": i, "data": {}} for i in range(1, 5)]
    events.append({"type": value, "seq": 5, "data": {}})
    job_path = "/api/v1/offline/jobs/pl-1"
    stub.script("GET", job_path + "/events/stream", [{"sse": sse(events)}])
    stub.script("GET", job_path, [{"json": {"job_id": "pl-1", "status": "succeeded", "error": value}}])
    job = m.PromptLearningJob.from_job_id("pl-1", api_key=KEY, base_url=stub.base())
    capfd.readouterr()
    result = job.stream_until_complete(timeout_secs=60.0)
    assert result["status"] == "succeeded" and result["error"] == value
    lines = error_lines(capfd, "[PL] ")
    shown = [line for line in lines if line.startswith(("[PL] Event #5: ", "[PL] Terminal event", "[PL] Final status:"))]
    assert len(shown) == 3, [line[:300] for line in lines]
    return value, 200, shown


def dns_check_host(stub, monkeypatch, capfd, tmp_path):
    # (A tunnel's public name comes from the service; no name server is reached: the
    # name is refused as misformatted before any query.)
    value = big("h", ".example")
    monkeypatch.setenv("ORVEX_TUNNEL_DNS_SERVERS", "127.0.0.1:9")
    text = raised(te.TunnelError, m.verify_tunnel_dns_resolution, "https://%s/" % value, 0.5)
    assert text.startswith("dns verification timeout: hxxx")
    return value, 200, [text]


CALLERS = [create_tunnel, rotate_tunnel, job_status_word, usage_limit_reason, poll_line, deployment_error,
           deployment_provider, pl_event_lines, dns_check_host]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("caller", CALLERS, ids=[c.__name__ for c in CALLERS])
def test_a_long_value_of_the_service_is_quoted_by_its_excerpt_and_length(stub, monkeypatch, capfd, tmp_path, caller):
    value, limit, texts = caller(stub, monkeypatch, capfd, tmp_path)
    assert texts
    head = value[:limit - 40]
    for text in texts:
        # The excerpt's head, "..." where it is cut and the length of the whole.
        assert head in text, text[:300]
        assert "... (%d bytes)" % BIG in text, text[:300]
        assert len(text.encode()) < limit + 300, (len(text), text[:300])
        assert value[:limit + 10] not in text
    # Nothing else on standard error carries the value.
    rest = capfd.readouterr().err
    assert len(rest) < 10_000, rest[:300]


def test_a_short_value_is_quoted_whole(stub, monkeypatch):
    """The bound changes nothing for a value within it (a body of 4096 bytes, a word of 200)."""
    body = "b" * 4096
    stub.script("POST", "/api/v1/tunnels/rotate", [{"status": 500, "text": body}])
    assert raised(te.TunnelAPIError, m.rotate_tunnel, KEY, 1, stub.base()) == "rotate failed: " + body
    word = "w" * 200
    stub.script("GET", JOB, [{"json": {"status": word}}])
    assert raised(ValueError, client(stub).get_job_status, "j1") == "protocol error: invalid job status: " + word
    # One byte more is cut.
    stub.script("GET", JOB, [{"json": {"status": word + "z"}}])
    assert raised(ValueError, client(stub).get_job_status, "j1") == (
        "protocol error: invalid job status: " + word + "... (201 bytes)")
