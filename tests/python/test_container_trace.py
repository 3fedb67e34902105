"""Trace correlation ids and trace payloads of rollout responses, as Python sees them."""

import copy
import re
import uuid
from datetime import datetime, timezone

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import ValidationError


class ToDict:
    def __init__(self, value):
        self.value = value

    def to_dict(self):
        return self.value


MESSAGES = [{"role": "system", "content": "s"}, {"role": "user", "content": "u" * 100}]
COMPLETION = {"id": "c", "choices": [{"message": {"role": "assistant", "content": "a"}, "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 3}}

FATAL = ("CRITICAL: Cannot extract trace_correlation_id!\n\nID: UNKNOWN\nInference URL: {}\n\nChecked:\n"
         "1. inference_url path segments\n2. inference_url query params\n\nContainer CANNOT proceed without "
         "trace_correlation_id.\nThis indicates the RL trainer is not sending it correctly.\n\nSee "
         "monorepo/trace_creation_and_judgement.txt 'Fatal Guards' section.\n")


def stable(payload):
    """The payload without its clock and session id, which are checked."""
    payload = copy.deepcopy(payload)
    event = payload["event_history"][0]
    ts = event.pop("timestamp")
    assert ts.endswith("+00:00")
    assert abs((datetime.fromisoformat(ts) - datetime.now(timezone.utc)).total_seconds()) < 60
    assert uuid.UUID(payload["metadata"].pop("session_id")).version == 4
    return payload


def test_validate_trace_correlation_id():
    assert m.container_validate_trace_correlation_id("  x ") == "  x "
    assert m.container_validate_trace_correlation_id("  ") is None
    assert m.container_validate_trace_correlation_id(None, "http://h", False) is None
    with pytest.raises(ValidationError) as e:
        m.container_validate_trace_correlation_id("  ", fatal=True)
    assert str(e.value) == FATAL.format("NOT_SET")
    with pytest.raises(ValidationError) as e:
        m.container_validate_trace_correlation_id(None, "http://h/v1", True)
    assert str(e.value) == FATAL.format("http://h/v1")
    with pytest.raises(TypeError):
        m.container_validate_trace_correlation_id("x", fatal=None)
    with pytest.raises(TypeError):
        m.container_validate_trace_correlation_id("x", fatal=1)


def test_build_trace_payload():
    out = m.container_build_trace_payload(MESSAGES, COMPLETION, correlation_id="trace_1")
    assert stable(out) == {
        "event_history": [{
            "api_format": "chat", "correlation_id": "trace_1", "event_type": "lm_call",
            "llm_request": {"messages": MESSAGES},
            "llm_response": {"finish_reason": "stop", "message": {"content": "a", "role": "assistant"},
                             "usage": {"prompt_tokens": 3}},
            "type": "lm_call",
        }],
        "markov_blanket_message_history": [],
        "metadata": {"correlation_ids": {"trace_correlation_id": "trace_1"}, "trace_correlation_id": "trace_1"},
        "schema_version": "4.0",
    }
    assert list(out) == sorted(out)
    # Read in place or through the value bridge, the same payload.
    again = m.container_build_trace_payload(ToDict(MESSAGES), ToDict(COMPLETION), correlation_id="trace_1",
                                            metadata=ToDict({}))
    assert stable(again) == stable(out)
    # The result owns its containers.
    out["event_history"][0]["llm_request"]["messages"].append("x")
    assert len(MESSAGES) == 2

    bare = m.container_build_trajectory_trace({"not": "a list"}, session_id="s-1", metadata={"k": 1})
    assert bare["metadata"] == {"k": 1, "session_id": "s-1"}
    assert bare["event_history"][0]["llm_request"] == {"messages": []}
    assert bare["event_history"][0]["llm_response"] == {}
    assert "correlation_id" not in bare["event_history"][0]
    with pytest.raises(TypeError):
        m.container_build_trace_payload(MESSAGES, None, "positional id")


def test_include_event_history():
    response = {"status": "ok", "trace": {"metadata": {"run_id": "own"}}}
    before = copy.deepcopy(response)
    out = m.container_include_event_history_in_response(response, MESSAGES, COMPLETION, run_id="run-1",
                                                        correlation_id="t1")
    assert response == before
    trace = out["trace"]
    assert trace["metadata"]["run_id"] == "own"
    assert trace["metadata"]["trace_correlation_id"] == "t1"
    assert trace["event_history"][0]["llm_request"]["messages"] == MESSAGES
    assert trace["schema_version"] == "4.0" and trace["markov_blanket_message_history"] == []
    plain_way = stable({**trace, "metadata": dict(trace["metadata"])})
    bridge_way = m.container_include_event_history_in_response(ToDict(response), ToDict(MESSAGES),
                                                               ToDict(COMPLETION), run_id="run-1", correlation_id="t1")
    assert stable(bridge_way["trace"]) == plain_way

    has_history = {"trace": {"event_history": [{"type": "lm_call"}]}}
    assert m.container_include_event_history_in_response(has_history, run_id="r") == has_history
    assert m.container_include_event_history_in_response("text", run_id="r") == "text"
    with pytest.raises(TypeError):
        m.container_include_event_history_in_response({}, None, None)
    with pytest.raises(TypeError):
        m.container_include_event_history_in_response({}, None, None, "run-1")

    first = m.container_include_event_history_in_trajectories({}, [MESSAGES, [{"role": "user", "content": "2"}]],
                                                              [COMPLETION], run_id="r")
    assert first["trace"]["event_history"][0]["llm_request"]["messages"] == MESSAGES
    empty = m.container_include_event_history_in_trajectories({}, [], None, run_id="r")
    assert empty["trace"]["event_history"][0]["llm_request"]["messages"] == []


def test_include_and_verify_trace_correlation_id():
    response = {"trace": {"session_trace": {}}}
    out = m.container_include_trace_correlation_id_in_response(response, " t ")
    assert out == {"trace": {"metadata": {"correlation_ids": {"trace_correlation_id": "t"}, "trace_correlation_id": "t"},
                             "session_trace": {"metadata": {"trace_correlation_id": "t"}}},
                   "trace_correlation_id": "t"}
    assert response == {"trace": {"session_trace": {}}}
    # What include writes, verify finds, for the id as the caller has it.
    assert m.container_verify_trace_correlation_id_in_response(out, " t ")
    assert m.container_verify_trace_correlation_id_in_response(ToDict(out), "t")
    assert not m.container_verify_trace_correlation_id_in_response(out, "T")
    assert not m.container_verify_trace_correlation_id_in_response(out)
    assert m.container_include_trace_correlation_id_in_response({"trace_correlation_id": 5}, "t") == {
        "trace_correlation_id": 5}
    assert m.container_include_trace_correlation_id_in_response({}, None) == {}
    assert m.container_include_trace_correlation_id_in_response([1], "t") == [1]


def test_validate_rollout_response_for_rl():
    assert m.container_validate_rollout_response_for_rl(
        {"trace_correlation_id": "t", "trace": {"event_history": [{}]}}) == []
    problems = m.container_validate_rollout_response_for_rl({"trace": {"metadata": {"trace_correlation_id": "t"}},
                                                             "inference_url": 7})
    assert problems == [
        "trace.event_history is missing or empty. Return a v3/v4 trace or provide inference_url for hydration.",
        "inference_url must be a string, got: number",
    ]
    url = "http://h/" + "\u00e9" * 100
    assert m.container_validate_rollout_response_for_rl({"trace_correlation_id": "t", "inference_url": url})[-1] == (
        f"inference_url should contain '?cid=' for trace correlation. Got: {url[:80]}...")
    assert len(m.container_validate_rollout_response_for_rl(None)) == 3
    assert m.container_validate_rollout_response_for_rl(ToDict({"trace_correlation_id": "t",
                                                                "inference_url": "http://h?cid=t"})) == [
        "trace.event_history is missing or empty. Return a v3/v4 trace or provide inference_url for hydration."]


def test_session_ids_differ():
    a = m.container_build_trace_payload([])["metadata"]["session_id"]
    b = m.container_build_trace_payload([])["metadata"]["session_id"]
    assert a != b and re.fullmatch(r"[0-9a-f-]{36}", a)
