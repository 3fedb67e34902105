"""Prompt-learning configuration: TOML, merging, seeds, expansion, models, checks, payload."""

import datetime
import json
import math
import os
import random
import subprocess
import sys
import tomllib
from decimal import Decimal

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import ConfigError, ValidationError

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import ServiceStub  # noqa: E402


# ---------------------------------------------------------------- the functions

SIGNATURES = {
    "deep_update": "(base, overrides)",
    "parse_toml": "(content)",
    "load_toml": "(path)",
    "deep_merge": "(base, overrides)",
    "resolve_config_value": "(cli_value=None, env_value=None, config_value=None, default_value=None)",
    "validate_overrides": "(base, overrides)",
    "resolve_seeds": "(seeds)",
    "split_train_validation": "(seeds, train_ratio)",
    "resolve_seed_spec": "(seeds)",
    "expand_config": "(minimal, defaults=None)",
    "expand_eval_config": "(minimal)",
    "expand_gepa_config": "(minimal)",
    "gepa_candidate_to_initial_candidate": "(seed_candidate)",
    "is_minimal_config": "(config_value)",
    "build_prompt_learning_payload": "(config, task_url=None, overrides=None)",
    "validate_prompt_learning_config": "(config, config_path=None)",
    "validate_prompt_learning_config_strict": "(config)",
    "normalize_model_identifier": "(model, allow_finetuned_prefixes=False)",
    "detect_model_provider": "(model)",
    "supported_models": "()",
}


def test_functions_and_text_signatures():
    names = list(SIGNATURES)
    at = m.__all__.index("parse_toml")
    assert m.__all__[at:at + 19] == names[1:]
    assert m.__all__[m.__all__.index("load_json_to_dict") + 1] == "deep_update"
    for name, sig in SIGNATURES.items():
        assert getattr(m, name).__text_signature__ == sig, name
    assert m.validate_prompt_learning_config_strict(config={}) == m.validate_prompt_learning_config_strict([])
    with pytest.raises(TypeError, match="task_url"):
        m.build_prompt_learning_payload({}, task_url=b"x")


# ---------------------------------------------------------------- TOML against tomllib

def _rebuild(value):
    """tomllib's value in the form parse_toml gives: date-times as text."""
    if isinstance(value, dict):
        return {k: _rebuild(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_rebuild(v) for v in value]
    if isinstance(value, (datetime.datetime, datetime.time)):
        t = value if isinstance(value, datetime.time) else value.time()
        text = t.strftime("%H:%M:%S")
        if t.microsecond:
            text += "." + f"{t.microsecond:06d}".rstrip("0")
        if isinstance(value, datetime.datetime):
            text = value.date().isoformat() + "T" + text
            if value.tzinfo is not None:
                off = value.utcoffset()
                minutes = int(off.total_seconds() // 60)
                sign = "-" if minutes < 0 else "+"
                text += f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
        return text
    if isinstance(value, datetime.date):
        return value.isoformat()
    return value


VALID_DOCS = [
    "",
    "a = 1\nb = -1\nc = 9223372036854775807\nd = -9223372036854775808\ne = 0x1F\nf = 0o17\ng = 0b101\nh = 1_000",
    "f = 1.5\ng = -0.0\nh = 5e-324\ni = 1e300\nj = 6.02e+23",
    's = "tab\\tnew\\nquote\\" back\\\\ \\u00e9 \\U0001F600"\nl = \'C:\\\\raw\'\nml = """\nline1\nline2"""\nlit = \'\'\'\nx\\y\'\'\'',
    "[a.b]\nc = 1\n[a]\nd = 2\n[x]\ny.z = 3",
    "[[products]]\nname = 'a'\n[[products]]\n[[products]]\nname = 'c'\n[[products.parts]]\nn = 1",
    "t = { a = 1, b = { c = [1, 2, [3]] } }\narr = [ 'x', \"y\", ]\nmixed = [1, 'a', 2.5, true, {k = 1}]",
    '"quoted key" = 1\n"é" = 2\n\'lit.key\' = 3\n"" = 4',
    "a = true\nb = false",
    "d = 1979-05-27\nt = 07:32:00\nt2 = 00:32:00.999999\nt3 = 07:32:00.5",
    "ldt = 1979-05-27T07:32:00\nldt2 = 1979-05-27 07:32:00.123",
]

# Offset date-times, whose "Z" or numeric offset is compared as text.
OFFSET_CASES = [
    ("1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"),
    ("1979-05-27 07:32:00z", "1979-05-27T07:32:00Z"),
    ("1979-05-27t07:32:00.999999z", "1979-05-27T07:32:00.999999Z"),
    ("1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00+00:00"),
    ("1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00+00:00"),
    ("1979-05-27T00:32:00.500-07:00", "1979-05-27T00:32:00.5-07:00"),
    ("1979-05-27T00:32:00+05:30", "1979-05-27T00:32:00+05:30"),
]

INVALID_DOCS = [
    "a = 1\na = 2",
    "a =",
    "[a]\n[a]",
    "a = [1, 2",
    "a = 'unterminated",
    "a = 1979-13-01",
    "a.b = 1\na = 2",
    "= 1",
    "a = 01",
    "a = 1.",
    "a = \"\\x\"",
    "[[a]]\n[a]",
]


@pytest.mark.parametrize("doc", VALID_DOCS)
def test_toml_matches_tomllib(doc):
    assert m.parse_toml(doc) == _rebuild(tomllib.loads(doc))


@pytest.mark.parametrize("source, text", OFFSET_CASES)
def test_offset_date_times_keep_their_written_form(source, text):
    doc = f"when = {source}\n[t]\nnested = [{source}]"
    got = m.parse_toml(doc)
    assert got == {"when": text, "t": {"nested": [text]}}
    expected = _rebuild(tomllib.loads(doc))
    # tomllib cannot tell Z from +00:00: compare its instant with ours.
    assert got["when"].replace("Z", "+00:00") == expected["when"]


def test_generated_documents_match_tomllib():
    rng = random.Random(7)
    words = ["alpha", "b", "key_1", "x-y", "é"]

    def scalar():
        k = rng.randrange(6)
        if k == 0:
            return rng.randrange(-10**18, 10**18), None
        if k == 1:
            v = rng.uniform(-1e6, 1e6)
            return v, repr(v)
        if k == 2:
            s = "".join(rng.choice("ab \"\\\t\né") for _ in range(rng.randrange(6)))
            return s, json.dumps(s, ensure_ascii=rng.random() < 0.5)
        if k == 3:
            return rng.random() < 0.5, None
        if k == 4:
            return None, f"19{rng.randrange(10, 99)}-0{rng.randrange(1, 9)}-1{rng.randrange(0, 9)}T0{rng.randrange(0, 9)}:1{rng.randrange(0, 9)}:00"
        return None, f"[{rng.randrange(5)}, {rng.randrange(5)}]"

    def render(v, text):
        if text is not None:
            return text
        if isinstance(v, bool):
            return "true" if v else "false"
        return str(v)

    for _ in range(200):
        lines = []
        used = set()
        for _ in range(rng.randrange(1, 6)):
            key = rng.choice(words)
            if key in used:
                continue
            used.add(key)
            v, t = scalar()
            q = json.dumps(key) if not key.replace("_", "").replace("-", "").isalnum() or not key.isascii() else key
            lines.append(f"{q} = {render(v, t)}")
        table = rng.choice(words)
        if table not in used:
            lines.append(f"[{json.dumps(table)}.inner]")
            v, t = scalar()
            lines.append(f"v = {render(v, t)}")
        doc = "\n".join(lines)
        assert m.parse_toml(doc) == _rebuild(tomllib.loads(doc)), doc


@pytest.mark.parametrize("doc", INVALID_DOCS)
def test_invalid_toml_is_refused_like_tomllib(doc):
    with pytest.raises(tomllib.TOMLDecodeError):
        tomllib.loads(doc)
    with pytest.raises(ConfigError) as e:
        m.parse_toml(doc)
    assert str(e.value).startswith("failed to parse TOML: ")


@pytest.mark.parametrize("doc", ["a = nan", "a = -inf", "a = +nan", "[[x]]\n[[x]]\ny = [1, [inf]]"])
def test_non_finite_floats_fail_the_document(doc):
    tomllib.loads(doc)  # tomllib accepts them; this system refuses them
    with pytest.raises(ConfigError) as e:
        m.parse_toml(doc)
    assert str(e.value) == "invalid float value"


def test_deep_table_nesting_is_refused():
    with pytest.raises(ConfigError, match="^failed to parse TOML: "):
        m.parse_toml("a" + ".a" * 300 + " = 1")
    assert m.parse_toml("a" + ".a" * 200 + " = 1")


TOML_LIMIT = 4 << 20  # bytes: the most a TOML document may hold


def test_a_toml_document_larger_than_the_bound_is_refused_before_it_is_parsed(tmp_path):
    """A document of exactly the bound is read; one byte more, or fewer characters that
    take more bytes, is refused as text and as a file, naming the bound."""
    at_bound = "a = 1\n#" + "x" * (TOML_LIMIT - 7)
    over_in_bytes = "a = 1\n#" + "\u00e9" * (TOML_LIMIT // 2)  # fewer characters than the bound
    assert len(at_bound.encode()) == TOML_LIMIT and len(over_in_bytes) < TOML_LIMIT
    assert m.parse_toml(at_bound) == {"a": 1}
    for text in (at_bound + "x", over_in_bytes):
        with pytest.raises(ConfigError) as e:
            m.parse_toml(text)
        assert str(e.value) == ("failed to parse TOML: the text is larger than %d bytes, "
                                "the most that a TOML document may hold" % TOML_LIMIT)
    path = tmp_path / "big.toml"
    path.write_text(at_bound)
    assert m.load_toml(str(path)) == {"a": 1}
    path.write_text(over_in_bytes)
    with pytest.raises(ConfigError) as e:
        m.load_toml(str(path))
    assert str(e.value) == ('failed to read TOML file: "%s" is larger than %d bytes, '
                            "the most that is read of a file as a whole" % (path, TOML_LIMIT))


def test_load_toml(tmp_path):
    p = tmp_path / "c.toml"
    p.write_text("[prompt_learning]\nalgorithm = 'gepa'\n")
    assert m.load_toml(str(p)) == {"prompt_learning": {"algorithm": "gepa"}}
    with pytest.raises(TypeError):
        m.load_toml(p)
    with pytest.raises(ConfigError, match="^failed to read TOML file: "):
        m.load_toml(str(tmp_path / "missing.toml"))
    with pytest.raises(ConfigError, match="^failed to read TOML file: "):
        m.load_toml(str(tmp_path))
    bad = tmp_path / "bad.toml"
    bad.write_bytes(b"a = '\xff'")
    with pytest.raises(ConfigError, match="^failed to read TOML file: "):
        m.load_toml(str(bad))
    with pytest.raises(TypeError):
        m.parse_toml(b"a = 1")


# ---------------------------------------------------------------- merging

def test_deep_merge_and_update():
    base = {"a": [1, 2], "b": {"c": 1, "d": 2}}
    assert m.deep_merge(base, {"a": [3], "b": {"c": None}}) == {"a": [3], "b": {"c": None, "d": 2}}
    assert base == {"a": [1, 2], "b": {"c": 1, "d": 2}}
    assert m.deep_merge({"x": 1}, "s") == "s"
    assert m.deep_merge({"x": {"y": 1}}, {"x": 1}) == {"x": 1}
    assert m.deep_merge({"a.b": 1}, {"a.b": 2}) == {"a.b": 2}
    assert m.deep_update({"a": {"b": 1, "c": 2}}, {"a.b": 5}) == {"a": {"b": 5, "c": 2}}
    assert m.deep_update({"a": {"b": 7}}, {"a.b.c": 1}) == {"a": {"b": {"c": 1}}}
    assert m.deep_update({"a": {"b": 1}}, {"a": {"c": 2}}) == {"a": {"b": 1, "c": 2}}
    assert m.deep_update("s", [1]) == "s"
    assert m.deep_update("s", {}) == {}
    assert m.deep_update({}, {"a..b": 1, "c.": 2}) == {"a": {"": {"b": 1}}, "c": {"": 2}}
    with pytest.raises(ValueError):
        m.deep_merge({1: 2}, {})


def test_deep_update_refuses_results_deeper_than_the_bridge_allows():
    with pytest.raises(ValueError, match="nested too deeply"):
        m.deep_update({}, {"a" + ".a" * 5000: 1})
    deep = []
    for _ in range(400):
        deep = [deep]
    with pytest.raises(ValueError):
        m.deep_merge({}, {"x": deep})


def test_validate_overrides():
    base = {"gepa": {"population": {"size": 10}}}
    with pytest.raises(ConfigError) as e:
        m.validate_overrides(base, {"gepa": {"population": {"sise": 12}}})
    assert str(e.value) == "unknown config key: gepa.population.sise"
    assert m.validate_overrides(base, {"gepa": {"population": 5}}) is None
    with pytest.raises(ConfigError, match="^unknown config key: gepa.population$"):
        m.validate_overrides(base, {"gepa.population": 1})
    assert m.validate_overrides(base, None) is None


def test_resolve_config_value():
    r = m.resolve_config_value(" fast ", config_value="slow")
    assert list(r) == ["value", "cli_value", "config_value", "cli_overrides_config"]
    assert r == {"value": "fast", "cli_value": "fast", "config_value": "slow", "cli_overrides_config": True}
    assert m.resolve_config_value("\u3000 ", None, "slow")["value"] == "slow"
    assert m.resolve_config_value(env_value="e", default_value="d") == {
        "value": "e", "cli_value": None, "config_value": None, "cli_overrides_config": False}
    assert m.resolve_config_value("a", None, " a ")["cli_overrides_config"] is False
    assert m.resolve_config_value("A", None, "a")["cli_overrides_config"] is True
    with pytest.raises(TypeError):
        m.resolve_config_value(1)


# ---------------------------------------------------------------- seeds

def test_seeds():
    assert m.resolve_seeds("x") == ["x"]
    assert m.resolve_seeds(["a", {"id": "b"}, {"id": 3}, 7, {"x": 1}]) == ["a", "b"]
    assert m.resolve_seeds({"b": 1, "a": 2}) == ["a", "b"]
    assert m.resolve_seeds(None) == [] and m.resolve_seeds(5) == []
    assert m.resolve_seed_spec({"start": 0, "end": 5, "step": 2}) == [0, 2, 4]
    assert m.resolve_seed_spec({"start": 0, "end": 3, "step": 2.0}) == [0, 1, 2]
    assert m.resolve_seed_spec({"start": 6, "end": 2}) == []
    assert m.resolve_seed_spec({"start": 2**63 - 3, "end": 2**63 - 1}) == [2**63 - 3, 2**63 - 2]
    for spec, message in [
        ([1, 2.0], "seed array must contain integers"),
        ([2**63], "seed array must contain integers"),
        ({"end": 5}, "range dict must include integer 'start'"),
        ({"start": 0.0, "end": 5}, "range dict must include integer 'start'"),
        ({"start": 0, "step": 0}, "range dict must include integer 'end'"),
        ({"start": 0, "end": 5, "step": -1}, "range dict 'step' must be positive"),
        ("abc", "invalid seeds spec: expected list or range dict"),
        (True, "invalid seeds spec: expected list or range dict"),
    ]:
        with pytest.raises(ValidationError) as e:
            m.resolve_seed_spec(spec)
        assert str(e.value) == message


def test_huge_seed_ranges_are_refused_not_allocated():
    assert len(m.resolve_seed_spec({"start": 0, "end": 1_000_000})) == 1_000_000
    with pytest.raises(ValidationError, match="at most 1000000"):
        m.resolve_seed_spec({"start": -(2**63), "end": 2**63 - 1})
    with pytest.raises(ValidationError, match="at most 1000000"):
        m.resolve_seed_spec({"start": 0, "end": 1_000_001})


def test_split_train_validation():
    s = [str(i) for i in range(10)]
    assert m.split_train_validation(s, 0.7) == (s[:7], s[7:])
    assert m.split_train_validation(s[:4], 0.625) == (s[:3], s[3:4])
    assert m.split_train_validation(s[:5], -1.0) == (s[:1], s[1:5])
    assert m.split_train_validation(s[:3], 2.0) == (s[:3], [])
    assert m.split_train_validation(s[:3], float("nan")) == (s[:1], s[1:3])
    assert m.split_train_validation([], 0.5) == ([], [])
    with pytest.raises(TypeError):
        m.split_train_validation("abc", 0.5)
    # Seeds from any sequence of str, the ratio from any number that converts to float.
    import collections
    import fractions

    for seeds in (collections.deque(s[:4]), collections.UserList(s[:4]), tuple(s[:4]), s[:4]):
        for ratio in (0.5, Decimal("0.5"), fractions.Fraction(1, 2)):
            assert m.split_train_validation(seeds, ratio) == (s[:2], s[2:4])
    assert m.split_train_validation(s[:4], 1) == (s[:4], [])
    for seeds, ratio, message in [
        ("abc", 0.5, "argument 'seeds': Can't extract `str` to `Vec`"),
        ({"a", "b"}, 0.5, "argument 'seeds': 'set' object cannot be converted to 'Sequence'"),
        (collections.deque(["a", 1]), 0.5, "argument 'seeds[1]' must be str, not int"),
        (s[:2], "0.5", "argument 'train_ratio' must be float, not str"),
        (s[:2], None, "argument 'train_ratio' must be float, not NoneType"),
    ]:
        with pytest.raises(TypeError) as e:
            m.split_train_validation(seeds, ratio)
        assert str(e.value) == message


def test_gepa_candidate_to_initial_candidate():
    got = m.gepa_candidate_to_initial_candidate({"prompt": "  be brief ", "user": "hi", "system_prompt": 5})
    assert got == {"stages": [{"id": "seed_candidate_stage_0", "name": "Seed Candidate", "wildcards": {},
                               "messages": [{"order": 0, "pattern": "be brief", "role": "system"},
                                            {"order": 1, "pattern": "hi", "role": "user"}]}]}
    assert m.gepa_candidate_to_initial_candidate({"anything": "x"})["stages"][0]["messages"][0]["role"] == "system"
    for cand, message in [
        ([], "seed_candidate must be an object"),
        ({}, "seed_candidate must include at least one prompt component"),
        ({"a": 1, "b": 2}, "seed_candidate must include a system prompt or a single prompt string"),
        ({"a": " "}, "seed_candidate must include a system prompt or a single prompt string"),
    ]:
        with pytest.raises(ValidationError, match="^" + message.replace("(", r"\(") + "$"):
            m.gepa_candidate_to_initial_candidate(cand)


# ---------------------------------------------------------------- expansion

GEPA_MIN = {"container_url": "http://127.0.0.1:8102", "proposer_effort": "LOW", "proposer_output_tokens": "FAST",
            "num_generations": 3, "children_per_generation": 2}


def test_is_minimal_config():
    assert m.is_minimal_config({"total_seeds": 100}) and m.is_minimal_config({"defaults_version": None})
    assert not m.is_minimal_config({"total_seeds": 100, "gepa": {}})
    assert not m.is_minimal_config({}) and not m.is_minimal_config([1])


def test_gepa_expansion_splits_with_integer_arithmetic():
    ev = m.expand_gepa_config(dict(GEPA_MIN, total_seeds=90))["gepa"]["evaluation"]
    assert ev["train_seeds"] == list(range(63)) and ev["validation_seeds"] == list(range(63, 90))
    ev = m.expand_gepa_config(dict(GEPA_MIN, total_seeds=100))["gepa"]["evaluation"]
    assert ev["train_seeds"] == list(range(70))


def test_gepa_expansion_keeps_the_pareto_set_within_the_training_seeds():
    for total in (19, 20, 25, 40, 100, 1000):
        pl = m.expand_gepa_config(dict(GEPA_MIN, total_seeds=total))
        n_train = len(pl["gepa"]["evaluation"]["train_seeds"])
        archive = pl["gepa"]["archive"]
        assert 10 <= archive["pareto_set_size"] <= n_train - 3
        assert archive["size"] == 2 * pl["gepa"]["population"]["initial_size"]
        pl["initial_candidate_source"] = None
        config = {"prompt_learning": dict(pl, auto_discover_patterns=True)}
        del config["prompt_learning"]["initial_candidate_source"]
        assert m.validate_prompt_learning_config_strict(config) == [], total
    with pytest.raises(ValidationError, match="at least 13"):
        m.expand_gepa_config(dict(GEPA_MIN, total_seeds=10))
    with pytest.raises(ValidationError, match="at most 1000000"):
        m.expand_gepa_config(dict(GEPA_MIN, total_seeds=2**62))


def test_gepa_expansion_rules_and_messages():
    full = m.expand_gepa_config(dict(GEPA_MIN, total_seeds=100, population_size=12, verifier=None, container_id=None,
                                     policy={"x": 1}, max_seconds=60))
    assert full["gepa"]["population"]["initial_size"] == 12 and full["gepa"]["archive"]["size"] == 24
    assert "verifier" not in full and full["container_id"] is None and "policy" not in full
    assert full["termination_config"] == {"max_cost_usd": 1000.0, "max_seconds": 60, "max_trials": 100000}
    assert full["_defaults_version"] == "v1"
    for minimal, message in [
        ([1], "config must be an object"),
        ({}, "container_url is required"),
        ({k: v for k, v in GEPA_MIN.items() if k not in ("proposer_effort", "children_per_generation")},
         "proposer_effort is required"),
        (dict(GEPA_MIN, total_seeds=100.0), "Either total_seeds or (train_seeds + validation_seeds) is required"),
        (dict(GEPA_MIN, validation_seeds=[1]), "train_seeds cannot be empty"),
        (dict(GEPA_MIN, total_seeds=1), "train_seeds cannot be empty"),
    ]:
        with pytest.raises(ValidationError) as e:
            m.expand_gepa_config(minimal)
        assert str(e.value) == message
    with pytest.raises(ConfigError, match="^unknown defaults version: beta$"):
        m.expand_gepa_config(dict(GEPA_MIN, total_seeds=100, defaults_version="beta"))


def test_eval_expansion_and_expand_config():
    e = m.expand_eval_config({"container_url": "u", "seeds": [5, 6, 7], "env_name": 7, "app_id": "web"})
    assert e == {"container_url": "u", "env_name": "web", "app_id": "web", "seeds": [5, 6, 7], "max_concurrent": 3,
                 "timeout": 600.0, "policy": {}, "_defaults_version": "v1"}
    assert m.expand_eval_config({"container_url": "u", "seeds": None})["max_concurrent"] == 0
    with pytest.raises(ValidationError, match="^seeds is required$"):
        m.expand_eval_config({"container_url": "u"})
    assert m.expand_config({"seeds": ["s1", "s2", "s3"]})["population_size"] == 10
    assert m.expand_config({"seeds": [f"s{i}" for i in range(15)]})["population_size"] == 15
    assert m.expand_config({"generations": 9})["generations"] == 9
    with pytest.raises(ValueError, match="struct OptimizationDefaults with 9 elements"):
        m.expand_config({}, [1] * 8)
    d = {"population_size": 1, "generations": 1, "mutation_rate": 1, "crossover_rate": 0.5, "train_ratio": 0.5,
         "max_rollouts": 1, "rollout_timeout_secs": 1, "enable_caching": False}
    with pytest.raises(ValueError, match="elite_count"):
        m.expand_config({}, d)
    assert m.expand_config({}, dict(d, elite_count=3, extra=1))["elite_count"] == 3


# ---------------------------------------------------------------- models

def test_supported_models_and_provider_rules():
    doc = m.supported_models()
    assert list(doc) == ["graph_opt", "prompt_optimization"]
    assert doc["prompt_optimization"]["openai"]["display_models"][0] == "gpt-5.3-codex"
    assert len(doc["graph_opt"]["policy_models"]) == 20
    for model, provider in [(" GPT-4o ", "openai"), ("o1-mini", "openai"), ("Gemini-2.5-pro", "google"),
                            ("claude-3-5-haiku-latest", "anthropic"), ("meta/llama-3.1-8b-instant", "groq"),
                            ("mixtral-8x7b", "groq"), ("kimi-k2-0905", "groq"), ("qwen/qwen3-32b", "groq"),
                            ("gpt-oss-20b", "groq"), ("openai/gpt-oss-120b", "groq"), ("something", "openai")]:
        assert m.detect_model_provider(model) == provider, model
    assert m.normalize_model_identifier(" GPT-4o ") == "gpt-4o"
    assert m.normalize_model_identifier("Meta/Llama-3.1-8B-Instant", allow_finetuned_prefixes=True) == "Meta/Llama-3.1-8B-Instant"
    for f in (m.detect_model_provider, m.normalize_model_identifier):
        with pytest.raises(ValidationError, match="^Model identifier cannot be empty$"):
            f("   ")
    with pytest.raises(TypeError):
        m.normalize_model_identifier("x", allow_finetuned_prefixes=1)


def test_detected_groq_models_pass_the_provider_check():
    for model in m.supported_models()["prompt_optimization"]["groq"]["models"]:
        provider = m.detect_model_provider(model)
        config = {"prompt_learning": {"container_url": "http://h", "algorithm": "voyager",
                                      "proxy_models": {"hi_provider": provider, "hi_model": model,
                                                       "lo_provider": provider, "lo_model": model}}}
        assert m.validate_prompt_learning_config_strict(config) == [
            "Invalid algorithm: 'voyager'\n  Must be one of: 'gepa', 'mipro'\n  Got: 'voyager'"], model


# ---------------------------------------------------------------- lenient check

def test_lenient_check_basics():
    assert m.validate_prompt_learning_config([], "x.toml")["errors"] == ["(x.toml) Config must be an object"]
    r = m.validate_prompt_learning_config({})
    assert r == {"errors": ["Missing required [prompt_learning] section"], "info": [], "is_valid": False, "warnings": []}
    r = m.validate_prompt_learning_config({"prompt_learning": {}})
    assert r["errors"] == [
        "Missing required algorithm selector. Provide [prompt_learning].algorithm ('gepa'|'mipro') or top-level kind "
        "('gepa_offline'|'mipro_offline').",
        "Missing required 'container_url' in [prompt_learning]"]
    r = m.validate_prompt_learning_config({"zeta": 1, "alpha": 2, "prompt_learning": {
        "algorithm": "gepa_offline", "container_url": "u", "rollout_budget": 1}})
    assert r["errors"] == ["Invalid algorithm 'gepa_offline'. Must be 'gepa' or 'mipro'"]
    assert r["warnings"] == [
        "Unknown top-level section '[alpha]'. Known sections: prompt_learning, display, termination_config, kind",
        "Unknown top-level section '[zeta]'. Known sections: prompt_learning, display, termination_config, kind",
        "Unknown field 'rollout_budget' in [prompt_learning]. This field will be ignored. Check spelling or remove it.",
        "[prompt_learning] Use [prompt_learning.gepa.rollout].budget instead of flat rollout_budget."]
    r = m.validate_prompt_learning_config({"kind": "MIPRO_Online", "prompt_learning": {"container_url": "u"}})
    assert r["warnings"] == ["No [prompt_learning.mipro] section found for MIPRO algorithm"]
    with pytest.raises(TypeError):
        m.validate_prompt_learning_config({}, 5)


def test_lenient_check_mends():
    # container_id alone names the container
    r = m.validate_prompt_learning_config({"prompt_learning": {"algorithm": "gepa", "container_id": "c1", "gepa": {}}})
    assert r["errors"] == [] and r["is_valid"]
    # an empty gepa table is a section that exists: no missing-section warning
    assert r["warnings"] == []
    r = m.validate_prompt_learning_config({"prompt_learning": {"algorithm": "GEPA", "container_url": "u"}})
    assert r["warnings"] == ["No [prompt_learning.gepa] section found for GEPA algorithm"]
    # keys the strict check validates are never "ignored"
    r = m.validate_prompt_learning_config({"prompt_learning": {
        "algorithm": "gepa", "container_url": "u", "train_seeds": [1],
        "gepa": {"spec_path": "s", "spec_max_tokens": 5, "prompt_budget": {"counting_model": "m"}},
        "mipro": {"meta_model_temperature": 0.5, "generate_at_iterations": [1], "max_demo_sets": 2}}})
    assert not [w for w in r["warnings"] if "will be ignored" in w]


# ---------------------------------------------------------------- strict check

def test_strict_frame_and_shared_sections():
    head = ["Missing [prompt_learning] section in config. Expected: [prompt_learning] with algorithm, container_url, etc."]
    assert m.validate_prompt_learning_config_strict([]) == head
    assert m.validate_prompt_learning_config_strict({"prompt_learning": None}) == ["[prompt_learning] must be a table/dict, got None"]
    got = m.validate_prompt_learning_config_strict({"prompt_learning": {
        "algorithm": "mipro_x", "container_url": " http://x", "container_id": "   ", "initial_prompt": "",
        "proxy_models": {"hi_model": "gpt-4o", "hi_provider": " ", "r2_stop": 1.5, "sigma_max": -1,
                         "sigma_stop": "abc", "verify_every": True, "n_min_hi": "nan"},
        "verifier": {"reward_source": "FUSED", "weight_event": 0, "weight_outcome": "x"}}})
    assert got == [
        "Invalid algorithm: 'mipro_x'\n  Must be one of: 'gepa', 'mipro'\n  Got: 'mipro_x'",
        "container_url must start with http:// or https://, got: ' http://x'",
        "container_id cannot be empty when provided",
        "prompt_learning.initial_prompt is no longer supported; use prompt_learning.gepa.initial_candidate",
        "prompt_learning.proxy_models.hi_provider is required",
        "prompt_learning.proxy_models.lo_provider is required",
        "prompt_learning.proxy_models.lo_model is required",
        "prompt_learning.proxy_models.n_min_hi must be numeric, got str",
        "prompt_learning.proxy_models.r2_stop must be between 0.0 and 1.0, got 1.5",
        "prompt_learning.proxy_models.sigma_max must be >= 0, got -1",
        "prompt_learning.proxy_models.sigma_stop must be numeric, got str",
        "prompt_learning.proxy_models.verify_every must be numeric, got bool",
        "Unsupported provider: ' '\n  Supported providers for prompt learning: 'openai', 'groq', 'google'\n  Got: ' '",
        "prompt_learning.verifier.weight_outcome must be numeric",
        "prompt_learning.verifier.reward_source='fused' requires weight_event > 0 or weight_outcome > 0",
    ]
    got = m.validate_prompt_learning_config_strict({"prompt_learning": {
        "algorithm": "x", "container_id": "c", "verifier": {"reward_source": 3}}})
    assert got[1:] == ["prompt_learning.verifier.reward_source must be a string, got number"]


def _gepa(**gepa):
    return {"prompt_learning": {"algorithm": "gepa", "container_url": "http://h", "auto_discover_patterns": True,
                                "gepa": gepa}}


def test_strict_gepa_rules():
    s = m.validate_prompt_learning_config_strict
    assert s(_gepa()) == []
    assert s(_gepa(num_generations=2.5)) == ["prompt_learning.gepa.num_generations must be an integer"]
    assert s(_gepa(num_generations=2.0)) == []
    assert s(_gepa(num_generations="2.5")) == ["prompt_learning.gepa.num_generations must be an integer"]
    assert s(_gepa(selection_pressure=0)) == ["prompt_learning.gepa.selection_pressure must be > 0",
                                              "prompt_learning.gepa.selection_pressure must be >= 1.0"]
    assert s(_gepa(selection_pressure="NaN")) == ["prompt_learning.gepa.selection_pressure must be numeric"]
    assert s(_gepa(mutation_rate=float("nan"))) == ["prompt_learning.gepa.mutation_rate must be numeric"]
    assert s(_gepa(archive={"pareto_eps": 2})) == [
        "prompt_learning.gepa.archive.pareto_eps (or pareto_eps) should be < 1.0 (typically 1e-6)"]
    assert s(_gepa(proposer_backend="Prompt")) == [
        "prompt_learning.gepa.proposer_backend='prompt' is removed; must be 'rlm' or 'agent'"]
    assert s(_gepa(proposer_effort="medium ")) == [
        "Invalid proposer_effort: 'MEDIUM '\n  Must be one of: LOW_CONTEXT, LOW, MEDIUM, HIGH, GEMINI, GEMINI_PRO\n  Got: 'MEDIUM '"]
    seeds = list(range(12))
    assert s(_gepa(evaluation={"seeds": seeds}, archive={"pareto_set_size": 20})) == [
        "CONFIG ERROR: pareto_set_size=20 > total_seeds=12. Increase [prompt_learning.gepa.evaluation].seeds or "
        "decrease [prompt_learning.gepa.archive].pareto_set_size. Seeds: "
        '["0", "1", "2", "3", "4", "5", "6", "7", "8", "9"]...',
        "CONFIG ERROR: feedback_count=-8 < MIN_FEEDBACK_SEEDS=3. Increase total seeds or decrease pareto_set_size to "
        "ensure at least 3 feedback seeds. Below this threshold, reflection prompts lack sufficient diversity."]
    # The list of seeds quotes NUL like every other control character.
    assert s(_gepa(evaluation={"seeds": ["a\x00b", "c\n"]}, archive={"pareto_set_size": 5}))[0].endswith(
        'Seeds: ["a\\u{0}b", "c\\n"]')
    got = s(_gepa(mutation={"llm_model": "gpt-4.1-nano", "llm_provider": "openai"}))
    assert len(got) == 1 and got[0].startswith(
        "Model 'gpt-4.1-nano' is not supported for prompt_learning.gepa.mutation.llm_model.\n  \u274c Nano models")
    assert got[0].endswith("proposal/mutation models (prompt generation).")
    got = s({"prompt_learning": {"algorithm": "gepa", "container_url": "http://h", "gepa": "x",
                                 "mipro": {"adaptive_pool": 5}}})
    assert got == ["Missing [prompt_learning.gepa] section for GEPA algorithm"]


def test_strict_pipeline_lists_missing_modules_in_declaration_order():
    names = ["zeta", "alpha", "mid", "alpha", "beta"]
    cand = {"stages": [{"metadata": {"pipeline_modules": names}}]}
    for _ in range(5):
        got = m.validate_prompt_learning_config_strict(_gepa(initial_candidate=cand, modules=[{"module_id": "mid"}]))
        assert got[0] == ('Pipeline modules ["zeta", "alpha", "beta"] are missing from [prompt_learning.gepa.modules]. '
                          "Each pipeline module must have a corresponding module config with matching module_id.")
    got = m.validate_prompt_learning_config_strict(_gepa(initial_candidate=cand, modules=[
        {"module_id": n, "policy": {"model": "gpt-4o", "provider": "openai"}} for n in set(names)] + [
        {"module_id": "x", "allowed_tools": [" x", "x", 5, ""], "policy": {"base_url": 1, "inference_url": 2}}]))
    assert got == [
        "prompt_learning.gepa.modules[4].allowed_tools contains duplicate 'x'",
        "prompt_learning.gepa.modules[4].allowed_tools[2] cannot be empty",
        "prompt_learning.gepa.modules[4].allowed_tools[3] cannot be empty",
        "\u274c gepa.modules[4]: [policy].provider is required",
        "\u274c gepa.modules[4]: [policy].inference_url must not be specified. The trainer provides the inference URL "
        "in rollout requests. Remove inference_url from module policy.",
        "\u274c gepa.modules[4]: [policy].base_url must not be specified. The trainer provides the inference URL in "
        "rollout requests. Remove base_url from module policy."]


def test_adaptive_pool_check():
    s = lambda ap: m.validate_prompt_learning_config_strict(_gepa(adaptive_pool=ap))
    assert s("x") == ["\u274c gepa.adaptive_pool must be a table/dict when provided"]
    assert s({"level": "moderate", "warmup_iters": "12", "info_buffer_factor": "0.25", "heatup_reserve_pool": []}) == []
    assert s({"level": True}) == ['\u274c gepa.adaptive_pool.level must be one of ["NONE", "LOW", "MODERATE", "HIGH"], got \'TRUE\'']
    assert s({"pool_init_size": 5, "pool_min_size": 10, "anchor_size": 20, "warmup_iters": 2.9}) == [
        "\u274c gepa.adaptive_pool.warmup_iters must be an integer, got number",
        "\u274c gepa.adaptive_pool.pool_init_size (5) must be >= pool_min_size (10)",
        "\u274c gepa.adaptive_pool.pool_min_size (10) must be >= anchor_size (20)"]
    assert s({"info_buffer_factor": 1.5, "info_epsilon": -0.1}) == [
        "\u274c gepa.adaptive_pool.info_buffer_factor must be <= 1, got 1.5",
        "\u274c gepa.adaptive_pool.info_epsilon must be >= 0, got -0.1"]
    assert s({"info_epsilon": "inf"}) == ["\u274c gepa.adaptive_pool.info_epsilon must be numeric, got str"]
    assert s({"heatup_reserve_pool": [1, "2", "x", None], "heatup_size": 0}) == [
        "\u274c gepa.adaptive_pool.heatup_size must be > 0, got 0",
        "\u274c gepa.adaptive_pool.heatup_reserve_pool must contain only integers"]


def test_float_display_matches_decimal():
    rng = random.Random(3)
    values = [1.0, 0.5, 1e-7, 1e21, 0.1 + 0.2, 123456.789, 5e-324, 1.7976931348623157e308, 2.0**-30]
    values += [rng.uniform(0, 10) * 10.0 ** rng.randrange(-20, 25) for _ in range(200)]
    for x in values:
        got = m.validate_prompt_learning_config_strict(_gepa(adaptive_pool={"info_epsilon": -x}))[0]
        shown = got.rsplit("got ", 1)[1]
        assert Decimal(shown) == Decimal(repr(-x))
        assert shown == format(Decimal(repr(-x)), "f").removesuffix(".0"), x


def _mipro(**mipro):
    return {"prompt_learning": {"algorithm": "mipro", "container_url": "http://h", "bootstrap_train_seeds": [0, 1, 2],
                                "online_pool": [3, 4], "mipro": mipro}}


def test_strict_mipro_rules():
    s = m.validate_prompt_learning_config_strict
    assert s(_mipro()) == []
    assert s(_mipro(batch_size=0, num_iterations="8")) == ["prompt_learning.mipro.batch_size must be > 0"]
    assert s(_mipro(modules=[{"stages": [{}]}, {"stages": [{"max_instruction_slots": 200}]}])) == [
        "Duplicate stage_id 'stage_0' across modules",
        "prompt_learning.mipro.modules[1].stages[0].max_instruction_slots (200) exceeds max_instruction_sets (128)"]
    assert s(_mipro(reference_pool=[1, 2, 2], min_bootstrap_demos=5)) == [
        "prompt_learning.mipro.min_bootstrap_demos (5) exceeds bootstrap_train_seeds count (3). You can never have "
        "more demos than bootstrap seeds.",
        'reference_pool seeds must not overlap with bootstrap/online/test pools. Found overlapping seeds: ["1", "2", "2"]']
    assert s(_mipro(text_dreamer={"enabled": True, "runtime_backend": "open-env", "observation_log_window": 0,
                                  "ontology": None})) == [
        "prompt_learning.mipro.text_dreamer.runtime_backend must be one of: quorin, harbor, openenv, strandmoore",
        "prompt_learning.mipro.text_dreamer.observation_log_window must be >= 1",
        "prompt_learning.mipro.text_dreamer.enabled=true requires ontology connector enabled (set "
        "prompt_learning.mipro.ontology.reads=true and/or writes=true)"]
    assert s(_mipro(text_dreamer={"enabled": True}, ontology={"reads": "yes", "writes": True})) == []
    cfg = _mipro()
    del cfg["prompt_learning"]["bootstrap_train_seeds"], cfg["prompt_learning"]["online_pool"]
    got = s(cfg)
    assert got[0].startswith("Missing required field: prompt_learning.bootstrap_train_seeds\n")
    assert got[1].endswith("    online_pool = [5, 6, 7, 8, 9]")


# ---------------------------------------------------------------- payload builder

def _gepa_payload_config(**pl):
    base = {"algorithm": "gepa", "container_url": "http://h",
            "gepa": {"evaluation": {"seeds": [1, 2], "validation_seeds": [3]}}}
    base.update(pl)
    return {"prompt_learning": base}


def test_builder_url_sources(monkeypatch):
    monkeypatch.setenv("CONTAINER_URL", "http://env")
    cfg = _gepa_payload_config()
    body, url = m.build_prompt_learning_payload(cfg, "http://arg", {"task_url": "http://ov"})
    assert url == "http://ov" and body["config_body"]["prompt_learning"]["container_url"] == "http://ov"
    assert m.build_prompt_learning_payload(cfg, "http://arg")[1] == "http://arg"
    assert m.build_prompt_learning_payload(cfg)[1] == "http://h"
    assert m.build_prompt_learning_payload(_gepa_payload_config(container_url="  "))[1] == "http://env"
    monkeypatch.setenv("CONTAINER_URL", "   ")
    with pytest.raises(ValidationError, match="^container_url or container_id is required$"):
        m.build_prompt_learning_payload(_gepa_payload_config(container_url=""), " ")
    body, url = m.build_prompt_learning_payload(_gepa_payload_config(container_url="", container_id="c1"))
    assert url == "" and "container_url" in body["config_body"]["prompt_learning"]
    assert cfg["prompt_learning"]["container_url"] == "http://h"
    with pytest.raises(TypeError):
        m.build_prompt_learning_payload(cfg, 5)


def test_builder_resolves_the_algorithm_like_the_checks(monkeypatch):
    monkeypatch.delenv("CONTAINER_URL", raising=False)
    mipro = {"kind": "mipro_offline", "prompt_learning": {"container_url": "http://h", "mipro": {},
                                                          "bootstrap_train_seeds": [1], "online_pool": [2]}}
    body, _ = m.build_prompt_learning_payload(mipro)
    assert body["algorithm"] == "mipro"
    assert body["config_body"]["prompt_learning"]["mipro"] == {"bootstrap_train_seeds": [1], "online_pool": [2]}
    body, _ = m.build_prompt_learning_payload(_gepa_payload_config(algorithm=" GEPA "))
    assert body["algorithm"] == "gepa" and body["config_body"]["prompt_learning"]["train_seeds"] == [1, 2]
    with pytest.raises(ValidationError, match=r"^MIPRO config missing online_pool\.$"):
        m.build_prompt_learning_payload({"prompt_learning": {"algorithm": "MIPRO", "container_url": "http://h",
                                                             "mipro": {"bootstrap_train_seeds": [1]}}})


def test_builder_checks_the_patched_configuration(monkeypatch):
    monkeypatch.delenv("CONTAINER_URL", raising=False)
    body, url = m.build_prompt_learning_payload(_gepa_payload_config(), None,
                                                {"prompt_learning.container_url": "http://patched", "backend": " http://b/api/v1/ "})
    assert url == "http://patched" and body["config_body"]["prompt_learning"]["container_url"] == "http://patched"
    assert body["overrides"] == {"prompt_learning.container_url": "http://patched"}
    assert body["metadata"] == {"backend_base_url": "http://b/api"}
    with pytest.raises(ValidationError, match="^GEPA config missing train_seeds"):
        m.build_prompt_learning_payload(_gepa_payload_config(), None,
                                        {"overrides": {"prompt_learning.gepa.evaluation.seeds": None}, "x": 1})


def test_builder_null_seeds_do_not_hide_siblings(monkeypatch):
    monkeypatch.delenv("CONTAINER_URL", raising=False)
    cfg = _gepa_payload_config(gepa={"evaluation": {"train_seeds": None, "seeds": [7], "val_seeds": None,
                                                    "validation_seeds": [8]}})
    body, _ = m.build_prompt_learning_payload(cfg)
    assert body["config_body"]["prompt_learning"]["train_seeds"] == [7]
    cfg = _gepa_payload_config(gepa={"evaluation": {}}, task_data={
        "train_pools": {"reflection_seeds": [1, 2, 2], "pareto_seeds": [2, 3, 3, 1.0]},
        "validation_pools": {"main_seeds": None}, "validation_seeds": [9]})
    body, _ = m.build_prompt_learning_payload(cfg)
    assert body["config_body"]["prompt_learning"]["train_seeds"] == [1, 2, 2, 3, 1.0]
    mipro = {"prompt_learning": {"algorithm": "mipro", "container_url": "http://h", "bootstrap_train_seeds": [1],
                                 "online_pool": [2], "mipro": {"bootstrap_train_seeds": None, "env_name": "e"}}}
    body, _ = m.build_prompt_learning_payload(mipro)
    assert body["config_body"]["prompt_learning"]["mipro"]["bootstrap_train_seeds"] == [1]
    assert body["config_body"]["prompt_learning"]["env_name"] == "e"


def test_builder_auto_start_and_api_base(monkeypatch):
    monkeypatch.delenv("CONTAINER_URL", raising=False)
    cfg = _gepa_payload_config()
    assert m.build_prompt_learning_payload(cfg, None, {"auto_start": False})[0]["auto_start"] is False
    assert m.build_prompt_learning_payload(cfg, None, [1])[0]["auto_start"] is True
    with pytest.raises(ValidationError, match="^overrides.auto_start must be a boolean, got str$"):
        m.build_prompt_learning_payload(cfg, None, {"auto_start": "false"})
    for suffix in ["", "/", "/api/ ", "/v1", "/v1/api", "/api/v1", "/api/v1/api/v1//", "/api/api"]:
        body, _ = m.build_prompt_learning_payload(cfg, None, {"backend": " https://b.example" + suffix})
        assert body["metadata"]["backend_base_url"] == "https://b.example/api", suffix


# ---------------------------------------------------------------- from TOML to the submitted body

GEPA_TOML = """
total_seeds = 40
container_url = "http://127.0.0.1:8102"
proposer_effort = "MEDIUM"
proposer_output_tokens = "FAST"
num_generations = 4
children_per_generation = 3
auto_discover_patterns = true
max_cost_usd = 25.0
"""

MIPRO_TOML = """
kind = "mipro_offline"
[prompt_learning]
container_url = "http://127.0.0.1:8102"
bootstrap_train_seeds = [0, 1, 2, 3, 4]
online_pool = [5, 6, 7, 8, 9]
[prompt_learning.mipro]
num_iterations = 10
meta_model = "gpt-4.1-mini"
meta_model_provider = "openai"
[[prompt_learning.mipro.modules]]
module_id = "classifier"
[[prompt_learning.mipro.modules.stages]]
stage_id = "main"
max_instruction_slots = 2
"""


def test_gepa_from_toml_to_body(monkeypatch, tmp_path):
    monkeypatch.delenv("CONTAINER_URL", raising=False)
    p = tmp_path / "gepa.toml"
    p.write_text(GEPA_TOML)
    minimal = m.load_toml(str(p))
    assert m.is_minimal_config(minimal)
    config = {"prompt_learning": m.expand_gepa_config(minimal)}
    assert m.validate_prompt_learning_config(config)["warnings"] == []
    assert m.validate_prompt_learning_config_strict(config) == []
    body, url = m.build_prompt_learning_payload(config, None, {"prompt_learning.gepa.rollout.budget": 500,
                                                               "metadata": {"run": "t"}})
    assert url == "http://127.0.0.1:8102"
    assert set(body) == {"algorithm", "auto_start", "config_body", "metadata", "overrides"}
    table = body["config_body"]["prompt_learning"]
    assert body["algorithm"] == "gepa" and table["gepa"]["rollout"]["budget"] == 500
    assert table["train_seeds"] == table["evaluation_seeds"] == list(range(28))
    assert table["termination_config"]["max_cost_usd"] == 25.0
    assert body["metadata"] == {"run": "t"}
    assert m.validate_prompt_learning_config_strict(body["config_body"]) == []
    json.dumps(body)


def test_mipro_from_toml_to_body(monkeypatch):
    monkeypatch.delenv("CONTAINER_URL", raising=False)
    config = m.parse_toml(MIPRO_TOML)
    assert not m.is_minimal_config(config)
    assert m.validate_prompt_learning_config(config)["is_valid"]
    assert m.validate_prompt_learning_config_strict(config) == []
    body, url = m.build_prompt_learning_payload(config, None, {"auto_start": False})
    assert body["algorithm"] == "mipro" and body["auto_start"] is False and url == "http://127.0.0.1:8102"
    mipro = body["config_body"]["prompt_learning"]["mipro"]
    assert mipro["bootstrap_train_seeds"] == [0, 1, 2, 3, 4] and mipro["online_pool"] == [5, 6, 7, 8, 9]
    assert body["config_body"]["kind"] == "mipro_offline"
    assert m.validate_prompt_learning_config_strict(body["config_body"]) == []


def test_jobs_client_submits_the_built_bodies(monkeypatch, tmp_path):
    for name in list(os.environ):
        if name == "CONTAINER_URL" or name.lower().endswith("_proxy"):
            monkeypatch.delenv(name)
    p = tmp_path / "gepa.toml"
    p.write_text(GEPA_TOML)
    gepa_body, _ = m.build_prompt_learning_payload({"prompt_learning": m.expand_gepa_config(m.load_toml(str(p)))}, None,
                                                   {"backend": "http://b/api/v1", "metadata": {"run": "t"}})
    mipro_body, _ = m.build_prompt_learning_payload(m.parse_toml(MIPRO_TOML), None, {"auto_start": False})
    stub = ServiceStub()
    try:
        client = m.OrvexClient(api_key="sk-test", base_url=stub.base(), timeout_secs=10)
        stub.script("POST", "/api/v1/offline/jobs", [{"json": {"job_id": "g1"}}, {"json": {"job_id": "m1"}}])
        assert client.submit_job_raw(gepa_body) == "g1"
        assert client.submit_job_raw(mipro_body) == "m1"
        gepa_sent, mipro_sent = [json.loads(r["body"]) for r in stub.log()]
    finally:
        stub.close()
    for sent, body, kind in [(gepa_sent, gepa_body, "gepa_offline"), (mipro_sent, mipro_body, "mipro_offline")]:
        assert sent["kind"] == kind
        assert sent["config"] == body["config_body"]
        assert sent["auto_start"] == body["auto_start"] and sent["metadata"] == body["metadata"]
    assert gepa_sent["metadata"] == {"backend_base_url": "http://b/api", "run": "t"}
    assert mipro_sent["auto_start"] is False


# ---------------------------------------------------------------- case mapping against Python's

CASE_WORDS = ["ß", "straße", "ﬁ", "ﬃ", "ǆ", "İstanbul", "ΣΑΣ", "ŉ", "Ω", "medium", "ǰ", "ﬀ-Low"]


@pytest.mark.parametrize("word", CASE_WORDS)
def test_case_mapping_matches_python(word):
    got = m.validate_prompt_learning_config_strict(_gepa(proposer_effort=word, proposer_backend=" " + word + " ",
                                                         adaptive_pool={"level": word}))
    up, low = word.upper(), word.lower()
    want = [] if up == "MEDIUM" else [
        f"Invalid proposer_effort: '{up}'\n  Must be one of: LOW_CONTEXT, LOW, MEDIUM, HIGH, GEMINI, GEMINI_PRO\n  Got: '{up}'"]
    want.insert(0, f"Invalid proposer_backend: '{low}'\n  Must be one of: 'rlm', 'agent'\n  Got: '{low}'")
    want.append(f'\u274c gepa.adaptive_pool.level must be one of ["NONE", "LOW", "MODERATE", "HIGH"], got \'{up}\'')
    assert got == want
    assert m.normalize_model_identifier("\u2003" + word + " ") == low
    assert m.normalize_model_identifier("x/" + word) == "x/" + word


# ---------------------------------------------------------------- nesting without crashing

DEEP_CASES = {
    "builder": "m.build_prompt_learning_payload({'prompt_learning': {'algorithm': 'gepa', 'container_url': 'http://h', "
               "'gepa': {'evaluation': {'seeds': [1], 'validation_seeds': [2]}}}}, None, "
               "{'prompt_learning.gepa.evaluation.seeds' + '.a' * 1_000_000: 1})",
    "builder_nested": "m.build_prompt_learning_payload({'prompt_learning': {}}, None, "
                      "{'overrides': {'x' + '.a' * 300: 1}})",
    "update": "m.deep_update({}, {'x': {'y' + '.a' * 1_000_000: 1}})",
    "toml_keys": "m.parse_toml('a' + '.a' * 1_000_000 + ' = 1')",
    "toml_headers": "m.parse_toml('[a' + '.a' * 1_000_000 + ']')",
    "toml_arrays": "m.parse_toml('a = ' + '[' * 100_000 + ']' * 100_000)",
}


@pytest.mark.parametrize("case", sorted(DEEP_CASES))
def test_deep_nesting_is_an_error_not_a_crash(case):
    # A child interpreter, so that a crash fails this test only.
    code = ("import orvex_ai_py as m\ntry:\n    " + DEEP_CASES[case] +
            "\nexcept Exception as e:\n    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if case.startswith("toml"):
        assert out.stdout == "ConfigError failed to parse TOML: nesting deeper than 256 levels\n"
    else:
        assert out.stdout == "ValueError value nested too deeply\n"
