"""The eleven orchestration record classes: keyword constructor, from_dict in both
reader forms, to_dict / model_dump / dict, the representation, get_prompt_summary, and
attribute reads and assignments over each record's JSON form, with the exact texts."""

import datetime
import json
import re
import weakref

import pytest

import orvex_ai_py as m

BASE = {"job_id": "j1", "seq": 3, "ts": "2024-05-01T00:00:00Z", "type": "job.started", "level": "info",
        "message": "started"}

# Each class with a record that its reader accepts and the attribute names in the
# writer's order.
CLASSES = {
    "ProgramCandidate": ({"candidate_id": "c1", "generation": 2}, [
        "candidate_id", "generation", "stages", "parent_id", "mutation_type", "mutation_params", "reward",
        "val_reward", "minibatch_reward", "seed_rewards", "seed_info", "instance_rewards", "objectives",
        "instance_objectives", "newly_solved_seeds", "artifact_refs", "success_statuses", "token_usage",
        "cost_usd", "timestamp_ms", "evaluation_duration_ms", "transformation", "prompt_length", "status",
        "context_override_bundle_id", "context_overrides", "override_application_status",
        "override_application_errors", "context_snapshot_ref"]),
    "StageInfo": ({"instruction": "Be brief."}, ["instruction", "rules", "temperature", "prompts"]),
    "SeedInfo": ({"seed": 4}, ["seed", "query", "expected", "predicted", "correct", "reward"]),
    "TokenUsage": ({"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
                   ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_tokens"]),
    "SeedAnalysis": ({"hard_seeds": [1], "easy_seeds": [2], "baseline_failures": [], "total_seeds_evaluated": 3,
                      "total_candidates": 4},
                     ["hard_seeds", "easy_seeds", "baseline_failures", "total_seeds_evaluated", "total_candidates"]),
    "PhaseSummary": ({"phase": "optimization"},
                     ["phase", "duration_seconds", "rollouts_completed", "candidates_evaluated", "best_reward",
                      "extra"]),
    "MutationTypeStats": ({"attempts": 4, "acceptances": 1, "acceptance_rate": 0.25},
                          ["attempts", "acceptances", "acceptance_rate"]),
    "MutationSummary": ({"by_mutation_type": {"rewrite": {"attempts": 2, "acceptances": 1, "acceptance_rate": 0.5}},
                         "total_attempts": 2, "total_acceptances": 1},
                        ["by_mutation_type", "total_attempts", "total_acceptances"]),
    "BaseJobEvent": (BASE, ["job_id", "seq", "ts", "type", "level", "message", "data", "run_id"]),
    "JobEvent": (dict(BASE, status="running"),
                 ["job_id", "seq", "ts", "type", "level", "message", "data", "run_id", "status"]),
    "CandidateEvent": (dict(BASE, candidate_id="c1", status="evaluated"),
                       ["job_id", "seq", "ts", "type", "level", "message", "data", "run_id", "candidate_id",
                        "status"]),
}

# The module's registration order of the eleven.
ORDER = ["MutationTypeStats", "MutationSummary", "SeedAnalysis", "PhaseSummary", "StageInfo", "SeedInfo",
         "TokenUsage", "ProgramCandidate", "BaseJobEvent", "JobEvent", "CandidateEvent"]


def repr_json(obj):
    """The JSON text inside the representation, with its keys in their written order."""
    name = type(obj).__name__
    text = repr(obj)
    assert text.startswith(name + "(") and text.endswith(")")
    return json.loads(text[len(name) + 1:-1], object_pairs_hook=lambda pairs: pairs)


@pytest.mark.parametrize("name", ORDER)
def test_the_shared_pattern(name):
    cls = getattr(m, name)
    payload, attributes = CLASSES[name]
    assert cls.__name__ == name and cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(**kwargs)"
    for method, sig in [("from_dict", "(payload)"), ("to_dict", "($self)"), ("model_dump", "($self)"),
                        ("dict", "($self)")]:
        assert getattr(cls, method).__text_signature__ == sig
    a = cls(**payload)
    b = cls.from_dict(payload)
    c = a.from_dict(payload)  # on an instance: a new one
    dicts = [a.to_dict(), a.model_dump(), a.dict()]
    assert dicts[0] == dicts[1] == dicts[2] == b.to_dict() == c.to_dict()
    assert len({id(d) for d in dicts}) == 3
    # Attributes are the writer's keys, in its order, also in the representation.
    assert [k for k, _ in repr_json(a)] == attributes
    for attr in attributes:
        getattr(a, attr)
    with pytest.raises(TypeError):
        cls(payload)
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F841
            pass
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert a != b  # compared by identity


def test_registration_order():
    positions = [m.__all__.index(n) for n in ORDER]
    assert positions == list(range(positions[0], positions[0] + 11))


@pytest.mark.parametrize("name, kwargs, message", [
    ("SeedInfo", {}, "missing field `seed`"),
    ("ProgramCandidate", {"candidate_id": "c"}, "missing field `generation`"),
    ("ProgramCandidate", {"candidate_id": "c", "generation": 1, "reward": 1, "accuracy": 2},
     "duplicate field `reward`"),
    ("SeedInfo", {"seed": 1, "reward": 0.1, "score": 0.2}, "duplicate field `reward`"),
    ("TokenUsage", {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3.5},
     "invalid type: floating point `3.5`, expected i64"),
    ("JobEvent", {"job_id": "j"}, "missing field `seq`"),
    ("MutationTypeStats", {"attempts": None, "acceptances": 1, "acceptance_rate": 0.5},
     "invalid type: null, expected i64"),
])
def test_reader_refusals_are_value_errors_with_the_reader_text(name, kwargs, message):
    with pytest.raises(ValueError) as e:
        getattr(m, name)(**kwargs)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        getattr(m, name).from_dict(kwargs)
    assert str(e.value) == message


def test_reader_forms():
    stage = m.StageInfo.from_dict(["Be brief.", {"tone": "dry"}, 0.2, ["p1"]])
    assert stage.to_dict() == {"instruction": "Be brief.", "rules": {"tone": "dry"}, "temperature": 0.2,
                               "prompts": ["p1"]}
    assert m.TokenUsage.from_dict([1, 2, 3]).to_dict()["cached_tokens"] == 0
    with pytest.raises(ValueError) as e:
        m.ProgramCandidate.from_dict(["c1"])
    assert str(e.value) == "invalid length 1, expected struct ProgramCandidate with 29 elements"
    with pytest.raises(ValueError) as e:
        m.MutationTypeStats.from_dict([1, 1, 0.5, 9])
    assert str(e.value) == "invalid length 4, expected fewer elements in array"
    for cls in (m.JobEvent, m.CandidateEvent):
        with pytest.raises(ValueError) as e:
            cls.from_dict(list(CLASSES[cls.__name__][0].values()))
        assert str(e.value) == "invalid type: sequence, expected struct %s" % cls.__name__
    # Text is a JSON string, not JSON text.
    with pytest.raises(ValueError) as e:
        m.ProgramCandidate.from_dict('{"candidate_id": "c", "generation": 1}')
    assert str(e.value).startswith('invalid type: string "{')


def test_keyword_values_and_payloads_of_other_types():
    usage = m.TokenUsage(prompt_tokens=1, completion_tokens=2, total_tokens=3)
    pc = m.ProgramCandidate(candidate_id="c", generation=1, token_usage=usage, unknown_key=[1, 2])
    assert pc.token_usage == usage.to_dict()
    assert "unknown_key" not in pc.to_dict() and "unknown_key" not in repr(pc)
    # The constructor takes any value (an object becomes its repr text); from_dict refuses it.
    obj = object()
    assert m.SeedInfo(seed=1, query=obj).query == repr(obj)
    with pytest.raises(ValueError):
        m.SeedInfo.from_dict({"seed": 1, "query": obj})
    # from_dict of another instance: an equal, separate record.
    copy = m.ProgramCandidate.from_dict(pc)
    assert copy.to_dict() == pc.to_dict()
    copy.parent_id = "p"
    assert pc.parent_id is None
    # A date goes through the normaliser of from_dict as text.
    phase = m.PhaseSummary.from_dict({"phase": "x", "extra": {"at": datetime.date(2024, 1, 2)}})
    assert phase.extra == {"at": "2024-01-02"}


def test_dicts_sorted_representation_in_declaration_order():
    pc = m.ProgramCandidate(candidate_id="c", generation=1,
                            stages={"zeta": {"instruction": "z"}, "alpha": {"instruction": "a"}})
    d = pc.to_dict()
    assert list(d) == sorted(d)
    assert list(d["stages"]) == ["alpha", "zeta"]
    assert list(d["stages"]["alpha"]) == sorted(d["stages"]["alpha"])
    assert [k for k, _ in repr_json(pc)][:3] == ["candidate_id", "generation", "stages"]
    d["stages"]["alpha"]["instruction"] = "changed"
    assert pc.stages["alpha"]["instruction"] == "a"


def test_event_dicts_carry_status_and_candidate_id_inside_data():
    base = m.BaseJobEvent(**BASE)
    assert "run_id" not in base.to_dict() and base.run_id is None
    assert base.to_dict()["data"] is None
    job = m.JobEvent(**dict(BASE, status="running", data={"k": 1}))
    assert job.to_dict() == dict(BASE, data={"k": 1, "status": "running"})
    assert job.status == "running" and job.data == {"k": 1}
    assert [k for k, _ in repr_json(job)][-2:] == ["run_id", "status"]
    cand = m.CandidateEvent(**dict(BASE, candidate_id="c1", status="evaluated", data={"k": 1}, run_id="r"))
    assert cand.to_dict() == dict(BASE, run_id="r", data={"k": 1, "candidate_id": "c1", "status": "evaluated"})
    # Data that is no object gets nothing added.
    listed = m.CandidateEvent(**dict(BASE, candidate_id="c1", data=[1]))
    assert listed.to_dict()["data"] == [1]


def test_get_prompt_summary():
    pc = m.ProgramCandidate(candidate_id="c", generation=1,
                            stages={"b": {"instruction": "two"}, "a": {"instruction": "one"}, "c": {"instruction": ""}})
    assert m.ProgramCandidate.get_prompt_summary.__text_signature__ == "($self, max_length=500)"
    assert pc.get_prompt_summary() == pc.get_prompt_summary(500) == "[A]: one\n\n[B]: two"
    assert pc.get_prompt_summary(0) == "..."
    assert pc.get_prompt_summary(max_length=5) == "[A]: ..."
    empty = m.ProgramCandidate(candidate_id="c", generation=1)
    assert [empty.get_prompt_summary(n) for n in (0, 1, 500)] == ["", "", ""]
    with pytest.raises(TypeError, match="max_length"):
        pc.get_prompt_summary(None)
    with pytest.raises(TypeError, match="max_length"):
        pc.get_prompt_summary(1.5)
    with pytest.raises(OverflowError):
        pc.get_prompt_summary(-1)
    # Bytes, not characters, and never half a character.
    wide = m.ProgramCandidate(candidate_id="c", generation=1, stages={"s": {"instruction": "é" * 10}})
    out = wide.get_prompt_summary(8)
    assert out.endswith("...") and len(out[:-3].encode()) <= 8


# ---------------------------------------------------------------- attributes


def test_attribute_reads():
    stage = m.StageInfo(instruction="x")
    assert stage.temperature is None and stage.rules == {}
    pc = m.ProgramCandidate(candidate_id="c", generation=1, accuracy=0.7, val_accuracy=0.6,
                            seed_info=[{"seed": 1, "score": 0.5}])
    assert pc.reward == 0.7 and pc.val_reward == 0.6
    assert pc.seed_info == [{"correct": None, "expected": "", "predicted": None, "query": "", "reward": 0.5,
                             "seed": 1}]
    for obj, name in [(pc, "accuracy"), (pc, "val_accuracy"), (m.SeedInfo(seed=1), "score"), (stage, "Instruction")]:
        with pytest.raises(AttributeError) as e:
            getattr(obj, name)
        assert str(e.value) == "%s has no attribute '%s'" % (type(obj).__name__, name)
    # Methods and generic attributes are found first.
    assert callable(pc.to_dict) and callable(pc.get_prompt_summary)
    assert pc.__class__ is m.ProgramCandidate


@pytest.mark.parametrize("make, name, value, reads", [
    (lambda: m.MutationTypeStats(attempts=1, acceptances=0, acceptance_rate=0.0), "acceptance_rate", 1, 1.0),
    (lambda: m.ProgramCandidate(candidate_id="c", generation=1, parent_id="p"), "parent_id", None, None),
    (lambda: m.ProgramCandidate(candidate_id="c", generation=1), "stages", {"s": {"instruction": "new"}},
     {"s": {"instruction": "new", "prompts": None, "rules": {}, "temperature": None}}),
    (lambda: m.ProgramCandidate(candidate_id="c", generation=1), "token_usage",
     m.TokenUsage(prompt_tokens=1, completion_tokens=1, total_tokens=2),
     {"cached_tokens": 0, "completion_tokens": 1, "prompt_tokens": 1, "reasoning_tokens": 0, "total_tokens": 2}),
    (lambda: m.JobEvent(**dict(BASE, status="running")), "status", "done", "done"),
    (lambda: m.SeedAnalysis(**CLASSES["SeedAnalysis"][0]), "hard_seeds", (5, 6), [5, 6]),
])
def test_assignments_read_back(make, name, value, reads):
    obj = make()
    before = obj.to_dict()
    setattr(obj, name, value)
    assert getattr(obj, name) == reads
    after = obj.to_dict()
    # Every other field comes back unchanged through the reader.
    for key in before:
        if key not in (name, "data"):
            assert after[key] == before[key], key


@pytest.mark.parametrize("make, name, value, error, text", [
    (lambda: m.MutationTypeStats(attempts=3, acceptances=0, acceptance_rate=0.0), "attempts", 1.5, ValueError,
     "invalid type: floating point `1.5`, expected i64"),
    (lambda: m.MutationTypeStats(attempts=3, acceptances=0, acceptance_rate=0.0), "attempts", None, ValueError,
     "invalid type: null, expected i64"),
    (lambda: m.ProgramCandidate(candidate_id="c", generation=1), "candidate_id", None, ValueError,
     "invalid type: null, expected a string"),
    (lambda: m.ProgramCandidate(candidate_id="c", generation=1), "accuracy", 0.5, AttributeError,
     "ProgramCandidate has no attribute 'accuracy'"),
    (lambda: m.SeedInfo(seed=1), "to_dict", 1, AttributeError, "SeedInfo has no attribute 'to_dict'"),
    # The value is converted before the name is looked at.
    (lambda: m.SeedInfo(seed=1), "nothing", object(), ValueError, "unsupported type object"),
])
def test_refused_assignments_keep_the_record(make, name, value, error, text):
    obj = make()
    before = repr(obj)
    with pytest.raises(error) as e:
        setattr(obj, name, value)
    assert str(e.value) == text
    assert repr(obj) == before


def test_deletion_is_refused():
    pc = m.ProgramCandidate(candidate_id="c", generation=1)
    with pytest.raises(AttributeError) as e:
        del pc.reward
    assert str(e.value) == "can't delete attribute"
    with pytest.raises(AttributeError):
        delattr(pc, "nothing")
    assert pc.reward == 0.0


def test_reads_are_copies():
    pc = m.ProgramCandidate(candidate_id="c", generation=1, stages={"s": {"instruction": "old"}})
    stages = pc.stages
    stages["s"]["instruction"] = "new"
    assert pc.stages["s"]["instruction"] == "old"
    pc.stages = stages
    assert pc.stages["s"]["instruction"] == "new"


def test_a_read_during_an_assignment_is_refused():
    pc = m.ProgramCandidate(candidate_id="c", generation=1)
    seen = {}

    class Sneaky:
        def to_dict(self):
            try:
                pc.candidate_id
            except RuntimeError as e:
                seen["error"] = str(e)
            return {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}

    pc.token_usage = Sneaky()
    assert seen["error"] == "Already mutably borrowed"
    assert pc.token_usage["total_tokens"] == 2
    assert re.match(r"ProgramCandidate\(\{", repr(pc))
