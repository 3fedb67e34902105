"""The eight data normalisers and the vocabulary table."""

import dataclasses
import math
import threading

import pytest

import orvex_ai_py as m

NORMALIZERS = [
    "normalize_rubric", "normalize_judgement", "normalize_objective_spec", "normalize_reward_observation",
    "normalize_outcome_reward_record", "normalize_event_reward_record", "normalize_context_override",
    "normalize_artifact",
]


def value_error(call):
    with pytest.raises(ValueError) as e:
        call()
    assert type(e.value) is ValueError and len(e.value.args) == 1
    return e.value.args[0]


def test_registration():
    start = m.__all__.index("normalize_rubric")
    assert m.__all__[start : start + 8] == NORMALIZERS
    assert start + 8 <= m.__all__.index("data_enum_values") < m.__all__.index("normalize_for_json")
    for name in NORMALIZERS:
        fn = getattr(m, name)
        assert fn.__text_signature__ == "(payload)" and not fn.__doc__
        with pytest.raises(TypeError) as e:
            fn()
        assert str(e.value) == f"{name}() missing 1 required positional argument: 'payload'"
        with pytest.raises(TypeError) as e:
            fn(payload={}, other=1)
        assert str(e.value) == f"{name}() got an unexpected keyword argument 'other'"
    assert m.data_enum_values.__text_signature__ == "()"


# Each normaliser with a payload, the keys of its result in declaration order, and
# checks of values.
CASES = [
    ("normalize_rubric", {"version": "1", "criteria": [["a", "b"]], "x": 1},
     ["version", "goal_text", "criteria", "aggregation", "metadata"]),
    ("normalize_judgement", {"rubric_assignment": {"total": 2}},
     ["rubric_assignment", "annotation", "passed", "confidence", "source", "judged_at"]),
    ("normalize_objective_spec", ["reward", "minimize"],
     ["key", "direction", "units", "description", "target", "min_value", "max_value"]),
    ("normalize_reward_observation", {"value": 1},
     ["value", "reward_type", "scope", "source", "objective_key", "event_id", "turn_number", "metadata"]),
    ("normalize_outcome_reward_record", {"session_id": "s", "total_reward": 1},
     ["session_id", "total_reward", "objective_key", "achievements_count", "total_steps", "metadata",
      "annotation", "created_at"]),
    ("normalize_event_reward_record", ("e", "s", 3),
     ["event_id", "session_id", "reward_value", "objective_key", "reward_type", "key", "turn_number", "source",
      "annotation", "created_at"]),
    ("normalize_context_override", {},
     ["file_artifacts", "preflight_script", "env_vars", "mutation_type", "created_at", "override_id", "source",
      "priority"]),
    ("normalize_artifact", {"content": "x", "other": 1},
     ["content", "content_type", "metadata", "artifact_id", "trace_correlation_id", "size_bytes", "sha256",
      "storage", "created_at", "name", "description"]),
]


@pytest.mark.parametrize("name, payload, keys", CASES)
def test_result_in_declaration_order(name, payload, keys):
    out = getattr(m, name)(payload)
    assert list(out) == keys


def test_nested_records_keep_declaration_order_and_values_are_canonical():
    r = m.normalize_rubric({"version": "1", "criteria": [{"id": "a", "description": "b", "examples": [["x", 2]]}]})
    c = r["criteria"][0]
    assert list(c) == ["id", "description", "weight", "required", "scale_max", "examples"]
    assert c["weight"] == 1.0 and isinstance(c["weight"], float) and c["required"] is False
    assert list(c["examples"][0]) == ["content", "expected_score", "explanation"]
    assert c["examples"][0]["expected_score"] == 2.0 and isinstance(c["examples"][0]["expected_score"], float)
    j = m.normalize_judgement({"rubric_assignment": {"total": 2, "criterion_scores": {"c": [1]}}})
    assert list(j["rubric_assignment"]) == [
        "criterion_scores", "total", "rubric_ref", "summary", "all_required_passed", "normalized_total",
    ]
    assert list(j["rubric_assignment"]["criterion_scores"]["c"]) == [
        "score", "reason", "weight", "normalized_score", "passed",
    ]
    o = m.normalize_reward_observation({"value": 1, "scope": {"event": None}, "metadata": {"b": 1, "a": [1]}})
    assert o["reward_type"] == "sparse" and o["scope"] == "event" and o["value"] == 1.0
    assert o["metadata"] == {"b": 1, "a": [1]}
    out = m.normalize_outcome_reward_record({"session_id": "s", "total_reward": 1, "achievements_count": 3})
    assert out["achievements_count"] == 3 and isinstance(out["achievements_count"], int)
    assert list(m.OutcomeRewardRecord(session_id="s", total_reward=1).to_dict()) == sorted(out)
    co = m.normalize_context_override({"file_artifacts": {"a": "t"}, "priority": 1})
    assert co["file_artifacts"] == {"a": "t"} and co["priority"] == 1
    a = m.normalize_artifact({"content": {"b": 1, "a": 2}, "storage": {"k": "v"}})
    assert a["content"] == {"a": 2, "b": 1} and a["storage"] == {"k": "v"} and a["metadata"] == {}


def test_artifact_normaliser_edges():
    expected = {
        "content": "x", "content_type": None, "metadata": {}, "artifact_id": None, "trace_correlation_id": None,
        "size_bytes": None, "sha256": None, "storage": None, "created_at": None, "name": None, "description": None,
    }
    assert m.normalize_artifact({"content": "x"}) == expected
    assert m.normalize_artifact(["x"]) == expected
    assert m.normalize_artifact({"content": "x", "zz": 1}) == expected
    assert m.normalize_artifact({"content": "x", "size_bytes": math.nan}) == expected
    assert m.normalize_artifact({"content": "x", "size_bytes": math.inf})["size_bytes"] is None
    assert m.normalize_artifact({"content": "x", "size_bytes": 12})["size_bytes"] == 12
    # The same payload through from_dict and to_dict: same content, sorted keys.
    via_class = m.Artifact.from_dict({"content": "x"}).to_dict()
    assert via_class == expected and list(via_class) == sorted(expected)


@pytest.mark.parametrize(
    "name, payload, message",
    [
        ("normalize_artifact", {}, "missing field `content`"),
        ("normalize_artifact", {"content": "x", "size_bytes": 2**70}, "JSON number out of range"),
        ("normalize_artifact", {"content": "x", "size_bytes": -4}, "invalid value: integer `-4`, expected a non-negative i64"),
        ("normalize_artifact", {"content": object()}, "unsupported type object"),
        ("normalize_rubric", {}, "missing field `version`"),
        ("normalize_rubric", 3, "invalid type: integer `3`, expected struct Rubric"),
        ("normalize_judgement", {"confidence": "x"}, 'invalid type: string "x", expected f64'),
        ("normalize_objective_spec", {"key": "reward"}, "missing field `direction`"),
        ("normalize_reward_observation", {"value": 1, "turn_number": 3.0},
         "invalid type: floating point `3.0`, expected i32"),
        ("normalize_outcome_reward_record", ["s"], "invalid length 1, expected struct OutcomeRewardRecord with 8 elements"),
        ("normalize_event_reward_record", {"session_id": 5}, "invalid type: integer `5`, expected a string"),
        ("normalize_context_override", {"priority": 1.5}, "invalid type: floating point `1.5`, expected i32"),
    ],
)
def test_refusals(name, payload, message):
    assert value_error(lambda: getattr(m, name)(payload)) == message


def test_no_python_side_normalisation():
    @dataclasses.dataclass
    class Payload:
        content: str

    class HasToDict:
        def to_dict(self):
            return {"content": "x"}

    assert value_error(lambda: m.normalize_artifact(m.Artifact(content="x"))) == "unsupported type Artifact"
    assert value_error(lambda: m.normalize_artifact(Payload("x"))).startswith("unsupported type ")
    assert value_error(lambda: m.normalize_artifact(HasToDict())).startswith("unsupported type ")
    assert m.Artifact.from_dict(m.Artifact(content="x")).content == "x"
    assert m.Artifact.from_dict(HasToDict()).content == "x"
    # Sets and tuples are sequences, other mappings objects.
    assert m.normalize_artifact(("x",))["content"] == "x"
    assert m.normalize_context_override({"file_artifacts": {"a": "t"}})["file_artifacts"] == {"a": "t"}


# ---------------------------------------------------------------- the vocabulary table


def test_data_enum_values():
    table = m.data_enum_values()
    assert list(table) == [
        "AdaptiveBatchLevel", "AdaptiveCurriculumLevel", "GraphType", "InferenceMode", "JobStatus", "JobType",
        "ObjectiveDirection", "ObjectiveKey", "OptimizationMode", "OrvexModelName", "OutputMode", "ProviderName",
        "RewardScope", "RewardSource", "RewardType", "SuccessStatus", "TrainingType", "VerifierMode",
    ]
    assert sum(len(v) for v in table.values()) == 71
    for vocabulary in table.values():
        assert list(vocabulary) == sorted(vocabulary)
        assert all(isinstance(v, str) for v in vocabulary.values())
    assert list(table["RewardSource"]) == ["CONTAINER", "FUSED", "VERIFIER"]
    assert table["AdaptiveBatchLevel"]["MODERATE"] == "MODERATE"
    assert table["ProviderName"]["OPENAI"] == "openai"
    assert table["TrainingType"]["GRAPH_EVOLVE"] == "graph_evolve"
    assert table["OrvexModelName"]["ORVEX_SMALL"] == "orvex-small"
    assert table["ObjectiveKey"] == {"COST_USD": "cost_usd", "LATENCY_MS": "latency_ms", "REWARD": "reward"}


def test_data_enum_values_hands_out_copies():
    first = m.data_enum_values()
    first["JobType"].clear()
    first.pop("RewardType")
    first["Extra"] = {}
    again = m.data_enum_values()
    assert len(again) == 18 and "SFT" in again["JobType"] and "Extra" not in again
    with pytest.raises(TypeError):
        m.data_enum_values(1)


def test_data_enum_values_from_threads():
    results = []

    def read():
        for _ in range(50):
            results.append(m.data_enum_values())

    threads = [threading.Thread(target=read) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(results) == 200 and all(r == results[0] for r in results)
