"""The nineteen functions over the job-event vocabulary and the ProgressTracker class:
signatures, argument conversions, result shapes and key orders, the exact texts of
their refusals, and the tracker's fold of scripted GEPA and MIPRO runs."""

import calendar
import dataclasses
import datetime
import os
import sys

import jsonschema
import pytest

import orvex_ai_py as m
from orvex_ai.core import errors

sys.path.insert(0, os.path.dirname(__file__))
from support.pl_runs import GEPA_END, GEPA_RUN, MIPRO_END, MIPRO_RUN  # noqa: E402

FUNCTIONS = [
    ("parse_orchestration_event", "(payload)"),
    ("parse_optimization_event", "(payload)"),
    ("parse_job_event", "(payload, job_id=None)"),
    ("validate_base_event", "(payload)"),
    ("orchestration_seed_reward_entry", "(seed, score=None)"),
    ("orchestration_extract_stages_from_candidate", "(candidate, require_stages=False, candidate_id=None)"),
    ("orchestration_extract_program_candidate_content", "(candidate)"),
    ("orchestration_normalize_transformation", "(transformation)"),
    ("orchestration_build_program_candidate",
     "(candidate, candidate_id=None, seed_info=None, token_usage=None, cost_usd=None, timestamp_ms=None)"),
    ("orchestration_max_instruction_length", "()"),
    ("orchestration_max_rollout_samples", "()"),
    ("orchestration_max_seed_info_count", "()"),
    ("orchestration_event_enum_values", "()"),
    ("orchestration_is_valid_event_type", "(event_type)"),
    ("orchestration_validate_event_type", "(event_type)"),
    ("orchestration_base_event_schemas", "()"),
    ("orchestration_base_job_event_schema", "()"),
    ("orchestration_get_base_schema", "(name)"),
    ("orchestration_merge_event_schema", "(base, extension, algorithm, event_type)"),
]

# Arguments that take JSON-shaped data only: a date, a dataclass or a record object fails.
NOT_JSON = [datetime.date(2024, 1, 1), dataclasses.make_dataclass("D", [("a", int)])(1),
            m.StageInfo(instruction="x"), {1: "int key"}, {"deep": [b"bytes"]}]


def test_registered_in_table_order_with_their_signatures():
    names = [n for n, _ in FUNCTIONS]
    positions = [m.__all__.index(n) for n in names]
    assert positions == list(range(positions[0], positions[0] + 19))
    assert m.__all__[positions[-1] + 1] == "ProgressTracker"
    for name, sig in FUNCTIONS:
        fn = getattr(m, name)
        assert fn.__text_signature__ == sig, name
        assert fn.__module__ == "orvex_ai_py"


@pytest.mark.parametrize("call", [
    lambda v: m.parse_orchestration_event(v),
    lambda v: m.parse_optimization_event(v),
    lambda v: m.parse_job_event(v),
    lambda v: m.validate_base_event(v),
    lambda v: m.orchestration_seed_reward_entry(1, v),
    lambda v: m.orchestration_extract_stages_from_candidate(v),
    lambda v: m.orchestration_extract_program_candidate_content(v),
    lambda v: m.orchestration_normalize_transformation(v),
    lambda v: m.orchestration_build_program_candidate(v),
    lambda v: m.orchestration_build_program_candidate({}, seed_info=v),
    lambda v: m.orchestration_build_program_candidate({}, token_usage=v),
    lambda v: m.orchestration_merge_event_schema(v, {}, "gepa", "x"),
    lambda v: m.orchestration_merge_event_schema({}, v, "gepa", "x"),
    lambda v: m.ProgressTracker().update(v),
])
def test_free_form_arguments_are_converted_directly(call):
    for value in NOT_JSON:
        with pytest.raises(ValueError):
            call(value)


@pytest.mark.parametrize("call, name", [
    (lambda: m.parse_job_event({}, job_id=1), "job_id"),
    (lambda: m.orchestration_seed_reward_entry("1"), "seed"),
    (lambda: m.orchestration_seed_reward_entry(1.0), "seed"),
    (lambda: m.orchestration_extract_stages_from_candidate({}, None), "require_stages"),
    (lambda: m.orchestration_extract_stages_from_candidate({}, 1), "require_stages"),
    (lambda: m.orchestration_extract_stages_from_candidate({}, candidate_id=2), "candidate_id"),
    (lambda: m.orchestration_build_program_candidate({}, timestamp_ms=1.5), "timestamp_ms"),
    (lambda: m.orchestration_build_program_candidate({}, cost_usd="1"), "cost_usd"),
    (lambda: m.orchestration_build_program_candidate({}, candidate_id=3), "candidate_id"),
    (lambda: m.orchestration_is_valid_event_type(None), "event_type"),
    (lambda: m.orchestration_get_base_schema(1), "name"),
    (lambda: m.orchestration_merge_event_schema({}, {}, 1, "x"), "algorithm"),
    # A typed argument is converted before any free-form one.
    (lambda: m.orchestration_merge_event_schema(NOT_JSON[0], {}, "gepa", None), "event_type"),
    (lambda: m.orchestration_build_program_candidate(NOT_JSON[0], candidate_id=3), "candidate_id"),
])
def test_typed_arguments(call, name):
    with pytest.raises(TypeError, match="argument '%s'" % name):
        call()


def test_argument_counts():
    with pytest.raises(TypeError):
        m.parse_job_event()
    with pytest.raises(TypeError):
        m.orchestration_max_rollout_samples(1)
    with pytest.raises(TypeError):
        m.validate_base_event({}, {})
    with pytest.raises(TypeError):
        m.parse_orchestration_event(event={})
    with pytest.raises(OverflowError):
        m.orchestration_seed_reward_entry(2 ** 64)


# ---------------------------------------------------------------- parsing and validation


def test_parse_orchestration_and_optimization_events():
    event = {"type": "prompt.learning.[MASKED].candidate.evaluated", "seq": 4, "timestamp_ms": 1700000000123,
             "data": {"candidate_id": "c1", "reward": 0.6, "parent_id": "p", "z": 1}}
    parsed = m.parse_orchestration_event(event)
    assert list(parsed) == ["event_type", "category", "data", "seq", "timestamp_ms"]
    assert parsed == {"event_type": "prompt.learning.gepa.candidate.evaluated", "category": "candidate",
                      "data": {"candidate_id": "c1", "parent_id": "p", "reward": 0.6, "z": 1}, "seq": 4,
                      "timestamp_ms": 1700000000123}
    flat = m.parse_optimization_event(event)
    assert list(flat) == sorted(flat)
    assert flat == {"event_type": "prompt.learning.gepa.candidate.evaluated", "category": "candidate",
                    "data": parsed["data"], "seq": 4, "timestamp_ms": 1700000000123, "candidate_id": "c1",
                    "reward": 0.6, "objectives": {"reward": 0.6}, "accepted": False, "generation": None,
                    "parent_id": "p", "is_pareto": False, "mutation_type": None, "instance_rewards": None,
                    "instance_objectives": None}
    # RFC 3339 "ts" gives the time stamp; no "seq", no key.
    ts = m.parse_optimization_event({"type": "x.baseline", "ts": "2024-01-01T00:00:01.5Z", "data": {"reward": 1}})
    assert ts["timestamp_ms"] == 1704067201500 and "seq" not in ts


@pytest.mark.parametrize("etype, category, typed", [
    ("a.baseline", "baseline", ["instance_objectives", "instance_rewards", "objectives", "prompt", "reward"]),
    ("a.frontier.updated", "frontier", ["added", "best_reward", "frontier", "frontier_objectives",
                                        "frontier_rewards", "frontier_size", "removed"]),
    ("a.progress", "progress", ["baseline_reward", "best_reward", "rollouts_completed", "rollouts_total",
                                "trials_completed"]),
    ("a.generation.complete", "generation", ["best_reward", "candidates_accepted", "candidates_proposed",
                                             "generation"]),
    ("a.termination", "termination", ["reason"]),
    ("a.job.completed", "complete", ["baseline_reward", "best_reward", "finish_reason", "total_candidates"]),
    ("a.usage.recorded", "usage", ["sandbox_usd", "tokens_usd", "total_usd"]),
    ("a.throughput", "throughput", []),
    ("a.validation.scored", "validation", []),
    ("job.completed", "unknown", []),
    ("", "unknown", []),
])
def test_optimization_event_keys_per_category(etype, category, typed):
    flat = m.parse_optimization_event({"type": etype})
    assert flat["category"] == category
    assert sorted(set(flat) - {"event_type", "category", "data"}) == typed
    same = m.parse_orchestration_event({"type": etype})
    assert same["seq"] is None and same["timestamp_ms"] is None and same["category"] == category


def _utc_ms(y, mo, d, h, mi, s, ms=0):
    return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 1000 + ms


# "ts" texts judged by RFC 3339's grammar (section 5.6 and its notes): four-digit year,
# two-digit fields, "T" / "t" / one space, an optional fraction, "Z" / "z" or a sign
# with hh:mm. The expected instant is written as its UTC fields.
TS_TEXTS = [
    ("2024-01-02T03:04:05Z", _utc_ms(2024, 1, 2, 3, 4, 5)),
    ("2024-01-02t03:04:05z", _utc_ms(2024, 1, 2, 3, 4, 5)),
    ("2024-01-02 03:04:05Z", _utc_ms(2024, 1, 2, 3, 4, 5)),
    ("2024-01-02T03:04:05.678+02:00", _utc_ms(2024, 1, 2, 1, 4, 5, 678)),
    ("2024-01-02T01:04:05.6789Z", _utc_ms(2024, 1, 2, 1, 4, 5, 678)),
    ("2024-01-02T01:04:05.6Z", _utc_ms(2024, 1, 2, 1, 4, 5, 600)),
    ("2024-01-02T01:04:05.000000001Z", _utc_ms(2024, 1, 2, 1, 4, 5)),
    ("2024-01-01T20:04:05-06:00", _utc_ms(2024, 1, 2, 2, 4, 5)),
    ("2024-01-02T03:04:05-00:00", _utc_ms(2024, 1, 2, 3, 4, 5)),
    ("2024-03-01T00:30:00+23:59", _utc_ms(2024, 2, 29, 0, 31, 0)),
    ("1969-12-31T23:59:58.5Z", -1500),
    ("0000-01-01T00:00:00Z", -719528 * 86400 * 1000),  # 0001-01-01 is 719162 days back; year 0 has 366
    ("9999-12-31T23:59:59.999Z", _utc_ms(9999, 12, 31, 23, 59, 59, 999)),
    # A leap second is the instant after it.
    ("2016-12-31T23:59:60Z", _utc_ms(2017, 1, 1, 0, 0, 0)),
    ("2015-06-30T23:59:60.250Z", _utc_ms(2015, 7, 1, 0, 0, 0, 250)),
    ("1990-12-31T15:59:60-08:00", _utc_ms(1991, 1, 1, 0, 0, 0)),
    # Not RFC 3339: no time stamp.
    ("24-01-02T03:04:05Z", None),            # two-digit year
    ("02024-01-02T03:04:05Z", None),         # five-digit year
    ("+2024-01-02T03:04:05Z", None),         # signed year
    ("2024-1-02T03:04:05Z", None),           # one-digit month
    ("2024-01-2T03:04:05Z", None),           # one-digit day
    ("2024-01-02T3:04:05Z", None),           # one-digit hour
    ("2024-01-02T03:4:05Z", None),           # one-digit minute
    ("2024-01-02T03:04:5Z", None),           # one-digit second
    ("2024-13-02T03:04:05Z", None),          # month 13
    ("2024-00-02T03:04:05Z", None),          # month 0
    ("2024-02-30T03:04:05Z", None),          # 30 February
    ("2023-02-29T03:04:05Z", None),          # 29 February of a common year
    ("2024-01-00T03:04:05Z", None),          # day 0
    ("2024-01-02T24:00:00Z", None),          # hour 24
    ("2024-01-02T23:60:00Z", None),          # minute 60
    ("2024-01-02T12:00:60Z", None),          # a leap second that ends no month
    ("2024-01-02T23:59:61Z", None),          # second 61
    ("2024-01-02T03:04:05", None),           # no offset
    ("2024-01-02T03:04:05+0200", None),      # offset without its colon
    ("2024-01-02T03:04:05+02", None),        # offset without minutes
    ("2024-01-02T03:04:05+2:00", None),      # one-digit offset hour
    ("2024-01-02T03:04:05+24:00", None),     # offset hour 24
    ("2024-01-02T03:04:05+01:60", None),     # offset minute 60
    ("2024-01-02T03:04:05 UTC", None),       # a zone name
    ("2024-01-02T03:04:05 Z", None),         # blank before the offset
    ("2024-01-02T03:04:05Z ", None),         # blank after it
    ("2024-01-02T03:04:05.Z", None),         # fraction without digits
    ("2024-01-02T03:04:05,5Z", None),        # comma fraction
    ("2024-01-02X03:04:05Z", None),          # another separator
    ("2024-01-02  03:04:05Z", None),         # two blanks
    ("2024 -01-02T03:04:05Z", None),         # blank inside the date
    ("2024-01-02", None),                    # a date alone
    ("", None),
]


@pytest.mark.parametrize("text, ms", TS_TEXTS)
def test_event_time_stamp_is_read_by_rfc_3339(text, ms):
    assert m.parse_orchestration_event({"type": "x.progress", "ts": text})["timestamp_ms"] == ms
    # An integer "timestamp_ms" goes first; a float one leaves "ts" to decide.
    assert m.parse_orchestration_event({"ts": text, "timestamp_ms": 7})["timestamp_ms"] == 7
    assert m.parse_orchestration_event({"ts": text, "timestamp_ms": 7.0})["timestamp_ms"] == ms


@pytest.mark.parametrize("value", [None, [1, 2], "text", 5, {"type": 3}])
def test_any_value_parses_as_an_unknown_event(value):
    assert m.parse_orchestration_event(value) == {"event_type": "", "category": "unknown", "data": {}, "seq": None,
                                                  "timestamp_ms": None}


def test_parse_job_event():
    keys = ["job_id", "seq", "ts", "type", "level", "message", "data", "run_id", "status", "candidate_id",
            "event_kind"]
    event = {"type": "candidate.evaluated", "seq": 2, "ts": "2024-01-01T00:00:00Z",
             "data": {"candidate_id": "c", "b": 1, "a": 2}}
    parsed = m.parse_job_event(event, "J")
    assert list(parsed) == keys
    assert parsed["job_id"] == "J" and parsed["event_kind"] == "candidate" and parsed["candidate_id"] == "c"
    assert list(parsed["data"]) == ["a", "b", "candidate_id"]
    assert parsed["message"] == "Event: candidate.evaluated"
    assert m.parse_job_event(dict(event, job_id="own"), "J")["job_id"] == "own"
    job = dict(event, type="job.started")
    assert m.parse_job_event(job, None) == m.parse_job_event(job)
    assert m.parse_job_event({"type": "nothing.known"}) is None
    assert m.parse_job_event({"type": ""}, "J") is None


def test_validate_base_event():
    keys = ["valid", "errors", "event_type"]
    empty = m.validate_base_event({})
    assert list(empty) == keys and empty["valid"] is False
    assert [e["message"] for e in empty["errors"]] == [
        "Required field '%s' is missing" % f for f in ("job_id", "seq", "ts", "type", "level", "message")]
    assert [e["path"] for e in empty["errors"]] == ["job_id", "seq", "ts", "type", "level", "message"]
    assert list(empty["errors"][0]) == ["path", "message", "schema_path"]
    bad = m.validate_base_event({"job_id": 1, "seq": "x", "ts": "t", "type": "t", "level": "loud", "message": "m",
                                 "data": [1]})
    assert [(e["path"], e["message"]) for e in bad["errors"]] == [
        ("job_id", "Expected string, got 1"),
        ("seq", 'Expected integer, got "x"'),
        ("level", "Value 'loud' not in allowed values: [\"info\", \"warn\", \"error\"]"),
        ("data", "Expected object, got [1]"),
    ]
    assert bad["event_type"] == "t"
    good = {"job_id": "j", "seq": 1, "ts": "t", "type": "t", "level": "warn", "message": "m", "data": None,
            "run_id": None}
    assert m.validate_base_event(good) == {"valid": True, "errors": [], "event_type": "t"}
    assert m.validate_base_event([])["errors"][0]["message"] == "Event must be an object"


# ---------------------------------------------------------------- vocabulary, schemas, limits


def test_limits():
    assert [m.orchestration_max_rollout_samples(), m.orchestration_max_seed_info_count(),
            m.orchestration_max_instruction_length()] == [5, 50, 4000]


def test_vocabulary():
    values = m.orchestration_event_enum_values()
    assert list(values) == ["CandidateStatus", "ErrorType", "EventLevel", "EventType", "JobEventType", "JobStatus",
                            "MutationType", "Phase", "TerminationReason"]
    values["EventType"].clear()  # a copy
    event_types = m.orchestration_event_enum_values()["EventType"]
    assert len(event_types) == 54 and len(set(event_types.values())) == 37
    known = next(iter(event_types.values()))
    assert m.orchestration_is_valid_event_type(known) is True
    assert m.orchestration_is_valid_event_type(known.upper()) is False
    assert m.orchestration_validate_event_type(known) == known
    with pytest.raises(errors.ValidationError) as e:
        m.orchestration_validate_event_type('no "such"\n')
    assert str(e.value) == ('Unknown event type: "no \\"such\\"\\n". Use EventType enum or add new type to '
                            "events/types")
    # NUL is a control character like the others: the braces form.
    with pytest.raises(errors.ValidationError) as e:
        m.orchestration_validate_event_type("a\x00b\x01")
    assert str(e.value).startswith('Unknown event type: "a\\u{0}b\\u{1}". ')


def test_schemas():
    document = m.orchestration_base_event_schemas()
    assert list(document) == ["BASE_EVENT_SCHEMAS", "BASE_JOB_EVENT_SCHEMA", "CANDIDATE_ADDED_EVENT_SCHEMA",
                              "CANDIDATE_COMPLETED_EVENT_SCHEMA", "CANDIDATE_EVALUATED_EVENT_SCHEMA",
                              "JOB_COMPLETED_EVENT_SCHEMA", "JOB_FAILED_EVENT_SCHEMA", "JOB_STARTED_EVENT_SCHEMA"]
    base = m.orchestration_base_job_event_schema()
    assert base == m.orchestration_get_base_schema("BASE_JOB_EVENT_SCHEMA") == document["BASE_JOB_EVENT_SCHEMA"]
    assert base["required"] == ["job_id", "seq", "ts", "type", "level", "message"]
    assert m.orchestration_get_base_schema("base") is None
    assert m.orchestration_get_base_schema("job.started") is None
    jsonschema.Draft202012Validator.check_schema(base)
    good = {"job_id": "j", "seq": 1, "ts": "t", "type": "job.started", "level": "info", "message": "m"}
    jsonschema.validate(good, base)

    evaluated = m.orchestration_get_base_schema("CANDIDATE_EVALUATED_EVENT_SCHEMA")
    merged = m.orchestration_merge_event_schema(evaluated, {"description": "GEPA's", "properties": {
        "score": {"type": "number"}}, "required": ["score"]}, "gepa", "candidate.evaluated")
    assert merged["$id"].endswith("/schemas/events/gepa/candidate-evaluated.json")
    jsonschema.Draft202012Validator.check_schema(merged)
    assert m.orchestration_merge_event_schema(5, {}, "gepa", "x") == 5
    assert m.orchestration_merge_event_schema([1], {"a": 1}, "gepa", "x") == [1]


# ---------------------------------------------------------------- candidate extraction


@pytest.mark.parametrize("args, entry", [
    ((3,), {"reward": None, "seed": 3, "status": "failed"}),
    ((3, None), {"reward": None, "seed": 3, "status": "failed"}),
    ((3, 0.5), {"reward": 0.5, "seed": 3}),
    ((3, 1), {"reward": 1.0, "seed": 3}),
    ((3, " 0.25 "), {"reward": None, "seed": 3, "status": "invalid"}),
    ((3, "0.25"), {"reward": 0.25, "seed": 3}),
    ((-1, True), {"reward": None, "seed": -1, "status": "invalid"}),
    ((3, float("nan")), {"reward": None, "seed": 3, "status": "failed"}),
    ((3, [1]), {"reward": None, "seed": 3, "status": "invalid"}),
])
def test_seed_reward_entry(args, entry):
    result = m.orchestration_seed_reward_entry(*args)
    assert result == entry and list(result) == sorted(result)


def test_extract_stages():
    assert m.orchestration_extract_stages_from_candidate({"x": 1}) is None
    assert m.orchestration_extract_stages_from_candidate({"x": 1}, require_stages=False) is None
    with pytest.raises(ValueError) as e:
        m.orchestration_extract_stages_from_candidate({"b": 1, "a": 2, "object": {"z": 0}}, True, "c9")
    assert str(e.value) == ('validation error: Failed to extract stages for candidate c9. candidate keys: ["a", '
                            '"b", "object"], object keys: ["z"]. Expected one of: genome, text_replacements, '
                            "messages")
    with pytest.raises(ValueError) as e:
        m.orchestration_extract_stages_from_candidate({"a\x00b": 1, "c\x1b": 2}, True, "c9")
    assert 'candidate keys: ["a\\u{0}b", "c\\u{1b}"]' in str(e.value)
    stages = m.orchestration_extract_stages_from_candidate(
        {"text_replacements": [{"new_text": "Be brief.", "apply_to_role": "system"}]})
    assert stages == {"system": {"instruction": "Be brief.", "prompts": None, "rules": {}, "temperature": None}}
    assert list(stages["system"]) == sorted(stages["system"])


def test_build_program_candidate_and_content():
    built = m.orchestration_build_program_candidate({"reward": 0.5, "generation": 2}, candidate_id="c",
                                                    cost_usd=1, timestamp_ms=5)
    assert list(built) == sorted(built)
    assert built["candidate_id"] == "c" and built["cost_usd"] == 1.0 and isinstance(built["cost_usd"], float)
    assert built["timestamp_ms"] == 5 and built["mutation_type"] == "unknown" and built["status"] == "evaluated"
    # A record object as seed_info is refused; its dict form is taken.
    seed = m.SeedInfo(seed=1, reward=0.5)
    with pytest.raises(ValueError):
        m.orchestration_build_program_candidate({}, seed_info=[seed])
    with_seeds = m.orchestration_build_program_candidate({}, seed_info=[seed.to_dict()], timestamp_ms=1)
    assert "seed_info" in with_seeds
    # The result is the candidate's JSON object: ProgramCandidate reads it.
    assert m.ProgramCandidate.from_dict(built).candidate_id == "c"
    assert m.orchestration_extract_program_candidate_content(
        {"messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "U"}]}) == "[SYSTEM]: S\n[USER]: U"
    assert m.orchestration_extract_program_candidate_content({}) == ""


def test_normalize_transformation():
    assert m.orchestration_normalize_transformation([{"a": 1}]) == {"text_replacements": [{"a": 1}]}
    assert m.orchestration_normalize_transformation(3) is None
    assert m.orchestration_normalize_transformation(None) is None


# ---------------------------------------------------------------- ProgressTracker


STATE_KEYS = ["baseline", "candidates", "frontier", "frontier_history", "generation_history", "last_seq",
              "progress"]


def test_tracker_class():
    assert m.ProgressTracker.__text_signature__ == "()"
    assert m.ProgressTracker.update.__text_signature__ == "($self, payload)"
    assert m.ProgressTracker.state.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        m.ProgressTracker(1)
    t = m.ProgressTracker()
    with pytest.raises(TypeError):
        t.update()
    with pytest.raises(TypeError):
        t.state(1)
    state = t.state()
    assert list(state) == STATE_KEYS
    assert state["baseline"] is None and state["last_seq"] == -1 and state["progress"]["phase"] == "init"
    assert state["candidates"] == state["frontier"] == state["frontier_history"] == state["generation_history"] == []


@pytest.mark.parametrize("run, end", [(GEPA_RUN, GEPA_END), (MIPRO_RUN, MIPRO_END)])
def test_tracker_folds_a_whole_run(run, end):
    t = m.ProgressTracker()
    for event in run:
        state = t.update(event)
        assert state == t.state()
    p = state["progress"]
    assert (p["best_reward"], p["baseline_reward"], p["candidates_evaluated"], p["generations_completed"],
            p["phase"], state["last_seq"]) == (end["best"], end["baseline"], end["candidates"], end["gens"],
                                               end["phase"], end["last_seq"])
    assert len(state["candidates"]) == end["candidates"]
    for d in [p, state["baseline"]] + state["candidates"] + state["frontier_history"] + state["generation_history"]:
        assert list(d) == sorted(d)


def test_tracker_gepa_details():
    t = m.ProgressTracker()
    for event in GEPA_RUN:
        t.update(payload=event)
    state = t.state()
    assert state["frontier"] == GEPA_END["frontier"]
    assert state["progress"]["finish_reason"] == GEPA_END["finish_reason"]
    assert [c["candidate_id"] for c in state["candidates"]] == ["c1", "c2", "c3"]
    assert state["candidates"][0]["stages"]["main"]["instruction"] == "Answer briefly."
    assert state["candidates"][0]["rollout_sample"][0]["predicted"] == "4"
    assert state["baseline"]["seeds_evaluated"] == [0, 1, 2]
    assert [g["generation"] for g in state["generation_history"]] == [1, 2]
    assert state["frontier_history"][0]["added"] == ["c1", "c2"]


def test_tracker_sequence_numbers_refusals_and_copies():
    t = m.ProgressTracker()
    assert t.update({"type": "mystery", "seq": 7})["last_seq"] == 7
    assert t.update({"type": "mystery", "seq": 3})["last_seq"] == 7
    assert t.update({"type": "mystery", "seq": 2 ** 63})["last_seq"] == 7
    before = t.state()
    for bad in NOT_JSON:
        with pytest.raises(ValueError):
            t.update({"type": "x.baseline", "data": {"reward": 0.5, "when": bad}})
    assert t.state()["baseline"] is None
    assert t.state()["progress"] == dict(before["progress"], elapsed_seconds=t.state()["progress"]["elapsed_seconds"])
    state = t.state()
    state["frontier"].append("x")
    state["progress"]["phase"] = "changed"
    assert t.state()["frontier"] == [] and t.state()["progress"]["phase"] == "init"

