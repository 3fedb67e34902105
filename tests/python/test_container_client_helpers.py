"""The container probe, rollout-response building and the tracing settings: their
Python functions against a stand-in container and real directories, and the
environment writer (variables that core code sets from Python are seen by os.environ)."""

import os
import re
import stat
import sys
import threading
import time

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import ValidationError

sys.path.insert(0, os.path.dirname(__file__))
from support.container_stub import ContainerStub  # noqa: E402
from support.flood_stub import FloodServer  # noqa: E402
from support.service_env import remove_steering_variables  # noqa: E402

MINIMAL = {"trace_correlation_id": "tc-1", "env": {}, "policy": {}}
STAMP = r"\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d"
TRACING_VARS = (
    "CONTAINER_TRACING_ENABLED", "CONTAINER_SFT_OUTPUT_DIR", "SFT_OUTPUT_DIR", "TURSO_LOCAL_DB_URL", "LIBSQL_URL",
    "ORVEX_TRACES_DB", "CONTAINER_TRACE_DB_PATH", "SQLD_DB_PATH", "LIBSQL_DEFAULT_URL",
)


@pytest.fixture(scope="module")
def box():
    with ContainerStub() as s:
        yield s


@pytest.fixture(autouse=True)
def fresh(box, monkeypatch, tmp_path):
    for name in TRACING_VARS:
        monkeypatch.delenv(name, raising=False)
    remove_steering_variables(monkeypatch, lambda name: name.startswith("ORVEX_") or name.lower().endswith("_proxy"))
    monkeypatch.chdir(tmp_path)
    box.reset()
    yield
    box.reset()


def header(entry, name):
    return [v for k, v in entry["headers"] if k.lower() == name.lower()]


# ---------------------------------------------------------------- container_health_check


def test_probe_head_first(box, monkeypatch):
    monkeypatch.setenv("ORVEX_USER_ID", "u-1")
    assert m.container_health_check(box.url("/health")) == {"ok": True, "status": 200}
    (entry,) = box.log()
    assert entry["method"] == "HEAD" and entry["target"] == "/health"
    # No credentials and no identity headers.
    assert header(entry, "Authorization") == [] and header(entry, "X-User-ID") == []


@pytest.mark.parametrize(
    "head, get, result, methods",
    [
        ({"status": 405}, {"status": 200}, {"ok": True, "status": 200}, ["HEAD", "GET"]),
        ({"status": 404}, {"status": 404}, {"ok": False, "status": None}, ["HEAD", "GET"]),
        ({"status": 500}, {"status": 301}, {"ok": True, "status": 301}, ["HEAD", "GET"]),  # no Location: the final answer
        ({"status": 304}, None, {"ok": True, "status": 304}, ["HEAD"]),
        ({"status": 204}, None, {"ok": True, "status": 204}, ["HEAD"]),
        ({"status": 400}, {"status": 399}, {"ok": True, "status": 399}, ["HEAD", "GET"]),
    ],
)
def test_probe_statuses(box, head, get, result, methods):
    box.program("HEAD", "/", head)
    if get:
        box.program("GET", "/", get)
    assert m.container_health_check(box.base) == result
    # The URL itself is asked, not its /health.
    assert [(e["method"], e["path"]) for e in box.log()] == [(x, "/") for x in methods]


def test_probe_of_nothing_is_no_error(box):
    for url in ("http://127.0.0.1:9/", "not a url", "", "localhost:%d" % box.port, "ftp://127.0.0.1/", "file:///etc/passwd"):
        assert m.container_health_check(url) == {"ok": False, "status": None}, url
    assert box.log() == []
    with pytest.raises(TypeError):
        m.container_health_check(None)


def test_probe_follows_redirects(box):
    box.program("HEAD", "/old", {"status": 302, "headers": [["Location", "/health"]]})
    assert m.container_health_check(box.url("/old")) == {"ok": True, "status": 200}
    assert [e["path"] for e in box.log()] == ["/old", "/health"]


@pytest.mark.parametrize("path", ["/stall", "/endless"])
def test_probe_reads_no_body(path):
    # HEAD is refused; the GET's 200 counts once its head is in, whatever its body does
    # (never comes, or never ends): the transfer is ended at once, not read.
    with FloodServer() as f:
        t0 = time.monotonic()
        assert m.container_health_check(f.url(path)) == {"ok": True, "status": 200}
        assert time.monotonic() - t0 < 10  # the request's own time-out is 30 s
        closed = f.closed_after(path)
        assert closed is not None and closed < 10


@pytest.mark.parametrize("path", ["/stall", "/endless"])
@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
def test_probe_waits_for_no_redirect_body(path, code):
    # HEAD is refused; the GET is redirected by an answer whose body never comes (or
    # never ends): the redirect is followed at once, and the answer is that of /ok.
    with FloodServer() as f:
        f.routes["/ok"] = (200, {"ok": True})
        t0 = time.monotonic()
        result = m.container_health_check(f.url("%s?status=%d&location=/ok" % (path, code)))
        assert result == {"ok": True, "status": 200}
        assert time.monotonic() - t0 < 10  # the request's own time-out is 30 s
        closed = f.closed_after(path)
        assert closed is not None and closed < 10


def test_probe_of_a_redirect_chain_whose_last_hop_stalls():
    # The last hop's status counts, its body is never read: /stall answers 200 after a
    # redirect that itself never ends.
    with FloodServer() as f:
        t0 = time.monotonic()
        result = m.container_health_check(f.url("/endless?status=302&location=/stall"))
        assert result == {"ok": True, "status": 200}
        assert time.monotonic() - t0 < 10


def test_probe_lets_other_threads_run(box):
    box.program("HEAD", "/", {"gate": "probe", "status": 200})
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", m.container_health_check(box.base)))
    t.start()
    assert len(box.wait_for_requests(1)) == 1
    box.gate("probe").set()
    t.join(10)
    assert out["r"] == {"ok": True, "status": 200}


# ---------------------------------------------------------------- container_build_rollout_response


def build(reward=0.75, request=MINIMAL, **kw):
    return m.container_build_rollout_response(request, reward, **kw)


def test_default_metrics():
    r = build()
    assert list(r) == sorted(r)  # a JSON value: keys sorted
    assert r["trace_correlation_id"] == "tc-1" and r["override_application_results"] is None
    metrics = r["reward_info"]
    assert metrics["outcome_reward"] == 0.75 and metrics["outcome_objectives"] == {"reward": 0.75}
    assert metrics["details"] == {} and metrics["event_rewards"] is None and len(metrics) == 13


@pytest.mark.parametrize(
    "reward, info, outcome, objectives",
    [
        (0.5, {"outcome_reward": 1.0}, 1.0, {"reward": 0.5}),
        (0.5, {"outcome_objectives": {"acc": 1}}, 0.5, {"acc": 1.0}),
        (0.5, {"outcome_objectives": None}, 0.5, None),
        (float("nan"), None, 0.0, {"reward": 0.0}),
        (float("-inf"), None, 0.0, {"reward": 0.0}),
        (1, None, 1.0, {"reward": 1.0}),
        (0.5, [1, 2], 0.5, {"reward": 0.5}),
        (0.5, "x", 0.5, {"reward": 0.5}),
        (0.5, {"unknown": 1, "eta": 2}, 0.5, {"reward": 0.5}),
    ],
)
def test_reward_info(reward, info, outcome, objectives):
    metrics = build(reward, reward_info=info)["reward_info"]
    assert metrics["outcome_reward"] == outcome and metrics["outcome_objectives"] == objectives
    assert "unknown" not in metrics


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"reward_info": {"outcome_reward": None}}, "invalid type: null, expected f64"),
        ({"reward_info": {"outcome_reward": "1"}}, 'invalid type: string "1", expected f64'),
        ({"reward_info": {"event_rewards": "x"}}, 'invalid type: string "x", expected a sequence'),
    ],
)
def test_metrics_that_do_not_read(kw, message):
    with pytest.raises(ValidationError) as e:
        build(**kw)
    assert str(e.value) == message


def test_inference_url_and_passed_values():
    policy = {"inference_url": "http://llm/v1?cid=x"}
    assert build(policy_config=policy)["inference_url"] == "http://llm/v1?cid=x"
    assert build(policy_config={"inference_url": 5})["inference_url"] is None
    assert build(policy_config=["http://x"])["inference_url"] is None
    assert build(inference_url="", policy_config=policy)["inference_url"] == ""
    r = build(
        trace={"trace_correlation_id": "other", "b": 1},
        artifact=[{"content": {"k": 1}}, {"content": "text", "name": "n"}],
        success_status="runtime_error",
        status_detail="crashed",
    )
    assert r["trace_correlation_id"] == "tc-1" and r["trace"] == {"b": 1, "trace_correlation_id": "other"}
    assert [a["content"] for a in r["artifact"]] == [{"k": 1}, "text"] and r["artifact"][1]["name"] == "n"
    assert r["success_status"] == "runtime_error" and r["status_detail"] == "crashed"
    assert build(success_status={"failure": None})["success_status"] == "failure"
    # None is the same as leaving an argument out.
    assert build(inference_url=None, trace=None, policy_config=None, artifact=None, success_status=None,
                 status_detail=None, reward_info=None) == build()


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"request": {"env": {}, "policy": {}}}, "missing field `trace_correlation_id`"),
        ({"request": ["t"]}, "invalid length 1, expected struct RolloutRequest with 12 elements"),
        ({"artifact": {}}, "invalid type: map, expected a sequence"),
        ({"artifact": [{"content": 5}]}, "data did not match any variant of untagged enum ArtifactContent"),
        ({"success_status": "won"}, "unknown variant `won`, expected one of `success`, `timeout`, `network_error`, `apply_failed`, `runtime_error`, `failure`"),
    ],
)
def test_argument_errors(kw, message):
    with pytest.raises(ValueError) as e:
        build(**kw)
    assert type(e.value) is ValueError and str(e.value) == message


def test_argument_types():
    with pytest.raises(TypeError):
        build("0.5")
    with pytest.raises(TypeError):
        build(inference_url=5)
    with pytest.raises(TypeError):
        build(status_detail=b"x")
    # A positional array is a request too.
    assert build(request=["t", {}, {}])["trace_correlation_id"] == "t"


# ---------------------------------------------------------------- tracing settings


@pytest.mark.parametrize(
    "value, default, expected",
    [
        (None, False, False), (None, True, True), ("YES", False, True), ("On", False, True), ("1", False, True),
        ("t", False, True), ("y", False, True), ("true", False, True), ("N", True, False), ("off", True, False),
        ("0", True, False), ("false", True, False), ("f", True, False), (" yes", False, False), ("2", True, True),
        ("", True, True),
    ],
)
def test_tracing_env_enabled(monkeypatch, value, default, expected):
    if value is not None:
        monkeypatch.setenv("CONTAINER_TRACING_ENABLED", value)
    assert m.container_tracing_env_enabled(default) is expected
    assert m.container_tracing_env_enabled(default=default) is expected


def test_tracing_env_enabled_arguments(monkeypatch):
    assert m.container_tracing_env_enabled() is False
    with pytest.raises(TypeError):
        m.container_tracing_env_enabled(1)
    with pytest.raises(TypeError):
        m.container_tracing_env_enabled(None)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_sft_output_dir(monkeypatch, tmp_path):
    assert m.container_resolve_sft_output_dir() is None
    monkeypatch.setenv("SFT_OUTPUT_DIR", str(tmp_path / "second"))
    assert m.container_resolve_sft_output_dir() == str(tmp_path / "second")
    monkeypatch.setenv("CONTAINER_SFT_OUTPUT_DIR", " \t")
    assert m.container_resolve_sft_output_dir() is None  # blank, and no fall-back
    target = tmp_path / "new" / "deep"
    monkeypatch.setenv("CONTAINER_SFT_OUTPUT_DIR", "  %s\n" % target)
    assert m.container_resolve_sft_output_dir() == str(target)
    assert target.is_dir() and mode(target) == 0o700 and mode(tmp_path / "new") == 0o700
    (tmp_path / "file").write_text("x")
    monkeypatch.setenv("CONTAINER_SFT_OUTPUT_DIR", str(tmp_path / "file"))
    assert m.container_resolve_sft_output_dir() is None
    # A directory that exists keeps its mode.
    open_dir = tmp_path / "shared"
    open_dir.mkdir()
    open_dir.chmod(0o755)
    monkeypatch.setenv("CONTAINER_SFT_OUTPUT_DIR", str(open_dir))
    assert m.container_resolve_sft_output_dir() == str(open_dir) and mode(open_dir) == 0o755


def test_tracing_db_url_choices(monkeypatch):
    monkeypatch.setenv("TURSO_LOCAL_DB_URL", "   ")
    monkeypatch.setenv("LIBSQL_URL", " libsql://second ")
    monkeypatch.setenv("ORVEX_TRACES_DB", "third")
    assert m.container_resolve_tracing_db_url() == " libsql://second "
    monkeypatch.delenv("LIBSQL_URL")
    assert m.container_resolve_tracing_db_url() == "third"
    assert "CONTAINER_TRACE_DB_PATH" not in os.environ and not os.path.exists("traces")


def test_tracing_db_path_is_written_to_os_environ(monkeypatch, tmp_path):
    url = m.container_resolve_tracing_db_url()
    assert url == "http://127.0.0.1:8081"
    path = os.environ["CONTAINER_TRACE_DB_PATH"]
    assert os.getenv("SQLD_DB_PATH") == path == os.environ["SQLD_DB_PATH"]
    assert re.fullmatch(r"traces/turso_container_traces_%s_[A-Za-z0-9]{6}\.db" % STAMP, path), path
    assert (tmp_path / "traces").is_dir() and mode(tmp_path / "traces") == 0o700
    assert not os.path.exists(path)  # the database file itself is not made
    # Every call picks a new path, even within one second.
    paths = set()
    for _ in range(20):
        m.container_resolve_tracing_db_url()
        paths.add(os.environ["SQLD_DB_PATH"])
        assert os.environ["CONTAINER_TRACE_DB_PATH"] == os.environ["SQLD_DB_PATH"]
    assert len(paths) == 20
    monkeypatch.setenv("LIBSQL_DEFAULT_URL", "")
    assert m.container_resolve_tracing_db_url() == ""


def test_written_variables_are_in_the_process_environment():
    import ctypes

    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    m.container_resolve_tracing_db_url()
    assert getenv(b"SQLD_DB_PATH").decode() == os.environ["SQLD_DB_PATH"]
    assert getenv(b"CONTAINER_TRACE_DB_PATH").decode() == os.environ["CONTAINER_TRACE_DB_PATH"]


STRESS = r"""
import os, sys, threading
import orvex_ai_py as m
sys.setswitchinterval(1e-6)

def writer():
    for _ in range(300):
        m.container_resolve_tracing_db_url()

def reader():
    for _ in range(3000):
        m.container_tracing_env_enabled()
        os.environ.get("SQLD_DB_PATH")

threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
"""


def test_environment_lock_and_interpreter_lock_do_not_deadlock(tmp_path):
    # One thread writes variables through os.environ (Python code, which may hand the
    # interpreter to another thread while it holds the environment lock); the others read
    # under that lock. With a tiny switch interval they meet in every order. A deadlock
    # would hang the whole interpreter, so the threads run in a child process.
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(m.__file__)))
    out = subprocess.run([sys.executable, "-c", STRESS], capture_output=True, text=True, timeout=120, cwd=tmp_path,
                         env=env)
    assert out.returncode == 0 and out.stdout.strip() == "done", out.stderr


def test_unique_sft_path():
    pattern = r"out/r1_%s_[A-Za-z0-9]{6}\.jsonl" % STAMP
    assert re.fullmatch(pattern, m.container_unique_sft_path("out", "r1"))
    assert re.fullmatch(pattern, m.container_unique_sft_path("out/", "r1"))
    assert re.fullmatch(r"r1_%s_\w{6}\.jsonl" % STAMP, m.container_unique_sft_path("", "r1"))
    # A run id stays one file name inside the directory.
    assert re.fullmatch(r"/data/sft/_etc_passwd_%s_\w{6}\.jsonl" % STAMP, m.container_unique_sft_path("/data/sft", "/etc/passwd"))
    assert re.fullmatch(r"out/\.\._\.\._x_%s_\w{6}\.jsonl" % STAMP, m.container_unique_sft_path("out", "../../x"))
    assert len({m.container_unique_sft_path("out", "r1") for _ in range(50)}) == 50
    assert not os.path.exists("out")
    with pytest.raises(TypeError):
        m.container_unique_sft_path("out", None)
