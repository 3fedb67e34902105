"""Event pages as the service sends them, for the tests of memory and limits: "tiny"
(a list of empty objects, the shape that costs most per byte of text) and "realistic"
(candidate events with nested data, non-ASCII text, floats and lists)."""

import json


def event_page(kind, n):
    """The JSON text of a page of `n` events of `kind`."""
    if kind == "tiny":
        return "[" + ",".join(["{}"] * n) + "]"
    events = [{"seq": i, "type": "prompt.learning.gepa.candidate.evaluated", "level": "info",
               "message": "candidate c%d evaluated \u2014 reward 0.%03d" % (i, i % 1000),
               "created_at": "2024-05-01T12:%02d:%02d.%03dZ" % (i // 3600 % 60, i // 60 % 60, i % 1000),
               "data": {"candidate_id": "c%d" % i, "reward": 0.731, "generation": i // 100, "accepted": i % 2 == 0,
                        "stages": {"main": {"instruction": "Answer briefly; think first."}}, "seeds": [1, 2, 3]}}
              for i in range(n)]
    return json.dumps({"events": events, "has_more": False}, separators=(",", ":"))
