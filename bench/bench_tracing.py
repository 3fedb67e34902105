"""Speed of reading and writing one LLM call record (1,000 chunks, 50 messages).

Times, side by side in one run, on the same record:
- `orvex_ai_py.normalize_llm_call_record(record)`: the dict converted, read and checked
  as a call record (every field's kind, times parsed), and written back as a new dict;
- `json.loads(text)` plus `json.dumps(record)` of the record's JSON text: the least a
  pure-Python caller pays to read and write the same data, with no checking at all.
Wanted: ours at least as fast (ratio >= 1).

Run with the module importable, e.g.:
    PYTHONPATH=build/x:python python3 bench/bench_tracing.py
"""

import json
import sys
import timeit

import orvex_ai_py as m

WANT = 1.0  # (json.loads + json.dumps) time / ours, at least


def make_record():
    messages = [
        {
            "role": "user" if i % 2 else "assistant",
            "parts": [
                {"type": "text", "text": f"message {i}: the quick brown fox jumps over the lazy dog \u00e9 \"q\"\n"},
                {"type": "image", "uri": f"https://img.example/{i}.png", "mime_type": "image/png", "width": 640,
                 "height": 480, "size_bytes": 123456 + i},
            ],
            "name": None,
            "tool_call_id": f"call_{i}" if i % 5 == 0 else None,
            "metadata": {"turn": i, "score": i / 7.0},
        }
        for i in range(50)
    ]
    chunks = [
        {
            "sequence_index": i,
            "received_at": "2024-05-01T10:00:%02d.%03dZ" % (i % 60, i % 1000),
            "event_type": "content_block_delta",
            "choice_index": 0,
            "raw_json": '{"delta":{"text":"tok%d"}}' % i,
            "delta_text": f"tok{i} ",
            "delta": {"text": f"tok{i} ", "index": i},
            "metadata": {},
        }
        for i in range(1000)
    ]
    return {
        "call_id": "call-1",
        "api_type": "chat_completions",
        "provider": "openai",
        "model_name": "gpt-4o-mini",
        "started_at": "2024-05-01T10:00:00Z",
        "completed_at": "2024-05-01T10:00:17.250Z",
        "latency_ms": 17250,
        "request_params": {"temperature": 0.7, "max_tokens": 4096, "stop": ["\n\n"], "raw_params": {"stream": True}},
        "input_messages": messages[:25],
        "output_messages": messages[25:],
        "output_text": "".join(c["delta_text"] for c in chunks[:50]),
        "usage": {"input_tokens": 1200, "output_tokens": 1000, "total_tokens": 2200, "cost_usd": 0.0123},
        "finish_reason": "stop",
        "chunks": chunks,
        "metadata": {"run": "bench"},
    }


def best_times(fns, number, repeat=25):
    """Best time per call of each function, the runs interleaved so that a change of the
    machine's load touches every function alike."""
    timers = {label: timeit.Timer(fn) for label, fn in fns.items()}
    best = {label: float("inf") for label in fns}
    for _ in range(repeat):
        for label, timer in timers.items():
            best[label] = min(best[label], timer.timeit(number) / number)
    return best


def main():
    record = make_record()
    text = json.dumps(record)
    normalized = m.normalize_llm_call_record(record)
    assert len(normalized) == 32 and len(normalized["chunks"]) == 1000
    print(f"record: {len(text.encode())} bytes of JSON text, 1000 chunks, 50 messages")

    def peer():
        json.loads(text)
        json.dumps(record)

    fns = {
        "normalize_llm_call_record": lambda: m.normalize_llm_call_record(record),
        "json.loads + json.dumps": peer,
        "  json.loads": lambda: json.loads(text),
        "  json.dumps": lambda: json.dumps(record),
    }
    times = best_times(fns, 10)
    print("times (best of 25 interleaved runs):")
    for label, t in times.items():
        print(f"  {label:<28} {t * 1e3:8.3f} ms")
    ratio = times["json.loads + json.dumps"] / times["normalize_llm_call_record"]
    good = ratio >= WANT
    print(f"ratio (json.loads + json.dumps) / normalize_llm_call_record = {ratio:5.2f}x "
          f"(want >= {WANT:.1f}: {'yes' if good else 'NO'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
