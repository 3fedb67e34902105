"""Speed of the value bridge on a nested JSON-shaped payload.

Compares `orvex_ai_py.dumps_http_json` and the Python-to-JSON value conversion with
`json.dumps(sort_keys=True, separators=(",", ":"))` and
`orjson.dumps(option=orjson.OPT_SORT_KEYS)` on the same payload.

Run with the module (and, for the conversion alone, the companion test extension)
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


def bench(label, fn, number):
    best = min(timeit.repeat(fn, number=number, repeat=5)) / number
    print(f"  {label:<44} {best * 1e6:10.1f} us")
    return best


def main():
    payload = make_payload()
    text = m.dumps_http_json(payload)
    assert text == json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    number = 200
    print(f"payload: {len(text)} bytes of JSON text")
    t_ours = bench("orvex_ai_py.dumps_http_json", lambda: m.dumps_http_json(payload), number)
    t_json = bench("json.dumps(sort_keys, compact)", lambda: json.dumps(payload, sort_keys=True, separators=(",", ":")), number)
    t_orjson = None
    if orjson is not None:
        t_orjson = bench("orjson.dumps(OPT_SORT_KEYS)", lambda: orjson.dumps(payload, option=orjson.OPT_SORT_KEYS), number)
    t_conv = t_norm = None
    if testext is not None:
        t_conv = bench("value_from_pyobject (testext.value_convert)", lambda: testext.value_convert(payload), number)
    t_norm = bench("orvex_ai_py.normalize_for_json", lambda: m.normalize_for_json(payload), number)

    print("ratios (time / orvex dumps_http_json):")
    print(f"  json.dumps   / dumps_http_json = {t_json / t_ours:5.2f}")
    if t_orjson:
        print(f"  orjson.dumps / dumps_http_json = {t_orjson / t_ours:5.2f}")
    if t_conv:
        print("ratios (time / value conversion):")
        print(f"  json.dumps   / value_from_pyobject = {t_json / t_conv:5.2f}")
        if t_orjson:
            print(f"  orjson.dumps / value_from_pyobject = {t_orjson / t_conv:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
