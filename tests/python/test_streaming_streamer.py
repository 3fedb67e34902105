"""StreamConfig, StreamEndpoints and JobStreamer against the stand-in service on
127.0.0.1: presets and builders as seen through the polls, endpoint sets and their
fallbacks, message dicts, the events cursor, caps and filters, the run to a terminal
status, its failures, the interpreter lock and Ctrl-C."""

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.processes import end  # noqa: E402
from support.event_pages import event_page  # noqa: E402
from support.peak_memory import run_child  # noqa: E402

StreamConfig, StreamEndpoints, JobStreamer = m.StreamConfig, m.StreamEndpoints, m.JobStreamer

J = "/learning/jobs/j1"
KEYS = ["stream_type", "timestamp", "job_id", "data", "seq", "step", "phase", "event_type", "level"]


def streamer(stub, endpoints=None, config=None, job_id="j1", key="sk-test"):
    return JobStreamer(stub.base(), key, job_id, endpoints=endpoints, config=config)


def fast(config=None):
    config = config or StreamConfig()
    config.with_interval(0)
    return config


def paths(stub, i=0):
    return [r["path"] + ("?" + r["query"] if r["query"] else "") for r in stub.log(i)]


def status(word, **extra):
    return {"json": dict(extra, status=word)}


# ---------------------------------------------------------------- StreamConfig and StreamEndpoints


def test_endpoint_sets_from_python():
    e = StreamEndpoints()
    assert (e.status, e.events, e.metrics, e.timeline, e.events_stream_url()) == (None,) * 5
    lp = StreamEndpoints.learning("j/1")
    assert (lp.status, lp.events, lp.metrics, lp.timeline) == (
        "/learning/jobs/j%2F1", "/learning/jobs/j%2F1/events", "/learning/jobs/j%2F1/metrics",
        "/learning/jobs/j%2F1/timeline")
    pl = StreamEndpoints.prompt_learning("j1")
    assert (pl.status, pl.timeline, pl.events_stream_url()) == (
        "/api/v1/offline/jobs/j1", None, "/api/v1/offline/jobs/j1/events/stream")
    assert StreamEndpoints.sft("j1").metrics == "/sft/jobs/j1/metrics"
    assert StreamEndpoints.graph_optimization("j1").events == "/graphs/optimization/jobs/j1/events"
    c = StreamEndpoints.custom(status="/s", timeline="http://other/t")
    assert (c.status, c.events, c.metrics, c.timeline) == ("/s", None, None, "http://other/t")
    assert c.with_event_strict("/e") is None and c.events_stream_url() is None
    for bad in [lambda: StreamEndpoints.learning(1), lambda: StreamEndpoints.custom(status=5),
                lambda: StreamEndpoints().with_status_strict(None), lambda: StreamEndpoints("x")]:
        with pytest.raises(TypeError):
            bad()
    assert StreamEndpoints.__text_signature__ == "()"


def test_config_methods_change_in_place_and_refuse_bad_values():
    c = StreamConfig()
    assert c.enable_stream("events") is None and c.with_levels(["error"]) is None
    for word in ["Status", "EVENTS", "metric", "", " timeline"]:
        with pytest.raises(ValueError) as e:
            c.enable_stream(word)
        assert str(e.value) == "unknown stream type"
        with pytest.raises(ValueError):
            c.disable_stream(word)
    for seconds, text in [(-1, "-1"), (math.nan, "nan"), (math.inf, "inf")]:
        with pytest.raises(ValueError) as e:
            c.with_interval(seconds)
        assert str(e.value) == "interval must be a finite, non-negative number of seconds, not %s" % text
    with pytest.raises(ValueError) as e:
        c.with_sample_rate(math.nan)
    assert str(e.value) == "sample rate must be a number, not nan"
    with pytest.raises(OverflowError):
        c.set_max_events_per_poll(-1)
    for bad in [lambda: c.with_levels("error"), lambda: c.with_levels([1]), lambda: c.with_interval("1"),
                lambda: c.set_max_events_per_poll(1.0), lambda: StreamConfig(1)]:
        with pytest.raises(TypeError):
            bad()
    assert all(isinstance(p, StreamConfig) for p in
               [StreamConfig.all(), StreamConfig.minimal(), StreamConfig.errors_only(), StreamConfig.metrics_only()])


# ---------------------------------------------------------------- polls


def test_poll_status_and_the_endpoint_walk(stub):
    stub.script("GET", J, [status("running", progress=0.5)])
    s = streamer(stub)
    assert s.poll_status() == {"progress": 0.5, "status": "running"}
    (req,) = stub.log()
    assert header_values(req, "authorization") == ["Bearer sk-test"]
    # 404 everywhere: None; JSON null: None as well.
    stub.reset_scripts()
    assert s.poll_status() is None
    stub.script("GET", J, [{"json": None}])
    assert s.poll_status() is None
    # A 404 moves on to the fallback; a 500 ends the walk.
    stub.script("GET", J, [{"status": 404, "json": {}}])
    stub.script("GET", "/fallback", [status("queued")])
    e = StreamEndpoints.learning("j1")
    e.with_status_strict("/fallback")
    e.with_status_strict("/never")
    s2 = streamer(stub, endpoints=e)
    stub.log()
    assert s2.poll_status() == {"status": "queued"}
    assert paths(stub) == [J, "/fallback"]
    stub.script("GET", J, [{"status": 500, "text": "boom"}])
    with pytest.raises(ValueError) as err:
        s2.poll_status()
    assert str(err.value) == "HTTP 500 for %s%s: request_failed | body[0:200]=boom" % (stub.base(), J)
    assert paths(stub) == [J]
    stub.script("GET", J, [{"text": "not json"}])
    with pytest.raises(ValueError) as err:
        s2.poll_status()
    assert str(err.value).startswith("protocol error: ")


def test_event_messages_and_the_cursor(stub):
    stub.script("GET", J + "/events", [
        {"json": {"events": [{"seq": 3, "type": "a", "level": "info", "data": {"z": 1, "y": 2}}, {"seq": 7, "type": 5},
                             {"seq": 5}, {"type": "no-seq"}, {"seq": 9, "type": "sft.loss"}]}},
        {"json": [{"seq": 10, "type": "b"}, {"type": "no-seq"}]},
        {"json": {"items": []}},
    ])
    s = streamer(stub)
    first = s.poll_events()
    assert [list(d) for d in first] == [KEYS] * 4
    assert [(d["seq"], d["event_type"], d["level"]) for d in first] == [(3, "a", "info"), (7, None, None),
                                                                         (5, None, None), (0, "no-seq", None)]
    assert first[0]["data"] == {"data": {"y": 2, "z": 1}, "level": "info", "seq": 3, "type": "a"}
    assert {d["stream_type"] for d in first} == {"events"} and {d["job_id"] for d in first} == {"j1"}
    assert all(d["step"] is None and d["phase"] is None for d in first)
    assert first[0]["timestamp"].endswith("+00:00")
    # The cursor covers every seq gone through, the filtered seq 9 too; an event without
    # a seq comes back in every poll that reads it.
    second = s.poll_events()
    assert [(d["seq"], d["event_type"]) for d in second] == [(10, "b"), (0, "no-seq")]
    assert s.poll_events() == []
    assert paths(stub) == [J + "/events", J + "/events?since_seq=9", J + "/events?since_seq=10"]


def test_caps_filters_and_disabled_streams(stub):
    page = [{"seq": i, "type": "t", "level": "error" if i % 2 else "info"} for i in range(1, 6)]
    stub.script("GET", J + "/events", [{"events_since": page}])
    capped = StreamConfig()
    capped.set_max_events_per_poll(2)
    s = streamer(stub, config=capped)
    assert [d["seq"] for d in s.poll_events()] == [1, 2]
    assert [d["seq"] for d in s.poll_events()] == [3, 4]
    none = StreamConfig.all()
    none.set_max_events_per_poll(0)
    assert streamer(stub, config=none).poll_events() == []
    errors = StreamConfig.errors_only()
    assert [d["seq"] for d in streamer(stub, config=errors).poll_events()] == [1, 3, 5]
    # Levels from any sequence of str: a UserList or a deque filters as a list does.
    import collections

    for levels in (["error"], collections.UserList(["error"]), collections.deque(["error"]), ("error",)):
        by_level = StreamConfig()
        by_level.with_levels(levels)
        assert [d["seq"] for d in streamer(stub, config=by_level).poll_events()] == [1, 3, 5]
    uncapped = StreamConfig()
    uncapped.set_max_events_per_poll(5)
    uncapped.set_max_events_per_poll(None)
    assert len(streamer(stub, config=uncapped).poll_events()) == 5
    stub.log()
    # Disabled streams send nothing; the status is polled whatever the configuration.
    minimal = StreamConfig.minimal()
    stub.script("GET", J, [status("running")])
    s = streamer(stub, config=minimal)
    assert s.poll_events() == [] and s.poll_metrics() == []
    assert s.poll_status() == {"status": "running"}
    assert paths(stub) == [J]


def test_the_streamer_copies_its_config_and_endpoints(stub):
    config = StreamConfig.minimal()
    endpoints = StreamEndpoints.custom(status="/s")
    s = streamer(stub, endpoints=endpoints, config=config)
    config.enable_stream("events")
    endpoints.with_event_strict("/e")
    stub.script("GET", "/e", [{"json": [{"seq": 1}]}])
    assert s.poll_events() == []
    assert stub.log() == []
    for kwargs in [{"endpoints": StreamConfig()}, {"config": StreamEndpoints()}, {"config": {}}]:
        with pytest.raises(TypeError):
            streamer(stub, **kwargs)
    with pytest.raises(TypeError):
        JobStreamer(stub.base(), None, "j1")


def test_metric_messages(stub):
    stub.script("GET", J + "/metrics", [
        {"json": {"points": [{"name": "loss", "step": 1, "value": 0.5}, {"name": "acc"}], "metrics": [{"x": 1}]}},
        {"json": {"points": {}, "metrics": [{"name": "m", "step": 2.0}]}},
        {"json": [{"step": 4}]},
    ])
    s = streamer(stub)
    first = s.poll_metrics()
    assert [(d["stream_type"], d["step"], d["seq"], d["data"]) for d in first] == [
        ("metrics", 1, None, {"name": "loss", "step": 1, "value": 0.5}), ("metrics", 0, None, {"name": "acc"})]
    assert [list(d) for d in first] == [KEYS] * 2
    assert [(d["step"], d["data"]) for d in s.poll_metrics()] == [(0, {"name": "m", "step": 2.0})]
    assert [d["step"] for d in s.poll_metrics()] == [4]


def test_bad_settings_are_value_errors(stub):
    with pytest.raises(ValueError) as e:
        streamer(stub, key="sk\nX: 1").poll_status()
    assert str(e.value) == "internal error: Failed to create HTTP client: invalid api key characters"
    for base in ["ftp://127.0.0.1:%d" % stub.ports[0], "file:///etc", "not a url"]:
        with pytest.raises(ValueError) as e:
            JobStreamer(base, "", "j1").poll_status()
        assert str(e.value).startswith("http error: "), base
    assert stub.log() == []


@pytest.mark.parametrize("bad", ["", ".", ".."])
def test_a_job_id_that_is_no_path_segment_is_refused_before_any_request(stub, bad):
    """"..", "." and "" would lead the polls (with the API key) to the job listing or
    the service's other routes: every family refuses them, and so does a streamer left
    with its default endpoints; nothing reaches the stand-in."""
    text = f'validation error: invalid job id "{bad}": a job id is one path segment and cannot be empty, "." or ".."'
    for family in (StreamEndpoints.learning, StreamEndpoints.prompt_learning, StreamEndpoints.sft,
                   StreamEndpoints.graph_optimization):
        with pytest.raises(ValueError) as e:
            family(bad)
        assert type(e.value) is ValueError and str(e.value) == text
    s = JobStreamer(stub.base(), "secret-key", bad, config=fast())
    for call in (s.poll_status, s.poll_events, s.poll_metrics, s.stream_until_terminal):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    assert stub.log() == [] and stub.log(1) == []
    # Endpoints of the caller's own that carry no job id are followed as given.
    stub.script("GET", "/own/status", [status("succeeded")])
    own = JobStreamer(stub.base(), "k", bad, endpoints=StreamEndpoints.custom(status="/own/status"))
    assert own.stream_until_terminal() == {"status": "succeeded"}
    assert paths(stub) == ["/own/status"]


def test_one_api_prefix_on_a_base_ending_in_api(stub):
    stub.script("GET", "/api/v1/offline/jobs/j1", [status("running")])
    s = JobStreamer(stub.base() + "/api/", "", "j1", endpoints=StreamEndpoints.prompt_learning("j1"))
    assert s.poll_status() == {"status": "running"}
    assert paths(stub) == ["/api/v1/offline/jobs/j1"]


# ---------------------------------------------------------------- stream_until_terminal


def test_a_run_to_the_terminal_status(stub):
    stub.script("GET", J, [status("queued"), status("running"), status("succeeded", best=1.0)])
    stub.script("GET", J + "/events", [
        {"events_since": [{"seq": 1}, {"seq": 2}]},
        {"events_since": [{"seq": 1}, {"seq": 2}, {"seq": 3}]},
        {"events_since": [{"seq": 1}, {"seq": 2}, {"seq": 3}, {"seq": 4}]},
    ])
    s = streamer(stub, config=fast())
    assert s.stream_until_terminal() == {"best": 1.0, "status": "succeeded"}
    assert paths(stub) == [J, J + "/events", J + "/metrics", J + "/timeline",
                           J, J + "/events?since_seq=2", J + "/metrics", J + "/timeline",
                           J, J + "/events?since_seq=3"]
    # The cursor stays with the object: a later poll asks only for newer events.
    assert s.poll_events() == []
    assert paths(stub) == [J + "/events?since_seq=4"]
    # Calling again restarts the loop from there.
    stub.script("GET", J, [status("paused")])
    assert s.stream_until_terminal() == {"status": "paused"}


@pytest.mark.parametrize("word", ["completed", "succeeded", "failed", "error", "paused", "canceled", "cancelled"])
def test_terminal_words(stub, word):
    stub.script("GET", J, [status(word)])
    assert streamer(stub, config=fast(StreamConfig.minimal())).stream_until_terminal() == {"status": word}


def test_other_words_keep_the_loop_going_until_no_status_endpoint_answers(stub):
    # Six bodies that are not terminal, then 404: the run ends with an error instead of
    # looping on forever.
    stub.script("GET", J, [status("Completed"), status(" failed"), {"json": {"status": 1}}, {"json": {}},
                           {"json": [1]}, status("done"), {"status": 404}])
    s = streamer(stub, endpoints=StreamEndpoints.custom(status=J), config=fast(StreamConfig.minimal()))
    with pytest.raises(ValueError) as err:
        s.stream_until_terminal()
    assert str(err.value) == "HTTP 404 for %s%s: status_not_found" % (stub.base(), J)
    assert paths(stub) == [J] * 7


def test_failures_end_a_run(stub):
    config = StreamConfig()
    config.with_interval(0)
    stub.script("GET", J, [status("running")])
    stub.script("GET", J + "/metrics", [{"status": 502, "text": "bad gateway"}])
    s = streamer(stub, config=config)
    with pytest.raises(ValueError) as e:
        s.stream_until_terminal()
    assert str(e.value) == "HTTP 502 for %s%s/metrics: request_failed | body[0:200]=bad gateway" % (stub.base(), J)
    # The object stays usable.
    assert s.poll_status() == {"status": "running"}
    with pytest.raises(ValueError) as e:
        streamer(stub, endpoints=StreamEndpoints()).stream_until_terminal()
    assert str(e.value) == "invalid input: job j1 cannot be followed: the streamer has no status endpoint"


def test_the_interpreter_lock_is_released_during_a_run(stub):
    # Two streamers in two threads reach the status route together: it answers only when
    # both wait on it, which cannot happen while one of them holds the interpreter lock.
    stub.script("GET", J, [{"barrier": 2, "json": {"status": "succeeded"}}])
    results, errors = [], []

    def run():
        try:
            results.append(streamer(stub, config=fast()).stream_until_terminal())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and results == [{"status": "succeeded"}] * 2


def test_calls_on_one_object_are_served_one_after_the_other(stub):
    stub.script("GET", J, [{"delay": 0.3, "json": {"status": "running"}}])
    s = streamer(stub)
    results = []
    threads = [threading.Thread(target=lambda: results.append(s.poll_status())) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [{"status": "running"}] * 3


_CHILD = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import json, sys
import orvex_ai_py as m
c = m.StreamConfig.minimal()
c.with_interval(600)
s = m.JobStreamer(sys.argv[1], "sk", "j1", config=c)
print("ready", flush=True)
try:
    s.stream_until_terminal()
except KeyboardInterrupt:
    print(json.dumps({"raised": "KeyboardInterrupt", "after": s.poll_status()}), flush=True)
else:
    print(json.dumps({"raised": None}), flush=True)
"""


def test_ctrl_c_ends_a_run_in_its_wait(stub):
    stub.script("GET", J, [status("running"), status("running"), status("cancelled")])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _CHILD, stub.base()], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "ready"
        # Once the first status read is in, the run sits in its 600-second pause.
        seen = []
        for _ in range(600):
            seen = stub.log()
            if seen:
                break
            time.sleep(0.05)
        time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        end(proc)
    assert json.loads(out) == {"raised": "KeyboardInterrupt", "after": {"status": "running"}}
    assert [r["path"] for r in seen + stub.log()] == [J, J]


# ---------------------------------------------------------------- answers read straight into objects


def test_sampling_and_keys_read_the_objects_as_the_text_gives_them(stub):
    # The sampling hash is SipHash-1-3 of the event's compact text (keys sorted) and one
    # 0xFF byte; CPython's hash() of bytes under PYTHONHASHSEED=0 is the same function.
    events = [{"seq": i, "type": "t", "text": "\u00e9\u0001\"\\" * (i % 3), "f": 0.5, "n": None,
               "l": [1, -2, True, {"b": 1, "a": [2.25]}]} for i in range(200)]
    oracle = subprocess.run(
        [sys.executable, "-c", "import json, sys\n"
         "events = json.load(sys.stdin)\n"
         "texts = [json.dumps(e, sort_keys=True, separators=(',', ':'), ensure_ascii=False) for e in events]\n"
         "print(json.dumps([e['seq'] for e, t in zip(events, texts)\n"
         "                  if hash(t.encode() + b'\\xff') % (1 << 64) <= 1 << 63]))"],
        input=json.dumps(events), capture_output=True, text=True, timeout=30, env=dict(os.environ, PYTHONHASHSEED="0"))
    assert oracle.returncode == 0, oracle.stderr
    wanted = json.loads(oracle.stdout)
    assert 60 < len(wanted) < 140
    stub.script("GET", J + "/events", [{"json": {"events": events}}])
    half = StreamConfig.all()
    half.with_sample_rate(0.5)
    s = streamer(stub, config=half)
    assert [d["seq"] for d in s.poll_events()] == wanted


STREAMER_CHILD = r"""
import urllib.request
from datetime import datetime, timezone
import orvex_ai_py as m

mode, base = sys.argv[1:3]
def streamer(job):
    return m.JobStreamer(base, "", job, m.StreamEndpoints.prompt_learning(job), m.StreamConfig.all())
streamer("warm").poll_events()  # the runtime is started

def python_messages(body, seen):
    page = json.loads(body)
    items = page.get("events") if isinstance(page, dict) else page
    out = []
    for e in items if isinstance(items, list) else []:
        d = e if isinstance(e, dict) else {}
        seq = d.get("seq") if type(d.get("seq")) is int else None
        seen.add("event:%d" % seq if seq is not None else
                 "event:~" + json.dumps(e, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
        text = lambda k: d.get(k) if type(d.get(k)) is str else None
        out.append({"stream_type": "events", "timestamp": datetime.now(timezone.utc).isoformat(), "job_id": "j1",
                    "data": e, "seq": seq or 0, "step": None, "phase": None, "event_type": text("type"),
                    "level": text("level")})
    return out

s, body, seen = streamer("j1"), None, set()
if mode == "python":
    with urllib.request.urlopen(base + "/api/v1/offline/jobs/j1/events", timeout=60) as r:
        body = r.read()
start = reset_peak()
out = s.poll_events() if mode == "ours" else python_messages(body, seen)
growth = peak_kib() - start
report({"growth_kib": growth, "events": len(out),
        "same": [{k: v for k, v in d.items() if k != "timestamp"} for d in out[:50]]})
"""


@pytest.mark.parametrize("kind, n", [("tiny", 200_000), ("realistic", 30_000)])
def test_a_page_of_events_costs_memory_in_proportion_to_its_messages(stub, kind, n):
    stub.script("GET", "/api/v1/offline/jobs/warm/events", [{"json": []}])
    stub.script("GET", "/api/v1/offline/jobs/j1/events", [{"text": event_page(kind, n), "ctype": "application/json"}])
    results = {}
    for mode in ("ours", "python"):
        rc, value, err = run_child(STREAMER_CHILD, mode, stub.base(), timeout=120)
        assert rc == 0 and value, err[-2000:]
        results[mode] = value
    ours, python = results["ours"], results["python"]
    assert ours["events"] == python["events"] == n
    assert ours["same"] == python["same"]
    assert ours["growth_kib"] <= 2 * python["growth_kib"] + 16 * 1024, {k: v["growth_kib"] for k, v in results.items()}
