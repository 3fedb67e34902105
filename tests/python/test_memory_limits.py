"""Calls that convert large answers or arguments, in a child process under an
address-space limit (RLIMIT_AS): memory that cannot be had fails the call with
MemoryError (or the frame's PanicException) and a text, the process lives on, and the
module keeps working once memory is there again. Never an abort, never an empty text."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.event_pages import event_page  # noqa: E402
from support.peak_memory import run_child  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401

EVENTS = "/api/v1/offline/jobs/j1/events"

# The child runs one kind of call under each limit in turn (the margin above what it has
# mapped already), then once more without a limit on a small answer.
CHILD = r"""
import orvex_ai_py as m

what, base, margins = sys.argv[1], sys.argv[2], [int(x) for x in sys.argv[3].split(",")]
client = m.HttpClient(base, "", 60)
payload = [{"i": i, "text": "x" * 16, "list": [i, -i, 0.5]} for i in range(400_000)]
calls = {
    "poll_events": lambda job: m.poll_events("prompt_learning", job, backend_base_url=base),
    "streamer": lambda job: m.JobStreamer(base, "", job, m.StreamEndpoints.prompt_learning(job),
                                          m.StreamConfig.all()).poll_events(),
    "get_json": lambda job: client.get_json("/api/v1/offline/jobs/%s/events" % job),
    "sse": lambda job: sum(1 for _ in m.stream_sse_events(base + "/sse/" + job)),
    "post_json": lambda job: client.post_json("/echo/" + job, payload if job == "j1" else {}),
}
call = calls[what]
call("warm")  # the runtime, its threads and the transport are there before any limit
outcomes = []
for mib in margins:
    result = None
    limit_address_space(mib)
    try:
        result = call("j1")
        outcome = ["ok"]
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    finally:
        unlimit_address_space()
    del result
    gc.collect()
    outcomes.append(outcome)
again = call("warm")
report({"outcomes": outcomes, "again": again is not None})
"""


def big_sse(n, size):
    """n events of a JSON object holding `size` bytes of text."""
    return [{"every": 0, "data": '{"text": "' + "t" * size + '"}', "count": n}, "data: [DONE]\n\n"]


@pytest.mark.parametrize("what", ["poll_events", "streamer", "get_json", "sse", "post_json"])
def test_memory_that_cannot_be_had_fails_the_call_not_the_process(stub, what):
    stub.script("GET", "/api/v1/offline/jobs/warm/events", [{"json": {"events": [{"seq": 1}]}}])
    stub.script("GET", EVENTS, [{"text": event_page("tiny", 1_500_000), "ctype": "application/json"}])
    stub.script("GET", "/sse/warm", [{"sse": ['data: {"n": 1}\n\n', "data: [DONE]\n\n"]}])
    stub.script("GET", "/sse/j1", [{"sse": big_sse(6, 12 << 20)}])
    rc, value, err = run_child(CHILD, what, stub.base(), "8,48,128,320", timeout=240)
    assert rc == 0 and value, (rc, err[-3000:])
    failed = [o for o in value["outcomes"] if o[0] != "ok"]
    assert failed, value  # the smallest limit bites
    for o in failed:
        assert o[0] in ("MemoryError", "PanicException") and o[1], value
    assert value["again"]
