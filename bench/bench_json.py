"""Speed of compact JSON text and of the value bridge on a nested JSON-shaped payload.

Times, side by side in one run, on the same payload:
- `orvex_ai_py.dumps_http_json(payload)`,
- `json.dumps(payload, sort_keys=True, separators=(",", ":"))` (wanted: ours at least
  3 times as fast),
- `orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)` (wanted: ours at most 2 times as
  slow; orjson returns bytes, ours a str),
and, for reference, `normalize_for_json` and the Python-to-JSON value conversion.
It also checks that the texts agree with `json.dumps` where they should (this payload's
floats all lie where both write the same digits).

Run with the module (and, for the value conversion, the companion test extension)
importable, e.g.:
    PYTHONPATH=build/x:build/x/testext:python python3 bench/bench_json.py
"""

import json
import sys
import timeit

import orvex_ai_py as m

try:
    import orjson
except ImportError:  # pragma: no cover
    orjson = None
try:
    import orvex_ai_testext as testext
except ImportError:  # pragma: no cover
    testext = None

WANT_VS_JSON = 3.0  # json.dumps time / ours, at least
WANT_VS_ORJSON = 2.0  # ours / orjson time, at most


def make_payload():
    messages = [
        {
            "role": "user" if i % 2 else "assistant",
            "content": f"message {i}: the quick brown fox jumps over the lazy dog \u00e9\u00e8 \"quoted\"\n",
            "tool_calls": [{"id": f"call_{i}_{j}", "arguments": {"x": j, "y": j * 0.5, "ok": j % 2 == 0}} for j in range(3)],
            "meta": {"tokens": 1000 + i, "score": i / 7.0, "tags": ["a", "b", "c"], "none": None},
        }
        for i in range(200)
    ]
    return {
        "model": "orvex-large",
        "temperature": 0.7,
        "max_tokens": 4096,
        "messages": messages,
        "config": {"nested": {"deeper": {"deepest": list(range(50))}}, "flags": [True, False, None]},
    }


def best_times(fns, number, repeat=25):
    """Best time per call of each function; the runs are interleaved, so that a change of
    the machine's load touches every function alike."""
    timers = {label: timeit.Timer(fn) for label, fn in fns.items()}
    best = {label: float("inf") for label in fns}
    for _ in range(repeat):
        for label, timer in timers.items():
            best[label] = min(best[label], timer.timeit(number) / number)
    return best


def main():
    payload = make_payload()
    reference = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    ours = m.dumps_http_json(payload)
    number = 50
    print(f"payload: {len(ours.encode())} bytes of JSON text")
    print("texts:")
    print(f"  dumps_http_json == json.dumps text: {ours == reference}")
    if orjson is not None:
        print(f"  orjson text     == json.dumps text: {orjson.dumps(payload, option=orjson.OPT_SORT_KEYS).decode() == reference}")

    fns = {
        "orvex_ai_py.dumps_http_json": lambda: m.dumps_http_json(payload),
        "json.dumps(sort_keys, compact)": lambda: json.dumps(payload, sort_keys=True, separators=(",", ":")),
    }
    if orjson is not None:
        fns["orjson.dumps(OPT_SORT_KEYS)"] = lambda: orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)
    fns["orvex_ai_py.normalize_for_json"] = lambda: m.normalize_for_json(payload)
    if testext is not None:
        fns["value_from_pyobject (testext.value_convert)"] = lambda: testext.value_convert(payload)
    times = best_times(fns, number)
    print("times (best of 25 interleaved runs):")
    for label, t in times.items():
        print(f"  {label:<46} {t * 1e6:10.1f} us")
    t_ours = times["orvex_ai_py.dumps_http_json"]
    t_json = times["json.dumps(sort_keys, compact)"]
    t_orjson = times.get("orjson.dumps(OPT_SORT_KEYS)")

    ok = ours == reference
    print("ratios:")
    vs_json = t_json / t_ours
    good = vs_json >= WANT_VS_JSON
    ok &= good
    print(f"  json.dumps / dumps_http_json   = {vs_json:5.2f}x  (want >= {WANT_VS_JSON:.1f}: {'yes' if good else 'NO'})")
    if t_orjson:
        vs_orjson = t_ours / t_orjson
        good = vs_orjson <= WANT_VS_ORJSON
        ok &= good
        print(f"  dumps_http_json / orjson.dumps = {vs_orjson:5.2f}x  (want <= {WANT_VS_ORJSON:.1f}: {'yes' if good else 'NO'})")
    else:
        print("  orjson not installed: no comparison with it")
    print("all wanted figures met" if ok else "SOME WANTED FIGURES NOT MET")
    return 0


if __name__ == "__main__":
    sys.exit(main())
