"""Tool-call recovery from a model's free text written with the `regex` module (Unicode
classes, `\\b`, case folding, `\\p{White_Space}`): the independent judge of
`container_parse_tool_call_from_text`, for the tests and the benchmark.

`reference_parse(text)` gives what the recovery must give: (actions, reasoning).
"""

import json

import regex

_WS = r"\p{White_Space}"
_FLAT_OBJECT = regex.compile(r"\{[^{}]*actions[^{}]*\}")
_ACTIONS_LINE = regex.compile(rf"(?i)\bactions?{_WS}*:{_WS}*([^\n]+)")
_ACTION_LINE = regex.compile(rf"(?i)^action{_WS}*\p{{Nd}}*{_WS}*[:\-]{_WS}*(.+)$")
_TRIM = regex.compile(rf"^{_WS}+|{_WS}+$")


def _trim(s):
    return _TRIM.sub("", s)


def _candidate(value):
    if not isinstance(value, dict):
        return None
    acts = value.get("actions")
    if isinstance(acts, str):
        actions = [_trim(p) for p in acts.split(";") if _trim(p)]
    elif isinstance(acts, list):
        actions = [_trim(a) for a in acts if isinstance(a, str) and _trim(a)]
    else:
        actions = []
    if not actions:
        return None
    reasoning = value.get("reasoning")
    return actions, _trim(reasoning) if isinstance(reasoning, str) else ""


def _json_candidate(text):
    try:
        return _candidate(json.loads(text))
    except ValueError:
        return None


def reference_parse(text):
    t = _trim(text)
    if not t:
        return [], ""
    found = _json_candidate(t)
    if found:
        return found[0], found[1] or t
    for match in _FLAT_OBJECT.finditer(t):
        found = _json_candidate(match.group(0))
        if found:
            return found[0], found[1] or t
    match = _ACTIONS_LINE.search(t)
    if match:
        pieces = [_trim(p) for p in match.group(1).split(",") if _trim(p)]
        if pieces:
            return pieces, _trim(t[: match.start()])
    actions, reasoning = [], []
    for line in t.split("\n"):
        line = _trim(line)
        if not line:
            continue
        hit = _ACTION_LINE.match(line)
        if hit:
            actions.append(_trim(hit.group(1)))
        else:
            reasoning.append(line)
    if actions:
        return actions, _trim("\n".join(reasoning))
    return [], t
