"""The twenty data record classes: construction, from_dict, dicts, representations and
attribute access, with the readers' exact texts."""

import dataclasses
import json

import pytest

import orvex_ai_py as m

CLASSES = [
    ("CriterionExample", 3), ("Criterion", 6), ("Rubric", 5), ("CriterionScoreData", 5),
    ("RubricAssignment", 6), ("Judgement", 6), ("ObjectiveSpec", 7), ("RewardObservation", 8),
    ("OutcomeObjectiveAssignment", 4), ("EventObjectiveAssignment", 4),
    ("InstanceObjectiveAssignment", 4), ("OutcomeRewardRecord", 8), ("EventRewardRecord", 10),
    ("RewardAggregates", 6), ("CalibrationExample", 4), ("GoldExample", 5), ("ContextOverride", 8),
    ("ContextOverrideStatus", 9), ("Artifact", 11), ("ArtifactBundle", 3),
]

# A valid instance of each class, from its fewest fields.
MINIMAL = {
    "CriterionExample": {"content": "c", "expected_score": 1},
    "Criterion": {"id": "a", "description": "b"},
    "Rubric": {"version": "1"},
    "CriterionScoreData": {"score": 1},
    "RubricAssignment": {},
    "Judgement": {},
    "ObjectiveSpec": {"key": "reward", "direction": "maximize"},
    "RewardObservation": {"value": 1},
    "OutcomeObjectiveAssignment": {"objectives": {}},
    "EventObjectiveAssignment": {"event_id": "e", "objectives": {}},
    "InstanceObjectiveAssignment": {"instance_id": "i", "objectives": {}},
    "OutcomeRewardRecord": {"session_id": "s", "total_reward": 1},
    "EventRewardRecord": {"event_id": "e", "session_id": "s", "reward_value": 1},
    "RewardAggregates": {"mean": 0.5},
    "CalibrationExample": {"session_trace": None, "event_rewards": [], "outcome_reward": 1},
    "GoldExample": {"summary": "s", "gold_score": 1, "gold_reasoning": "r"},
    "ContextOverride": {},
    "ContextOverrideStatus": {"overall_status": "applied"},
    "Artifact": {"content": "hi"},
    "ArtifactBundle": {},
}


def value_error(call):
    with pytest.raises(ValueError) as e:
        call()
    assert type(e.value) is ValueError and len(e.value.args) == 1
    return e.value.args[0]


@pytest.mark.parametrize("name, n_fields", CLASSES)
def test_every_class_follows_the_pattern(name, n_fields):
    cls = getattr(m, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(**kwargs)" and cls.__doc__ == ""
    obj = cls(**MINIMAL[name])
    d = obj.to_dict()
    assert len(d) == n_fields
    assert list(d) == sorted(d)
    assert obj.model_dump() == obj.dict() == d
    # Every field is an attribute, every attribute reads its dict entry.
    for key, value in d.items():
        assert getattr(obj, key) == value
    text = repr(obj)
    assert text.startswith(name + "(") and text.endswith(")")
    body = json.loads(text[len(name) + 1 : -1])
    assert len(body) == n_fields and sorted(body) == list(d)
    assert text[len(name) + 1 : -1] == json.dumps(body, separators=(",", ":"), ensure_ascii=False)
    # Assigning what was read leaves the record as it was.
    for key, value in d.items():
        setattr(obj, key, value)
    assert obj.to_dict() == d
    # The dict and the positional form read back the same record.
    assert cls.from_dict(d).to_dict() == d
    assert cls.from_dict(list(body.values())).to_dict() == d
    assert cls.from_dict(obj).to_dict() == d
    with pytest.raises(TypeError) as e:
        cls(MINIMAL[name])
    assert str(e.value) == f"{name}.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        cls.from_dict()
    assert str(e.value) == f"{name}.from_dict() missing 1 required positional argument: 'payload'"
    with pytest.raises(TypeError) as e:
        cls.from_dict(payload={}, other=1)
    assert str(e.value) == f"{name}.from_dict() got an unexpected keyword argument 'other'"
    assert value_error(lambda: cls.from_dict("x")) == f'invalid type: string "x", expected struct {name}'
    assert value_error(lambda: cls.from_dict(None)) == f"invalid type: null, expected struct {name}"
    assert value_error(lambda: cls.from_dict(list(body.values()) + [None])) == (
        f"invalid length {n_fields + 1}, expected fewer elements in array"
    )
    with pytest.raises(AttributeError) as e:
        obj.no_such_field
    assert e.value.args == (f"{name} has no attribute 'no_such_field'",)
    with pytest.raises(AttributeError) as e:
        obj.to_dict = 1
    assert e.value.args == (f"{name} has no attribute 'to_dict'",)
    with pytest.raises(AttributeError) as e:
        del obj.no_such_field
    assert e.value.args == ("can't delete attribute",)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_registration_order():
    names = [n for n, _ in CLASSES]
    positions = [m.__all__.index(n) for n in names]
    assert positions == sorted(positions)
    start = m.__all__.index("CriterionExample")
    assert m.__all__[start : start + 18] == names[:18]
    assert m.__all__[m.__all__.index("Artifact") + 1] == "ArtifactBundle"


# ---------------------------------------------------------------- rubrics


def test_rubric_defaults_order_and_repr():
    r = m.Rubric(version="1")
    assert list(r.to_dict().items()) == [
        ("aggregation", "weighted_sum"), ("criteria", []), ("goal_text", None), ("metadata", {}),
        ("version", "1"),
    ]
    assert repr(r) == 'Rubric({"version":"1","goal_text":null,"criteria":[],"aggregation":"weighted_sum","metadata":{}})'
    c = m.Criterion(id="a", description="b")
    assert repr(c) == (
        'Criterion({"id":"a","description":"b","weight":1.0,"required":false,"scale_max":null,"examples":[]})'
    )
    assert list(c.to_dict()) == ["description", "examples", "id", "required", "scale_max", "weight"]
    two = m.Criterion(id="a", description="b", weight=2, scale_max=2)
    assert two.weight == 2.0 and isinstance(two.weight, float)
    assert two.to_dict()["scale_max"] == 2.0 and '"weight":2.0' in repr(two) and '"scale_max":2.0' in repr(two)
    free = m.Criterion(id="a", description="b", weight=-1, examples=[{"content": "x", "expected_score": 9}],
                       scale_max=1)
    assert free.weight == -1.0 and free.examples[0]["expected_score"] == 9.0
    assert m.Rubric(version="1", aggregation="").aggregation == ""


@pytest.mark.parametrize(
    "cls, kwargs, message",
    [
        ("Rubric", {}, "missing field `version`"),
        ("Criterion", {}, "missing field `id`"),
        ("Criterion", {"id": "a"}, "missing field `description`"),
        ("Criterion", {"weight": None}, "invalid type: null, expected f64"),
        ("Criterion", {"id": "a", "description": "b", "required": 1}, "invalid type: integer `1`, expected a boolean"),
        ("Rubric", {"version": 1}, "invalid type: integer `1`, expected a string"),
        ("Rubric", {"version": "1", "aggregation": None}, "invalid type: null, expected a string"),
        ("Rubric", {"version": "1", "criteria": None}, "invalid type: null, expected a sequence"),
        ("Rubric", {"version": "1", "criteria": {}}, "invalid type: map, expected a sequence"),
        ("Rubric", {"version": "1", "metadata": None}, "invalid type: null, expected a map"),
        ("Rubric", {"version": "1", "criteria": [{"id": "a"}]}, "missing field `description`"),
        ("Rubric", {"version": "1", "criteria": [{"id": "a", "description": "b", "examples": [{"content": "x"}]}]},
         "missing field `expected_score`"),
        ("Rubric", {"version": "1", "criteria": [["a"]]}, "invalid length 1, expected struct Criterion with 6 elements"),
        ("CriterionScoreData", {}, "missing field `score`"),
        ("RubricAssignment", {"total": None}, "invalid type: null, expected f64"),
        ("CriterionScoreData", {"score": 1, "weight": None}, "invalid type: null, expected f64"),
        ("RubricAssignment", {"criterion_scores": []}, "invalid type: sequence, expected a map"),
        ("Judgement", {"annotation": None}, "invalid type: null, expected a map"),
        ("Judgement", {"source": 5}, "invalid type: integer `5`, expected a string"),
        ("Judgement", {"passed": 1}, "invalid type: integer `1`, expected a boolean"),
        ("Judgement", {"confidence": True}, "invalid type: boolean `true`, expected f64"),
        ("Judgement", {"source": 5, "confidence": "high"}, 'invalid type: string "high", expected f64'),
        ("Judgement", {"rubric_assignment": {"criterion_scores": {"c": {"reason": "r"}}}}, "missing field `score`"),
        ("ObjectiveSpec", {}, "missing field `key`"),
        ("ObjectiveSpec", {"key": "reward"}, "missing field `direction`"),
        ("ObjectiveSpec", {"key": "reward", "direction": "maximize", "target": "3"},
         'invalid type: string "3", expected f64'),
        ("ObjectiveSpec", {"target": "3"}, 'invalid type: string "3", expected f64'),
        ("ObjectiveSpec", {"key": "reward", "direction": "Maximize"},
         "unknown variant `Maximize`, expected `maximize` or `minimize`"),
        ("RewardObservation", {"value": None}, "invalid type: null, expected f64"),
        ("RewardObservation", {"value": 1, "reward_type": None}, "invalid type: null, expected string or map"),
        ("RewardObservation", {"value": 1, "metadata": None}, "invalid type: null, expected a map"),
        ("RewardObservation", {"value": 1, "turn_number": 2147483648},
         "invalid value: integer `2147483648`, expected i32"),
        ("RewardObservation", {"value": 1, "turn_number": 2.5}, "invalid type: floating point `2.5`, expected i32"),
        ("RewardObservation", {"value": 1, "turn_number": 3.0}, "invalid type: floating point `3.0`, expected i32"),
        ("RewardObservation", {"value": 1, "source": "agent"},
         "unknown variant `agent`, expected one of `container`, `verifier`, `fused`, `environment`, `runner`, "
         "`evaluator`, `human`"),
        ("RewardObservation", {"value": 1, "scope": {"outcome": 1}}, "invalid type: integer `1`, expected unit"),
        ("RewardObservation", {"value": 1, "scope": {}}, "invalid value: map, expected map with a single key"),
        ("OutcomeObjectiveAssignment", {}, "missing field `objectives`"),
        ("InstanceObjectiveAssignment", {"objectives": {}}, "missing field `instance_id`"),
        ("EventObjectiveAssignment", {"event_id": "e", "objectives": {"a": "1"}},
         'invalid type: string "1", expected f64'),
        ("EventObjectiveAssignment", {"event_id": None, "objectives": {}}, "invalid type: null, expected a string"),
        ("EventRewardRecord", {}, "missing field `event_id`"),
        ("EventRewardRecord", {"event_id": "e", "session_id": "s"}, "missing field `reward_value`"),
        ("EventRewardRecord", {"session_id": 5}, "invalid type: integer `5`, expected a string"),
        ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1, "objective_key": None},
         "invalid type: null, expected a string"),
        ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1, "annotation": None},
         "invalid type: null, expected a map"),
        ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1, "turn_number": 3.0},
         "invalid type: floating point `3.0`, expected i32"),
        ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1, "turn_number": -2**31 - 1},
         "invalid value: integer `-2147483649`, expected i32"),
        ("OutcomeRewardRecord", {"session_id": "s", "total_reward": 1, "metadata": None},
         "invalid type: null, expected a map"),
        ("RewardAggregates", {"median": 1}, "missing field `mean`"),
        ("CalibrationExample", {"event_rewards": [], "outcome_reward": 1}, "missing field `session_trace`"),
        ("CalibrationExample", {"session_trace": None, "event_rewards": [1, None], "outcome_reward": 1},
         "invalid type: null, expected f64"),
        ("CalibrationExample", {"session_trace": None, "event_rewards": 5, "outcome_reward": 1},
         "invalid type: integer `5`, expected a sequence"),
        ("ContextOverrideStatus", {}, "missing field `overall_status`"),
        ("ContextOverrideStatus", {"overall_status": "applied", "status": "oops"}, "duplicate field `overall_status`"),
        ("ContextOverrideStatus", {"overall_status": "done"},
         "unknown variant `done`, expected one of `applied`, `partial`, `failed`, `skipped`"),
        ("ContextOverrideStatus", {"overall_status": None}, "invalid type: null, expected string or map"),
        ("ContextOverrideStatus", {"overall_status": "failed", "error_type": "oops"},
         "unknown variant `oops`, expected one of `validation`, `path_traversal`, `permission`, `size_limit`, "
         "`timeout`, `runtime`, `not_found`, `unknown`"),
        ("ContextOverrideStatus", {"duration_ms": "x"}, 'invalid type: string "x", expected i64'),
        ("ContextOverrideStatus", {"overall_status": "applied", "files_applied": None},
         "invalid type: null, expected a sequence"),
        ("ContextOverrideStatus", {"overall_status": "applied", "files_applied": ["a", 1]},
         "invalid type: integer `1`, expected a string"),
        ("ContextOverrideStatus", {"overall_status": "applied", "duration_ms": 1.5},
         "invalid type: floating point `1.5`, expected i64"),
        ("ContextOverrideStatus", {"overall_status": "applied", "duration_ms": 2**63},
         "invalid value: integer `9223372036854775808`, expected i64"),
        ("ContextOverride", {"priority": 2**31}, "invalid value: integer `2147483648`, expected i32"),
        ("ContextOverride", {"priority": 3.0}, "invalid type: floating point `3.0`, expected i32"),
        ("ContextOverride", {"file_artifacts": None}, "invalid type: null, expected a map"),
        ("ContextOverride", {"file_artifacts": {"a": 1}}, "invalid type: integer `1`, expected a string"),
        ("Artifact", {}, "missing field `content`"),
        ("Artifact", {"content": 42}, "data did not match any variant of untagged enum ArtifactContent"),
        ("Artifact", {"content": None}, "data did not match any variant of untagged enum ArtifactContent"),
        ("Artifact", {"content": ["x"]}, "data did not match any variant of untagged enum ArtifactContent"),
        ("Artifact", {"content": "x", "metadata": None}, "invalid type: null, expected a map"),
        ("Artifact", {"content": "x", "size_bytes": 1.5}, "invalid type: floating point `1.5`, expected i64"),
        ("Artifact", {"content": "x", "size_bytes": 2**63}, "invalid value: integer `9223372036854775808`, expected i64"),
        ("Artifact", {"content": "x", "size_bytes": -1}, "invalid value: integer `-1`, expected a non-negative i64"),
        ("ArtifactBundle", {"total_size_bytes": -1}, "invalid value: integer `-1`, expected a non-negative i64"),
        ("ArtifactBundle", {"artifacts": None}, "invalid type: null, expected a sequence"),
        ("ArtifactBundle", {"artifacts": [{"content": "x"}, {}]}, "missing field `content`"),
    ],
)
def test_construction_refusals(cls, kwargs, message):
    assert value_error(lambda: getattr(m, cls)(**kwargs)) == message


@pytest.mark.parametrize(
    "cls, payload, message",
    [
        ("Rubric", [], "invalid length 0, expected struct Rubric with 5 elements"),
        ("Rubric", ["1", None, [], "w", {}, 6], "invalid length 6, expected fewer elements in array"),
        ("Rubric", [1, None, [], "w", {}, 6], "invalid type: integer `1`, expected a string"),
        ("Rubric", 3, "invalid type: integer `3`, expected struct Rubric"),
        ("CriterionScoreData", [], "invalid length 0, expected struct CriterionScoreData with 5 elements"),
        ("CriterionScoreData", [1, None, 1, None, None, 6], "invalid length 6, expected fewer elements in array"),
        ("Judgement", 3, "invalid type: integer `3`, expected struct Judgement"),
        ("ObjectiveSpec", ["reward"], "invalid length 1, expected struct ObjectiveSpec with 7 elements"),
        ("RewardObservation", [], "invalid length 0, expected struct RewardObservation with 8 elements"),
        ("RewardObservation", [1, "sparse", "outcome", "container", "reward", None, None, {}, 9],
         "invalid length 9, expected fewer elements in array"),
        ("EventRewardRecord", ["e", "s"], "invalid length 2, expected struct EventRewardRecord with 10 elements"),
        ("EventRewardRecord", ["e", "s", 1, "reward", None, None, None, None, {}, None, 11],
         "invalid length 11, expected fewer elements in array"),
        ("GoldExample", "x", 'invalid type: string "x", expected struct GoldExample'),
        ("Artifact", [], "invalid length 0, expected struct Artifact with 11 elements"),
        ("Artifact", 5, "invalid type: integer `5`, expected struct Artifact"),
        ("ContextOverride", [{}, None, {}, None, None, None, None, None, 9],
         "invalid length 9, expected fewer elements in array"),
        ("ContextOverrideStatus", [], "invalid length 1, expected struct ContextOverrideStatus with 9 elements"),
        ("ContextOverrideStatus", [None], "invalid length 1, expected struct ContextOverrideStatus with 9 elements"),
        ("ContextOverrideStatus", [None, "applied", None, None, [], [], [], None, None, 10],
         "invalid length 10, expected fewer elements in array"),
        ("ArtifactBundle", [[], None, {}, 4], "invalid length 4, expected fewer elements in array"),
    ],
)
def test_from_dict_refusals(cls, payload, message):
    assert value_error(lambda: getattr(m, cls).from_dict(payload)) == message


def test_positional_payloads():
    assert m.Rubric.from_dict(["1"]).to_dict() == m.Rubric(version="1").to_dict()
    ex = m.CriterionExample.from_dict(["c", 3])
    assert ex.expected_score == 3.0 and ex.explanation is None
    r = m.Rubric(version="1", criteria=[["a", "b"], {"id": "c", "description": "d", "examples": [["x", 1]]}])
    assert r.criteria[0]["weight"] == 1.0 and r.criteria[1]["examples"][0]["expected_score"] == 1.0
    s = m.CriterionScoreData.from_dict([4])
    assert (s.score, s.weight) == (4.0, 1.0)
    assert m.Judgement.from_dict([]).to_dict() == m.Judgement().to_dict()
    assert m.RubricAssignment.from_dict([]).total == 0.0
    spec = m.ObjectiveSpec.from_dict(["reward", "minimize"])
    assert (spec.key, spec.direction, spec.units) == ("reward", "minimize", None)
    e = m.EventRewardRecord.from_dict(("e", "s", 3))
    assert e.reward_value == 3.0 and e.objective_key == "reward"
    assert m.ContextOverride.from_dict([]).to_dict() == m.ContextOverride().to_dict()
    two = m.ContextOverride.from_dict([{"a.txt": "t"}, "echo"])
    assert two.file_artifacts == {"a.txt": "t"} and two.preflight_script == "echo" and two.env_vars == {}
    st = m.ContextOverrideStatus.from_dict([None, "skipped"])
    assert st.override_id is None and st.overall_status == "skipped"
    assert m.Artifact.from_dict(["x"]).to_dict() == m.Artifact(content="x").to_dict()
    assert m.ArtifactBundle.from_dict([]).to_dict() == m.ArtifactBundle().to_dict()


# ---------------------------------------------------------------- judgements and objectives


def test_judgement_records():
    j = m.Judgement()
    assert list(j.to_dict().items()) == [
        ("annotation", {}), ("confidence", None), ("judged_at", None), ("passed", None),
        ("rubric_assignment", None), ("source", None),
    ]
    assert repr(j) == (
        'Judgement({"rubric_assignment":null,"annotation":{},"passed":null,"confidence":null,'
        '"source":null,"judged_at":null})'
    )
    ra = m.RubricAssignment()
    assert ra.criterion_scores == {} and ra.total == 0.0 and ra.rubric_ref is None
    s = m.CriterionScoreData(score=2)
    assert (s.score, s.weight) == (2.0, 1.0)
    assert list(s.to_dict()) == ["normalized_score", "passed", "reason", "score", "weight"]
    assert m.RubricAssignment(normalized_total=None).normalized_total is None
    odd = m.RubricAssignment(total=99, criterion_scores={"c": {"score": 1}}, all_required_passed=False,
                             normalized_total=7.5)
    assert odd.total == 99.0 and odd.all_required_passed is False and odd.normalized_total == 7.5
    assert odd.criterion_scores["c"]["score"] == 1.0
    with_ra = m.Judgement(rubric_assignment={"total": 2})
    assert list(with_ra.rubric_assignment) == [
        "all_required_passed", "criterion_scores", "normalized_total", "rubric_ref", "summary", "total",
    ]
    assert with_ra.rubric_assignment["total"] == 2.0
    three = m.RubricAssignment(total=3)
    assert three.total == 3.0 and '"total":3.0' in repr(three)
    # A record instance as a keyword value stands for its dict; the two stay independent.
    inner = m.RubricAssignment(total=1)
    outer = m.Judgement(rubric_assignment=inner)
    inner.total = 5
    assert outer.rubric_assignment["total"] == 1.0


def test_judgement_assignments():
    j = m.Judgement(confidence=0.5)
    assert value_error(lambda: setattr(j, "confidence", "x")) == 'invalid type: string "x", expected f64'
    assert j.confidence == 0.5
    j.confidence = 1
    assert j.confidence == 1.0 and isinstance(j.confidence, float)
    with pytest.raises(AttributeError) as e:
        j.foo = 1
    assert e.value.args == ("Judgement has no attribute 'foo'",)
    with pytest.raises(AttributeError) as e:
        del j.passed
    assert e.value.args == ("can't delete attribute",)


def test_objective_records():
    spec = m.ObjectiveSpec(key="reward", direction="maximize")
    assert list(spec.to_dict().items()) == [
        ("description", None), ("direction", "maximize"), ("key", "reward"), ("max_value", None),
        ("min_value", None), ("target", None), ("units", None),
    ]
    assert repr(spec) == (
        'ObjectiveSpec({"key":"reward","direction":"maximize","units":null,"description":null,'
        '"target":null,"min_value":null,"max_value":null})'
    )
    assert m.ObjectiveSpec(key="cost_usd", direction="minimize", target=3).target == 3.0
    inverted = m.ObjectiveSpec(key="reward", direction="maximize", min_value=10, max_value=1)
    assert (inverted.min_value, inverted.max_value) == (10.0, 1.0)
    obs = m.RewardObservation(value=1)
    assert obs.to_dict() == {
        "event_id": None, "metadata": {}, "objective_key": "reward", "reward_type": "sparse",
        "scope": "outcome", "source": "container", "turn_number": None, "value": 1.0,
    }
    assert m.RewardObservation(value=1, turn_number=2147483647).turn_number == 2147483647
    assert m.RewardObservation(value=1, scope={"event": None}).scope == "event"
    extra = m.ObjectiveSpec(key="reward", direction="maximize", extra=1)
    assert "extra" not in extra.to_dict()
    assert m.OutcomeObjectiveAssignment(objectives={}).to_dict() == {
        "metadata": {}, "objectives": {}, "session_id": None, "trace_id": None,
    }
    assert m.InstanceObjectiveAssignment(instance_id="", objectives={"a": 1}).objectives == {"a": 1.0}
    assert m.EventObjectiveAssignment(event_id="", objectives={}).event_id == ""

    ev = m.EventObjectiveAssignment(event_id="e", objectives={"a": 1}, turn_number=1)
    ev.turn_number = 3
    assert ev.turn_number == 3
    assert value_error(lambda: setattr(ev, "turn_number", "3")) == 'invalid type: string "3", expected i32'
    assert ev.turn_number == 3
    ev.turn_number = None
    assert ev.turn_number is None
    with pytest.raises(AttributeError) as e:
        ev.score = 1
    assert e.value.args == ("EventObjectiveAssignment has no attribute 'score'",)
    obs.objective_key = "cost_usd"
    assert obs.objective_key == "cost_usd"
    assert value_error(lambda: setattr(obs, "scope", None)) == "invalid type: null, expected string or map"
    assert value_error(lambda: setattr(obs, "metadata", None)) == "invalid type: null, expected a map"
    assert obs.scope == "outcome" and obs.metadata == {}


# ---------------------------------------------------------------- rewards


def test_reward_records():
    e = m.EventRewardRecord(event_id="e", session_id="s", reward_value=2)
    assert list(e.to_dict()) == [
        "annotation", "created_at", "event_id", "key", "objective_key", "reward_type", "reward_value",
        "session_id", "source", "turn_number",
    ]
    assert e.reward_value == 2.0 and e.objective_key == "reward" and e.annotation == {}
    assert repr(e) == (
        'EventRewardRecord({"event_id":"e","session_id":"s","reward_value":2.0,"objective_key":"reward",'
        '"reward_type":null,"key":null,"turn_number":null,"source":null,"annotation":{},"created_at":null})'
    )
    dropped = m.EventRewardRecord(event_id="e", session_id="s", reward_value=1, bonus=1)
    assert "bonus" not in dropped.to_dict() and "bonus" not in repr(dropped)
    with pytest.raises(AttributeError) as ex:
        dropped.bonus = 2
    assert ex.value.args == ("EventRewardRecord has no attribute 'bonus'",)
    e.turn_number = 7
    assert e.turn_number == 7
    assert value_error(lambda: setattr(e, "objective_key", None)) == "invalid type: null, expected a string"
    assert e.objective_key == "reward"
    e.reward_type = "evaluator"
    e.source = "evaluator"
    assert (e.reward_type, e.source) == ("evaluator", "evaluator")

    agg = m.RewardAggregates(mean=0.5)
    assert (agg.median, agg.std, agg.n, agg.min_value, agg.max_value) == (0.0, 0.0, 0, None, None)
    assert repr(agg) == 'RewardAggregates({"mean":0.5,"median":0.0,"std":0.0,"n":0,"min_value":null,"max_value":null})'
    cal = m.CalibrationExample(session_trace=None, event_rewards=[], outcome_reward=1)
    assert cal.session_trace is None and cal.outcome_reward == 1.0
    trace = {"z": [1, {"b": 2, "a": 1}], "a": None}
    cal.session_trace = trace
    assert cal.session_trace == trace and list(cal.session_trace) == ["a", "z"]
    assert m.GoldExample(summary="s", gold_score=1, gold_reasoning="r").to_dict() == m.GoldExample(
        summary="s", gold_score=1, gold_reasoning="r", session_trace=None).to_dict()
    g = m.GoldExample(summary="s", gold_score=1, gold_reasoning="r")
    assert g.session_trace is None and g.metadata == {}


# ---------------------------------------------------------------- artifacts


def test_artifact_class():
    a = m.Artifact(content="hi")
    assert (a.content_type, a.size_bytes, a.storage, a.metadata, a.content) == (None, None, None, {}, "hi")
    assert repr(a) == (
        'Artifact({"content":"hi","content_type":null,"metadata":{},"artifact_id":null,'
        '"trace_correlation_id":null,"size_bytes":null,"sha256":null,"storage":null,"created_at":null,'
        '"name":null,"description":null})'
    )
    assert list(a.to_dict()) == [
        "artifact_id", "content", "content_type", "created_at", "description", "metadata", "name", "sha256",
        "size_bytes", "storage", "trace_correlation_id",
    ]
    metadata = a.metadata
    metadata["k"] = 1
    assert a.metadata == {}
    a.metadata = {"k": 1}
    assert a.metadata == {"k": 1}
    assert value_error(lambda: setattr(a, "content", 5)) == (
        "data did not match any variant of untagged enum ArtifactContent"
    )
    assert a.content == "hi"
    a.content = {"b": 1, "a": [1, 2]}
    assert a.content == {"a": [1, 2], "b": 1}
    a.size_bytes = 0
    assert value_error(lambda: setattr(a, "size_bytes", -1)) == (
        "invalid value: integer `-1`, expected a non-negative i64"
    )
    assert a.size_bytes == 0
    with pytest.raises(AttributeError) as e:
        del a.name
    assert e.value.args == ("can't delete attribute",)
    assert callable(a.to_dict)
    one, two = m.Artifact(content="x"), m.Artifact(content="x")
    assert one != two and len({one: 1, two: 2}) == 2
    assert one.to_dict() == one.model_dump() == one.dict() and one.to_dict() is not one.to_dict()
    odd = m.Artifact(content="x", Content_Type="text/plain", other=1)
    assert odd.content_type is None and not hasattr(odd, "other")
    storage_none = m.Artifact(content="x", storage=None)
    assert storage_none.storage is None
    assert m.Artifact.from_dict({"content": "hi"}).content == "hi"


def test_artifact_bundle_class():
    b = m.ArtifactBundle()
    assert b.to_dict() == {"artifacts": [], "metadata": {}, "total_size_bytes": None}
    b.artifacts = [m.Artifact(content="a"), {"content": {"k": 1}}, ["c"]]
    assert [x["content"] for x in b.artifacts] == ["a", {"k": 1}, "c"]
    assert value_error(lambda: setattr(b, "artifacts", [{"content": "x"}, {}])) == "missing field `content`"
    assert len(b.artifacts) == 3


# ---------------------------------------------------------------- context overrides


def test_context_override_classes():
    o = m.ContextOverride()
    assert repr(o) == (
        'ContextOverride({"file_artifacts":{},"preflight_script":null,"env_vars":{},"mutation_type":null,'
        '"created_at":null,"override_id":null,"source":null,"priority":null})'
    )
    assert list(o.to_dict()) == [
        "created_at", "env_vars", "file_artifacts", "mutation_type", "override_id", "preflight_script",
        "priority", "source",
    ]
    o.env_vars = {"NAME": "value"}
    env = o.env_vars
    env["OTHER"] = "x"
    assert o.env_vars == {"NAME": "value"}
    assert m.ContextOverride(priority=2147483647).priority == 2147483647
    assert m.ContextOverride(priority=-2147483648).priority == -2147483648

    st = m.ContextOverrideStatus(status="applied")
    d = st.to_dict()
    assert list(d) == [
        "duration_ms", "env_vars_applied", "error_message", "error_type", "files_applied", "files_failed",
        "overall_status", "override_id", "preflight_succeeded",
    ]
    assert d["overall_status"] == "applied" and "status" not in d
    assert (d["files_applied"], d["files_failed"], d["env_vars_applied"]) == ([], [], [])
    assert st.overall_status == "applied"
    with pytest.raises(AttributeError) as e:
        st.status
    assert e.value.args == ("ContextOverrideStatus has no attribute 'status'",)
    st.overall_status = "partial"
    assert st.overall_status == "partial"
    assert value_error(lambda: setattr(st, "overall_status", "done")).startswith("unknown variant `done`")
    assert st.overall_status == "partial"
    assert m.ContextOverrideStatus(overall_status="failed", error_type=None).error_type is None
    assert m.ContextOverrideStatus(overall_status="failed", duration_ms=-3).duration_ms == -3


# ---------------------------------------------------------------- conversions of the value bridge


def test_keyword_and_payload_conversions():
    @dataclasses.dataclass
    class Meta:
        a: int

    r = m.Rubric(version="1", metadata={"m": Meta(1)})
    assert r.metadata == {"m": {"a": 1}}
    assert m.Rubric.from_dict({"version": "1", "metadata": {"m": Meta(2)}}).metadata == {"m": {"a": 2}}
    # Keyword values the JSON-shaping step cannot carry become its placeholder texts.
    assert m.Rubric(version=b"xyz").version == "<bytes len=3>"
    # The payload conversion normalises bytes to Base64.
    assert m.Rubric.from_dict({"version": b"xyz"}).version == "eHl6"
    # A value the payload conversion refuses passes its error on.
    with pytest.raises(ValueError):
        m.Rubric(version="1").metadata = object()
