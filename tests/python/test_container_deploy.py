"""Container deployment from Python against the stand-in service on 127.0.0.1: the
upload (a multipart form the stand-in parses and checks, its archive read back here by
tarfile and gzip), the wait to ready and to failed, listing and reading deployments,
the argument conversions and the exact errors."""

import base64
import ctypes
import gzip
import io
import json
import os
import subprocess
import sys
import tarfile
import threading
import time
import zlib

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import (AuthenticationError, HTTPError, JobError, OrvexError, PaymentRequiredError,
                                  UsageLimitError, ValidationError)

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.processes import end, killed_after  # noqa: E402
from support.threads import ticking  # noqa: E402

try:
    import orvex_ai_testext as testext
except ImportError:
    testext = None

needs_testext = pytest.mark.skipif(testext is None, reason="needs the companion test extension")

DEPLOYMENTS = "/api/container/deployments"
STATUS = DEPLOYMENTS + "/dep-1/status"
KEY = "sk-test"


@pytest.fixture
def ctx(tmp_path):
    d = tmp_path / "ctx"
    d.mkdir()
    (d / "Dockerfile").write_text("FROM python:3.12\n")
    (d / "app").mkdir()
    (d / "app" / "main.py").write_text("print('hello')\n")
    (d / "app" / "run.sh").write_text("#!/bin/sh\nexec python main.py\n")
    os.chmod(d / "app" / "run.sh", 0o750)
    (d / ".dockerignore").write_text("*.pyc\n")
    (d / ("n" * 140)).write_bytes(os.urandom(3000))
    return d


def deploy(stub, ctx, **kw):
    kw.setdefault("backend_url", stub.base())
    kw.setdefault("api_key", KEY)
    return m.container_deploy_from_dir("my-app", "docker/Dockerfile", str(ctx), "python -m app", **kw)


def upload(stub):
    """The one upload the stand-in received (and checked), as logged."""
    posts = [r for r in stub.log() if r["method"] == "POST"]
    assert len(posts) == 1
    assert "archive" in posts[0], posts[0].get("form_error")
    return posts[0]


def part(record, name):
    return next(p for p in record["form"] if p["name"] == name)


def spec_sent(record):
    return json.loads(base64.b64decode(part(record, "spec_json")["data_b64"]))


def status(word, **extra):
    return {"json": dict(deployment_id="dep-1", status=word, provider="modal", **extra)}


def test_signatures():
    assert m.container_deploy_from_dir.__text_signature__ == (
        "(name, dockerfile_path, context_dir, entrypoint, entrypoint_mode=None, description=None, env_vars=None, "
        "limits=None, backend_url=None, api_key=None, wait_for_ready=False, build_timeout_s=600.0, port=8000, "
        "metadata=None)")
    assert m.container_list_deployments.__text_signature__ == "(backend_url=None, api_key=None)"
    assert m.container_get_deployment.__text_signature__ == "(deployment_id, backend_url=None, api_key=None)"
    assert m.container_get_deployment_status.__text_signature__ == "(deployment_id, backend_url=None, api_key=None)"


def test_a_directory_is_uploaded_as_the_service_expects_it(stub, ctx):
    assert deploy(stub, ctx) == {"deployment_id": "dep-1", "status": "queued",
                                 "container_url": "https://dep-1.containers.test"}
    rec = upload(stub)
    assert rec["path"] == DEPLOYMENTS
    assert header_values(rec, "Authorization") == ["Bearer " + KEY]
    assert [(p["name"], p["filename"], p["content_type"]) for p in rec["form"]] == [
        ("spec_json", None, None), ("context", "context.tar.gz", "application/gzip")]
    assert part(rec, "spec_json")["data_b64"] and base64.b64decode(part(rec, "spec_json")["data_b64"]) == (
        b'{"name":"my-app","dockerfile_path":"docker/Dockerfile","entrypoint":"python -m app",'
        b'"entrypoint_mode":"stdio","port":8000,"env_vars":{},'
        b'"limits":{"timeout_s":600,"cpu_cores":2,"memory_mb":4096},"metadata":{}}')

    data = base64.b64decode(part(rec, "context")["data_b64"])
    # One gzip member: deflate, no flags (no file name), modification time 0.
    assert data[:4] == b"\x1f\x8b\x08\x00" and data[4:8] == b"\0\0\0\0"
    raw = gzip.decompress(data)
    assert raw.endswith(b"\0" * 1024)
    # Deflate at level 6 with zlib's other defaults: zlib itself gives the same bytes.
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15, 8)
    assert data[10:-8] == deflate.compress(raw) + deflate.flush()
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
        members = tar.getmembers()
        assert [t.name for t in members] == [".dockerignore", "Dockerfile", "app/main.py", "app/run.sh", "n" * 140]
        for t in members:
            assert t.isfile()
            st = os.stat(ctx / t.name)
            assert (t.mode, t.size, t.mtime, t.uid, t.gid) == (st.st_mode & 0o7777, st.st_size, int(st.st_mtime),
                                                               st.st_uid, st.st_gid)
            assert tar.extractfile(t).read() == (ctx / t.name).read_bytes()
    assert members[3].mode == 0o750


def test_the_same_tree_gives_the_same_archive(stub, ctx, tmp_path):
    deploy(stub, ctx)
    first = part(upload(stub), "context")["data_b64"]
    deploy(stub, ctx)
    assert part(upload(stub), "context")["data_b64"] == first
    # A copy made in another order, with the same times and modes.
    copy = tmp_path / "copy"
    copy.mkdir()
    for rel in reversed(["Dockerfile", "app/main.py", "app/run.sh", ".dockerignore", "n" * 140]):
        (copy / rel).parent.mkdir(exist_ok=True)
        (copy / rel).write_bytes((ctx / rel).read_bytes())
    for rel in ["Dockerfile", "app/main.py", "app/run.sh", ".dockerignore", "n" * 140]:
        st = os.stat(ctx / rel)
        os.chmod(copy / rel, st.st_mode & 0o7777)
        os.utime(copy / rel, (st.st_atime, st.st_mtime))
    deploy(stub, copy)
    assert part(upload(stub), "context")["data_b64"] == first


def test_links_leaving_the_context_are_skipped_with_a_warning(stub, ctx, tmp_path, capfd):
    (tmp_path / "secret").write_text("private key")
    os.symlink(tmp_path / "secret", ctx / "key")
    os.symlink("..", ctx / "app" / "parent")         # the context itself again: a cycle, walked once
    os.symlink("main.py", ctx / "app" / "alias.py")  # inside: stored with the target's contents
    capfd.readouterr()
    deploy(stub, ctx)
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if "symbolic link" in line]
    assert lines == ["[orvex_ai_core] build context: skipped symbolic link key -> %s: its target is outside the "
                     "context directory" % (tmp_path / "secret")]
    names = [a["name"] for a in upload(stub)["archive"]]
    assert names == [".dockerignore", "Dockerfile", "app/alias.py", "app/main.py", "app/run.sh", "n" * 140]


def test_the_spec_carries_the_arguments(stub, ctx):
    deploy(stub, ctx, entrypoint_mode="http", description="", env_vars={"B": "2", "A": "1"},
           limits={"cpu_cores": 4, "gpu": "ignored", "memory_mb": 512}, port=9000,
           metadata={"team": {"z": [1, 2.5, None]}, "a": True})
    assert list(spec_sent(upload(stub)).items()) == [
        ("name", "my-app"), ("dockerfile_path", "docker/Dockerfile"), ("entrypoint", "python -m app"),
        ("entrypoint_mode", "http"), ("port", 9000), ("description", ""), ("env_vars", {"A": "1", "B": "2"}),
        ("limits", {"timeout_s": 600, "cpu_cores": 4, "memory_mb": 512}),
        ("metadata", {"a": True, "team": {"z": [1, 2.5, None]}})]
    deploy(stub, ctx, description=None, limits={}, env_vars=None, metadata=None)
    spec = spec_sent(upload(stub))
    assert "description" not in spec
    assert spec["limits"] == {"timeout_s": 600, "cpu_cores": 2, "memory_mb": 4096}
    assert spec["env_vars"] == {} and spec["metadata"] == {}

    class Limits:  # any Mapping, read in its own order
        def __init__(self, items):
            self.items_ = items

        def __getitem__(self, k):
            return dict(self.items_)[k]

        def __iter__(self):
            return iter(k for k, _ in self.items_)

        def __len__(self):
            return len(self.items_)

        def items(self):
            return list(self.items_)

    import collections.abc
    collections.abc.Mapping.register(Limits)
    deploy(stub, ctx, limits=Limits([("timeout_s", 30)]))
    assert spec_sent(upload(stub))["limits"] == {"timeout_s": 30, "cpu_cores": 2, "memory_mb": 4096}
    with pytest.raises(ValueError, match=r"^invalid limits: duplicate field `timeout_s`$"):
        deploy(stub, ctx, limits=Limits([("timeout_s", 30), ("timeout_s", 40)]))


@pytest.mark.parametrize("kw, message", [
    ({"env_vars": {"A": 1}}, "invalid env_vars: the value of 'A' must be a str, not integer `1`"),
    ({"env_vars": ["A"]}, "invalid env_vars: expected a mapping, not list"),
    ({"env_vars": {1: "x"}}, "invalid env_vars: dict keys must have type str"),
    ({"limits": {"cpu_cores": "4"}}, 'invalid limits: invalid type: string "4", expected i32'),
    ({"limits": {"timeout_s": 2 ** 31}}, "invalid limits: invalid value: integer `2147483648`, expected i32"),
    ({"limits": {"memory_mb": 1.5}}, "invalid limits: invalid type: floating point `1.5`, expected i32"),
    ({"limits": {"memory_mb": True}}, "invalid limits: invalid type: boolean `true`, expected i32"),
    ({"limits": {5: 1}}, "invalid limits: keys must be str, not int"),
    ({"limits": [("cpu_cores", 1)]}, "invalid limits: expected a mapping, not list"),
    ({"metadata": {"a": b"bytes"}}, "invalid metadata: unsupported type bytes"),
    ({"metadata": "text"}, "invalid metadata: expected a mapping, not str"),
    # The conversions run in this order, before anything else.
    ({"env_vars": [1], "limits": "x", "api_key": None}, "invalid env_vars: expected a mapping, not list"),
    ({"limits": "x", "metadata": "y"}, "invalid limits: expected a mapping, not str"),
])
def test_conversion_errors(stub, ctx, kw, message):
    with pytest.raises(ValueError) as info:
        deploy(stub, ctx, **kw)
    assert str(info.value) == message
    assert stub.log() == []


def test_argument_types_are_checked_by_name(stub, ctx):
    for kw, name in [({"wait_for_ready": 1}, "wait_for_ready"), ({"port": "80"}, "port"),
                     ({"description": 5}, "description"), ({"build_timeout_s": "1"}, "build_timeout_s")]:
        with pytest.raises(TypeError, match=name):
            deploy(stub, ctx, **kw)
    with pytest.raises(TypeError, match="context_dir"):
        m.container_deploy_from_dir("n", "D", 5, "e", backend_url=stub.base(), api_key=KEY)
    with pytest.raises(OverflowError):
        deploy(stub, ctx, port=2 ** 31)


def test_the_client_is_resolved_before_packing(stub, tmp_path, monkeypatch):
    with pytest.raises(AuthenticationError) as info:
        m.container_deploy_from_dir("n", "D", str(tmp_path / "missing"), "e", backend_url=stub.base())
    assert str(info.value) == "authentication failed: ORVEX_API_KEY environment variable not set"
    monkeypatch.setenv("ORVEX_API_KEY", "sk-env")
    with pytest.raises(ValidationError) as info:
        m.container_deploy_from_dir("n", "D", str(tmp_path / "missing"), "e", backend_url=stub.base())
    assert str(info.value) == "context dir not found: %s" % (tmp_path / "missing")
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValidationError, match="^context path is not a directory: "):
        m.container_deploy_from_dir("n", "D", str(tmp_path / "file"), "e", backend_url=stub.base())
    assert stub.log() == []
    monkeypatch.setenv("ORVEX_BACKEND_URL", stub.base())
    os.mkdir(tmp_path / "empty")
    m.container_deploy_from_dir("n", "D", str(tmp_path / "empty"), "e")
    rec = upload(stub)
    assert header_values(rec, "Authorization") == ["Bearer sk-env"]
    assert rec["archive"] == []


def test_waiting_ends_at_once_on_ready(stub, ctx):
    stub.script("GET", STATUS, [status("ready")])
    assert deploy(stub, ctx, wait_for_ready=True) == {"deployment_id": "dep-1", "status": "ready",
                                                      "container_url": "https://dep-1.containers.test"}
    assert [r["path"] for r in stub.log()] == [DEPLOYMENTS, STATUS]


@pytest.mark.parametrize("budget, shown", [(float("inf"), "inf"), (1e30, "1e+30"), (1e300, "1e+300")])
def test_a_budget_that_no_duration_holds_is_refused_before_anything_is_sent(stub, ctx, budget, shown):
    with pytest.raises(ValidationError) as info:
        deploy(stub, ctx, wait_for_ready=True, build_timeout_s=budget)
    assert str(info.value) == "build_timeout_s must be a finite number of seconds that a duration can hold, not " + shown
    assert stub.log() == []
    # Without waiting the budget is not used.
    assert deploy(stub, ctx, build_timeout_s=budget)["status"] == "queued"


def test_without_waiting_the_answer_is_returned_unchanged(stub, ctx):
    stub.script("POST", DEPLOYMENTS, [{"json": {"deployment_id": "x", "status": "failed", "container_url": "u"}}])
    assert deploy(stub, ctx, build_timeout_s=0.0) == {"deployment_id": "x", "status": "failed", "container_url": "u"}
    assert len(stub.log()) == 1


def test_a_failed_build_raises_with_the_providers_reason(stub, ctx):
    stub.script("GET", STATUS, [status("failed", error="pip install failed: no such package")])
    with pytest.raises(JobError) as info:
        deploy(stub, ctx, wait_for_ready=True)
    assert str(info.value) == ("Job dep-1 failed: container deployment failed on provider modal: "
                               "pip install failed: no such package")
    # What the service keeps about it can be read afterwards.
    assert m.container_get_deployment_status("dep-1", stub.base(), KEY) == {
        "deployment_id": "dep-1", "status": "failed", "provider": "modal",
        "error": "pip install failed: no such package"}


def test_a_status_read_failing_while_waiting_names_the_deployment(stub, ctx):
    stub.script("GET", STATUS, [{"status": 404, "json": {"detail": "Not Found"}}])
    with pytest.raises(HTTPError) as info:
        deploy(stub, ctx, wait_for_ready=True)
    assert info.value.status == 404
    assert info.value.url == stub.base() + STATUS
    assert info.value.message == "request_failed (while waiting for deployment dep-1, which was created)"


@needs_testext
def test_waiting_polls_every_five_seconds_until_ready(stub, ctx):
    stub.script("GET", STATUS, [status("queued"), status("building"), status("READY"), status("ready")])
    answer, pauses = testext.deploy_with_recorded_pauses("my-app", str(ctx), stub.base(), KEY)
    assert answer == {"deployment_id": "dep-1", "status": "ready", "container_url": "https://dep-1.containers.test"}
    assert pauses == [5000, 5000, 5000]
    assert [r["path"] for r in stub.log()] == [DEPLOYMENTS] + [STATUS] * 4


@needs_testext
def test_waiting_runs_out_with_the_last_status(stub, ctx):
    stub.script("GET", STATUS, [status("building")])
    for timeout, reads in [(0.0, 1), (-1.0, 1), (float("nan"), 1), (5.0, 1), (11.0, 3)]:
        answer, pauses = testext.deploy_with_recorded_pauses("my-app", str(ctx), stub.base(), KEY, timeout)
        assert answer["status"] == "building"
        assert len(pauses) == reads, timeout
        assert len(stub.log()) == 1 + reads


@needs_testext
def test_waiting_to_failed_or_a_404_mid_wait(stub, ctx):
    stub.script("GET", STATUS, [status("building"), status("failed", error="OOM")])
    with pytest.raises(JobError, match="^Job dep-1 failed: container deployment failed on provider modal: OOM$"):
        testext.deploy_with_recorded_pauses("my-app", str(ctx), stub.base(), KEY)
    stub.script("GET", STATUS, [status("building"), {"status": 404, "text": ""}])
    with pytest.raises(HTTPError) as info:
        testext.deploy_with_recorded_pauses("my-app", str(ctx), stub.base(), KEY)
    assert info.value.status == 404 and "dep-1" in info.value.message


@pytest.mark.parametrize("reply, error", [
    ({"status": 401, "json": {"detail": "bad key"}}, AuthenticationError),
    ({"status": 403, "json": {"detail": "forbidden"}}, AuthenticationError),
    ({"status": 429, "json": {"detail": {"message": "slow down", "limit": 3, "current": 3, "tier": "free"}}},
     UsageLimitError),
    ({"status": 500, "text": "boom"}, HTTPError),
    ({"status": 200, "json": {"deployment_id": "d"}}, OrvexError),
])
def test_upload_failures(stub, ctx, reply, error):
    stub.script("POST", DEPLOYMENTS, [reply])
    with pytest.raises(error) as info:
        deploy(stub, ctx, wait_for_ready=True)
    assert type(info.value) is error
    if error is AuthenticationError:
        assert str(info.value).startswith("authentication failed: HTTP %d for %s%s: request_failed" % (reply["status"], stub.base(),
                                                                                 DEPLOYMENTS))
    if error is UsageLimitError:
        assert info.value.api_name == "container"
    if error is OrvexError:
        assert str(info.value) == "json parse error: missing field `status`"
    assert len(stub.log()) == 1


def test_a_402_to_the_upload_is_not_paid(stub, ctx, monkeypatch):
    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
    stub.script("POST", DEPLOYMENTS, [{"status": 402, "json": {"detail": "pay"}, "headers": [["PAYMENT-REQUIRED",
                                                                                             "e30="]]}])
    with pytest.raises(PaymentRequiredError) as info:
        deploy(stub, ctx)
    assert info.value.status == 402
    rec = upload(stub)
    assert header_values(rec, "PAYMENT-SIGNATURE") == []


def test_list_get_and_status(stub):
    info = {"deployment_id": "a", "name": "n", "status": "ready", "provider": "modal", "container_url": "https://a",
            "updated_at": "2024-05-01T00:00:00Z", "extra": 1}
    want = {"deployment_id": "a", "name": "n", "status": "ready", "provider": "modal", "container_url": "https://a",
            "created_at": None, "updated_at": "2024-05-01T00:00:00Z"}
    stub.script("GET", DEPLOYMENTS, [{"json": [info, dict(info, deployment_id="b")]}, {"json": []},
                                     {"json": {"items": []}}])
    listed = m.container_list_deployments(stub.base(), KEY)
    assert listed == [want, dict(want, deployment_id="b")]
    assert list(listed[0]) == ["deployment_id", "name", "status", "provider", "container_url", "created_at",
                               "updated_at"]
    assert m.container_list_deployments(backend_url=stub.base(), api_key=KEY) == []
    with pytest.raises(OrvexError, match="^json parse error: invalid type: map, expected a sequence"):
        m.container_list_deployments(stub.base(), KEY)

    stub.script("GET", DEPLOYMENTS + "/a", [{"json": info}])
    assert m.container_get_deployment("a", stub.base(), KEY) == want
    stub.script("GET", DEPLOYMENTS + "/a/status", [status("building")])
    got = m.container_get_deployment_status("a", stub.base(), KEY)
    assert got == {"deployment_id": "dep-1", "status": "building", "provider": "modal", "error": None}
    assert list(got) == ["deployment_id", "status", "provider", "error"]
    stub.log()

    m_id = "team/app 1"
    with pytest.raises(HTTPError) as info404:
        m.container_get_deployment(m_id, stub.base(), KEY)
    assert info404.value.status == 404
    for bad in ("", ".", ".."):
        for call in (m.container_get_deployment, m.container_get_deployment_status):
            with pytest.raises(ValidationError) as refused:
                call(bad, stub.base(), KEY)
            assert str(refused.value) == (f'invalid deployment id "{bad}": a deployment id is one path segment '
                                          'and cannot be empty, "." or ".."')
    assert [r["target"] for r in stub.log()] == [DEPLOYMENTS + "/team%2Fapp%201"]
    with pytest.raises(TypeError, match="deployment_id"):
        m.container_get_deployment(None, stub.base(), KEY)


def test_other_threads_run_while_a_deployment_waits(stub, ctx):
    stub.script("GET", STATUS, [status("ready")])
    stub.script("POST", DEPLOYMENTS, [{"json": {"deployment_id": "dep-1", "status": "queued", "container_url": "u"},
                                       "delay": 0.5}])
    with ticking(0.01) as ticks:
        before = len(ticks)
        assert deploy(stub, ctx, wait_for_ready=True)["status"] == "ready"
        during = len(ticks) - before
    assert during >= 3  # a wait that held the lock would let none in


_WAIT_CHILD = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import sys
import orvex_ai_py as m
print("ready", flush=True)
try:
    m.container_deploy_from_dir("n", "Dockerfile", sys.argv[2], "run", backend_url=sys.argv[1], api_key="k",
                                wait_for_ready=True, build_timeout_s=3600)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
else:
    print("returned", flush=True)
"""


def test_ctrl_c_ends_the_wait_between_polls(stub, ctx):
    import signal

    stub.script("GET", STATUS, [status("building")])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _WAIT_CHILD, stub.base(), str(ctx)], stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 60
        while not any(r["path"] == STATUS for r in stub.log()):  # the wait then sits in its pause
            assert time.monotonic() < deadline, "the status was never read"
            time.sleep(0.01)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        with killed_after(proc, 30):
            line = proc.stdout.readline()
        took = time.monotonic() - started
        assert line.strip() == "KeyboardInterrupt"
        assert took < 4.5  # inside the 5-second pause
        assert proc.wait(10) == 0
    finally:
        end(proc)


# ---------------------------------------------------------------- Ctrl-C while packing

_PACKING_CHILD = """
import signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import orvex_ai_py as m
from support.frames import act_in_call


def packing():
    m.container_deploy_from_dir("n", "Dockerfile", sys.argv[2], "run", backend_url=sys.argv[1], api_key="k")


act_in_call(threading.main_thread(), "packing", lambda: print("inside", flush=True))
try:
    packing()
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
else:
    print("returned", flush=True)
"""


def test_ctrl_c_while_packing_a_large_file_ends_the_call_and_sends_nothing(stub, tmp_path):
    """Packing runs on the caller's thread: Ctrl-C from another process ends it within
    seconds (a 16 GiB sparse file takes minutes to pack here, and no machine packs it
    in ten seconds), and no upload follows."""
    import signal

    big = tmp_path / "big"
    big.mkdir()
    (big / "Dockerfile").write_text("FROM scratch\n")
    with open(big / "weights.bin", "wb") as f:
        f.truncate(16 << 30)
    stub.script("POST", DEPLOYMENTS, [{"json": {"deployment_id": "dep-1", "status": "queued", "container_url": "u"}}])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _PACKING_CHILD, stub.base(), str(big)], stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        with killed_after(proc, 60):
            assert proc.stdout.readline().strip() == "inside"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        word, *at = out.split()
        assert word == "KeyboardInterrupt", out
        assert float(at[0]) - sent < 10.0
        assert proc.returncode == 0
    finally:
        end(proc)
    assert [r["path"] for r in stub.log()] == []


# ---------------------------------------------------------------- entries swapped while packing

SECRET = "-----BEGIN OPENSSH PRIVATE KEY----- outside the context"


def test_entries_swapped_for_links_while_packing_bring_nothing_from_outside(stub, ctx, tmp_path):
    """A thread swaps a file and a directory of the context for links out of it, back and
    forth, while the context is packed again and again: whatever each run stores is what
    lies inside the context, never what the links lead to."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "id_rsa").write_text(SECRET)
    (outside / "f.txt").write_text(SECRET)
    (ctx / "bulk").mkdir()
    for i in range(8):  # some work before the swapped entries, so that the swaps land during it
        (ctx / "bulk" / f"{i}.bin").write_bytes(os.urandom(1 << 17))
    (ctx / "zz.txt").write_text("plain")
    (ctx / "zzdir").mkdir()
    (ctx / "zzdir" / "f.txt").write_text("inside")
    expected = {"zz.txt": b"plain", "zzdir/f.txt": b"inside"}
    # The directory and a link out of the context trade places in one step (renameat2's
    # exchange), so that the name always exists: every run must succeed.
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2

    def exchange(a, b):
        if libc.renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")

    os.symlink(outside, ctx.parent / "zzdir.link")
    stop = threading.Event()
    swaps = []

    def swap():
        while not stop.is_set():
            os.symlink(outside / "id_rsa", ctx.parent / "zz.new")  # made beside the context, moved in
            os.replace(ctx.parent / "zz.new", ctx / "zz.txt")  # now a link out of the context
            (ctx.parent / "zz.new").write_text("plain")
            os.replace(ctx.parent / "zz.new", ctx / "zz.txt")  # a file again
            exchange(ctx / "zzdir", ctx.parent / "zzdir.link")  # now a link out of the context
            exchange(ctx / "zzdir", ctx.parent / "zzdir.link")  # the directory again
            swaps.append(1)

    swapper = threading.Thread(target=swap, daemon=True)
    swapper.start()
    try:
        for _ in range(8):
            deploy(stub, ctx)
            raw = gzip.decompress(base64.b64decode(part(upload(stub), "context")["data_b64"]))
            with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
                for t in tar.getmembers():
                    body = tar.extractfile(t).read()
                    assert SECRET.encode() not in body, t.name
                    if t.name in expected:
                        assert body == expected[t.name], t.name
                    else:
                        assert t.name.startswith("bulk/") or (ctx / t.name).is_file(), t.name
    finally:
        stop.set()
        swapper.join(10)
    assert not swapper.is_alive() and len(swaps) > 0
