"""Text that becomes a C string (a path, a URL, a header, an environment name, a command
argument, SQL) holding a NUL byte: refused with ValueError "embedded null byte" before
anything is done, where C would have read it cut at the NUL and acted on something else.
Nothing is deleted, written or sent: the files beside the path stay as they were, and
the stand-in service on 127.0.0.1 records no request. Text that is data keeps its NUL
bytes."""

import json
import os
import sqlite3

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import HTTPError
from support.service_env import stub, clean_env  # noqa: F401


@pytest.fixture
def place(tmp_path):
    """A directory with files and a directory beside the paths that the cases name."""
    base = tmp_path / "base"
    (base / "beside").mkdir(parents=True)
    (base / "beside" / "keep.txt").write_text("keep")
    (base / "real.json").write_text('{"a": 1}')
    (base / "real.toml").write_text("a = 1\n")
    (base / "cred.json").write_text('{"K": "v"}')
    return base


def tree(root):
    """Every entry below `root` with the bytes of each file, to compare before and after."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            out[os.path.relpath(os.path.join(dirpath, name), root)] = None
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


# Each case: (id, call(D, URL)), D the directory above as text, URL the stand-in's base.
PATHS = [
    ("cleanup_paths", lambda d, u: m.cleanup_paths(f"{d}/\x00/out.json", f"{d}/\x00")),
    ("cleanup_paths dir", lambda d, u: m.cleanup_paths(f"{d}/beside/keep.txt", f"{d}/beside\x00x")),
    ("write_private_text", lambda d, u: m.write_private_text(d + "/wpt\x00.txt", "x")),
    ("write_private_json", lambda d, u: m.write_private_json(d + "/wpj\x00.json", {"a": 1})),
    ("create_and_write_json", lambda d, u: m.create_and_write_json(d + "/cwj\x00.json", {"a": 1})),
    ("ensure_private_dir", lambda d, u: m.ensure_private_dir(d + "/epd\x00/x")),
    ("load_json_to_dict", lambda d, u: m.load_json_to_dict(d + "/real.json\x00.x")),
    ("is_file_type", lambda d, u: m.is_file_type(d + "/real.json\x00.toml", "toml")),
    ("validate_file_type", lambda d, u: m.validate_file_type(d + "/real.json\x00.toml", "toml")),
    ("get_bin_path", lambda d, u: m.get_bin_path("sh\x00x")),
    ("get_home_config_file_paths", lambda d, u: m.get_home_config_file_paths("base\x00x")),
    ("find_config_path", lambda d, u: m.find_config_path("/bin/sh", "base", "real.json\x00x")),
    ("compute_import_paths", lambda d, u: m.compute_import_paths(d + "/beside\x00/app.py")),
    ("load_toml", lambda d, u: m.load_toml(d + "/real.toml\x00.x")),
    ("auth_load_credentials", lambda d, u: m.auth_load_credentials(d + "/cred.json\x00x")),
    ("auth_store_credentials", lambda d, u: m.auth_store_credentials({"K": "w"}, d + "/cred.json\x00x")),
    ("auth_store_credentials_atomic",
     lambda d, u: m.auth_store_credentials_atomic({"K": "w"}, config_path=d + "/cred.json\x00x")),
    ("LibsqlTraceStorage.file", lambda d, u: m.LibsqlTraceStorage.file(d + "/t\x00.db")),
    ("SessionTracer.file", lambda d, u: m.SessionTracer.file(d + "/t\x00.db")),
    ("container_apply_context_overrides",
     lambda d, u: m.container_apply_context_overrides([{"file_artifacts": {"a.txt": "x"}}], d + "/ws\x00x")),
    ("container_deploy_from_dir",
     lambda d, u: m.container_deploy_from_dir("n", "Dockerfile", d + "/beside\x00x", "python -m app",
                                              backend_url=u, api_key="k")),
]

URLS = [
    ("stream_sse_events", lambda d, u: m.stream_sse_events(u + "/a\x00zz")),
    ("HttpClient base", lambda d, u: m.HttpClient(u + "/\x00x", "k")),
    ("HttpClient.get_json", lambda d, u: m.HttpClient(u, "k").get_json("/echo\x00x")),
    ("HttpClient.post_json", lambda d, u: m.HttpClient(u, "k").post_json("/echo\x00x", {})),
    ("HttpClient.post_multipart", lambda d, u: m.HttpClient(u, "k").post_multipart("/echo\x00x", {"a": "b"})),
    ("HttpClient.delete", lambda d, u: m.HttpClient(u, "k").delete("/echo\x00x")),
    ("poll_events", lambda d, u: m.poll_events("prompt_learning", "j1", backend_base_url=u + "\x00", api_key="k")),
    ("JobStreamer", lambda d, u: m.JobStreamer(u + "\x00", "k", "j1").poll_status()),
    ("StreamEndpoints.custom", lambda d, u: m.StreamEndpoints.custom(status="/s\x00x")),
    ("OrvexClient", lambda d, u: m.OrvexClient(api_key="k", base_url=u + "\x00").get_job_status("j1")),
    ("PromptLearningJob.from_job_id",
     lambda d, u: m.PromptLearningJob.from_job_id("j1", api_key="k", base_url=u + "\x00").get_status()),
    ("ContainerClient base", lambda d, u: m.ContainerClient(u + "\x00").health()),
    ("ContainerClient.get", lambda d, u: m.ContainerClient(u).get("/echo\x00x")),
    ("ContainerClient.post", lambda d, u: m.ContainerClient(u).post("/echo\x00x", {})),
    ("container_health_check", lambda d, u: m.container_health_check(u + "/echo\x00x")),
    ("TraceUploadClient", lambda d, u: m.TraceUploadClient(u + "\x00", "k").create_upload_url()),
    ("container_get_deployment_status",
     lambda d, u: m.container_get_deployment_status("d", backend_url=u + "\x00", api_key="k")),
    ("container_get_deployment", lambda d, u: m.container_get_deployment("d", backend_url=u + "\x00", api_key="k")),
    ("container_list_deployments", lambda d, u: m.container_list_deployments(backend_url=u + "\x00", api_key="k")),
    ("get_or_mint_api_key", lambda d, u: m.get_or_mint_api_key(backend_url=u + "\x00")),
    ("mint_demo_key", lambda d, u: m.mint_demo_key(backend_url=u + "\x00")),
    ("init_device_auth", lambda d, u: m.init_device_auth(frontend_url=u + "\x00")),
    ("poll_device_token", lambda d, u: m.poll_device_token(frontend_url=u + "\x00", device_code="c")),
    ("LeaseClient", lambda d, u: m.LeaseClient("k", backend_url=u + "\x00").release("l")),
    ("rotate_tunnel", lambda d, u: m.rotate_tunnel("k", 8000, backend_url=u + "\x00")),
    ("tunnel_open", lambda d, u: m.tunnel_open("cloudflare_managed_lease", 8000, api_key="k", backend_url=u + "\x00")),
    ("LibsqlTraceStorage.turso", lambda d, u: m.LibsqlTraceStorage.turso(u + "\x00", "t")),
    ("SessionTracer.turso", lambda d, u: m.SessionTracer.turso(u + "\x00", "t")),
    ("verify_tunnel_dns_resolution", lambda d, u: m.verify_tunnel_dns_resolution(u + "\x00", timeout_s=1)),
    ("wait_for_health_check", lambda d, u: m.wait_for_health_check("127.0.0.1\x00x", 80, timeout_s=1)),
    ("orvex_tunnel_start",
     lambda d, u: m.orvex_tunnel_start(u.replace("http", "ws") + "/\x00", "t", "l", "127.0.0.1", 1, "p", "w", [])),
]

NAMES = [
    ("get_api_key", lambda d, u: m.get_api_key("ORVEX_API_KEY\x00X")),
    ("get_api_key_from_env", lambda d, u: m.get_api_key_from_env(env_key="ORVEX_API_KEY\x00X")),
    ("HttpClient api_key", lambda d, u: m.HttpClient(u, "sk\x00x").get_json("/echo")),
    ("OrvexClient api_key", lambda d, u: m.OrvexClient(api_key="sk\x00x", base_url=u).get_job_status("j1")),
    ("submit_job_raw worker token",
     lambda d, u: m.OrvexClient(api_key="k", base_url=u).submit_job_raw({"kind": "k"}, "t\x00x")),
    ("PromptLearningJob worker token",
     lambda d, u: m.PromptLearningJob.from_dict({}, api_key="k", base_url=u, container_worker_token="t\x00x")),
    ("ContainerClient api_key", lambda d, u: m.ContainerClient(u, api_key="k\x00x").health()),
    ("TraceUploadClient api_key", lambda d, u: m.TraceUploadClient(u, "k\x00x").create_upload_url()),
    ("upload_trace content_type", lambda d, u: m.TraceUploadClient(u, "k").upload_trace({}, content_type="a\x00b")),
    ("JobStreamer api_key", lambda d, u: m.JobStreamer(u, "k\x00x", "j1").poll_status()),
    ("poll_events api_key", lambda d, u: m.poll_events("prompt_learning", "j1", backend_base_url=u, api_key="k\x00")),
    ("LeaseClient api_key", lambda d, u: m.LeaseClient("k\x00x", backend_url=u).release("l")),
    ("container_deploy_from_dir api_key",
     lambda d, u: m.container_deploy_from_dir("n", "Dockerfile", d + "/beside", "e", backend_url=u, api_key="k\x00")),
    ("LibsqlTraceStorage.turso token", lambda d, u: m.LibsqlTraceStorage.turso(u, "t\x00x")),
    ("open_managed_tunnel token", lambda d, u: m.open_managed_tunnel("tok\x00--url http://x")),
    ("open_managed_tunnel_with_connection_wait token",
     lambda d, u: m.open_managed_tunnel_with_connection_wait("tok\x00x", timeout_s=1)),
    ("open_quick_tunnel_with_dns_verification api_key",
     lambda d, u: m.open_quick_tunnel_with_dns_verification(1, api_key="k\x00x")),
    ("create_tunnel api_key", lambda d, u: m.create_tunnel("k\x00x", 8000)),
    ("is_port_available host", lambda d, u: m.is_port_available(1, host="127.0.0.1\x00x")),
    ("find_available_port host", lambda d, u: m.find_available_port(1, host="127.0.0.1\x00x")),
    ("acquire_port host", lambda d, u: m.acquire_port(1, "find_new", host="127.0.0.1\x00x")),
    ("orvex_tunnel_start agent token",
     lambda d, u: m.orvex_tunnel_start(u.replace("http", "ws"), "t\x00x", "l", "127.0.0.1", 1, "p", "w", [])),
    ("orvex_tunnel_start local host",
     lambda d, u: m.orvex_tunnel_start(u.replace("http", "ws"), "t", "l", "127.0.0.1\x00x", 1, "p", "w", [])),
    ("LibsqlTraceStorage.query SQL", lambda d, u: m.LibsqlTraceStorage.memory().query("SELECT 1\x00; DELETE FROM x")),
    ("SessionTracer.query SQL", lambda d, u: m.SessionTracer.memory().query("SELECT 1\x00; DELETE FROM x")),
    ("LibsqlTraceStorage.query param name",
     lambda d, u: m.LibsqlTraceStorage.memory().query("SELECT :a AS a", {"a\x00b": 1})),
    ("SessionTracer.query param name", lambda d, u: m.SessionTracer.memory().query("SELECT :a AS a", {"a\x00": 1})),
]


@pytest.mark.parametrize("call", [c for _, c in PATHS + URLS + NAMES], ids=[i for i, _ in PATHS + URLS + NAMES])
def test_a_nul_byte_is_refused_before_anything_is_done(call, place, stub, monkeypatch):
    monkeypatch.setenv("ORVEX_API_KEY", "sk-env")
    before = tree(place.parent)
    with pytest.raises(ValueError) as e:
        call(str(place), stub.base())
    assert type(e.value) is ValueError and str(e.value) == "embedded null byte"
    assert tree(place.parent) == before
    assert stub.log(0) == [] and stub.log(1) == []


def test_text_that_is_data_keeps_its_nul_bytes(place, stub):
    m.write_private_text(str(place / "data.txt"), "a\x00b")
    assert (place / "data.txt").read_bytes() == b"a\x00b"
    m.write_private_json(str(place / "data.json"), {"k\x00": "v\x00w"})
    assert json.loads((place / "data.json").read_text()) == {"k\x00": "v\x00w"}
    assert m.strip_json_comments("[\"a\x00b\"] // c") == "[\"a\x00b\"] "

    client = m.HttpClient(stub.base(), "k")
    rec = client.post_json("/echo", {"t": "a\x00b"})
    assert json.loads(rec["body"]) == {"t": "a\x00b"}
    rec = client.get_json("/echo", params={"q": "a\x00b"})
    assert rec["query"] == "q=a%00b"

    store = m.LibsqlTraceStorage.memory()
    assert store.query("SELECT ? AS v, length(CAST(? AS BLOB)) AS n", ["a\x00b", "a\x00b"]) == [{"v": "a\x00b", "n": 3}]


def test_trace_text_with_a_nul_is_stored_whole(place):
    path = str(place / "traces.db")
    tracer = m.SessionTracer.file(path)
    tracer.start_session("s\x00id")
    tracer.start_timestep("step")
    tracer.record_message({"content": {"text": "hello\x00world"}, "message_type": "user",
                           "time_record": {"event_time": 0.0}})
    trace = tracer.end_session()
    assert trace["session_id"] == "s\x00id"
    con = sqlite3.connect(path)
    try:
        [(session,)] = con.execute("SELECT session_id FROM session_traces").fetchall()
        [(content,)] = con.execute("SELECT content FROM messages").fetchall()
    finally:
        con.close()
    assert (session, content) == ("s\x00id", "hello\x00world")


# ---------------------------------------------------------------- text inside values

def test_multipart_names_inside_dicts_are_refused_by_the_transport(stub):
    """Names that arrive inside a dict reach the one check where the transport hands
    text to libcurl: an error with the check's words, and nothing sent."""
    client = m.HttpClient(stub.base(), "k")
    for data, files in [({"f\x00x": "v"}, None), (None, {"f\x00x": ("a.txt", b"x")}),
                        (None, {"f": ("a\x00b.txt", b"x")}), (None, {"f": ("a\x00b.txt", b"x", "text/plain")})]:
        with pytest.raises(HTTPError) as e:
            client.post_multipart("/echo", data=data, files=files)
        assert e.value.status == 0 and "embedded null byte" in str(e.value), (data, files)
    assert stub.log(0) == []


def test_an_override_file_path_with_a_nul_fails_that_file_only(tmp_path):
    (status,) = m.container_apply_context_overrides(
        [{"file_artifacts": {"a\x00b.txt": "x", "ok.txt": "y"}, "env_vars": {"NUL_VALUE": "a\x00b"}}], str(tmp_path))
    assert status.files_failed == ["a\x00b.txt"] and status.files_applied == ["ok.txt"]
    assert status.error_type == "permission" and status.error_message == "Failed to write file: embedded null byte"
    assert status.env_vars_applied == []
    assert sorted(os.listdir(tmp_path)) == ["ok.txt"]
    assert "NUL_VALUE" not in os.environ
