"""Answer bodies are bounded in memory, whoever sends them: a body past the limit fails
the call at once with a text that names the limit, through every kind of handle that
reads a whole body (the service client, a task container, a presigned storage URL, the
remote trace store, the tunnel vendor's release metadata); the peak memory of the
process stays far below the size of what was sent; and memory that cannot be had is the
call's error, never the end of the process.

Each scenario runs in a child process of its own, which measures its own peak memory
(VmHWM). All but one run with the limit lowered to 4 MiB (ORVEX_HTTP_BODY_LIMIT_BYTES,
read once per process), so that no test moves hundreds of MiB; one test meets the real
limit of 256 MiB."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.flood_stub import FloodServer  # noqa: E402
from support.service_env import remove_steering_variables  # noqa: E402
from support.tunnel_env import Certs  # noqa: E402

MIB = 1 << 20
SMALL_LIMIT = 4 * MIB
REAL_LIMIT = 256 * MIB

# Runs the calls named in argv[3] (JSON list) against the flood servers argv[1]
# (http) and argv[2] (https); prints, as JSON, for each call what it raised and how
# long it took, and the process's peak resident memory.
CHILD = textwrap.dedent(r"""
    import json, sys, threading, time
    import orvex_ai_py as m

    F, T, names = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    service = m.HttpClient(F, "sk-test", 30)
    calls = {
        "HttpClient.get_json": lambda: service.get_json("/flood/chunked"),
        "HttpClient.delete": lambda: service.delete("/flood/close?status=500"),
        "HttpClient.post_json": lambda: service.post_json("/flood/length", {"a": 1}),
        "HttpClient.delete_real": lambda: service.delete("/flood/chunked"),
        "HttpClient.get_json_announced": lambda: service.get_json("/flood/length"),
        "poll_events": lambda: m.poll_events("prompt_learning", "j1", backend_base_url=F + "/flood/chunked",
                                             api_key="sk-test"),
        "ContainerClient.health": lambda: m.ContainerClient(F + "/flood/chunked", "k", 30).health(),
        "ContainerClient.rollout": lambda: m.ContainerClient(F + "/flood/close", "k", 30).rollout(
            {"trace_correlation_id": "tc-1", "env": {}, "policy": {}}),
        "TraceUploadClient.upload_trace": lambda: m.TraceUploadClient(F, "sk-test", 30).upload_trace(
            {"session_id": "s"}),
        "LibsqlTraceStorage.turso": lambda: m.LibsqlTraceStorage.turso(F + "/flood/chunked", "tok").query(
            "SELECT 1"),
        "ensure_cloudflared_installed": lambda: m.ensure_cloudflared_installed(True),
    }

    def run(name):
        t0 = time.monotonic()
        try:
            calls[name]()
            raised = None
        except BaseException as e:  # noqa: B902 - whatever it is, it is reported
            raised = [type(e).__name__, str(e)]
        return {"raised": raised, "seconds": time.monotonic() - t0}

    out = {name: run(name) for name in names}
    with open("/proc/self/status") as f:
        out["peak"] = int(f.read().split("VmHWM:")[1].split()[0]) * 1024
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("flood-certs"), ["127.0.0.1"])


@pytest.fixture
def floods(certs):
    with FloodServer() as plain, FloodServer(tls=certs) as tls:
        # The upload URL the service hands out is a storage server that floods its
        # error answer.
        plain.routes["/v1/traces/upload-url"] = (200, {
            "trace_id": "t1", "trace_ref": "r1", "expires_in_seconds": 600, "storage_key": "k",
            "upload_url": plain.url("/flood/chunked?status=500")})
        yield plain, tls


@pytest.fixture
def child_env(monkeypatch, tmp_path, certs, floods):
    remove_steering_variables(monkeypatch, lambda n: n.startswith(("ORVEX_", "SSL_CERT_")) or n.lower().endswith("_proxy"))
    env = dict(os.environ, HOME=str(tmp_path), SSL_CERT_FILE=str(certs.ca),
               ORVEX_CLOUDFLARED_RELEASES_URL=floods[1].url("/flood/chunked"))
    return env


def run_child(env, floods, names):
    plain, tls = floods
    r = subprocess.run([sys.executable, "-c", CHILD, plain.url(""), tls.url(""), json.dumps(names)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


# Each call, and the flood path its request goes to.
HANDLES = {
    "HttpClient.get_json": "/flood/chunked",
    "HttpClient.delete": "/flood/close",
    "HttpClient.post_json": "/flood/length",
    "poll_events": "/flood/chunked/api/v1/offline/jobs/j1/events",
    "ContainerClient.health": "/flood/chunked/health",
    "ContainerClient.rollout": "/flood/close/rollout",
    "TraceUploadClient.upload_trace": "/flood/chunked",
    "LibsqlTraceStorage.turso": "/flood/chunked/v3/pipeline",
    "ensure_cloudflared_installed": "/flood/chunked/v1/linux/amd64/versions/stable",
}


def test_every_handle_fails_at_the_limit_at_once(child_env, floods):
    out = run_child(dict(child_env, ORVEX_HTTP_BODY_LIMIT_BYTES=str(SMALL_LIMIT)), floods, list(HANDLES))
    for name in HANDLES:
        raised, seconds = out[name]["raised"], out[name]["seconds"]
        assert raised is not None, name  # nothing partial comes back as an answer
        assert "exceeds the limit of %d bytes" % SMALL_LIMIT in raised[1], (name, raised)
        assert seconds < 10, (name, seconds)
    # The transfers were cut at the limit: the servers would have sent 1 GiB each, and
    # sent what the limit and the sockets' buffers take.
    plain, tls = floods
    for name, path in HANDLES.items():
        server = tls if name == "ensure_cloudflared_installed" else plain
        if path == "/flood/length":
            assert server.sent(path) < 16 * MIB  # refused on its announced length
        else:
            assert 0 < server.sent(path) < 64 * MIB, (name, path, server.paths())
    assert out["peak"] < 256 * MIB


def test_the_limit_of_256_mib(child_env, floods):
    # The body sent as fast as the socket takes it (the case of a 2 GB answer to a
    # DELETE, which once succeeded), and one announced longer than the limit.
    out = run_child(child_env, floods, ["HttpClient.delete_real", "HttpClient.get_json_announced"])
    for name in ("HttpClient.delete_real", "HttpClient.get_json_announced"):
        raised = out[name]["raised"]
        assert raised and raised[0] == "HTTPError", (name, raised)
        assert "exceeds the limit of %d bytes" % REAL_LIMIT in raised[1], raised
        assert out[name]["seconds"] < 30
    plain, _ = floods
    assert plain.sent("/flood/chunked") < REAL_LIMIT + 64 * MIB
    assert plain.sent("/flood/length") < 16 * MIB
    # The body held up to the limit, once, and freed: far below 1 GiB.
    assert out["peak"] < 512 * MIB


OUT_OF_MEMORY = textwrap.dedent(r"""
    import json, resource, sys, threading
    import orvex_ai_py as m

    client = m.HttpClient(sys.argv[1], "sk-test", 30)
    client.get_json("/ok")  # the runtime, its threads and the connection pool exist
    outcomes = []

    def one():
        try:
            client.get_json("/flood/chunked?total=209715200")
            outcomes.append("answered")
        except BaseException as e:  # noqa: B902
            outcomes.append([type(e).__name__, str(e)])

    go = threading.Event()
    threads = [threading.Thread(target=lambda: (go.wait(), one())) for _ in range(3)]
    for t in threads:
        t.start()
    # From here on, 160 MiB more address space at most: a body under the limit cannot
    # be held whole.
    with open("/proc/self/status") as f:
        size = int(f.read().split("VmSize:")[1].split()[0]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + 160 * (1 << 20), resource.RLIM_INFINITY))
    for _ in range(4):
        one()
    go.set()  # and some side by side, whose transfers the runtime's threads drive too
    for t in threads:
        t.join()
    print(json.dumps(outcomes))
""")


def test_memory_that_cannot_be_had_is_the_calls_error(child_env, floods):
    plain, _ = floods
    plain.routes["/ok"] = (200, {})
    r = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, plain.url("")], env=child_env, capture_output=True,
                       text=True, timeout=120)
    # The process lives on (no "terminate called ...", no SIGABRT) and each call failed.
    assert r.returncode == 0, r.stderr
    outcomes = json.loads(r.stdout)
    assert len(outcomes) == 7
    for o in outcomes:
        assert o != "answered"
        # MemoryError with a text: the transport's ("...): out of memory") or the frame's.
        assert o[0] == "MemoryError" and o[1].endswith("out of memory"), o
