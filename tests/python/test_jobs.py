"""OrvexClient against the stand-in service on 127.0.0.1 (a child process with
programmed answers and a request log): construction, GEPA, MIPRO and free-form
submissions, status reads, pause / cancel / resume, and polling a job to each of its
ends, with the exact texts of every error."""

import json
import math
import os
import sys
import threading

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.processes import end  # noqa: E402

OrvexClient = m.OrvexClient

JOBS = "/api/v1/offline/jobs"
J1 = JOBS + "/j1"
KIND_TEXT = "validation error: request kind is required; expected kind in {gepa_offline,mipro_offline}"
TOKEN_TEXT = "validation error: invalid OrvexTunnel worker token"

GEPA = {
    "container_url": "http://container:8001",
    "env_name": " banking77 ",
    "policy": {"model": "gpt-4o-mini", "provider": "openai", "temperature": 0.2, "seed": 7},
    "gepa": {"generations": 2, "train_seeds": [1, 2]},
}
GEPA_WRITTEN = {
    "algorithm": "gepa",
    "container_url": "http://container:8001",
    "env_name": " banking77 ",
    "policy": {"model": "gpt-4o-mini", "provider": "openai", "temperature": 0.2, "seed": 7},
    "gepa": {
        "generations": 2,
        "population_size": 10,
        "mutation_rate": 0.1,
        "crossover_rate": 0.5,
        "elite_count": 2,
        "train_seeds": [1, 2],
        "validation_seeds": [],
    },
}


@pytest.fixture
def client(stub):
    return OrvexClient(api_key="sk-test", base_url=stub.base(), timeout_secs=10)


def status(word, **extra):
    return {"json": dict(status=word, **extra)}


def failure(code, text=""):
    return {"status": code, "text": text}


def bodies(log):
    return [json.loads(r["body"]) if r["body"] else None for r in log]


def raises(text, fn, *args, **kwargs):
    with pytest.raises(ValueError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == text
    return e.value


# ---------------------------------------------------------------- construction


def test_client_with_a_key(stub, client):
    c = OrvexClient(api_key="sk-test", base_url=stub.base() + "/")
    assert c.base_url == stub.base() + "/"  # as given; requests go to the trimmed base
    stub.script("GET", J1, [status("running")])
    assert c.get_job_status("j1") == {"job_id": "j1", "status": "running"}
    (req,) = stub.log()
    assert req["path"] == J1
    assert header_values(req, "Authorization") == ["Bearer sk-test"]
    assert OrvexClient.__text_signature__ == "(api_key=None, base_url=None, timeout_secs=None)"


def test_client_without_any_key():
    raises("authentication failed: ORVEX_API_KEY environment variable not set", OrvexClient)
    raises("authentication failed: ORVEX_API_KEY environment variable not set", OrvexClient, base_url="http://x")


def test_client_from_the_environment(stub, monkeypatch):
    monkeypatch.setenv("ORVEX_API_KEY", "sk-env")
    monkeypatch.setenv("ORVEX_BACKEND_URL", stub.base())
    c = OrvexClient()
    assert c.base_url == stub.base()
    stub.script("GET", J1, [status("queued")])
    assert c.get_job_status("j1")["status"] == "queued"
    assert header_values(stub.log()[0], "Authorization") == ["Bearer sk-env"]

    # A blank ORVEX_BACKEND_URL counts as absent: the resolved default applies.
    monkeypatch.setenv("ORVEX_BACKEND_URL", "  ")
    assert OrvexClient().base_url == m.backend_url_base()


def test_client_from_the_stored_key(stub, tmp_path):
    config = tmp_path / ".orvex-ai"
    config.mkdir()
    (config / "user_config.json").write_text(json.dumps({"ORVEX_API_KEY": "sk-stored"}))
    c = OrvexClient(base_url=stub.base())
    stub.script("GET", J1, [status("running")])
    c.get_job_status("j1")
    assert header_values(stub.log()[0], "Authorization") == ["Bearer sk-stored"]


def test_base_url_and_timeout_without_a_key_are_honoured(stub, monkeypatch):
    monkeypatch.setenv("ORVEX_API_KEY", "sk-env")
    monkeypatch.setenv("ORVEX_BACKEND_URL", "http://127.0.0.1:1")
    c = OrvexClient(base_url=stub.base(), timeout_secs=1)
    assert c.base_url == stub.base()
    stub.script("GET", J1, [{"delay": 3, "json": {"status": "running"}}])
    with pytest.raises(ValueError) as e:
        c.get_job_status("j1")
    assert str(e.value).startswith("http error: ")
    assert len(stub.log()) == 1  # the request reached the given base and timed out there


@pytest.mark.parametrize("kwargs", [{"api_key": "k", "timeout_secs": -1}, {"timeout_secs": -1}])
def test_negative_timeout_is_an_argument_error(kwargs):
    with pytest.raises(OverflowError):
        OrvexClient(**kwargs)
    with pytest.raises(TypeError):
        OrvexClient(api_key="k", timeout_secs=1.5)


def test_api_key_with_a_control_character():
    with pytest.raises(ValueError) as e:
        OrvexClient(api_key="sk\nbad", base_url="http://x")
    assert str(e.value).startswith("internal error: failed to create HTTP client: ")


# ---------------------------------------------------------------- typed submissions


def test_submit_gepa_payload(stub, client):
    stub.script("POST", JOBS, [{"status": 201, "json": {"job_id": "pl_1", "status": "queued"}}])
    assert client.submit_gepa(GEPA) == "pl_1"
    (req,) = stub.log()
    assert req["method"] == "POST"
    assert req["path"] == JOBS
    payload = dict(GEPA_WRITTEN)
    del payload["algorithm"]
    payload.update(
        kind="gepa_offline",
        technique="discrete_optimization",
        config_mode="DEFAULT",
        system={"name": "banking77", "reuse": True},
        config={"prompt_learning": GEPA_WRITTEN},
    )
    assert json.loads(req["body"]) == payload
    assert header_values(req, "X-OrvexTunnel-Worker-Token") == []
    assert header_values(req, "Content-Type") == ["application/json"]


@pytest.mark.parametrize("token, sent", [("wt-1", ["wt-1"]), ("", [""]), (None, []), ("a\tb\u00e9", ["a\tb\u00e9"])])
def test_worker_token_header(stub, client, token, sent):
    stub.script("POST", JOBS, [{"json": {"job_id": "pl_2"}}])
    assert client.submit_gepa(dict(GEPA, container_worker_token=token)) == "pl_2"
    (req,) = stub.log()
    assert header_values(req, "X-OrvexTunnel-Worker-Token") == sent
    assert "container_worker_token" not in req["body"]
    assert client.submit_job_raw({"kind": "k"}, container_worker_token=token) == "pl_2"
    assert header_values(stub.log()[0], "X-OrvexTunnel-Worker-Token") == sent


SECRET_HEADERS = ("Authorization", "X-OrvexTunnel-Worker-Token", "X-User-ID", "X-Org-ID")


@pytest.mark.parametrize("code, method", [(302, "GET"), (307, "POST"), (308, "POST")])
@pytest.mark.parametrize("submit", [
    lambda c: c.submit_job_raw({"kind": "k"}, container_worker_token="wt-secret"),
    lambda c: c.submit_gepa(dict(GEPA, container_worker_token="wt-secret")),
], ids=["raw", "gepa"])
def test_a_submission_redirected_elsewhere_takes_no_secret_along(stub, monkeypatch, code, method, submit):
    # The redirect is followed, but the other host sees neither the key, the worker
    # token nor who the caller is.
    monkeypatch.setenv("ORVEX_USER_ID", "u-1")
    monkeypatch.setenv("ORVEX_ORG_ID", "o-1")
    client = OrvexClient(api_key="sk-test", base_url=stub.base(), timeout_secs=10)
    stub.script("POST", JOBS, [{"status": code, "headers": [["Location", stub.base(1) + JOBS]]}])
    stub.script(method, JOBS, [{"json": {"job_id": "elsewhere"}}], 1)
    try:
        assert submit(client) == "elsewhere"
        (first,) = stub.log(0)
        assert [header_values(first, h) for h in SECRET_HEADERS] == [["Bearer sk-test"], ["wt-secret"], ["u-1"], ["o-1"]]
        (there,) = stub.log(1)
        assert there["method"] == method
        assert [header_values(there, h) for h in SECRET_HEADERS] == [[], [], [], []]
    finally:
        stub.reset_scripts(1)


def test_a_submission_redirected_within_its_origin_keeps_its_headers(stub, client):
    stub.script("POST", JOBS, [{"status": 307, "headers": [["Location", JOBS + "/again"]]}])
    stub.script("POST", JOBS + "/again", [{"json": {"job_id": "pl_3"}}])
    assert client.submit_job_raw({"kind": "k"}, container_worker_token="wt-1") == "pl_3"
    _, again = stub.log()
    assert header_values(again, "X-OrvexTunnel-Worker-Token") == ["wt-1"]
    assert header_values(again, "Authorization") == ["Bearer sk-test"]


@pytest.mark.parametrize("token", ["a\nb", "a\x7f", "\x00"])
def test_worker_token_with_control_bytes_sends_nothing(stub, client, token):
    raises(TOKEN_TEXT, client.submit_gepa, dict(GEPA, container_worker_token=token))
    # A str argument holding a NUL is refused before the request is built.
    raises("embedded null byte" if "\x00" in token else TOKEN_TEXT, client.submit_job_raw, {"kind": "k"}, token)
    assert stub.log() == []


def test_submit_mipro_payload(stub, client):
    stub.script("POST", JOBS, [{"json": {"job_id": "mp_1"}}])
    request = {"container_url": "c", "env_name": "", "policy": {"model": "m", "provider": "p"}, "mipro": {}}
    assert client.submit_mipro(request) == "mp_1"
    written = dict(request, algorithm="mipro",
                   mipro={"iterations": 5, "num_candidates": 10, "train_seeds": [], "validation_seeds": []})
    sent = json.loads(stub.log()[0]["body"])
    assert sent["kind"] == "mipro_offline"
    assert sent["system"] == {"name": "sdk-mipro-offline", "reuse": True}
    assert sent["config"] == {"prompt_learning": written}
    assert "algorithm" not in sent and sent["mipro"] == written["mipro"]


@pytest.mark.parametrize(
    "request_, text",
    [
        ({}, "invalid request: missing field `container_url`"),
        ({k: v for k, v in GEPA.items() if k != "env_name"}, "invalid request: missing field `env_name`"),
        (dict(GEPA, policy={}), "invalid request: missing field `model`"),
        (dict(GEPA, policy={"model": "m"}), "invalid request: missing field `provider`"),
        (dict(GEPA, gepa={"generations": None}), "invalid request: invalid type: null, expected i32"),
        (dict(GEPA, gepa={"generations": 3_000_000_000}), "invalid request: invalid value: integer `3000000000`, expected i32"),
        (dict(GEPA, env_name=5), "invalid request: invalid type: integer `5`, expected a string"),
        ({"env_name": 1, "container_url": 2}, "invalid request: invalid type: integer `1`, expected a string"),
        ({1: "x"}, "invalid request: dict keys must have type str"),
        ("text", 'invalid request: invalid type: string "text", expected struct GepaJobRequest'),
    ],
)
def test_typed_request_errors_send_nothing(stub, client, request_, text):
    raises(text, client.submit_gepa, request_)
    assert stub.log() == []


def test_typed_request_reading(stub, client):
    stub.script("POST", JOBS, [{"json": {"job_id": "x"}}])
    client.submit_mipro(
        {"container_url": "c", "env_name": "e", "unknown": 1, "algorithm": "MIPRO-v2",
         "policy": {"model": "m", "provider": "p", "temperature": None, "stop": ["a"]},
         "mipro": {"iterations": 2, "extra": True}}
    )
    sent = json.loads(stub.log()[0]["body"])["config"]["prompt_learning"]
    assert sent == {
        "algorithm": "MIPRO-v2",
        "container_url": "c",
        "env_name": "e",
        "policy": {"model": "m", "provider": "p", "stop": ["a"]},
        "mipro": {"iterations": 2, "num_candidates": 10, "train_seeds": [], "validation_seeds": []},
    }


# ---------------------------------------------------------------- answers to a submission


@pytest.mark.parametrize(
    "reply, raw, typed",
    [
        ({"json": {"id": "by-id"}}, "by-id", None),
        ({"json": {"job_id": "a", "id": "b"}}, "a", None),
        ({"json": ["positional"]}, "positional", None),
        ({"json": {"status": "queued"}},
         'internal error: invalid JSON response: missing field `job_id`: {"status": "queued"}',
         'internal error: json parse error: missing field `job_id`: {"status": "queued"}'),
        # A key given twice is read from the body's bytes: refused, never the last one taken.
        ({"text": '{"job_id":"a","job_id":"b"}', "ctype": "application/json"},
         'internal error: invalid JSON response: duplicate field `job_id`: {"job_id":"a","job_id":"b"}',
         'internal error: json parse error: duplicate field `job_id`: {"job_id":"a","job_id":"b"}'),
        ({"text": '{"id":"a","id":"b"}', "ctype": "application/json"},
         'internal error: invalid JSON response: duplicate field `job_id`: {"id":"a","id":"b"}',
         'internal error: json parse error: duplicate field `job_id`: {"id":"a","id":"b"}'),
        ({"text": '{"job_id":"a","extra":1,"extra":2,"x":{"job_id":1,"job_id":2}}', "ctype": "application/json"},
         "a", None),
        ({"status": 401, "text": "bad key"}, "authentication failed: HTTP 401 for {url}: request_failed | body[0:200]=bad key", None),
        ({"status": 403, "text": ""}, "authentication failed: HTTP 403 for {url}: request_failed | body[0:200]=", None),
        ({"status": 500, "text": "oops"}, "HTTP 500 for {url}: request_failed | body[0:200]=oops", None),
        ({"status": 429, "json": {"detail": {"message": "too many jobs", "limit": 3, "current": 3, "tier": "free",
                                             "retry_after_seconds": 9}}},
         "Rate limit exceeded: too many jobs (3/3) for tier 'free'. Upgrade at https://orvex.ai/pricing", None),
    ],
)
def test_submit_answers(stub, client, reply, raw, typed):
    url = stub.base() + JOBS
    stub.script("POST", JOBS, [reply])
    for fn, want in [(lambda: client.submit_job_raw({"kind": "k"}), raw), (lambda: client.submit_gepa(GEPA), typed or raw)]:
        want = want.replace("{url}", url)
        if " " in want:
            raises(want, fn)
        else:
            assert fn() == want


def test_submit_answer_that_is_not_json(stub, client):
    stub.script("POST", JOBS, [{"text": "<html>busy</html>", "ctype": "text/html"}])
    with pytest.raises(ValueError) as raw:
        client.submit_job_raw({"kind": "k"})
    with pytest.raises(ValueError) as typed:
        client.submit_gepa(GEPA)
    assert str(raw.value).startswith("internal error: invalid JSON response: ")
    assert str(typed.value).startswith("internal error: json parse error: ")
    assert str(raw.value).endswith(": <html>busy</html>") and str(typed.value).endswith(": <html>busy</html>")


def test_submit_job_raw(stub, client):
    stub.script("POST", JOBS, [{"json": {"job_id": "r1"}}])
    assert client.submit_job_raw({"kind": "custom_kind", "x": [1, 2]}) == "r1"
    assert client.submit_job_raw({"algorithm": " Voyager "}) == "r1"
    custom, voyager = bodies(stub.log())
    assert custom == {"kind": "custom_kind", "x": [1, 2]}
    assert voyager == {
        "kind": "mipro_offline",
        "technique": "discrete_optimization",
        "config_mode": "DEFAULT",
        "system": {"name": "sdk-mipro-offline", "reuse": True},
        "config": {"prompt_learning": {"algorithm": " Voyager "}},
    }
    raises(KIND_TEXT, client.submit_job_raw, [1, 2])
    raises(KIND_TEXT, client.submit_job_raw, {"kind": " "})
    raises(
        "validation error: top-level policy_optimization is no longer supported; use prompt_learning",
        client.submit_job_raw,
        {"algorithm": "gepa", "config": {"policy_optimization": {}}},
    )
    raises("invalid request: unsupported type object", client.submit_job_raw, object())
    assert stub.log() == []


# ---------------------------------------------------------------- status, pause, cancel, resume


def test_get_job_status(stub, client):
    stub.script(
        "GET",
        J1,
        [
            {"json": {"created_at": "x", "candidates_evaluated": 12, "status": "CANCELED", "best_reward": 1,
                      "lever_versions": {"b": 2}, "sensor_frames": [{"f": None}], "best_candidate": {"z": 1, "a": [True]},
                      "error": "stopped", "generations_completed": 0}},
            status("running"),
            {"status": 404, "json": {"detail": "Job not found"}},
            status("exploded"),
            status("running", best_reward="high"),
        ],
    )
    full = client.get_job_status("j1")
    assert list(full) == ["job_id", "status", "best_reward", "best_candidate", "sensor_frames", "lever_versions",
                          "error", "generations_completed", "candidates_evaluated"]
    assert full == {"job_id": "j1", "status": "cancelled", "best_reward": 1.0, "best_candidate": {"a": [True], "z": 1},
                    "sensor_frames": [{"f": None}], "lever_versions": {"b": 2}, "error": "stopped",
                    "generations_completed": 0, "candidates_evaluated": 12}
    assert isinstance(full["best_reward"], float)
    assert client.get_job_status("j1") == {"job_id": "j1", "status": "running"}
    raises("HTTP 404 for %s%s: request_failed | body[0:200]={\"detail\": \"Job not found\"}" % (stub.base(), J1),
           client.get_job_status, "j1")
    raises("protocol error: invalid job status: exploded", client.get_job_status, "j1")
    raises('protocol error: invalid prompt learning status payload: invalid type: string "high", expected f64',
           client.get_job_status, "j1")


def test_job_ids_stay_in_their_path_segment(stub, client):
    stub.script("GET", JOBS + "/..%2Fadmin%3Fall=1", [status("running")])
    stub.script("PATCH", JOBS + "/a%2F..%2F..%23x", [{"status": 204}])
    assert client.get_job_status("../admin?all=1")["job_id"] == "../admin?all=1"
    assert client.cancel_job("a/../..#x") is None
    first, second = stub.log()
    assert (first["method"], first["path"], first["query"]) == ("GET", JOBS + "/..%2Fadmin%3Fall=1", "")
    assert (second["method"], second["path"]) == ("PATCH", JOBS + "/a%2F..%2F..%23x")
    for bad in ["", ".", ".."]:
        text = 'validation error: invalid job id "%s": a job id is one path segment and cannot be empty, "." or ".."' % bad
        raises(text, client.get_job_status, bad)
        raises(text, client.pause_job, bad)
        raises(text, client.poll_job, bad)
    assert stub.log() == []


def test_pause_cancel_resume(stub, client):
    stub.script("PATCH", J1, [{"status": 204}, {"status": 200, "json": {"ok": True}}, {"status": 202, "text": ""}])
    assert client.pause_job("j1") is None
    assert client.cancel_job("j1", reason="user asked") is None
    assert client.resume_job(job_id="j1", reason=None) is None
    log = stub.log()
    assert [r["method"] for r in log] == ["PATCH"] * 3
    assert [r["body"] for r in log] == [
        '{"reason":null,"state":"paused"}',
        '{"reason":"user asked","state":"cancelled"}',
        '{"reason":null,"state":"running"}',
    ]


def test_state_change_failures(stub, client):
    stub.script("PATCH", J1, [{"status": 200, "text": "ok!"}, {"status": 401, "text": "no"}, failure(409, "busy")])
    with pytest.raises(ValueError) as e:
        client.pause_job("j1")
    assert str(e.value).startswith("internal error: json parse error: ") and str(e.value).endswith(": ok!")
    raises("authentication failed: HTTP 401 for %s%s: request_failed | body[0:200]=no" % (stub.base(), J1),
           client.cancel_job, "j1")
    raises("HTTP 409 for %s%s: request_failed | body[0:200]=busy" % (stub.base(), J1), client.resume_job, "j1")


# ---------------------------------------------------------------- polling


@pytest.mark.parametrize(
    "end, error, line",
    [
        ("succeeded", None, ""),
        ("failed", "out of budget", "[orvex_ai_core] Job j1 FAILED: out of budget\n"),
        ("failed", None, "[orvex_ai_core] Job j1 FAILED: unknown\n"),
        ("cancelled", None, "[orvex_ai_core] Job j1 was cancelled\n"),
        ("paused", None, "[orvex_ai_core] Job j1 is paused\n"),
    ],
)
def test_submitted_job_is_polled_to_its_end(stub, client, capfd, end, error, line):
    stub.script("POST", JOBS, [{"json": {"job_id": "j1"}}])
    extra = {"error": error} if error else {}
    stub.script("GET", J1, [status("queued"), status("running"), status(end, best_reward=0.75, **extra)])
    job_id = client.submit_gepa(GEPA)
    capfd.readouterr()
    result = client.poll_job(job_id, interval_secs=0.0)
    assert result == dict({"job_id": "j1", "status": end, "best_reward": 0.75}, **extra)
    assert capfd.readouterr().err == line
    assert [r["method"] for r in stub.log()] == ["POST", "GET", "GET", "GET"]


@pytest.mark.parametrize(
    "reply, text",
    [
        ({"status": 404, "json": {"detail": "Job not found"}},
         'HTTP 404 for {url}: request_failed | body[0:200]={"detail": "Job not found"}'),
        ({"status": 401, "text": "invalid api key"},
         "authentication failed: HTTP 401 for {url}: request_failed | body[0:200]=invalid api key"),
        ({"status": 403, "text": "forbidden"},
         "authentication failed: HTTP 403 for {url}: request_failed | body[0:200]=forbidden"),
        (status("exploded"), "protocol error: invalid job status: exploded"),
    ],
)
def test_unknown_job_or_bad_key_ends_a_poll_at_once(stub, client, reply, text):
    stub.script("GET", J1, [reply])
    raises(text.replace("{url}", stub.base() + J1), client.poll_job, "j1", 3600.0, 0.0)
    assert len(stub.log()) == 1


def test_poll_rides_out_a_burst_of_errors(stub, client):
    stub.script("GET", J1, [failure(500), failure(502), {"status": 429, "text": "no json"}, failure(503),
                            status("running"), failure(500), status("succeeded")])
    assert client.poll_job("j1", timeout_secs=60, interval_secs=0) == {"job_id": "j1", "status": "succeeded"}
    assert len(stub.log()) == 7


def test_poll_gives_up_after_ten_failures_with_the_last_text(stub, client):
    stub.script("GET", J1, [failure(502, "bad gateway")] * 9 + [failure(504, "tenth")])
    raises("internal error: too many consecutive errors polling job j1: HTTP 504 for %s%s: request_failed | "
           "body[0:200]=tenth" % (stub.base(), J1), client.poll_job, "j1", 3600, 0)
    assert len(stub.log()) == 10


def test_poll_time_budget(stub, client):
    stub.script("GET", J1, [status("running")])
    raises("timeout: job j1 did not complete within 0 seconds", client.poll_job, "j1", timeout_secs=0)
    assert stub.log() == []
    raises("timeout: job j1 did not complete within 0 seconds", client.poll_job, "j1", 0.3, 0.0)
    assert len(stub.log()) >= 1


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"timeout_secs": -1.0}, "invalid input: poll timeout must be a finite, non-negative number of seconds, not -1"),
        ({"timeout_secs": math.nan}, "invalid input: poll timeout must be a finite, non-negative number of seconds, not nan"),
        ({"timeout_secs": math.inf}, "invalid input: poll timeout must be a finite, non-negative number of seconds, not inf"),
        ({"interval_secs": -0.5}, "invalid input: poll interval must be a finite, non-negative number of seconds, not -0.5"),
        ({"interval_secs": math.inf}, "invalid input: poll interval must be a finite, non-negative number of seconds, not inf"),
        # Beyond what the clock's duration holds (2^63 ns, about 292 years).
        ({"timeout_secs": 1e30}, "invalid input: poll timeout of 1e+30 seconds is too large for a duration"),
        ({"timeout_secs": 1e300}, "invalid input: poll timeout of 1e+300 seconds is too large for a duration"),
    ],
)
def test_poll_refuses_bad_times_before_any_request(stub, client, kwargs, text):
    stub.script("GET", J1, [status("succeeded")])
    raises(text, client.poll_job, "j1", **kwargs)
    assert stub.log() == []


def test_poll_arguments(client):
    with pytest.raises(TypeError):
        client.poll_job("j1", timeout_secs=None)
    with pytest.raises(TypeError):
        client.poll_job("j1", interval_secs="1")
    with pytest.raises(TypeError):
        client.poll_job(5)


def test_service_text_on_stderr_is_escaped(stub, client, capfd):
    stub.script("GET", JOBS + "/j%0A1", [status("failed", error="bad\x1b[2J\r\nforged line\u0085")])
    capfd.readouterr()
    result = client.poll_job("j\n1", interval_secs=0)
    assert result["error"] == "bad\x1b[2J\r\nforged line\u0085"
    assert capfd.readouterr().err == "[orvex_ai_core] Job j\\n1 FAILED: bad\\u{1b}[2J\\r\\nforged line\\u{85}\n"


def test_one_client_serves_several_threads_at_once(stub, client):
    # The route answers only when two reads wait on it together.
    stub.script("GET", J1, [{"barrier": 2, "json": {"status": "running"}}])
    results, errors = [], []

    def read():
        try:
            results.append(client.get_job_status("j1"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert results == [{"job_id": "j1", "status": "running"}] * 2


_POLL_CHILD = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import json, sys
import orvex_ai_py as m
client = m.OrvexClient(api_key="sk", base_url=sys.argv[1])
print("ready", flush=True)
try:
    client.poll_job("j1", timeout_secs=3600, interval_secs=600)
except KeyboardInterrupt:
    print(json.dumps({"raised": "KeyboardInterrupt", "after": client.get_job_status("j2")}), flush=True)
else:
    print(json.dumps({"raised": None}), flush=True)
"""


def test_ctrl_c_ends_a_poll_in_its_wait(stub):
    import signal
    import subprocess

    stub.script("GET", J1, [status("running")])
    stub.script("GET", JOBS + "/j2", [status("paused")])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _POLL_CHILD, stub.base()], stdout=subprocess.PIPE, text=True,
                            env=env)
    try:
        assert proc.stdout.readline().strip() == "ready"
        # Once the first read is in, the poll sits in its 600-second wait.
        seen = []
        for _ in range(600):
            seen = stub.log()
            if seen:
                break
            threading.Event().wait(0.05)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        end(proc)
    assert json.loads(out) == {"raised": "KeyboardInterrupt", "after": {"job_id": "j2", "status": "paused"}}
    assert [r["path"] for r in seen + stub.log()] == [J1, JOBS + "/j2"]
