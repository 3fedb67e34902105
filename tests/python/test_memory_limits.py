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


# Libraries loaded after the process started (the module's own among them) have their
# thread-local storage made per thread at its first use, by the loader, which ends the
# process when it cannot have the memory then ("cannot allocate memory for thread-local
# data"). A thread that has called the module once has every such block already, and so
# has every worker of the runtime.
TLS_CHILD = r"""
import ctypes, threading
sys.path.insert(0, sys.argv[1])
import orvex_ai_py as m
import orvex_ai_testext as testext

class Info(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

Walk = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Info), ctypes.c_size_t, ctypes.c_void_p)
dl_iterate_phdr = ctypes.CDLL(None).dl_iterate_phdr
dl_iterate_phdr.argtypes = [Walk, ctypes.c_void_p]

def unmade():
    names = []
    def each(info, size, data):
        if info.contents.tls_modid and not info.contents.tls_data:
            names.append(os.path.basename(info.contents.name.decode()))
        return 0
    dl_iterate_phdr(Walk(each), None)
    return sorted(names)

seen = {}
def first_call(module, key):
    seen[key + " before"] = unmade()
    module()
    seen[key + " after"] = unmade()

for module, key in [(m.auth_config_dir, "module"), (testext.noargs, "testext")]:
    t = threading.Thread(target=first_call, args=(module, key))
    t.start()
    t.join()
seen["worker"] = [os.path.basename(n) for n in testext.worker_tls_unmade()]
report(seen)
"""


def test_a_thread_has_its_thread_local_storage_after_its_first_call():
    import orvex_ai_testext

    rc, seen, err = run_child(TLS_CHILD, os.path.dirname(orvex_ai_testext.__file__), timeout=60)
    assert rc == 0 and seen, (rc, err[-3000:])
    # Made lazily: a new thread has none of them before its first call.
    assert any(n.startswith("libstdc++") for n in seen["module before"]), seen
    assert seen["module after"] == [] and seen["testext after"] == [], seen
    assert seen["worker"] == [], seen
