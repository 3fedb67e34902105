"""Speed of compact JSON text, of reading JSON answers into Python objects and of the
record normaliser, on four JSON-shaped payloads made here (deterministic):
- "messages": a chat-like request (200 messages with tool calls);
- "records": 400 objects of 7-8 keys with nested lists and dicts, strings such as
  "r\u00e9sum\u00e9 \u2603 \u2026", floats such as 3.7e-08, and a 200-key dict;
- "small_objects": 400 small objects of short strings beyond ASCII (Latin, Greek, CJK,
  some beyond the BMP), floats of full precision (some near 1e-7), ints, bools, nulls
  and short lists, and one object of 200 keys;
- "call_record": a model call record of 50 messages of 60 words mixing Latin, Greek and
  CJK text, and 1,000 chunks of 5 words and a float each.

Times, side by side in one run, on the same payload:
- writing: `orvex_ai_py.dumps_http_json(payload)` against
  `json.dumps(payload, sort_keys=True, separators=(",", ":"))` (wanted: ours at least
  3 times as fast) and `orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)` (wanted:
  ours at most 2 times as slow; orjson returns bytes, ours a str); the texts must be
  byte for byte the same as orjson's;
- reading: the payload served by a local HTTP server as Python's `json.dumps` writes it
  by default (every character beyond ASCII escaped as \\uXXXX, surrogate pairs beyond
  the BMP) and read by `HttpClient.get_json`; its cost is that time less the time of
  `get_json` on an answer of the same length holding one ASCII string (the transport's
  share). The servers poll instead of sleeping: on a virtual machine a sleeping server's
  wake-up costs more after a longer idle gap, and the payload's answers leave longer gaps
  (their reading) than the one-string answer's, so a sleeping server's wake-ups would
  count as reading. For reference also with the one-string answer paced as the payload's
  are (each followed by the in-process read of the payload's text, whose time is then
  taken off again). Against `json.loads` of the same text (wanted: ours at least 1.5
  times as fast) and `orjson.loads` (wanted: ours at most 1.5 times as slow). For
  reference, the same text read in-process straight into objects (the companion test
  extension's `json_direct_path`) and through a JSON value (`json_value_path`);
- on "call_record": `normalize_llm_call_record(record)` against
  `json.loads(json.dumps(record))` (wanted: ours at least 1.2 times as fast);
- for reference, `normalize_for_json` and the Python-to-JSON value conversion.

Run with the module and the companion test extension importable, e.g.:
    PYTHONPATH=build/x:build/x/testext:python python3 bench/bench_json.py [--repeat 25]
"""

import argparse
import json
import os
import random
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import keepalive_server  # noqa: E402
import orvex_ai_py as m  # noqa: E402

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
WANT_NORMALIZE_VS_ROUND_TRIP = 1.2  # json.loads(json.dumps(record)) time / ours, at least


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


# Words of the two payloads below: Latin with accents, Greek (monotonic and polytonic),
# CJK and Hangul, and a few beyond the BMP (written as surrogate pairs when escaped).
LATIN = ["the", "model", "prompt", "policy", "r\u00e9sum\u00e9", "na\u00efve", "caf\u00e9", "\u00fcber", "fa\u00e7ade",
         "jalape\u00f1o", "se\u00f1or", "d\u00e9j\u00e0", "vu", "\u00c6r\u00f8sk\u00f8bing", "stra\u00dfe", "optimise",
         "reward", "answer", "question", "\u0153uvre"]
GREEK = ["\u03bb\u03cc\u03b3\u03bf\u03c2", "\u03b1\u03bb\u03ae\u03b8\u03b5\u03b9\u03b1", "\u03ba\u03cc\u03c3\u03bc\u03bf\u03c2",
         "\u03b8\u03ac\u03bb\u03b1\u03c3\u03c3\u03b1", "\u03c8\u03c5\u03c7\u03ae", "\u1f00\u03c1\u03b5\u03c4\u03ae",
         "\u03bc\u1fe6\u03b8\u03bf\u03c2", "\u1f10\u03c0\u03b9\u03c3\u03c4\u03ae\u03bc\u03b7",
         "\u03c6\u03b9\u03bb\u03bf\u03c3\u03bf\u03c6\u03af\u03b1", "\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"]
CJK = ["\u6a21\u578b", "\u63d0\u793a", "\u4f18\u5316", "\u653f\u7b56", "\u5b66\u4e60", "\u6570\u636e",
       "\u65e5\u672c\u8a9e", "\u6771\u4eac", "\ud55c\uad6d\uc5b4", "\u4e2d\u6587\u5b57"]
BEYOND_BMP = ["\U0001f600", "\U00020b9f\U0002000b", "\U0001d518\U0001d52b\U0001d526", "\U0001f680"]


def small_objects_payload():
    rng = random.Random(33)

    def short_text():
        return " ".join(rng.choice(rng.choice((LATIN, GREEK, CJK, LATIN))) for _ in range(rng.randint(1, 3)))

    objects = []
    for i in range(400):
        obj = {
            "id": i,
            "name": short_text(),
            "label": short_text() + (" " + rng.choice(BEYOND_BMP) if i % 7 == 0 else ""),
            "score": rng.random(),
            "eps": rng.uniform(0.5, 1.5) * 1e-7 if i % 3 == 0 else rng.uniform(-1e4, 1e4),
            "count": rng.randrange(-(10**6), 10**12),
            "active": i % 2 == 0,
            "parent": None if i % 5 == 0 else rng.randrange(400),
            "tags": [short_text() for _ in range(rng.randint(0, 3))],
            "point": [rng.gauss(0, 1), rng.gauss(0, 1)],
        }
        objects.append(obj)
    wide = {}
    for k in range(200):
        key = f"{rng.choice(LATIN)}_{k:03d}"
        wide[key] = [rng.random(), k, None, True, short_text()][k % 5]
    return {"objects": objects, "wide": wide, "version": 3}


def call_record_payload():
    rng = random.Random(34)
    pools = (LATIN, GREEK, CJK)

    def words(n):
        out = []
        for _ in range(n):
            pool = pools[rng.randrange(3)]
            out.append(rng.choice(BEYOND_BMP) if rng.random() < 0.01 else rng.choice(pool))
        return " ".join(out)

    def message(i):
        return {"role": ["system", "user", "assistant"][min(i, 1 + i % 2)],
                "parts": [{"type": "text", "text": words(60)}]}

    chunks = [
        {
            "sequence_index": i,
            "received_at": f"2024-05-01T12:{i // 60 % 60:02d}:{i % 60:02d}.{rng.randrange(10**6):06d}Z",
            "delta_text": words(5),
            "metadata": {"logprob": -rng.random() * 5},
        }
        for i in range(1000)
    ]
    return {
        "call_id": "call-0001",
        "api_type": "chat_completions",
        "provider": "openai",
        "model_name": "gpt-4o-mini",
        "started_at": "2024-05-01T12:00:00.000000Z",
        "completed_at": "2024-05-01T12:16:40.500000Z",
        "latency_ms": 1000500,
        "request_params": {"temperature": 0.7, "top_p": 0.95, "max_tokens": 4096},
        "input_messages": [message(i) for i in range(49)],
        "output_messages": [message(2)],
        "output_text": words(60),
        "usage": {"input_tokens": 3200, "output_tokens": 1000, "total_tokens": 4200},
        "finish_reason": "stop",
        "chunks": chunks,
        "metadata": {"run": "bench", "seed": 34},
    }


PAYLOADS = {
    "messages": messages_payload,
    "records": records_payload,
    "small_objects": small_objects_payload,
    "call_record": call_record_payload,
}


def best_times(fns, number, repeat):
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
    print(f"  {label:<48} = {value:5.2f}x  (want {sign} {want:.1f}: {'yes' if good else 'NO'})")
    return good


class Served:
    """The payload's text and a same-length text holding one ASCII string, each served by
    a local keep-alive server and read through its own HttpClient."""

    def __init__(self, text):
        body = text.encode()
        filler = b'"' + b"a" * (len(body) - 2) + b'"'
        # Servers that never sleep: a sleeping server's wake-up after the idle gap of the
        # payload's reading (longer than the one-string answer's) would be counted as
        # reading; see keepalive_server.
        self.port, self.procs = keepalive_server.start(body, 1, spin=True)
        self.filler_port, filler_procs = keepalive_server.start(filler, 1, spin=True)
        self.procs += filler_procs
        self.client = m.HttpClient(f"http://127.0.0.1:{self.port}", "", 30)
        self.filler_client = m.HttpClient(f"http://127.0.0.1:{self.filler_port}", "", 30)

    def get(self):
        return self.client.get_json("/answer")

    def get_filler(self):
        return self.filler_client.get_json("/answer")

    def close(self):
        keepalive_server.stop(self.procs)


def bench_payload(name, payload, number, repeat):
    ok = True
    ours = m.dumps_http_json(payload)
    served_text = json.dumps(payload)  # as Python writes it by default: ASCII only, escapes
    print(f"payload {name}: {len(ours.encode())} bytes of compact JSON text, {len(served_text)} bytes served")
    reference = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(f"  dumps_http_json == json.dumps text:  {ours == reference}")
    if orjson is not None:
        same = ours.encode() == orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)
        ok &= same
        print(f"  dumps_http_json == orjson bytes:     {same}")
    served = Served(served_text)
    try:
        got = served.get()
        agrees = shape(got) == shape(json.loads(json.dumps(payload, sort_keys=True)))
        ok &= agrees
        print(f"  get_json == json.loads (sorted keys): {agrees}")
        if name == "call_record":
            normalized = m.normalize_llm_call_record(payload)
            print(f"  normalize_llm_call_record: {len(normalized)} fields")

        fns = {
            "orvex_ai_py.dumps_http_json": lambda: m.dumps_http_json(payload),
            "json.dumps(sort_keys, compact)": lambda: json.dumps(payload, sort_keys=True, separators=(",", ":")),
        }
        if orjson is not None:
            fns["orjson.dumps(OPT_SORT_KEYS)"] = lambda: orjson.dumps(payload, option=orjson.OPT_SORT_KEYS)
        fns["HttpClient.get_json(payload)"] = served.get
        fns["HttpClient.get_json(one string)"] = served.get_filler
        fns["json.loads"] = lambda: json.loads(served_text)
        if orjson is not None:
            fns["orjson.loads"] = lambda: orjson.loads(served_text)
        if testext is not None:
            direct = testext.json_direct_path
            fns["direct path (testext.json_direct_path)"] = lambda: direct(served_text)
            fns["value path (testext.json_value_path)"] = lambda: testext.json_value_path(served_text)
            # The one-string answer paced as the payload's answers are: each followed by
            # the same text read in-process, so that the client's threads sit idle
            # between requests as long as they do while the payload is read.
            fns["get_json(one string), then direct path"] = lambda: (served.get_filler(), direct(served_text))
        if name == "call_record":
            fns["orvex_ai_py.normalize_llm_call_record"] = lambda: m.normalize_llm_call_record(payload)
            fns["json.loads(json.dumps(record))"] = lambda: json.loads(json.dumps(payload))
        fns["orvex_ai_py.normalize_for_json"] = lambda: m.normalize_for_json(payload)
        if testext is not None:
            fns["value_from_pyobject (testext.value_convert)"] = lambda: testext.value_convert(payload)
        times = best_times(fns, number, repeat)
    finally:
        served.close()
    print(f"  times (best of {repeat} interleaved runs of {number} calls):")
    for label, t in times.items():
        print(f"    {label:<46} {t * 1e6:10.1f} us")
    t_answer = times["HttpClient.get_json(payload)"] - times["HttpClient.get_json(one string)"]
    print(f"    {'get_json: payload less one string':<46} {t_answer * 1e6:10.1f} us")
    t_paced = None
    if testext is not None:
        # The one-string answer's time when paced as the payload's (see above). This also
        # takes off what the in-process read loses after a round trip (its caches gone
        # cold), so it is a bound on the other side of the unpaced figure; both are
        # printed, the wanted figures are judged on the unpaced one.
        paced = times["get_json(one string), then direct path"] - times["direct path (testext.json_direct_path)"]
        t_paced = times["HttpClient.get_json(payload)"] - paced
        print(f"    {'get_json: payload less one string, paced':<46} {t_paced * 1e6:10.1f} us")

    print("  ratios:")
    t_ours = times["orvex_ai_py.dumps_http_json"]
    ok &= ratio_line("json.dumps / dumps_http_json", times["json.dumps(sort_keys, compact)"] / t_ours,
                     WANT_DUMPS_VS_JSON, True)
    if orjson is not None:
        ok &= ratio_line("dumps_http_json / orjson.dumps", t_ours / times["orjson.dumps(OPT_SORT_KEYS)"],
                         WANT_DUMPS_VS_ORJSON, False)
    ok &= ratio_line("json.loads / get_json answer", times["json.loads"] / t_answer, WANT_LOADS_VS_JSON, True)
    if orjson is not None:
        ok &= ratio_line("get_json answer / orjson.loads", t_answer / times["orjson.loads"], WANT_LOADS_VS_ORJSON,
                         False)
    if t_paced is not None:
        print(f"  {'json.loads / get_json answer, paced (reference)':<48} = {times['json.loads'] / t_paced:5.2f}x")
        if orjson is not None:
            print(f"  {'get_json answer, paced / orjson.loads (reference)':<48} = {t_paced / times['orjson.loads']:5.2f}x")
    if testext is not None:
        t_direct = times["direct path (testext.json_direct_path)"]
        print(f"  {'json.loads / direct path (reference)':<48} = {times['json.loads'] / t_direct:5.2f}x")
        if orjson is not None:
            print(f"  {'direct path / orjson.loads (reference)':<48} = {t_direct / times['orjson.loads']:5.2f}x")
        print(f"  {'value path / direct path (reference)':<48} = {times['value path (testext.json_value_path)'] / t_direct:5.2f}x")
    if name == "call_record":
        ok &= ratio_line("round trip / normalize_llm_call_record",
                         times["json.loads(json.dumps(record))"] / times["orvex_ai_py.normalize_llm_call_record"],
                         WANT_NORMALIZE_VS_ROUND_TRIP, True)
    return ok


def shape(obj):
    if isinstance(obj, dict):
        return ("d", [(k, shape(v)) for k, v in obj.items()])
    if isinstance(obj, list):
        return ("l", [shape(v) for v in obj])
    if isinstance(obj, float):
        return ("f", obj.hex())
    return (type(obj).__name__, obj)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=60, help="interleaved runs of each function (best taken)")
    parser.add_argument("--number", type=int, default=5, help="calls per run")
    parser.add_argument("--only", action="append", choices=sorted(PAYLOADS), help="only this payload (repeatable)")
    args = parser.parse_args()
    if orjson is None:
        print("orjson not installed: no comparison with it")
    if testext is None:
        print("orvex_ai_testext not importable: no in-process reading figures")
    ok = True
    for name, make in PAYLOADS.items():
        if args.only and name not in args.only:
            continue
        ok &= bench_payload(name, make(), args.number, args.repeat)
    print("all wanted figures met" if ok else "SOME WANTED FIGURES NOT MET")
    return 0


if __name__ == "__main__":
    sys.exit(main())
