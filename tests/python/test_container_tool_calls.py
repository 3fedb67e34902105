"""Tool calls recovered from a model's free text, as Python sees them.

The patterns are judged by the `regex` module (Unicode classes, `\\b`, case folding):
`reference_parse` (support/tool_calls_reference.py) is the recovery written with it.
"""

import copy

import pytest

import orvex_ai_py as m
from support.tool_calls_reference import reference_parse

TEXTS = [
    "", "   \n\t", "Nothing here.",
    '{"actions": "left; up;", "reasoning": "  go "}',
    '{"actions": ["left", 3, "  "]}',
    '{"actions": "a;b", "reasoning": "   "}',
    'Thinking... {"actions": ["jump"]} done',
    '{"call": {"actions": ["jump"]}}',
    'x {actions} y {"actions": []} z {"actions": "a;b"} w {"actions": "c"}',
    'Here {"actions":["x"], "reasoning":"r"} and {"actions":["y"]}',
    "{actions}",
    "I will move.\nActions: left, up",
    "ACTION: wait",
    "Actions:\n  left ,, right",
    "Actions: a, b\nActions: c",
    "Actions: \u00a0",
    "aCtIoNs : left",
    "ACTION\u017f: x",                      # long s folds to s
    "\u00a0Actions\u2003:\u3000go",
    "actions:\u2028left",
    "Actions\uff1a x",                      # a fullwidth colon is no colon
    "\u0391CTIONS: x",                      # Greek capital alpha
    "ACT\u0130ON: x", "ACT\u0130ONS: x, y", "act\u0131on: x",  # Turkish dotted capital and dotless small I
    # Word starts: a letter, digit, mark, connector or join control before "actions" is
    # part of the word; punctuation, a soft hyphen or a line break is not.
    "reactions: 5", "The reactions: 5\nAction: go", "\u00e9actions: 5", "\u0663actions: 5",
    "\u0301actions: 5", "_actions: 5", "\u200dactions: 1", "\u24d0actions: 5", "\u216bactions: 1",
    "\u01c5actions: 1", "\U0001d7d8actions: 1", "-actions: 5", "(actions: 5)", "x\u00adactions: 5",
    "say:\nactions: 1",
    "Sentence.\nAction 1: left\nAction 2: up",
    "Sentence.\r\nAction 1 - left\r\n\r\nAction 3:\r\nmore",
    "action\u00a0\u0663\u2003: jump",
    "Action\u0665: up\nAction \u0661\u0662 - go",
    "Sentence\nACTION-3: x",
    "\u0085Actions: x\u0085",
    "line one\nline two\n  Action: a  \n  Action: b",
    "{ { { } } }} {{ actions [ ] } {",
]


@pytest.mark.parametrize("text", TEXTS)
def test_recovery_matches_the_regex_module(text):
    actions, reasoning = m.container_parse_tool_call_from_text(text)
    assert (actions, reasoning) == reference_parse(text)


def test_recovery_results():
    assert m.container_parse_tool_call_from_text("reactions: 5") == ([], "reactions: 5")
    assert m.container_parse_tool_call_from_text("Look.\nActions: left, up") == (["left", "up"], "Look.")
    assert m.container_parse_tool_call_from_text("ACTION: wait") == (["wait"], "")
    with pytest.raises(TypeError):
        m.container_parse_tool_call_from_text(b"Actions: x")


def test_message_text():
    assert m.container_extract_message_text([{"text": "a"}, {"type": "image"}, "b"]) == "a\nb"
    assert m.container_extract_message_text({"content": None, "text": "t"}) == "t"
    assert m.container_extract_message_text(3) == "3"
    assert m.container_extract_message_text(1.5) == "1.5"
    assert m.container_extract_message_text({}) == ""
    assert m.container_extract_message_text(None) == ""

    class Part:  # not plain: taken through its to_dict
        def to_dict(self):
            return {"content": [{"text": "x"}, "y"]}

    assert m.container_extract_message_text(Part()) == "x\ny"
    with pytest.raises(ValueError):
        m.container_extract_message_text({"content": object()})


def _response(message, *more):
    return {"id": "r", "choices": [{"index": 0, "message": message}, *more]}


def test_synthesize_tool_call():
    payload = _response({"role": "assistant", "content": "Thinking.\nActions: left"}, {"index": 1})
    before = copy.deepcopy(payload)
    out = m.container_synthesize_tool_call_if_missing(payload)
    assert payload == before
    message = out["choices"][0]["message"]
    assert message["tool_calls"] == [{
        "id": "tool_interact_strict", "type": "function",
        "function": {"name": "interact", "arguments": '{"actions":["left"],"reasoning":"Thinking."}'},
    }]
    assert message["content"] == "Thinking.\nActions: left"
    assert out["choices"][1] == {"index": 1}
    assert list(out) == sorted(out) and list(message) == sorted(message)
    assert m.container_synthesize_tool_call_if_missing(payload, "move")["choices"][0]["message"]["tool_calls"][0][
        "id"] == "tool_move_strict"
    assert m.container_synthesize_tool_call_if_missing(payload, None) == out

    no_content = m.container_synthesize_tool_call_if_missing(_response({"text": "Action: a"}))
    assert no_content["choices"][0]["message"]["content"] is None

    for unchanged in (_response({"content": "Actions: a", "tool_calls": [{"id": "x"}]}),
                      _response({"content": "no actions"}), {"choices": [{"text": "Actions: a"}]},
                      {"choices": []}, [1, 2], "Actions: a", None):
        assert m.container_synthesize_tool_call_if_missing(unchanged) == unchanged
    empty_calls = m.container_synthesize_tool_call_if_missing(_response({"content": "Action: a", "tool_calls": []}))
    assert len(empty_calls["choices"][0]["message"]["tool_calls"]) == 1


def test_parse_tool_calls_from_response():
    response = _response({"tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "interact", "arguments": '{"a":1}'}},
        {"function": {}},
        "not a call",
    ]})
    assert m.container_parse_tool_calls_from_response(response, "interact") == [
        {"function": {"arguments": '{"a":1}', "name": "interact"}, "id": "c1", "type": "function"},
        {"function": {"arguments": "{}", "name": ""}, "id": "", "type": "function"},
    ]
    moved = _response({"tool_calls": [{"function": {"name": "interact"}}, {"function": {"name": "move"}}]})
    with pytest.raises(ValueError) as e:
        m.container_parse_tool_calls_from_response(moved, "interact")
    assert str(e.value) == "Unexpected tool name: move"
    assert len(m.container_parse_tool_calls_from_response(moved)) == 2
    assert m.container_parse_tool_calls_from_response({"id": "no choices"}) == []
    assert m.container_parse_tool_calls_from_response(None, "interact") == []


def test_recovery_matches_the_regex_module_on_mixed_text():
    import random

    rng = random.Random(23)
    pieces = ["Actions", "actions", "Action", "ACTION", "act\u0130on", "re", "\u00e9", "_", " ", "\u00a0", "\u2003",
              "\n", "\r\n", ":", "-", ",", ";", "1", "\u0663", "{", "}", '"actions"', '["a", "b"]', '"x"',
              "left", "up", "\t", "\u2028", "(", "reasoning", "\u0301", "[", "]"]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 14)))
        assert m.container_parse_tool_call_from_text(text) == reference_parse(text), repr(text)
