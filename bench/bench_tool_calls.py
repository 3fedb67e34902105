"""Speed of tool-call recovery from free text on long model outputs.

Times, side by side in one run, `orvex_ai_py.container_parse_tool_call_from_text` and the
same recovery written with the `regex` module (the three action patterns and the
White_Space trim, Python's json for the JSON reads), on outputs of 10 KB, 1 MB and 10 MB
that hold no JSON but many braces: flat objects that mention "actions" without being
JSON, nested and unbalanced braces, the words "action" and "actions" in prose and at
line starts, never followed by a colon, so that every step runs over the whole text and
finds nothing. Wanted: the cost per MB flat across the sizes (linear time), and ours at
least 5 times as fast as the regex module.

Run with the module importable, e.g.:
    PYTHONPATH=build/x:python python3 bench/bench_tool_calls.py
"""

import json
import random
import sys
import time

import regex

import orvex_ai_py as m

WANT_VS_REGEX = 5.0
WANT_FLAT = 1.5  # largest cost per MB / smallest, at most

_WS = r"\p{White_Space}"
_FLAT_OBJECT = regex.compile(r"\{[^{}]*actions[^{}]*\}")
_ACTIONS_LINE = regex.compile(rf"(?i)\bactions?{_WS}*:{_WS}*([^\n]+)")
_ACTION_LINE = regex.compile(rf"(?i)^action{_WS}*\p{{Nd}}*{_WS}*[:\-]{_WS}*(.+)$")
_TRIM = regex.compile(rf"^{_WS}+|{_WS}+$")


def _trim(s):
    return _TRIM.sub("", s)


def _json_candidate(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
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


def regex_parse(text):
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


WORDS = ("the", "model", "thinks", "about", "its", "next", "action", "actions", "are", "pending", "reactions",
         "move", "left", "right", "grid", "state", "{", "}", "{{", "}}", "[", "]", "{ actions pending }",
         "{actions maybe}", "{ x { y } z", "}{", "\u00e9t\u00e9", "caf\u00e9", "\u2014", "step", "3", "=", ";")
LINE_STARTS = ("Action plan", "actions pending", "The", "Then", "{", "}", "Now", "So")


def make_output(size, seed=23):
    rng = random.Random(seed)
    parts, n = [], 0
    while n < size:
        line = [rng.choice(LINE_STARTS)] + [rng.choice(WORDS) for _ in range(rng.randint(6, 16))]
        text = " ".join(line) + "\n"
        parts.append(text)
        n += len(text.encode())
    return "".join(parts)


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    sizes = [("10 KB", 10_000, 200), ("1 MB", 1_000_000, 7), ("10 MB", 10_000_000, 3)]
    ours_per_mb, ok = [], True
    print(f"{'size':>6}  {'ours ms':>9}  {'ours ms/MB':>10}  {'regex ms':>9}  {'regex ms/MB':>11}  {'ratio':>6}")
    for label, size, repeat in sizes:
        text = make_output(size)
        mb = len(text.encode()) / 1e6
        assert m.container_parse_tool_call_from_text(text) == regex_parse(text)
        ours = best_time(lambda: m.container_parse_tool_call_from_text(text), repeat)
        peer = best_time(lambda: regex_parse(text), max(2, repeat // 3))
        ratio = peer / ours
        ours_per_mb.append(ours / mb)
        print(f"{label:>6}  {ours * 1e3:9.2f}  {ours / mb * 1e3:10.2f}  {peer * 1e3:9.2f}  {peer / mb * 1e3:11.2f}  "
              f"{ratio:5.1f}x")
        if ratio < WANT_VS_REGEX:
            ok = False
            print(f"  wanted at least {WANT_VS_REGEX}x the regex module")
    flat = max(ours_per_mb) / min(ours_per_mb)
    print(f"cost per MB, largest / smallest: {flat:.2f} (wanted at most {WANT_FLAT})")
    if flat > WANT_FLAT:
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
