"""poll_events against the stand-in service on 127.0.0.1: the URL and query, the
settings from arguments and the environment, the event list shapes, the uniform event
records, the since_seq filter and next_seq, and the failures with their exception
classes."""

import os
import sys

import pytest

import orvex_ai_py as m
from orvex_ai.core import errors

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.event_pages import event_page  # noqa: E402
from support.peak_memory import run_child  # noqa: E402

EVENTS = "/api/v1/offline/jobs/j1/events"


def poll(stub, **kwargs):
    kwargs.setdefault("backend_base_url", stub.base())
    return m.poll_events(kwargs.pop("kind", "prompt_learning"), kwargs.pop("job_id", "j1"), **kwargs)


def test_a_page_of_events(stub):
    stub.script("GET", EVENTS, [{"json": {"events": [
        {"seq": 4, "type": "job.started", "message": "go", "data": {"b": 1, "a": [1]}, "ts": "2024-01-01T00:00:00Z"},
        {"seq": 5, "type": "job.progress"},
        {"seq": 6, "event_type": "job.progress", "data": None, "created_at": "t6"},
        {"type": "note", "timestamp": 17},
    ], "has_more": True}}])
    out = poll(stub, api_key="sk-test", since_seq=4, limit=10)
    assert out == {
        "events": [
            {"seq": 5, "type": "job.progress", "message": None, "data_json": {"seq": 5, "type": "job.progress"},
             "ts": None},
            {"seq": 6, "type": "job.progress", "message": None, "data_json": None, "ts": "t6"},
            {"seq": -1, "type": "note", "message": None, "data_json": {"timestamp": 17, "type": "note"}, "ts": None},
        ],
        "next_seq": 7,
        "has_more": True,
    }
    assert list(out) == ["events", "next_seq", "has_more"]
    assert list(out["events"][0]) == ["seq", "type", "message", "data_json", "ts"]
    (req,) = stub.log()
    assert (req["method"], req["path"], req["query"]) == ("GET", EVENTS, "since_seq=4&limit=10")
    assert header_values(req, "authorization") == ["Bearer sk-test"]
    assert header_values(req, "user-agent") == ["orvex-core/0.1"]
    assert [k.lower() for k, _ in req["headers"]] == ["host", "user-agent", "authorization"]


def test_queries_keys_and_kinds(stub):
    stub.script("GET", EVENTS, [{"json": []}])
    for kind in ["prompt_learning", "prompt-learning", "promptlearning", "eval", "evaluation"]:
        assert poll(stub, kind=kind) == {"events": [], "next_seq": None, "has_more": None}
    assert poll(stub, since_seq=-3, api_key="") == {"events": [], "next_seq": None, "has_more": None}
    log = stub.log()
    assert [r["query"] for r in log] == [""] * 5 + ["since_seq=-3"]
    assert [header_values(r, "authorization") for r in log] == [[]] * 5 + [["Bearer "]]
    for kind in ["Eval", " eval", "eval ", "prompt learning", ""]:
        with pytest.raises(ValueError) as e:
            poll(stub, kind=kind)
        assert str(e.value) == "unknown event kind: %s" % kind
    assert stub.log() == []


@pytest.mark.parametrize(
    "body, seqs",
    [
        ([{"seq": 1}, {"seq": 2}], [1, 2]),
        ({"events": [{"seq": 1}]}, [1]),
        ({"data": [{"seq": 2}]}, [2]),
        ({"events": [{"seq": 1}], "data": [{"seq": 2}]}, [1]),
        ({"events": {"seq": 1}, "data": [{"seq": 2}]}, [2]),
        ({"events": "x"}, []),
        ("text", []),
        (None, []),
    ],
)
def test_event_list_shapes(stub, body, seqs):
    stub.script("GET", EVENTS, [{"json": body}])
    assert [e["seq"] for e in poll(stub)["events"]] == seqs


@pytest.mark.parametrize(
    "event, seq, type_",
    [
        ({"seq": 3.0, "type": "a"}, -1, "a"),
        ({"sequence": 8, "type": 5, "event_type": "job.started"}, 8, "job.started"),
        ({"seq": "3", "sequence": -2}, -2, "unknown"),
        ({"seq": 2 ** 63}, -1, "unknown"),
        ({"seq": -(2 ** 63)}, -(2 ** 63), "unknown"),
        ({"seq": True, "sequence": False, "type": "a"}, -1, "a"),
        ({"seq": 2 ** 64 - 1, "type": "", "event_type": "x"}, -1, ""),
        (17, -1, "unknown"),
        ([{"seq": 1}], -1, "unknown"),
        ("text", -1, "unknown"),
        (None, -1, "unknown"),
    ],
)
def test_uniform_records(stub, event, seq, type_):
    stub.script("GET", EVENTS, [{"json": [event]}])
    (e,) = poll(stub)["events"]
    assert (e["seq"], e["type"], e["data_json"]) == (seq, type_, event)


def test_members_as_the_text_gives_them(stub):
    # Read from the raw text: the last of a repeated key counts, the escapes are decoded,
    # numbers keep their kind, and every record field takes the member as it is.
    text = ('[{"seq":1,"seq":2,"type":"a\\u00e9\\ud83d\\ude00","message":"m","ts":5,"timestamp":"t",'
            '"data":{"z":1,"a":[1.0,-0,1e2,18446744073709551615]}},'
            '{"sequence":-7,"message":7,"created_at":"c","x":null}]')
    stub.script("GET", EVENTS, [{"text": text, "ctype": "application/json"}])
    out = poll(stub)
    first, second = out["events"]
    assert first == {"seq": 2, "type": "a\u00e9\U0001F600", "message": "m",
                     "data_json": {"a": [1.0, 0, 100.0, 18446744073709551615], "z": 1}, "ts": "t"}
    assert list(first["data_json"]) == ["a", "z"] and type(first["data_json"]["a"][1]) is int
    assert second == {"seq": -7, "type": "unknown", "message": None,
                      "data_json": {"created_at": "c", "message": 7, "sequence": -7, "x": None}, "ts": "c"}
    assert out["next_seq"] == 3


def test_since_seq_filter_and_next_seq(stub):
    stub.script("GET", EVENTS, [{"json": [{"seq": 4}, {"seq": 5}, {"seq": 6}, {"x": 1}]}])
    out = poll(stub, since_seq=5)
    assert ([e["seq"] for e in out["events"]], out["next_seq"]) == ([6, -1], 7)
    stub.script("GET", EVENTS, [{"json": [{"seq": 1}, {"seq": 2}]}])
    assert poll(stub, since_seq=9) == {"events": [], "next_seq": None, "has_more": None}
    stub.script("GET", EVENTS, [{"json": {"events": [{"seq": 1}], "next_seq": -3, "has_more": "yes"}}])
    out = poll(stub)
    assert (out["next_seq"], out["has_more"]) == (-3, None)
    # Following a job page by page with the stand-in's since_seq view of its events.
    stub.script("GET", EVENTS, [{"events_since": [{"seq": i} for i in range(1, 6)], "extra": {"has_more": False}}])
    first = poll(stub)
    second = poll(stub, since_seq=first["next_seq"] - 1)
    assert ([e["seq"] for e in first["events"]], first["next_seq"], first["has_more"]) == ([1, 2, 3, 4, 5], 6, False)
    assert (second["events"], second["next_seq"]) == ([], None)


@pytest.mark.parametrize("base", ["{}", "{}/", "{}///", "{}/api", "{}/api/"])
def test_one_api_prefix_whatever_the_base(stub, base):
    stub.script("GET", EVENTS, [{"json": []}])
    poll(stub, backend_base_url=base.format(stub.base()))
    assert [r["path"] for r in stub.log()] == [EVENTS]


def test_job_ids_are_one_path_segment(stub):
    stub.script("GET", "/api/v1/offline/jobs/a%2F..%2Fb%3Fc%23d%20e/events", [{"json": [{"seq": 1}]}])
    assert [e["seq"] for e in poll(stub, job_id="a/../b?c#d e")["events"]] == [1]
    for bad in ["", ".", ".."]:
        with pytest.raises(errors.ValidationError) as e:
            poll(stub, job_id=bad)
        assert str(e.value) == ('invalid job id "%s": a job id is one path segment and cannot be empty, "." or ".."'
                                % bad)
    assert [r["path"] for r in stub.log()] == ["/api/v1/offline/jobs/a%2F..%2Fb%3Fc%23d%20e/events"]


def test_settings_from_the_environment(stub, monkeypatch):
    monkeypatch.setenv("ORVEX_BACKEND_URL", stub.base(1) + "/")
    monkeypatch.setenv("ORVEX_API_KEY", "sk-env")
    stub.script("GET", EVENTS, [{"json": [{"seq": 1}]}], i=1)
    try:
        assert [e["seq"] for e in m.poll_events("eval", "j1")["events"]] == [1]
        (req,) = stub.log(1)
        assert header_values(req, "authorization") == ["Bearer sk-env"]
        # Arguments win over the environment.
        stub.script("GET", EVENTS, [{"json": []}])
        m.poll_events("eval", "j1", backend_base_url=stub.base(), api_key="sk-arg")
        (req,) = stub.log()
        assert header_values(req, "authorization") == ["Bearer sk-arg"]
    finally:
        stub.reset_scripts(1)


@pytest.mark.parametrize("status", [401, 404, 500])
def test_error_statuses_are_http_errors_not_empty_pages(stub, status):
    stub.script("GET", EVENTS, [{"status": status, "json": {"detail": "no " * 100}}])
    with pytest.raises(errors.HTTPError) as e:
        poll(stub)
    assert (e.value.status, e.value.url, e.value.message) == (status, stub.base() + EVENTS, "request_failed")
    assert e.value.body_snippet == ('{"detail": "' + "no " * 100)[:200]


def test_failures_before_and_during_the_exchange(stub):
    stub.script("GET", EVENTS, [{"text": "<html>not json</html>", "ctype": "text/html"}])
    with pytest.raises(errors.HTTPError) as e:
        poll(stub)
    assert e.value.status == 0 and "error decoding response body" in str(e.value)
    stub.log()
    # Nothing is sent for a key that is no header value or a base URL that is not http(s).
    for kwargs in [{"api_key": "sk\r\nX-Injected: 1"},
                   {"backend_base_url": "file:///etc"}, {"backend_base_url": "ftp://127.0.0.1:%d" % stub.ports[0]},
                   {"backend_base_url": "not a url"}]:
        with pytest.raises(errors.HTTPError) as e:
            poll(stub, **kwargs)
        assert e.value.status == 0, kwargs
    # A key or a base URL holding a NUL is refused before anything is built.
    for kwargs in [{"api_key": "sk\x00"}, {"backend_base_url": stub.base() + "\x00"}]:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            poll(stub, **kwargs)
    assert stub.log() == []


def test_timeouts_and_argument_types(stub):
    stub.script("GET", EVENTS, [{"delay": 3, "json": []}])
    with pytest.raises(errors.HTTPError) as e:
        poll(stub, timeout_ms=100)
    assert "timed out" in str(e.value)
    for kwargs in [{"since_seq": 2 ** 63}, {"limit": -1}, {"timeout_ms": -5}, {"timeout_ms": 2 ** 64}]:
        with pytest.raises(OverflowError):
            poll(stub, **kwargs)
    for kwargs in [{"since_seq": 1.0}, {"limit": "3"}, {"api_key": 5}, {"job_id": None}]:
        with pytest.raises(TypeError):
            poll(stub, **kwargs)


# ---------------------------------------------------------------- memory in proportion


# A child's work: "ours" polls the page; "python" reads the same body with json.loads and
# builds the same per-event dicts in Python (the body fetched before, outside the
# measure). Both report their peak memory growth and a digest of what they made.
POLL_CHILD = r"""
import hashlib, urllib.request
import orvex_ai_py as m

mode, base = sys.argv[1:3]
m.poll_events("prompt_learning", "warm", backend_base_url=base)  # the runtime is started

def int64(v):
    return v if type(v) is int and -(1 << 63) <= v < (1 << 63) else None

def text(d, key):
    v = d.get(key)
    return v if type(v) is str else None

def first(*values):
    return next((v for v in values if v is not None), None)

def python_poll(body):
    page = json.loads(body)
    events = page if isinstance(page, list) else next(
        (page[k] for k in ("events", "data") if isinstance(page, dict) and isinstance(page.get(k), list)), [])
    out = []
    for e in events:
        d = e if isinstance(e, dict) else {}
        out.append({"seq": first(int64(d.get("seq")), int64(d.get("sequence")), -1),
                    "type": first(text(d, "type"), text(d, "event_type"), "unknown"),
                    "message": text(d, "message"), "data_json": d["data"] if "data" in d else e,
                    "ts": first(text(d, "ts"), text(d, "timestamp"), text(d, "created_at"))})
    return {"events": out}

body = None
if mode == "python":
    with urllib.request.urlopen(base + "/api/v1/offline/jobs/j1/events", timeout=60) as r:
        body = r.read()
start = reset_peak()
out = m.poll_events("prompt_learning", "j1", backend_base_url=base) if mode == "ours" else python_poll(body)
growth = peak_kib() - start
digest = hashlib.sha256(json.dumps(out["events"], sort_keys=True).encode()).hexdigest()
report({"growth_kib": growth, "events": len(out["events"]), "digest": digest})
"""


@pytest.mark.parametrize("kind, n", [("tiny", 200_000), ("realistic", 30_000)])
def test_a_page_costs_memory_in_proportion_to_its_objects(stub, kind, n):
    # Read once, straight into the objects returned: the peak growth stays within twice
    # what json.loads and the per-event dicts take in Python for the same answer (plus a
    # few MiB of the transport's own), where a tree per event made it 5 to 850 times.
    stub.script("GET", "/api/v1/offline/jobs/warm/events", [{"json": []}])
    stub.script("GET", EVENTS, [{"text": event_page(kind, n), "ctype": "application/json"}])
    results = {}
    for mode in ("ours", "python"):
        rc, value, err = run_child(POLL_CHILD, mode, stub.base(), timeout=120)
        assert rc == 0 and value, err[-2000:]
        results[mode] = value
    ours, python = results["ours"], results["python"]
    assert ours["events"] == python["events"] == n
    assert ours["digest"] == python["digest"]
    assert ours["growth_kib"] <= 2 * python["growth_kib"] + 16 * 1024, results
