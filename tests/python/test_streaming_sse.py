"""stream_sse_events and its iterator against real text/event-stream bodies of the
stand-in service on 127.0.0.1: the events and their JSON objects, bodies split at awkward
places, the end marker, error answers, headers, methods and bodies, time-outs, error
items, the interpreter lock, Ctrl-C and closing the connection."""

import json
import math
import os
import random
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import orvex_ai_py as m
from orvex_ai.core import errors

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.processes import end, killed_after  # noqa: E402
from support.service_env import stub  # noqa: E402,F401
from support.peak_memory import run_child  # noqa: E402
from support.frames import wait_in_call  # noqa: E402

ROUTE = "/sse/events"


@pytest.fixture(autouse=True)
def clean(stub, monkeypatch):
    for name in list(os.environ):
        if name.lower().endswith("_proxy"):
            monkeypatch.delenv(name)
    stub.reset_scripts()
    stub.log()
    stub.notes()
    yield
    stub.reset_scripts()


def serve(stub, items, method="GET", **reply):
    stub.script(method, ROUTE, [dict(reply, sse=items)])
    return stub.base() + ROUTE


def wait_for_note(stub, note="client closed"):
    """The server's note about the connection, once it has made it (at most 10 s)."""
    for _ in range(200):
        notes = stub.notes()
        if notes:
            return notes
        time.sleep(0.05)
    return []


# ---------------------------------------------------------------- events


def test_json_objects_are_yielded_and_everything_else_is_passed_over(stub):
    url = serve(stub, [
        'data: {"b": 2, "a": {"z": 1, "y": [1, 2]}}\n\n',
        "data: [1, 2]\n\n",
        'data: "text"\n\n',
        "data: 3\n\ndata: null\n\ndata: true\n\n",
        "data: not json\n\n",
        "event: only-a-type\n\n",
        'data: {"two":\ndata: "lines"}\n\n',
        "id: 9\nevent: custom\nretry: 5\ndata: {\"c\": 3}\n\n",
        'data: {"d": "\u00e9\u20ac\U0001f600"}\n\n',
    ])
    out = list(m.stream_sse_events(url))
    assert out == [{"a": {"y": [1, 2], "z": 1}, "b": 2}, {"two": "lines"}, {"c": 3}, {"d": "\u00e9\u20ac\U0001f600"}]
    assert list(out[0]) == ["a", "b"] and list(out[0]["a"]) == ["y", "z"]


def test_event_objects_are_read_as_json_values_are(stub):
    # Repeated keys keep the last value, at the first key's place in sorted order; numbers
    # keep their kinds; a text with a fault or a trailing value is passed over.
    url = serve(stub, [
        'data: {"k": 1, "b": {"y": 1, "x": 2, "y": 3}, "k": [2]}\n\n',
        'data: {"u": 18446744073709551615, "big": 18446744073709551616, "n": -0, "f": 1e-400}\n\n',
        'data: {"a": 1} {"b": 2}\n\n',
        'data: {"a": tru}\n\n',
        'data: {"a": 1e400}\n\n',
        'data: \ufeff{"bom": 1}\n\n',
    ])
    out = list(m.stream_sse_events(url))
    assert out[0] == {"b": {"x": 2, "y": 3}, "k": [2]} and list(out[0]) == ["b", "k"] and list(out[0]["b"]) == ["x", "y"]
    assert out[1] == {"big": 18446744073709551616.0, "f": 0.0, "n": 0, "u": 18446744073709551615}
    assert [type(out[1][k]) for k in ("big", "f", "n", "u")] == [float, float, int, int]
    assert out[2:] == [{"bom": 1}]


# The data "[DONE]", with spaces around, followed by a line break, with Unicode spaces.
@pytest.mark.parametrize("done", ["data: [DONE]\n", "data:   [DONE]  \n", "data: [DONE]\ndata:\n",
                                  "data: \u2003[DONE]\u00a0\n"])
def test_done_ends_the_iteration_and_closes_the_connection(stub, done):
    url = serve(stub, ['data: {"n": 1}\n\n', done + "\n", 'data: {"n": 2}\n\n'], hold=True)
    it = m.stream_sse_events(url)
    assert next(it) == {"n": 1}
    with pytest.raises(StopIteration):
        next(it)
    assert wait_for_note(stub) == [{"path": ROUTE, "note": "client closed"}]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert iter(it) is it


def test_the_end_of_the_body_ends_the_iteration(stub):
    assert list(m.stream_sse_events(serve(stub, ['data: {"n": 1}\n\n', 'data: {"n": 2}\n\ndata: {"cut": ']))) == [
        {"n": 1}, {"n": 2}]
    assert len(stub.log()) == 1  # no reconnection, no second request
    assert list(m.stream_sse_events(serve(stub, []))) == []
    stub.script("GET", "/sse/empty", [{"status": 204, "text": ""}])
    assert list(m.stream_sse_events(stub.base() + "/sse/empty")) == []


# A body with every awkward place: a byte-order mark, CR LF pairs and lone CRs, a
# comment, an id carried over, characters of two, three and four bytes.
AWKWARD = (
    '\ufeffdata: {"k": 1}\r\n\r\n: a comment\r\nid: 7\r\ndata: {"k": "\u00e9\u20ac\U0001f600"}\r\r'
    'event: e\ndata: {"k":\r\ndata: 3}\n\ndata: [1]\n\ndata: {"k": 4}\n\r\n'
).encode()
AWKWARD_OBJECTS = [{"k": 1}, {"k": "\u00e9\u20ac\U0001f600"}, {"k": 3}, {"k": 4}]


def test_bodies_split_anywhere_give_the_same_objects(stub):
    rng = random.Random(7)
    splits = [[AWKWARD], [AWKWARD[i:i + 1] for i in range(len(AWKWARD))]]
    for _ in range(5):
        cuts = sorted(rng.sample(range(1, len(AWKWARD)), 12))
        splits.append([AWKWARD[a:b] for a, b in zip([0] + cuts, cuts + [len(AWKWARD)])])
    # Cuts right after each CR and inside each multi-byte character.
    for i, byte in enumerate(AWKWARD):
        if byte == 0x0D or byte >= 0x80:
            splits.append([AWKWARD[:i + 1], AWKWARD[i + 1:]])
    for chunks in splits:
        url = serve(stub, [c.decode("latin-1") for c in chunks], raw=True, gap=0.002)
        assert list(m.stream_sse_events(url)) == AWKWARD_OBJECTS, chunks


def test_many_events(stub):
    body = "".join('data: {"i": %d}\n\n' % i for i in range(3000))
    chunks = [body[i:i + 997] for i in range(0, len(body), 997)]
    assert list(m.stream_sse_events(serve(stub, chunks))) == [{"i": i} for i in range(3000)]


# ---------------------------------------------------------------- the request


def test_error_status_raises_from_the_call_with_a_200_character_snippet(stub):
    stub.script("GET", ROUTE, [{"status": 404, "text": "x" * 150 + "\u00e9" * 350}])
    with pytest.raises(errors.HTTPError) as e:
        m.stream_sse_events(stub.base() + ROUTE)
    assert (e.value.status, e.value.url, e.value.message) == (404, stub.base() + ROUTE, "sse_stream_failed")
    assert e.value.body_snippet == "x" * 150 + "\u00e9" * 50
    stub.script("GET", ROUTE, [{"status": 500, "text": ""}])
    with pytest.raises(errors.HTTPError) as e:
        m.stream_sse_events(stub.base() + ROUTE)
    assert e.value.status == 500 and e.value.body_snippet == ""
    stub.script("GET", ROUTE, [{"status": 402, "json": {"detail": "pay"}}])
    with pytest.raises(errors.PaymentRequiredError):
        m.stream_sse_events(stub.base() + ROUTE)


def test_a_huge_error_body_is_read_only_in_part(stub):
    # The error answer streams without end; the call returns once it has enough.
    stub.script("GET", ROUTE, [{"status": 503, "sse": [{"every": 0, "data": "x" * 1000}]}])
    with pytest.raises(errors.HTTPError) as e:
        m.stream_sse_events(stub.base() + ROUTE)
    assert e.value.status == 503 and e.value.body_snippet.startswith("data: " + "x" * 100)
    assert len(e.value.body_snippet) == 200
    assert wait_for_note(stub) == [{"path": ROUTE, "note": "client closed"}]


def test_headers_method_and_body_as_sent(stub):
    url = serve(stub, ['data: {"ok": 1}\n\n'], method="post")

    class Header(dict):
        pass

    headers = Header({"Authorization": "Bearer sk", "X-None": None, "X-Num": 5, "x-dup": "first",
                      "X-DUP": "second", "X-Tab": "a\tb", "X-High": "caf\u00e9"})
    out = list(m.stream_sse_events(url, headers=headers, method="post", json_payload={"b": [1, {"d": 1, "c": 2}], "a": None}))
    assert out == [{"ok": 1}]
    (req,) = stub.log()
    assert req["method"] == "post"
    assert req["body"] == '{"a":null,"b":[1,{"c":2,"d":1}]}'
    assert header_values(req, "content-type") == ["application/json"]
    assert header_values(req, "authorization") == ["Bearer sk"]
    assert header_values(req, "x-none") == ["None"]
    assert header_values(req, "x-num") == ["5"]
    assert header_values(req, "x-dup") == ["second"]
    assert header_values(req, "x-tab") == ["a\tb"]
    assert header_values(req, "x-high") == ["caf\u00e9"]
    # A content type of the caller's own stays.
    serve(stub, [], method="PUT")
    list(m.stream_sse_events(url, headers={"Content-Type": "text/plain"}, method="PUT", json_payload=[1]))
    (req,) = stub.log()
    assert header_values(req, "content-type") == ["text/plain"] and req["body"] == "[1]"


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"headers": [("a", "b")]}, ValueError, "headers must be a dict"),
        ({"headers": {"bad name": "v"}}, ValueError, "invalid header name: bad name"),
        ({"headers": {"": "v"}}, ValueError, "invalid header name: "),
        ({"headers": {"x": "a\r\nInjected: 1"}}, ValueError, "invalid header value for x"),
        ({"headers": {"x": "a\x00"}}, ValueError, "invalid header value for x"),
        ({"headers": {"x": "a\x7f"}}, ValueError, "invalid header value for x"),
        ({"headers": {1: "v"}}, TypeError, None),
        ({"method": ""}, ValueError, "invalid HTTP method"),
        ({"method": "GE T"}, ValueError, "invalid HTTP method"),
        ({"method": "G\u00c9T"}, ValueError, "invalid HTTP method"),
        ({"method": None}, TypeError, None),
        ({"json_payload": b"bytes"}, ValueError, None),
        ({"json_payload": {1: "a"}}, ValueError, "dict keys must have type str"),
        ({"timeout": -1}, ValueError, "timeout must be a finite, non-negative number of seconds below 2^64, not -1"),
        ({"timeout": math.nan}, ValueError, "timeout must be a finite, non-negative number of seconds below 2^64, not nan"),
        ({"timeout": math.inf}, ValueError, None),
        ({"timeout": 2.0 ** 64}, ValueError, None),
        ({"timeout": "5"}, TypeError, None),
    ],
)
def test_bad_arguments_send_nothing(stub, kwargs, exc, text):
    url = serve(stub, ['data: {"ok": 1}\n\n'])
    with pytest.raises(exc) as e:
        m.stream_sse_events(url, **kwargs)
    if text is not None:
        assert str(e.value) == text
    assert stub.log() == []


def test_only_http_and_https_urls_are_opened(stub):
    for url in ["file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:%d/" % stub.ports[0], "not a url", ""]:
        with pytest.raises(errors.HTTPError) as e:
            m.stream_sse_events(url)
        assert e.value.status == 0, url
    assert stub.log() == []


# Credential headers by convention, in any case, whoever sets them; and headers that are
# none.
SECRET_HEADERS = {"Authorization": "Bearer sk", "Proxy-Authorization": "Basic eDp5", "Cookie": "a=1",
                  "X-API-Key": "k1", "Api-Key": "k2", "X-Auth-Token": "t1", "x-session-id": "s1",
                  "X-Client-SECRET": "c1", "X-Amz-Signature": "sig", "X-User-ID": "u1"}
PLAIN_HEADERS = {"X-Keep": "yes", "Accept": "text/event-stream", "X-Request-Id": "r1"}


def test_a_redirect_to_another_origin_drops_every_credential_header(stub):
    stub.script("GET", ROUTE, [dict(sse=['data: {"ok": 1}\n\n'])], i=1)
    try:
        there = stub.base(1) + ROUTE
        url = stub.base() + "/redirect?to=" + urllib.parse.quote(there, safe="")
        assert list(m.stream_sse_events(url, headers={**SECRET_HEADERS, **PLAIN_HEADERS})) == [{"ok": 1}]
        (first,) = stub.log()
        (second,) = stub.log(1)
        for name, value in SECRET_HEADERS.items():
            assert header_values(first, name) == [value], name
            assert header_values(second, name) == [], name
        for name, value in PLAIN_HEADERS.items():
            assert header_values(second, name) == [value], name
        # Within the origin they all follow.
        serve(stub, ['data: {"ok": 2}\n\n'])
        url = stub.base() + "/redirect?to=" + urllib.parse.quote(ROUTE, safe="")
        assert list(m.stream_sse_events(url, headers=SECRET_HEADERS)) == [{"ok": 2}]
        _, again = stub.log()
        for name, value in SECRET_HEADERS.items():
            assert header_values(again, name) == [value], name
    finally:
        stub.reset_scripts(1)


# ---------------------------------------------------------------- time-outs and errors


def test_a_timeout_is_a_total_deadline_even_while_data_flows(stub):
    url = serve(stub, [{"every": 0.02, "data": '{"tick": %d}'}])
    it = m.stream_sse_events(url, timeout=0.5)
    got = 0
    with pytest.raises(errors.ValidationError) as e:
        for _ in it:
            got += 1
    assert got > 0  # data kept flowing until the deadline
    assert str(e.value).startswith("Transport error: ") and "timed out" in str(e.value)
    # A transport error is the stream's last item.
    with pytest.raises(StopIteration):
        next(it)


def test_a_timeout_before_the_answer_fails_the_call(stub):
    with pytest.raises(errors.HTTPError) as e:
        m.stream_sse_events(stub.base() + "/slow?delay=5", timeout=0.2)
    assert "timed out" in str(e.value)
    # Without a time-out a quiet stream just waits (here for its gate).
    url = serve(stub, [{"gate": "late"}, 'data: {"late": true}\n\n'])
    it = m.stream_sse_events(url, timeout=None)
    threading.Timer(0.3, stub.open_gate, ["late"]).start()
    assert next(it) == {"late": True}


def test_lines_that_are_not_utf8_raise_and_the_stream_goes_on(stub):
    url = serve(stub, ['data: {"a": 1}\n\n', "data: \xff\xfe\n\n", 'data: {"b": 2}\n\n'], raw=True)
    it = m.stream_sse_events(url)
    assert next(it) == {"a": 1}
    with pytest.raises(errors.ValidationError) as e:
        next(it)
    assert str(e.value) == "UTF8 error: line 3 is not valid UTF-8"
    assert next(it) == {"b": 2}
    with pytest.raises(StopIteration):
        next(it)


def test_an_endless_line_ends_the_stream_with_a_protocol_error(stub):
    url = serve(stub, ['data: {"a": 1}\n\n', "data: " + "x" * (1 << 20)] + ["y" * (1 << 20)] * 16, hold=True)
    it = m.stream_sse_events(url)
    assert next(it) == {"a": 1}
    with pytest.raises(errors.ValidationError) as e:
        next(it)
    assert str(e.value) == "Parse error: line 3 is longer than 16777216 bytes"
    with pytest.raises(StopIteration):
        next(it)
    assert wait_for_note(stub) == [{"path": ROUTE, "note": "client closed"}]


# ---------------------------------------------------------------- threads, Ctrl-C, closing


def test_the_interpreter_lock_is_released_while_waiting(stub):
    url = serve(stub, ['data: {"n": 1}\n\n', {"gate": "g"}, 'data: {"n": 2}\n\n'])
    it = m.stream_sse_events(url)
    assert next(it) == {"n": 1}
    result = []

    def waiting():
        result.append(next(it))

    reader = threading.Thread(target=waiting)
    reader.start()
    # This thread runs Python code (the gate request) while the reader waits in native code.
    wait_in_call(reader, "waiting")
    stub.open_gate("g")
    reader.join(30)
    assert not reader.is_alive() and result == [{"n": 2}]


def test_two_threads_on_one_iterator_are_served_one_after_the_other(stub):
    url = serve(stub, [{"gate": "h"}] + ['data: {"n": %d}\n\n' % i for i in range(40)])
    it = m.stream_sse_events(url)
    seen, failures = [], []

    def read():
        try:
            for obj in it:
                seen.append(obj["n"])
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.1)
    stub.open_gate("h")
    for t in threads:
        t.join(30)
    assert failures == [] and sorted(seen) == list(range(40))


def test_dropping_the_iterator_closes_the_connection(stub):
    url = serve(stub, ['data: {"n": 1}\n\n'], hold=True)
    it = m.stream_sse_events(url)
    assert next(it) == {"n": 1}
    del it
    assert wait_for_note(stub) == [{"path": ROUTE, "note": "client closed"}]


_CHILD = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import json, sys, threading
import orvex_ai_py as m
from support.frames import act_in_call
it = m.stream_sse_events(sys.argv[1])
print(json.dumps(next(it)), flush=True)


def waiting():
    next(it)


act_in_call(threading.main_thread(), "waiting", lambda: print("waiting", flush=True))
try:
    waiting()
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(json.dumps(next(it)), flush=True)
"""


def test_ctrl_c_interrupts_a_wait_and_the_stream_reads_on(stub):
    url = serve(stub, ['data: {"n": 1}\n\n', {"gate": "c"}, 'data: {"n": 2}\n\n'])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _CHILD, url], stdout=subprocess.PIPE, text=True, env=env)
    try:
        with killed_after(proc, 60):
            assert json.loads(proc.stdout.readline()) == {"n": 1}
            assert proc.stdout.readline().strip() == "waiting"  # for the next event
            proc.send_signal(signal.SIGINT)
            assert proc.stdout.readline().strip() == "interrupted"
        stub.open_gate("c")
        out, _ = proc.communicate(timeout=60)
    finally:
        end(proc)
    assert json.loads(out) == {"n": 2}
    assert proc.returncode == 0


# ---------------------------------------------------------------- memory held by a stream


# A child reads a stream whose first event carries a long id, then many small events:
# through the iterator, or through PromptLearningJob.stream_until_complete.
LONG_ID_CHILD = r"""
import orvex_ai_py as m

mode, base, route = sys.argv[1:4]
list(m.stream_sse_events(base + "/sse/warm"))  # the runtime is started
start = reset_peak()
if mode == "iterator":
    n = sum(1 for _ in m.stream_sse_events(base + route))
else:
    job = m.PromptLearningJob.from_job_id("j-long", api_key="sk-test", base_url=base)
    n = job.stream_until_complete(timeout_secs=60)["status"]
report({"growth_kib": peak_kib() - start, "result": n})
"""


@pytest.mark.parametrize("mode, id_bytes", [("iterator", 1 << 20), ("job", 512 << 10)])
def test_a_long_id_is_held_once_whatever_the_events_after_it(stub, mode, id_bytes):
    # The id was copied into every event of a chunk: a 1 MiB id and 20,000 events took
    # 2.4 GB. Held once and shared, the stream keeps what its limits allow in sum.
    n = 20_000
    head = "id: " + "i" * id_bytes + "\n"
    if mode == "iterator":
        events = [head + 'data: {"n": 0}\n\n'] + ["".join('data: {"n": %d}\n\n' % k for k in range(i, min(i + 500, n)))
                                                 for i in range(1, n, 500)]
        stub.script("GET", ROUTE, [{"sse": events + ["data: [DONE]\n\n"]}])
        route, want = ROUTE, n
    else:
        event = 'data: {"type": "prompt.learning.gepa.rollouts_limit_progress", "seq": %d, "data": {}}\n\n'
        done = 'data: {"type": "prompt.learning.gepa.job.completed", "seq": %d, "data": {}}\n\n' % n
        events = [head + event % 0] + ["".join(event % k for k in range(i, min(i + 500, n))) for i in range(1, n, 500)]
        stub.script("GET", "/api/v1/offline/jobs/j-long/events/stream", [{"sse": events + [done]}])
        stub.script("GET", "/api/v1/offline/jobs/j-long", [{"json": {"job_id": "j-long", "status": "succeeded"}}])
        route, want = "", "succeeded"
    stub.script("GET", "/sse/warm", [{"sse": ["data: {}\n\n"]}])
    rc, value, err = run_child(LONG_ID_CHILD, mode, stub.base(), route, timeout=120)
    assert rc == 0 and value, err[-2000:]
    assert value["result"] == want
    assert value["growth_kib"] < 32 * 1024, value
