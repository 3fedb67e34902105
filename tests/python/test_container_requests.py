"""Provider request preparation of a task container, as Python sees them: the OpenAI and
Groq rules, the system hint, budgets, upstream API keys and the vendor key aliases."""

import copy
import math
import os

import pytest

import orvex_ai_py as m


class ToDict:
    """A payload that is not plain: the value bridge takes it through to_dict()."""

    def __init__(self, value):
        self.value = value

    def to_dict(self):
        return self.value


HISTORY = {
    "model": "gpt-5-mini",
    "messages": [{"role": "system", "content": "Be brief.  "}, {"role": "user", "content": "hi " * 50},
                 {"role": "assistant", "content": [{"type": "text", "text": "x"}], "tool_calls": []}],
    "tools": [{"type": "function", "function": {"name": "interact", "parameters": {"type": "object"}}}],
    "max_tokens": 4096, "temperature": 0.2, "top_p": 0.9, "reasoning": {"effort": "low"},
    "response_format": {"type": "json_schema", "json_schema": {"name": "x"}},
}

# Each copying function, called on the history.
CALLS = {
    "openai": lambda p: m.container_prepare_for_openai(p, "gpt-5-mini"),
    "openai_no_model": lambda p: m.container_prepare_for_openai(p),
    "groq": lambda p: m.container_prepare_for_groq(p, "llama-3.1-8b-instant"),
    "groq_format": lambda p: m.container_normalize_response_format_for_groq(p),
    "hint": lambda p: m.container_inject_system_hint(p, "H"),
    "hint_system": lambda p: m.container_inject_system_hint(p, "Answer with a tool call."),
    "synthesize": lambda p: m.container_synthesize_tool_call_if_missing(p),
}
NO_SYSTEM = {**HISTORY, "messages": HISTORY["messages"][1:]}
ANSWER = {"id": "r", "choices": [{"message": {"role": "assistant", "content": "Actions: left"}}, {"index": 1}]}
BASES = {"hint": NO_SYSTEM, "synthesize": ANSWER}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_results_are_new_objects_with_sorted_keys(name):
    base = BASES.get(name, HISTORY)
    payload = copy.deepcopy(base)
    out = CALLS[name](payload)
    assert payload == base  # the input is unchanged
    # The same result whichever way the payload is read.
    assert out == CALLS[name](ToDict(copy.deepcopy(base)))

    def check(v):
        if isinstance(v, dict):
            assert list(v) == sorted(v)
            for x in v.values():
                check(x)
        elif isinstance(v, list):
            for x in v:
                check(x)

    check(out)
    # Containers are new: changing the result leaves the input alone.
    key = "messages" if "messages" in out else "choices"
    out[key][-1]["role"] = "changed"
    out[key].append("more")
    assert payload == base


def test_plain_values_as_json_values():
    # Tuples become lists and non-finite floats None, as through any JSON value.
    out = m.container_prepare_for_openai({"a": (1, 2.5, float("nan")), "b": {"z": float("inf"), "a": True}})
    assert out == {"a": [1, 2.5, None], "b": {"a": True, "z": None}}
    assert list(out["b"]) == ["a", "z"]
    big = m.container_prepare_for_openai({"n": 2**64 - 1, "s": "\u00e9\U0001f600"})
    assert big == {"n": 2**64 - 1, "s": "\u00e9\U0001f600"}
    with pytest.raises(ValueError):
        m.container_prepare_for_openai({"n": 2**70})
    with pytest.raises(ValueError):
        m.container_prepare_for_openai({"x": object()})
    with pytest.raises(TypeError):
        m.container_prepare_for_openai({}, 5)


def test_openai_and_groq_rules():
    assert m.container_prepare_for_openai(None, "gpt-5") == {"max_completion_tokens": 16000,
                                                             "parallel_tool_calls": False}
    out = m.container_prepare_for_openai(copy.deepcopy(HISTORY), "gpt-5-mini")
    assert out["max_completion_tokens"] == 16000 and "max_tokens" not in out
    assert "temperature" not in out and "top_p" not in out and "reasoning" not in out
    assert out["tool_choice"] == {"type": "function", "function": {"name": "interact"}}
    assert out["parallel_tool_calls"] is False
    assert m.container_prepare_for_openai({"max_completion_tokens": 16000.0}, "gpt-5") == {
        "max_completion_tokens": 16000, "parallel_tool_calls": False}
    assert m.container_prepare_for_openai({"max_tokens": 5, "temperature": 0}, "GPT-5") == {
        "max_tokens": 5, "temperature": 0}

    assert m.container_prepare_for_groq({"max_completion_tokens": 512}, "llama-3.1-8b-instant") == {"max_tokens": 512}
    kept = {"response_format": {"type": "json_schema", "json_schema": {}}}
    assert m.container_prepare_for_groq(kept, "llama-3.3-70b-versatile") == kept
    assert m.container_prepare_for_groq(kept)["response_format"] == {"type": "json_object"}
    assert m.container_normalize_response_format_for_groq(kept, "Mixtral-8x7b") == kept
    assert m.container_normalize_response_format_for_groq([kept]) == [kept]
    assert m.container_normalize_response_format_for_groq("text") == "text"


def test_system_hint():
    assert m.container_inject_system_hint("text", "   ") == "text"
    assert m.container_inject_system_hint("text", "hint") == {}
    out = m.container_inject_system_hint(copy.deepcopy(HISTORY), "hint")
    assert out["messages"][0] == {"content": "Be brief.\n\nhint", "role": "system"}
    assert out["messages"][1:] == HISTORY["messages"][1:]
    assert m.container_inject_system_hint({"messages": []}, " h ") == {"messages": [{"content": " h ",
                                                                                      "role": "system"}]}
    assert m.container_inject_system_hint({"model": "x"}, "h") == {"model": "x"}
    with pytest.raises(TypeError):
        m.container_inject_system_hint({}, None)


def test_default_budgets():
    for name, budget in [("gpt-5-mini", 2048), ("GPT5", 2048), ("gpt-4o-mini", 4096), ("o3-mini", 16384),
                         ("claude-3", 4096), ("llama", 512), ("", 512), ("gpt-4-o1", 4096)]:
        assert m.container_get_default_max_completion_tokens(name) == budget, name
    with pytest.raises(TypeError):
        m.container_get_default_max_completion_tokens(None)


# ---------------------------------------------------------------- keys

_KEY_VARS = ("OPENAI_API_KEY", "GROQ_API_KEY", "dev_openai_api_key", "DEV_OPENAI_API_KEY", "dev_groq_api_key",
             "DEV_GROQ_API_KEY", "ORVEX_TEST_HOST_KEY")


@pytest.fixture
def key_env(monkeypatch):
    for name in _KEY_VARS:
        monkeypatch.delenv(name, raising=False)
    yield monkeypatch
    # The helpers set canonical variables below Python's os.environ; clear them there too.
    for name in _KEY_VARS:
        os.environ[name] = ""
        del os.environ[name]


def test_extract_api_key(key_env):
    headers = {"AuThOrIzAtIoN": "  Bearer   sk-in  "}
    openai = {"inference_url": "https://api.openai.com/v1/chat/completions"}
    assert m.container_extract_api_key(headers, openai) == "sk-in"
    key_env.setenv("OPENAI_API_KEY", "sk-env")
    assert m.container_extract_api_key(headers, openai) == "sk-env"
    assert m.container_extract_api_key(headers, {"inference_url": None, "api_base": "https://api.openai.com"}) == "sk-env"
    # Hosts the table does not name get neither a provider key nor the caller's bearer.
    for config in ({"inference_url": "https://evil.test/?api.openai.com"},
                   {"inference_url": "https://api.openai.com.evil.test/"}, {}, None, "https://api.openai.com"):
        assert m.container_extract_api_key(headers, config) is None, config
    table = {"llm.internal": "ORVEX_TEST_HOST_KEY"}
    assert m.container_extract_api_key(headers, openai, table) is None
    assert m.container_extract_api_key(headers, {"base_url": "http://a.llm.internal:1"}, table) == "sk-in"
    key_env.setenv("ORVEX_TEST_HOST_KEY", "sk-own")
    assert m.container_extract_api_key(headers, {"base_url": "http://a.llm.internal:1"}, table) == "sk-own"
    assert m.container_extract_api_key(headers, openai, {}) is None
    assert m.container_extract_api_key(headers, ToDict(openai)) == "sk-env"


def test_extract_api_key_arguments():
    with pytest.raises(ValueError) as e:
        m.container_extract_api_key({"authorization": 5}, {})
    assert str(e.value) == "invalid type: integer `5`, expected a string"
    with pytest.raises(ValueError) as e:
        m.container_extract_api_key([], {})
    assert str(e.value) == "invalid type: sequence, expected a map"
    with pytest.raises(ValueError) as e:
        m.container_extract_api_key({}, {}, {"h": None})
    assert str(e.value) == "invalid type: null, expected a string"
    # The headers are read first.
    with pytest.raises(ValueError) as e:
        m.container_extract_api_key({"a": 1}, {"x": object()})
    assert str(e.value) == "invalid type: integer `1`, expected a string"


def test_vendor_aliases(key_env, capfd):
    key_env.setenv("OPENAI_API_KEY", "")
    key_env.setenv("DEV_OPENAI_API_KEY", "sk-dev-secret")
    key_env.setenv("dev_groq_api_key", "gsk-first")
    key_env.setenv("DEV_GROQ_API_KEY", "gsk-second")
    assert m.container_get_openai_key() == "sk-dev-secret"
    assert m.container_normalize_vendor_keys() == {"OPENAI_API_KEY": "sk-dev-secret", "GROQ_API_KEY": "gsk-first"}
    assert m.container_get_groq_key() == "gsk-first"
    out = capfd.readouterr().out
    # One line per variable filled, naming the variables and no part of the key.
    assert out == ("[task:vendor] OPENAI_API_KEY set from DEV_OPENAI_API_KEY\n"
                   "[task:vendor] GROQ_API_KEY set from dev_groq_api_key\n")
    with pytest.raises(TypeError):
        m.container_get_openai_key(None)


def test_vendor_keys_absent(key_env):
    assert m.container_normalize_vendor_keys() == {"OPENAI_API_KEY": None, "GROQ_API_KEY": None}
    assert m.container_get_groq_key() is None


# A variable the core fills from an alias, called from a Python thread, is written
# through os.environ (the environment facility's writer).
def test_filled_variable_is_seen_by_os_environ(key_env):
    key_env.setenv("dev_openai_api_key", "sk-alias")
    assert m.container_get_openai_key() == "sk-alias"
    assert os.environ.get("OPENAI_API_KEY") == "sk-alias"
