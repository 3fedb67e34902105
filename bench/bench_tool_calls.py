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

import os
import random
import sys
import time

import orvex_ai_py as m

# The recovery written with the regex module, as the tests judge ours by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from support.tool_calls_reference import reference_parse as regex_parse  # noqa: E402

WANT_VS_REGEX = 5.0
WANT_FLAT = 1.5  # largest cost per MB / smallest, at most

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
