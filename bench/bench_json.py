"""Speed of compact JSON text, of reading JSON text into Python objects and of the value
bridge, on two JSON-shaped payloads: a chat-like request ("messages") and many small
objects with non-ASCII text ("records": 400 objects of 7-8 keys with nested lists and
dicts, strings such as "résumé ☃ …", floats such as 3.7e-08, and a 200-key dict).

Times, side by side in one run, on the same payload:
- writing: `orvex_ai_py.dumps_http_json(payload)` against
  `json.dumps(payload, sort_keys=True, separators=(",", ":"))` (wanted: ours at least
  3 times as fast) and `orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)` (wanted:
  ours at most 2 times as slow; orjson returns bytes, ours a str); the texts must be
  byte for byte the same as orjson's;
- reading the payload's text (a str): the JSON reader straight into Python objects (the
  path of every JSON answer that reaches Python; exposed by the companion test extension
  as `json_direct_path`) against `json.loads` (wanted: ours at least 1.5 times as fast)
  and `orjson.loads` (wanted: ours at most 1.5 times as slow), and for reference the way
  through a JSON value (`json_value_path`);
- for reference, `normalize_for_json` and the Python-to-JSON value conversion.

Run with the module and the companion test extension importable, e.g.:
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

WANT_DUMPS_VS_JSON = 3.0  # json.dumps time / ours, at least
WANT_DUMPS_VS_ORJSON = 2.0  # ours / orjson time, at most
WANT_LOADS_VS_JSON = 1.5  # json.loads time / ours, at least
WANT_LOADS_VS_ORJSON = 1.5  # ours / orjson time, at most


def messages_payload():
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


def records_payload():
    words = ["r\u00e9sum\u00e9", "\u2603", "na\u00efve", "caf\u00e9", "\u00fcber", "\u65e5\u672c", "plain", "\u2014"]
    records = []
    for i in range(400):
        record = {
            "id": f"rec-{i:04d}",
            "title": f"{words[i % 8]} \u2603 item {i} \u2026 {words[(i * 3) % 8]}",
            "score": 3.7e-08 * (i + 1),
            "weight": i / 3.0,
            "count": i * 37,
            "tags": [words[(i + k) % 8] for k in range(3)],
            "attrs": {"lang": "fr" if i % 2 else "de", "rank": i % 10, "ratio": 1.0 / (i + 1), "ok": i % 3 == 0},
        }
        if i % 2:
            record["notes"] = [{"at": f"2024-01-{i % 28 + 1:02d}", "text": f"{words[i % 8]} note"}, None]
        records.append(record)
    return {
        "records": records,
        "index": {f"key_{k:03d}_{words[k % 8]}": k * 1.5e-3 for k in range(200)},
        "total": 400,
    }


PAYLOADS = {"messages": messages_payload, "records": records_payload}


def best_times(fns, number, repeat=25):
    """Best time per call of each function; the runs are interleaved, so that a change of
    the machine's load touches every function alike."""
    timers = {label: timeit.Timer(fn) for label, fn in fns.items()}
    best = {label: float("inf") for label in fns}
    for _ in range(repeat):
        for label, timer in timers.items():
            best[label] = min(best[label], timer.timeit(number) / number)
    return best


def ratio_line(label, value, want, at_least):
    good = value >= want if at_least else value <= want
    sign = ">=" if at_least else "<="
    print(f"  {label:<44} = {value:5.2f}x  (want {sign} {want:.1f}: {'yes' if good else 'NO'})")
    return good


def bench_payload(name, payload, number=50):
    ok = True
    ours = m.dumps_http_json(payload)
    print(f"payload {name}: {len(ours.encode())} bytes of JSON text")
    reference = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(f"  dumps_http_json == json.dumps text:  {ours == reference}")
    if orjson is not None:
        same = ours.encode() == orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)
        ok &= same
        print(f"  dumps_http_json == orjson bytes:     {same}")
    text = ours

    fns = {
        "orvex_ai_py.dumps_http_json": lambda: m.dumps_http_json(payload),
        "json.dumps(sort_keys, compact)": lambda: json.dumps(payload, sort_keys=True, separators=(",", ":")),
    }
    if orjson is not None:
        fns["orjson.dumps(OPT_SORT_KEYS)"] = lambda: orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)
    if testext is not None:
        direct = testext.json_direct_path
        if shape(direct(text)) != shape(testext.json_value_path(text)):
            print("  THE DIRECT PATH AND THE VALUE PATH DISAGREE")
            ok = False
        fns["direct path (testext.json_direct_path)"] = lambda: direct(text)
        fns["json.loads"] = lambda: json.loads(text)
        if orjson is not None:
            fns["orjson.loads"] = lambda: orjson.loads(text)
        fns["value path (testext.json_value_path)"] = lambda: testext.json_value_path(text)
    fns["orvex_ai_py.normalize_for_json"] = lambda: m.normalize_for_json(payload)
    if testext is not None:
        fns["value_from_pyobject (testext.value_convert)"] = lambda: testext.value_convert(payload)
    times = best_times(fns, number)
    print("  times (best of 25 interleaved runs):")
    for label, t in times.items():
        print(f"    {label:<46} {t * 1e6:10.1f} us")

    print("  ratios:")
    t_ours = times["orvex_ai_py.dumps_http_json"]
    ok &= ratio_line("json.dumps / dumps_http_json", times["json.dumps(sort_keys, compact)"] / t_ours,
                     WANT_DUMPS_VS_JSON, True)
    if orjson is not None:
        ok &= ratio_line("dumps_http_json / orjson.dumps", t_ours / times["orjson.dumps(OPT_SORT_KEYS)"],
                         WANT_DUMPS_VS_ORJSON, False)
    if testext is not None:
        t_direct = times["direct path (testext.json_direct_path)"]
        ok &= ratio_line("json.loads / direct path", times["json.loads"] / t_direct, WANT_LOADS_VS_JSON, True)
        if orjson is not None:
            ok &= ratio_line("direct path / orjson.loads", t_direct / times["orjson.loads"], WANT_LOADS_VS_ORJSON,
                             False)
        print(f"  {'value path / direct path':<44} = {times['value path (testext.json_value_path)'] / t_direct:5.2f}x")
    return ok


def shape(obj):
    if isinstance(obj, dict):
        return ("d", [(k, shape(v)) for k, v in obj.items()])
    if isinstance(obj, list):
        return ("l", [shape(v) for v in obj])
    return (type(obj).__name__, obj)


def main():
    if orjson is None:
        print("orjson not installed: no comparison with it")
    if testext is None:
        print("orvex_ai_testext not importable: no reading figures")
    ok = True
    for name, make in PAYLOADS.items():
        ok &= bench_payload(name, make())
    print("all wanted figures met" if ok else "SOME WANTED FIGURES NOT MET")
    return 0


if __name__ == "__main__":
    sys.exit(main())
