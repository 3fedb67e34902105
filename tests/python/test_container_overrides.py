"""Context overrides from Python: real directories, real bash scripts, the interpreter
lock released while a script runs, and Ctrl-C."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvex_ai_py as m
from orvex_ai.core import errors
from support.processes import end, gone

testext = pytest.importorskip("orvex_ai_testext")


def test_none_applies_nothing(tmp_path):
    ws = tmp_path / "ws"
    assert m.container_apply_context_overrides(None, str(ws)) == []
    assert m.container_apply_context_overrides([], str(ws), True, "b") == []
    assert not ws.exists()
    assert m.container_get_applied_env_vars(None) == {}


def test_statuses_are_record_objects(tmp_path):
    overrides = [
        m.ContextOverride(file_artifacts={"a/b.txt": "hello", "notes..txt": "n", "x/../y": "no"},
                          env_vars={"GOOD": "1", "LD_PRELOAD": "/x.so"}),
        {"override_id": "own", "preflight_script": "#!/bin/bash\nexit 4\n"},
    ]
    statuses = m.container_apply_context_overrides(overrides, str(tmp_path), override_bundle_id="b")
    assert [type(s) for s in statuses] == [m.ContextOverrideStatus] * 2
    first, second = statuses
    assert first.override_id == "b_0"
    assert first.overall_status == "partial"
    assert first.error_type == "path_traversal"
    assert first.error_message == "Path traversal not allowed: x/../y"
    assert first.files_applied == ["a/b.txt", "notes..txt"]
    assert first.files_failed == ["x/../y"]
    assert first.env_vars_applied == ["GOOD"]
    assert first.preflight_succeeded is None
    assert (tmp_path / "a" / "b.txt").read_text() == "hello"
    assert not (tmp_path.parent / "y").exists()
    assert second.to_dict()["override_id"] == "own"
    assert second.overall_status == "failed"
    assert (second.error_type, second.error_message) == ("runtime", "Script exited with code 4")
    assert second.preflight_succeeded is False
    assert second.duration_ms >= 0


def test_a_planted_link_redirects_nothing(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "link").symlink_to(outside, target_is_directory=True)
    (status,) = m.container_apply_context_overrides([{"file_artifacts": {"link/f": "x"}}], str(ws))
    assert status.overall_status == "failed"
    assert status.error_type == "permission"
    assert status.error_message.startswith("Failed to create directory: ")
    assert list(outside.iterdir()) == []


def test_argument_kinds(tmp_path):
    with pytest.raises(TypeError):
        m.container_apply_context_overrides([], str(tmp_path), 1)
    with pytest.raises(TypeError):
        m.container_apply_context_overrides([], tmp_path)
    with pytest.raises(ValueError, match="invalid type: map, expected a sequence"):
        m.container_apply_context_overrides({}, str(tmp_path))
    with pytest.raises(ValueError, match="invalid type: string \"x\", expected a map"):
        m.container_apply_context_overrides([{"env_vars": "x"}], str(tmp_path))
    (tmp_path / "file").write_text("x")
    with pytest.raises(errors.ValidationError):
        m.container_apply_context_overrides([{}], str(tmp_path / "file" / "ws"))


def test_applied_env_vars_merge_the_accepted():
    merged = m.container_get_applied_env_vars(
        [{"env_vars": {"A": "1", "B": "b", "LD_PRELOAD": "x"}}, m.ContextOverride(env_vars={"A": "2", "1X": "y"})]
    )
    assert merged == {"A": "2", "B": "b"}


REFUSED_NAMES = [
    "ORVEX_CLOUDFLARED_RELEASES_URL", "ORVEX_TUNNEL_DNS_SERVERS", "ORVEX_BACKEND_URL", "ORVEX_API_KEY",
    "ORVEX_CONTAINER_TRUSTED_PUBKEYS", "ORVEX_", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
    "REQUESTS_CA_BUNDLE", "HTTP_PROXY", "http_proxy", "Http_Proxy", "HTTPS_PROXY", "https_proxy", "hTTPS_proxy",
    "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "nO_PrOxY", "LD_PRELOAD", "BASH_ENV",
]
ACCEPTED_NAMES = ["ORVEX", "ORVEXX_A", "orvex_backend_url", "ssl_cert_file", "HTTP_PROXY_HOST", "MY_NO_PROXY"]


@pytest.mark.parametrize("name", REFUSED_NAMES)
def test_names_that_change_trust_or_routes_are_refused(tmp_path, name):
    override = {"env_vars": {"A_GOOD": "1", name: "/tmp/planted"},
                "preflight_script": "#!/bin/bash\nenv > env.txt\n"}
    (status,) = m.container_apply_context_overrides([override], str(tmp_path))
    assert status.overall_status == "partial"
    assert (status.error_type, status.error_message) == ("validation", f"Env var not allowed: {name}")
    assert status.env_vars_applied == ["A_GOOD"]
    assert status.preflight_succeeded is True
    # Not handed to the script, nor among the variables the caller sets.
    assert "/tmp/planted" not in (tmp_path / "env.txt").read_text()
    assert m.container_get_applied_env_vars([override]) == {"A_GOOD": "1"}


def test_names_close_to_the_refused_ones_pass(tmp_path):
    env_vars = {name: "v" for name in ACCEPTED_NAMES}
    (status,) = m.container_apply_context_overrides([{"env_vars": env_vars}], str(tmp_path))
    assert status.overall_status == "applied" and status.error_message is None
    assert sorted(status.env_vars_applied) == sorted(ACCEPTED_NAMES)
    assert m.container_get_applied_env_vars([{"env_vars": env_vars}]) == env_vars


def test_skills_path():
    assert m.container_get_agent_skills_path(" Codex ") == ".codex/skills.yaml"
    assert m.container_get_agent_skills_path("Claude", True) == "~/.claude/skills.yaml"
    assert m.container_get_agent_skills_path("opencode", **{"global": True}) == "~/.opencode/skills.yaml"
    with pytest.raises(TypeError):
        m.container_get_agent_skills_path("x", 1)


def test_other_threads_run_while_a_script_waits(tmp_path):
    # The script waits for a file that a Python thread of this process writes once the
    # call is under way: only a call that released the interpreter lock gets it.
    script = "#!/bin/bash\nfor i in $(seq 1 500); do [ -f go ] && exit 0; sleep 0.01; done\nexit 9\n"

    def release():
        while not any(p.name.startswith(".orvex_preflight.") for p in tmp_path.iterdir()):
            time.sleep(0.005)
        (tmp_path / "go").write_text("")

    t = threading.Thread(target=release)
    t.start()
    (status,) = testext.apply_overrides_with_timeout([{"preflight_script": script}], str(tmp_path), 10.0)
    t.join()
    assert status["preflight_succeeded"] is True, status


def test_concurrent_applications(tmp_path):
    results = {}

    def run(i):
        results[i] = m.container_apply_context_overrides(
            [{"preflight_script": '#!/bin/bash\nsleep 0.2\necho "$WHO" > "out_$WHO"\n', "env_vars": {"WHO": str(i)}}],
            str(tmp_path),
        )

    threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(3):
        assert results[i][0].preflight_succeeded is True
        assert (tmp_path / f"out_{i}").read_text() == f"{i}\n"
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".orvex_preflight")]


def test_a_time_out_leaves_no_child(tmp_path):
    script = "#!/bin/bash\nsleep 300 &\necho $! > gc.pid\nsleep 300\n"
    (status,) = testext.apply_overrides_with_timeout([{"preflight_script": script}], str(tmp_path), 0.25)
    assert status["error_type"] == "timeout"
    assert status["error_message"] == "Script timed out after 0.25s"
    assert gone(int((tmp_path / "gc.pid").read_text()))


def test_ctrl_c_kills_the_scripts_group(tmp_path):
    code = textwrap.dedent(
        f"""
        import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
        import orvex_ai_py as m
        script = "#!/bin/bash\\nsleep 300 &\\necho $! > gc.pid\\necho $$ > bash.pid\\nsleep 300\\n"
        try:
            m.container_apply_context_overrides([{{"preflight_script": script}}], {str(tmp_path)!r})
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not ((tmp_path / "gc.pid").exists() and (tmp_path / "bash.pid").exists()):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.01)
        time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        end(proc)
    assert out.strip() == "interrupted"
    assert gone(int((tmp_path / "bash.pid").read_text()))
    assert gone(int((tmp_path / "gc.pid").read_text()))
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".orvex_preflight")]


@pytest.mark.parametrize("entry", ["", ".", "ws", "ws/bin"])
def test_bash_never_runs_from_the_workspace(tmp_path, monkeypatch, entry):
    # An executable `bash` in the workspace, reachable through an empty, relative or
    # absolute entry of PATH (the working directory being the workspace), never runs:
    # the script runs under the system's bash, started as "./" and its name.
    ws = tmp_path / "ws"
    marker = tmp_path / "impostor-ran"
    for place in (ws, ws / "bin"):
        place.mkdir(parents=True, exist_ok=True)
        fake = place / "bash"
        fake.write_text(f"#!/bin/sh\ntouch '{marker}'\nexit 0\n")
        fake.chmod(0o755)
    real = os.path.dirname(os.path.realpath("/bin/bash")) if os.path.exists("/bin/bash") else "/usr/bin"
    first = {"": "", ".": ".", "ws": str(ws), "ws/bin": str(ws / "bin")}[entry]
    monkeypatch.setenv("PATH", f"{first}:{real}")
    monkeypatch.chdir(ws)
    script = '#!/bin/bash\necho "$BASH_VERSION" > version.txt\necho "$0" > zero.txt\n'
    (status,) = m.container_apply_context_overrides([{"preflight_script": script}], str(ws))
    assert status.preflight_succeeded is True, status.error_message
    assert not marker.exists()
    assert (ws / "version.txt").read_text().strip()
    assert (ws / "zero.txt").read_text().startswith("./.orvex_preflight")


def test_without_bash_outside_the_workspace_nothing_runs(tmp_path, monkeypatch):
    ws = tmp_path / "ws"
    ws.mkdir()
    fake = ws / "bash"
    fake.write_text(f"#!/bin/sh\ntouch '{tmp_path / 'impostor-ran'}'\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{ws}::.")
    monkeypatch.chdir(ws)
    (status,) = m.container_apply_context_overrides([{"preflight_script": "#!/bin/bash\ntrue\n"}], str(ws))
    assert status.preflight_succeeded is False
    assert (status.error_type, status.error_message) == ("runtime", "Script execution failed: No such file or directory")
    assert not (tmp_path / "impostor-ran").exists()


_SCRIPT_THEN_END = textwrap.dedent(
    """
    import os, signal, sys, threading, time, orvex_ai_py as m
    ws, how = sys.argv[1], sys.argv[2]
    script = "#!/bin/bash\\nsleep 300 &\\necho $! > gc.pid\\necho $$ > bash.pid\\nsleep 300\\n"
    threading.Thread(target=lambda: m.container_apply_context_overrides([{"preflight_script": script}], ws),
                     daemon=True).start()
    while not (os.path.exists(os.path.join(ws, "gc.pid")) and os.path.exists(os.path.join(ws, "bash.pid"))):
        time.sleep(0.001)
    if how == "die":
        os.kill(os.getpid(), signal.SIGKILL)
    """
)


@pytest.mark.parametrize("how", ["exit", "die"])
def test_the_scripts_group_ends_with_this_process(tmp_path, how):
    # The interpreter exits (the script still running in a daemon thread) or is killed,
    # as soon as the script has started its background job: bash and that job end too.
    # A few rounds, since a death in the first moments after the start is the hard case.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for round in range(4):
        ws = tmp_path / str(round)
        ws.mkdir()
        subprocess.run([sys.executable, "-c", _SCRIPT_THEN_END, str(ws), how], env=env, timeout=60)
        left = [pid for pid in (int((ws / n).read_text()) for n in ("bash.pid", "gc.pid")) if not gone(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        assert not left, f"the script's group outlived the interpreter (round {round})"
