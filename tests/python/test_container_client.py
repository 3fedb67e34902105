"""ContainerClient and EnvClient against a stand-in task container served from a thread
of this process: every call, its request and its answer, the exact error texts, the
rollout request read from Python mappings, the wait until healthy, the paid 402 re-send,
and that the calls release the interpreter lock (other threads run, Ctrl-C answers)."""

import _thread
import collections.abc
import gc
import json
import math
import os
import sys
import threading
import time
import types

import pytest
from eth_account import Account

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support.container_stub import ContainerStub  # noqa: E402
from support.frames import act_in_call  # noqa: E402
from support.service_env import remove_steering_variables  # noqa: E402
from support.threads import ticking  # noqa: E402
from support.x402_data import KEY, requirement  # noqa: E402

ContainerClient = m.ContainerClient
EnvClient = m.EnvClient

MINIMAL = {"trace_correlation_id": "tc-1", "env": {}, "policy": {}}


@pytest.fixture(scope="module")
def box():
    with ContainerStub() as s:
        yield s


@pytest.fixture(autouse=True)
def fresh(box, monkeypatch):
    remove_steering_variables(monkeypatch)
    box.reset()
    yield
    box.reset()


@pytest.fixture
def client(box):
    return ContainerClient(box.base, "sk-test", 10)


def header(entry, name):
    return [v for k, v in entry["headers"] if k.lower() == name.lower()]


def only(box):
    log = box.log()
    assert len(log) == 1, log
    return log[0]


# ---------------------------------------------------------------- construction and headers


def test_signatures_and_classes():
    assert ContainerClient.__text_signature__ == "(base_url, api_key=None, timeout_secs=None)"
    assert ContainerClient.__module__ == "builtins"
    sigs = {
        "health": "($self)",
        "info": "($self)",
        "task_info": "($self, seeds=None)",
        "taskset_info": "($self)",
        "rollout": "($self, request)",
        "done": "($self)",
        "get": "($self, path)",
        "post": "($self, path, body)",
        "wait_for_healthy": "($self, timeout_seconds, poll_interval_seconds)",
        "env": "($self)",
    }
    for name, sig in sigs.items():
        assert getattr(ContainerClient, name).__text_signature__ == sig, name
    for name in ("initialize", "step", "terminate", "reset"):
        assert getattr(EnvClient, name).__text_signature__ == "($self, env_name, payload)"
    with pytest.raises(TypeError, match="^No constructor defined for EnvClient$"):
        EnvClient()


def test_base_url_loses_trailing_slashes(box):
    c = ContainerClient(box.base + "///")
    assert c.base_url == box.base
    c.health()
    assert only(box)["target"] == "/health"


@pytest.mark.parametrize(
    "args, expected",
    [((), ["Bearer no-auth"]), ((None,), ["Bearer no-auth"]), (("",), []), (("sk-1",), ["Bearer sk-1"])],
)
def test_bearer_header(box, args, expected):
    ContainerClient(box.base, *args).health()
    assert header(only(box), "Authorization") == expected


def test_identity_headers_are_sent(box, monkeypatch):
    monkeypatch.setenv("ORVEX_USER_ID", "u-1")
    monkeypatch.setenv("ORVEX_ORG_ID", "o-1")
    ContainerClient(box.base).info()
    entry = only(box)
    assert header(entry, "X-User-ID") == ["u-1"] and header(entry, "X-Org-ID") == ["o-1"]


def test_construction_arguments(box):
    with pytest.raises(OverflowError):
        ContainerClient(box.base, None, -1)
    with pytest.raises(TypeError):
        ContainerClient(box.base, None, 1.5)
    with pytest.raises(ValueError, match="^Failed to create HTTP client: "):
        ContainerClient(box.base, "bad\nkey")
    # A time-out of 0 builds; every request then times out at once, before it is sent.
    with pytest.raises(ValueError, match="^http error: "):
        ContainerClient(box.base, None, 0).health()
    assert box.log() == []


# ---------------------------------------------------------------- health, info, task info


def test_health_dict_in_declaration_order(client, box):
    box.program("GET", "/health", {"json": {"healthy": True, "extra": [1]}})
    h = client.health()
    assert h == {"healthy": True, "auth": None, "version": None}
    assert list(h) == ["healthy", "auth", "version"]
    box.program("GET", "/health", {"json": {"version": "2", "auth": {"required": False}, "healthy": False}})
    assert client.health() == {"healthy": False, "auth": {"required": False, "expected_prefix": None}, "version": "2"}


@pytest.mark.parametrize(
    "answer, message",
    [
        ({"json": {"healthy": "true"}}, 'internal error: Failed to parse health response: invalid type: string "true", expected a boolean'),
        ({"json": {"Healthy": True}}, "internal error: Failed to parse health response: missing field `healthy`"),
        ({"json": {"healthy": True, "auth": {}}}, "internal error: Failed to parse health response: missing field `required`"),
        ({"json": "up"}, 'internal error: Failed to parse health response: invalid type: string "up", expected struct HealthResponse'),
        ({"json": [True, None, None, None]}, "internal error: Failed to parse health response: invalid length 4, expected fewer elements in array"),
        ({"json": []}, "internal error: Failed to parse health response: invalid length 0, expected struct HealthResponse with 3 elements"),
        ({"text": ""}, None),
        ({"text": "<html>", "status": 200}, None),
        ({"status": 404, "text": "gone"}, "HTTP 404 for {base}/health: request_failed | body[0:200]=gone"),
    ],
)
def test_health_failures(client, box, answer, message):
    box.program("GET", "/health", answer)
    with pytest.raises(ValueError) as e:
        client.health()
    if message is None:
        assert str(e.value).startswith("protocol error: ")
    else:
        assert str(e.value) == message.format(base=box.base)


def test_transport_failure_is_http_error():
    c = ContainerClient("http://127.0.0.1:9")
    with pytest.raises(ValueError, match="^http error: "):
        c.info()


def test_info(client, box):
    from support.container_stub import INFO

    info = client.info()
    assert list(info) == ["service", "dataset", "rubrics", "inference", "limits"]
    assert list(info["dataset"]) == ["id", "name", "version", "splits", "default_split", "description"]
    assert info["dataset"]["splits"] == ["train", "test"] and info["dataset"]["description"] is None
    assert info["service"] == INFO["service"] and info["limits"]["max_total_tokens"] == 4096
    for empty in ({}, []):
        box.program("GET", "/info", {"json": empty})
        assert client.info() == dict.fromkeys(["service", "dataset", "rubrics", "inference", "limits"])
    box.program("GET", "/info", {"json": {"limits": {"max_turns": 10.0}}})
    with pytest.raises(ValueError, match=r"^internal error: Failed to parse info response: invalid type: floating point `10\.0`, expected i32$"):
        client.info()


def test_task_info_requests_and_shapes(client, box):
    assert client.task_info([3, -1]) == [
        {
            "task": {"id": "task-3", "name": "Task 3", "description": None, "version": None},
            "dataset": {"id": None, "name": None, "version": None, "splits": [], "default_split": None, "description": None},
            "inference": {"model": None, "inference_url": None, "provider": None},
            "limits": {"max_turns": None, "max_response_tokens": None, "timeout_seconds": None, "max_total_tokens": None},
            "task_metadata": {"seed": 3},
        },
        {
            "task": {"id": "task--1", "name": "Task -1", "description": None, "version": None},
            "dataset": {"id": None, "name": None, "version": None, "splits": [], "default_split": None, "description": None},
            "inference": {"model": None, "inference_url": None, "provider": None},
            "limits": {"max_turns": None, "max_response_tokens": None, "timeout_seconds": None, "max_total_tokens": None},
            "task_metadata": {"seed": -1},
        },
    ]
    assert only(box)["target"] == "/task_info?seed=3&seed=-1"
    assert client.task_info() == [] and client.task_info([]) == []  # {"taskset": ...}
    assert [e["target"] for e in box.log()] == ["/task_info", "/task_info"]
    client.task_info((1, 2, 1))
    assert only(box)["target"] == "/task_info?seed=1&seed=2&seed=1"


def test_task_info_answers(client, box):
    box.program("GET", "/task_info", {"json": {"taskset": None}})
    assert client.task_info() == []
    box.program("GET", "/task_info", {"json": {"task": {"id": "a", "name": "A"}, "task_metadata": {"k": None}}})
    (one,) = client.task_info()
    assert one["task"]["id"] == "a" and one["task_metadata"] == {"k": None}
    cases = [
        ("just text", 'Failed to parse task_info: invalid type: string "just text", expected struct TaskInfo'),
        ([{"task": {"id": "a", "name": "A"}}, {"dataset": {}}], "Failed to parse task_info array: missing field `task`"),
        ({"task": {"id": "a"}}, "Failed to parse task_info: missing field `name`"),
        ({"task": {"id": "a", "name": "A"}, "dataset": None}, "Failed to parse task_info: invalid type: null, expected struct DatasetInfo"),
        ({"task": {"id": "a"}, "limits": {"max_turns": "x"}}, 'Failed to parse task_info: invalid type: string "x", expected i32'),
    ]
    for answer, message in cases:
        box.program("GET", "/task_info", {"json": answer})
        with pytest.raises(ValueError) as e:
            client.task_info()
        assert str(e.value) == "internal error: " + message


def test_task_info_seed_arguments(client, box):
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        client.task_info("12")
    with pytest.raises(TypeError, match="seeds"):
        client.task_info(5)
    with pytest.raises(TypeError, match=r"seeds\[1\]"):
        client.task_info([1, 2.0])
    assert box.log() == []
    # Any sequence of ints, as a list is.
    want = [t["task"]["id"] for t in client.task_info([3, 4])]
    for seeds in (collections.deque([3, 4]), (3, 4), range(3, 5)):
        assert [t["task"]["id"] for t in client.task_info(seeds)] == want == ["task-3", "task-4"]


def test_taskset_info_is_unread(client, box):
    for answer in ({"taskset": {"x": [1, 2]}, "b": 1, "a": 2}, "text", [1, "two"], None):
        box.program("GET", "/task_info", {"json": answer})
        got = client.taskset_info()
        assert got == answer
        if isinstance(got, dict):
            assert list(got) == sorted(got)


# ---------------------------------------------------------------- rollout


def test_rollout_echo_and_request_body(client, box):
    request = dict(MINIMAL, policy={"config": {"inference_url": "http://llm/v1?cid=tc-1"}}, unknown=[1])
    got = client.rollout(request)
    assert list(got) == [
        "trace_correlation_id", "reward_info", "trace", "artifact", "inference_url",
        "success_status", "status_detail", "override_application_results",
    ]
    assert got["trace_correlation_id"] == "tc-1" and got["inference_url"] == "http://llm/v1?cid=tc-1"
    metrics = got["reward_info"]
    assert list(metrics)[:2] == ["outcome_reward", "event_rewards"] and metrics["outcome_reward"] == 1.0
    entry = only(box)
    assert entry["method"] == "POST" and entry["target"] == "/rollout"
    assert header(entry, "Content-Type") == ["application/json"]
    sent = entry["json"]
    # Every field is written, absent ones as null, in the sorted order of a JSON value.
    assert list(sent) == sorted(sent) and len(sent) == 12 and "unknown" not in sent
    assert sent["on_done"] == "reset"
    assert sent["safety"] == {"max_time_s": 3600, "max_memory_mb": None, "allow_network": True}
    assert sent["env"] == {"env_id": None, "env_name": None, "config": {}, "seed": None}
    assert sent["context_overrides"] is None and sent["paired_eval"] is None


def test_rollout_request_values_from_python(client, box):
    class Overrides(collections.abc.Sequence):
        def __init__(self, items):
            self.items = items

        def __getitem__(self, i):
            return self.items[i]

        def __len__(self):
            return len(self.items)

    request = dict(
        MINIMAL,
        env={"env_name": "maze", "seed": True, "config": {"n": float("inf"), "k": (1, 2)}},
        safety={"max_memory_mb": 512, "allow_network": 0},
        paired_eval=float("nan"),
        waypoint_plan_request={"a": {1, 2}.__class__([3])},
        context_overrides=Overrides([{"env_vars": {"A": "1"}, "priority": 2, "skipped": object()}]),
        training_session_id=None,
    )
    client.rollout(request)
    sent = only(box)["json"]
    assert sent["env"] == {"env_id": None, "env_name": "maze", "config": {"k": [1, 2], "n": None}, "seed": 1}
    assert sent["safety"] == {"max_time_s": 3600, "max_memory_mb": 512, "allow_network": False}
    assert sent["paired_eval"] is None and sent["waypoint_plan_request"] == {"a": [3]}
    (override,) = sent["context_overrides"]
    assert override["env_vars"] == {"A": "1"} and override["priority"] == 2 and override["file_artifacts"] == {}
    client.rollout(dict(MINIMAL, context_overrides=(), safety={"allow_network": 7}))
    sent = only(box)["json"]
    assert sent["context_overrides"] == [] and sent["safety"]["allow_network"] is True


class Text(str):
    pass


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


# allow_network as Python gives it: by its truth value, except text (TypeError), and an
# error of the truth test (ValueError with its type and message).
ALLOW_NETWORK = [
    (True, True), (False, False), (0, False), (1, True), (2, True), (-1, True), (None, False),
    (1.5, True), (0.0, False), (float("nan"), True), ([], False), ([0], True), ({}, False), ({"a": 1}, True),
    ((), False), (b"", False), (Truth(False), False), (Truth(True), True),
    ("no", TypeError), ("", TypeError), ("false", TypeError), ("True", TypeError), (Text("yes"), TypeError),
    (Truth(RuntimeError("no truth")), ValueError),
]
IDS = [repr(v) if not isinstance(v, Truth) else f"Truth({v.value!r})" for v, _ in ALLOW_NETWORK]


def check_allow_network(value, expected, call):
    if isinstance(expected, type):
        with pytest.raises(expected) as e:
            call(value)
        assert type(e.value) is expected
        if expected is TypeError:
            assert str(e.value).startswith("'allow_network' must be a bool, not ") and "text" in str(e.value)
        else:
            assert str(e.value) == "RuntimeError: no truth"
        return None
    return call(value)


@pytest.mark.parametrize("value, expected", ALLOW_NETWORK, ids=IDS)
def test_allow_network_through_the_client(client, box, value, expected):
    def call(v):
        return client.rollout(dict(MINIMAL, safety={"max_memory_mb": 64, "allow_network": v}))

    if check_allow_network(value, expected, call) is None:
        assert box.log() == []  # nothing was sent
        return
    assert only(box)["json"]["safety"] == {"max_time_s": 3600, "max_memory_mb": 64, "allow_network": expected}


@pytest.mark.parametrize("form", ["object", "positional", "mapping", "dataclass"])
@pytest.mark.parametrize("value, expected", ALLOW_NETWORK, ids=IDS)
def test_allow_network_through_the_response_builder(value, expected, form):
    import dataclasses

    @dataclasses.dataclass
    class Safety:
        allow_network: object
        max_time_s: int = 3600

    class Request(collections.abc.Mapping):
        def __init__(self, items):
            self.items = items

        def __getitem__(self, k):
            return self.items[k]

        def __iter__(self):
            return iter(self.items)

        def __len__(self):
            return len(self.items)

    def call(v):
        request = {
            "object": lambda: dict(MINIMAL, safety={"allow_network": v}),
            "positional": lambda: ["tc-1", {}, {}, "reset", [3600, None, v]],
            "mapping": lambda: Request(dict(MINIMAL, safety=Request({"allow_network": v}))),
            "dataclass": lambda: dict(MINIMAL, safety=Safety(v)),
        }[form]()
        return m.container_build_rollout_response(request, 1.0)

    if form == "dataclass" and isinstance(value, bytes):
        pytest.skip("a dataclass is normalised first, and bytes in it become Base64 text")
    got = check_allow_network(value, expected, call)
    if got is not None:
        assert got["trace_correlation_id"] == "tc-1"


def test_allow_network_missing_or_in_a_null_safety():
    build = m.container_build_rollout_response
    assert build(dict(MINIMAL, safety={}), 1.0)["trace_correlation_id"] == "tc-1"
    assert build(["tc-1", {}, {}, "reset", [60]], 1.0)["trace_correlation_id"] == "tc-1"
    with pytest.raises(ValueError, match="invalid type: null, expected struct RolloutSafetyConfig"):
        build(dict(MINIMAL, safety=None), 1.0)
    # A mapping whose lookup fails: ValueError with the error's text, as its conversion gives.
    class Failing(collections.abc.Mapping):
        def __getitem__(self, k):
            raise RuntimeError("no lookup")

        def __iter__(self):
            return iter(["trace_correlation_id", "env", "policy", "safety"])

        def __len__(self):
            return 4

    with pytest.raises(ValueError, match="no lookup"):
        build(Failing(), 1.0)
    # The other fields keep the JSON reader's texts.
    with pytest.raises(ValueError, match="invalid type: floating point `1.5`, expected i32"):
        build(dict(MINIMAL, safety={"allow_network": 0, "max_time_s": 1.5}), 1.0)


class BadKeys(collections.abc.Mapping):
    def __getitem__(self, k):
        raise KeyError(k)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def keys(self):
        raise RuntimeError("boom")


class Twice(collections.abc.Mapping):
    """A mapping that names one key twice."""

    def __getitem__(self, k):
        return "x"

    def __iter__(self):
        return iter(["trace_correlation_id", "trace_correlation_id"])

    def __len__(self):
        return 2


@pytest.mark.parametrize(
    "request_, message",
    [
        ([], "unexpected type: 'list' object cannot be converted to 'Mapping'"),
        ({"trace_correlation_id": "t"}, "missing field `env`"),
        ({}, "missing field `trace_correlation_id`"),
        ({1: "x"}, "dict keys must have type str"),
        (dict(MINIMAL, trace_correlation_id=None), "unexpected type: 'NoneType' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, env=[]), "unexpected type: 'list' object cannot be converted to 'Mapping'"),
        (dict(MINIMAL, env={"config": {1: 2}}), "unexpected type: 'int' object cannot be converted to 'PyString'"),
        # A dict anywhere inside a JSON value: its keys by the same rule.
        (dict(MINIMAL, env={"config": {"a": {"b": [{2.5: 1}]}}}),
         "unexpected type: 'float' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, policy={"config": {"a": {(1, 2): 1}}}),
         "unexpected type: 'tuple' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, paired_eval={1: "x"}), "unexpected type: 'int' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, waypoint_plan_request=[{"ok": {None: 1}}]),
         "unexpected type: 'NoneType' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, policy={"structured_config": {"a": 1, "b": {b"k": 1}}}),
         "unexpected type: 'bytes' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, paired_eval=types.MappingProxyType({1: 2})),
         "unexpected type: 'int' object cannot be converted to 'PyString'"),
        (dict(MINIMAL, env={"seed": 1.5}), "TypeError: 'float' object cannot be interpreted as an integer"),
        (dict(MINIMAL, env={"seed": 2**64}), None),
        (dict(MINIMAL, safety={"max_time_s": 2**31}), "OverflowError: out of range integral type conversion attempted"),
        (dict(MINIMAL, paired_eval=b"x"), "unsupported type bytes"),
        (dict(MINIMAL, context_overrides=5), "unexpected type: 'int' object cannot be converted to 'Sequence'"),
        (dict(MINIMAL, context_overrides=[{"priority": 2**40}]), "OverflowError: out of range integral type conversion attempted"),
        (dict(MINIMAL, context_overrides=[{"env_vars": {"A": 1}}]), "unexpected type: 'int' object cannot be converted to 'PyString'"),
        (BadKeys(), "RuntimeError: boom"),
        (Twice(), "duplicate field `trace_correlation_id`"),
    ],
)
def test_rollout_request_errors(client, box, request_, message):
    with pytest.raises(ValueError) as e:
        client.rollout(request_)
    if message is None:
        assert str(e.value).startswith("OverflowError: ")
    else:
        assert str(e.value) == message
    assert box.log() == []  # nothing was sent


def test_rollout_answers(client, box):
    box.program("POST", "/rollout", {"json": {"trace_correlation_id": "x", "metrics": [0.5], "artifact": []}})
    got = client.rollout(MINIMAL)
    assert got["reward_info"]["outcome_reward"] == 0.5 and got["artifact"] == []
    assert "metrics" not in got
    cases = [
        ({"trace_correlation_id": "x", "metrics": {"outcome_reward": 1}, "reward_info": {"outcome_reward": 1}},
         "duplicate field `reward_info`"),
        ({"trace_correlation_id": "x"}, "missing field `reward_info`"),
        ({}, "missing field `trace_correlation_id`"),
        ({"trace_correlation_id": "x", "reward_info": {"outcome_reward": 1, "details": None, "eta": "x"}},
         "invalid type: null, expected a map"),
        ({"trace_correlation_id": "x", "reward_info": {"outcome_reward": 1}, "success_status": "won"},
         "unknown variant `won`, expected one of `success`, `timeout`, `network_error`, `apply_failed`, `runtime_error`, `failure`"),
    ]
    for answer, message in cases:
        box.program("POST", "/rollout", {"json": answer})
        with pytest.raises(ValueError) as e:
            client.rollout(MINIMAL)
        assert str(e.value) == "internal error: Failed to parse rollout response: " + message
    box.program("POST", "/rollout", {"status": 500, "text": "boom"})
    with pytest.raises(ValueError, match=r"^HTTP 500 for .*/rollout: request_failed \| body\[0:200\]=boom$"):
        client.rollout(MINIMAL)


def test_rollout_response_in_full(client, box):
    answer = {
        "trace_correlation_id": "x",
        "reward_info": {"outcome_reward": 2, "event_rewards": [1, 0.5], "outcome_objectives": {"acc": 1},
                        "details": {"z": 1, "a": {"y": 2, "b": 3}}, "multi_agent": {}},
        "trace": {"b": 1, "a": 2},
        "artifact": [{"content": "hello", "size_bytes": 5}],
        "success_status": "timeout",
        "override_application_results": [{"overall_status": "partial", "files_applied": ["a"]}],
    }
    box.program("POST", "/rollout", {"json": answer})
    got = client.rollout(MINIMAL)
    assert got["reward_info"]["outcome_reward"] == 2.0 and isinstance(got["reward_info"]["outcome_reward"], float)
    assert got["reward_info"]["event_rewards"] == [1.0, 0.5] and got["reward_info"]["multi_agent"] == {}
    assert list(got["trace"]) == ["a", "b"] and got["success_status"] == "timeout"
    assert got["artifact"][0]["content"] == "hello" and got["artifact"][0]["size_bytes"] == 5
    (status,) = got["override_application_results"]
    assert status["overall_status"] == "partial" and status["files_applied"] == ["a"] and status["error_type"] is None


# ---------------------------------------------------------------- done, get, post, env


def test_done(client, box):
    assert client.done() == {"ok": True}
    entry = only(box)
    assert entry["method"] == "POST" and entry["target"] == "/done" and entry["body"] == "{}"
    for answer, expected in (({"json": None}, None), ({"text": ""}, None), ({"json": [1]}, [1]), ({"status": 204}, None)):
        box.program("POST", "/done", answer)
        assert client.done() == expected
    box.program("POST", "/done", {"text": "not json"})
    with pytest.raises(ValueError, match="^protocol error: "):
        client.done()
    box.program("POST", "/done", {"status": 503, "text": ""})
    with pytest.raises(ValueError, match="^HTTP 503 for "):
        client.done()


def test_get_and_post(client, box):
    box.program("GET", "/any/where", {"json": {"b": 1, "a": {"d": 1, "c": 2}}})
    got = client.get("/any/where")
    assert list(got) == ["a", "b"] and list(got["a"]) == ["c", "d"]
    other = ContainerClient("http://127.0.0.1:9")  # a full URL ignores the base
    assert other.get(box.url("/health"))["healthy"] is True
    assert [e["target"] for e in box.log()] == ["/any/where", "/health"]
    box.program("POST", "/p", {"json": "ok"})
    assert client.post("/p", {"x": [1, 2.5, None, True], "y": (1,)}) == "ok"
    assert only(box)["json"] == {"x": [1, 2.5, None, True], "y": [1]}
    with pytest.raises(ValueError, match="unsupported type bytes"):
        client.post("/p", b"raw")
    with pytest.raises(TypeError):
        client.get(5)
    assert box.log() == []
    with pytest.raises(ValueError, match="^HTTP 404 for "):
        client.get("/nope")


def test_env_client(client, box):
    env = client.env()
    assert isinstance(env, EnvClient) and env is not client.env()
    assert env.initialize("maze", {"seed": 1}) == {"env": "maze", "action": "initialize", "payload": {"seed": 1}}
    assert env.step(env_name="maze", payload=[1]) == {"env": "maze", "action": "step", "payload": [1]}
    assert env.reset("maze", None)["action"] == "reset"
    assert env.terminate("maze", {})["action"] == "terminate"
    assert [e["target"] for e in box.log()] == ["/env/maze/initialize", "/env/maze/step", "/env/maze/reset", "/env/maze/terminate"]
    # The name is one path segment, whatever it holds.
    for name, target in (("a/b", "/env/a%2Fb/step"), ("x?y#z", "/env/x%3Fy%23z/step"), ("sp ace", "/env/sp%20ace/step")):
        assert env.step(name, {})["env"] == name
        assert only(box)["target"] == target
    for name in ("", ".", ".."):
        with pytest.raises(ValueError) as refused:
            env.step(name, {})
        assert str(refused.value) == (f'validation error: invalid environment name "{name}": an environment name '
                                      'is one path segment and cannot be empty, "." or ".."')
    assert box.log() == []


def test_env_client_outlives_its_container_client(box):
    env = ContainerClient(box.base).env()
    gc.collect()
    assert env.step("e", {"n": 1})["payload"] == {"n": 1}


# ---------------------------------------------------------------- wait_for_healthy


def test_wait_until_healthy(client, box):
    box.health_sequence(False, False, True)
    assert client.wait_for_healthy(10, 0.001) is None
    assert [e["target"] for e in box.log()] == ["/health"] * 3


def test_wait_survives_failing_probes(client, box):
    box.program("GET", "/health", {"status": 500}, {"text": "nope"}, {"json": {"healthy": "yes"}}, {"json": {"healthy": True}})
    client.wait_for_healthy(10, 0.001)
    assert len(box.log()) == 4


def test_wait_times_out(box):
    c = ContainerClient(box.base + "/")
    box.health_sequence(False)
    with pytest.raises(ValueError) as e:
        c.wait_for_healthy(0.25, 0.01)
    assert str(e.value) == "timeout: Container at %s did not become healthy within 0.25 seconds" % box.base
    assert len(box.log()) >= 2
    with pytest.raises(ValueError, match=r"within 0 seconds$"):
        c.wait_for_healthy(0, 5)
    with pytest.raises(ValueError, match=r"within 0 seconds$"):
        c.wait_for_healthy(0.0, 0)
    assert box.log() == []


def test_wait_refuses_bad_durations(client, box):
    for t, p in ((math.nan, 1), (math.inf, 1), (-1, 1), (1, math.nan), (1, -0.5), (1, math.inf), (2.0**64, 1),
                 (1e30, 1), (1e300, 1), (9.3e9, 1), (1, 1e30)):
        with pytest.raises(ValueError, match="^invalid input: (timeout|poll_interval)_seconds (must be a finite, "
                                             "non-negative number of seconds, not |of .* seconds is too large for a "
                                             "duration$)"):
            client.wait_for_healthy(t, p)
    with pytest.raises(TypeError):
        client.wait_for_healthy("1", 1)
    assert box.log() == []


def test_a_probe_that_outlasts_the_budget_ends_the_wait(client, box):
    # The probe is held until the wait has ended (30 s at most): a wait that waited for
    # its probe would take those 30 s.
    box.program("GET", "/health", {"gate": "slow", "json": {"healthy": True}})
    try:
        started = time.monotonic()
        with pytest.raises(ValueError, match=r"did not become healthy within 0.2 seconds$"):
            client.wait_for_healthy(0.2, 0.01)
        assert time.monotonic() - started < 10
    finally:
        box.gate("slow").set()
    # At least the probe that outlasted the budget (a loaded machine may have started
    # the probing over once before that, never as often as an unbounded wait would).
    probes = box.log()
    assert 1 <= len(probes) <= 3 and {(r["method"], r["path"]) for r in probes} == {("GET", "/health")}
    # A probe that answers within the budget still counts.
    client.wait_for_healthy(5, 0.01)


# ---------------------------------------------------------------- the interpreter lock and Ctrl-C


def test_other_threads_run_while_waiting(client, box):
    box.health_sequence(False)
    with ticking() as ticks:
        before = len(ticks)
        with pytest.raises(ValueError, match="^timeout: "):
            client.wait_for_healthy(0.3, 0.02)
        during = len(ticks) - before
    assert during >= 3  # a wait that held the lock would let none in


def test_a_rollout_lets_other_threads_run(client, box):
    box.program("POST", "/rollout", {"gate": "go", "json": {"trace_correlation_id": "late", "reward_info": {"outcome_reward": 3}}})
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", client.rollout(MINIMAL)))
    t.start()
    # This thread runs Python while the rollout waits: it sees the request arrive and
    # only then lets the answer go.
    assert len(box.wait_for_requests(1)) == 1
    assert t.is_alive()
    box.gate("go").set()
    t.join(10)
    assert out["r"]["trace_correlation_id"] == "late"


def test_calls_from_many_threads_overlap(client, box):
    box.program("POST", "/rollout", {"gate": "all", "json": {"trace_correlation_id": "x", "reward_info": {"outcome_reward": 0}}})
    results = []
    threads = [threading.Thread(target=lambda: results.append(client.rollout(MINIMAL))) for _ in range(4)]
    for t in threads:
        t.start()
    assert len(box.wait_for_requests(4)) == 4  # all four are in flight at once
    box.gate("all").set()
    for t in threads:
        t.join(10)
    assert len(results) == 4


def interrupted_inside(call):
    """Runs `call()` on this thread, with a Ctrl-C for it once it waits inside; the
    seconds it took to raise KeyboardInterrupt."""
    def waiting():
        call()

    helper = act_in_call(threading.current_thread(), "waiting", _thread.interrupt_main)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        waiting()
    helper.join()
    return time.monotonic() - start


def test_ctrl_c_interrupts_wait_for_healthy(client, box):
    box.health_sequence(False)
    assert interrupted_inside(lambda: client.wait_for_healthy(60, 0.05)) < 5
    assert box.log()  # it was polling when interrupted


def test_ctrl_c_interrupts_a_rollout(client, box):
    box.program("POST", "/rollout", {"gate": "never", "json": {}})
    assert interrupted_inside(lambda: client.rollout(MINIMAL)) < 5
    box.gate("never").set()
    # The client goes on working after the interruption.
    box.program("POST", "/rollout", {"json": {"trace_correlation_id": "again", "reward_info": {"outcome_reward": 1}}})
    assert client.rollout(MINIMAL)["trace_correlation_id"] == "again"


# ---------------------------------------------------------------- HTTP 402


REQUIREMENT = requirement("http://container/rollout", "a rollout")


def test_a_402_is_paid_once(box, monkeypatch):
    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", KEY)
    client = ContainerClient(box.base)
    box.require_payment("POST", "/rollout", REQUIREMENT)
    assert client.rollout(MINIMAL)["trace_correlation_id"] == "tc-1"
    first, second = box.log()
    assert header(first, "PAYMENT-SIGNATURE") == [] and first["json"] == second["json"]
    (payment,) = second["payments"]
    assert "error" not in payment, payment
    assert payment["recovered"] == payment["from"] == Account.from_key(KEY).address
    assert payment["payload"]["accepted"] == REQUIREMENT["accepts"][0]


def test_a_402_without_key_is_an_error(client, box):
    box.require_payment("GET", "/health", REQUIREMENT)
    with pytest.raises(ValueError, match="^HTTP 402 for "):
        client.health()
    assert len(box.log()) == 1


def test_a_402_after_a_redirect_is_not_paid(box, monkeypatch):
    # The container's own origin, but reached through a redirect: its 402 comes back
    # unpaid all the same.
    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", KEY)
    client = ContainerClient(box.base)
    box.program("POST", "/rollout", {"status": 307, "headers": [["Location", "/paid-rollout"]]})
    box.require_payment("POST", "/paid-rollout", REQUIREMENT)
    with pytest.raises(ValueError, match="^HTTP 402 for "):
        client.rollout(MINIMAL)
    assert [e["path"] for e in box.log()] == ["/rollout", "/paid-rollout"]
    assert all(header(e, "PAYMENT-SIGNATURE") == [] for e in box.log())


def test_a_402_of_another_origin_is_not_paid(box, monkeypatch):
    # A full URL to another server: its 402 comes back unpaid (only the container's own
    # origin is paid).
    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", KEY)
    client = ContainerClient(box.base)
    with ContainerStub() as other:
        other.require_payment("GET", "/report", REQUIREMENT)
        with pytest.raises(ValueError, match="^HTTP 402 for "):
            client.get(other.url("/report"))
        (entry,) = other.log()
        assert header(entry, "PAYMENT-SIGNATURE") == []
