"""The demo's road (examples/demo.py) walked once, with assertions where its subsystems
meet: the task container (a child process) and its traces in the embedded store, the
localhost tunnel, the GEPA configuration, PromptLearningJob against the example's
stand-in of the hosted service, stream_until_complete and its tracker."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples"))
import demo  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from support.processes import end, reaped  # noqa: E402

PREFIX = "prompt.learning.gepa."


def children():
    """Ids of the live child processes of this process."""
    out = set()
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            out.add(int(pid))
    return out


def refused(port):
    with socket.socket() as s:
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        return False


def expected_summary(events):
    """What a tracker folding these events holds, worked out from the events themselves."""
    data = lambda kind: [e["data"] for e in events if e["type"] == PREFIX + kind]
    baseline = data("baseline")[-1]["reward"]
    best = data("job.completed")[-1]["best_reward"]
    progress = data("rollouts_limit_progress")[-1]
    return {
        "phase": "complete",
        "baseline_reward": baseline,
        "best_reward": best,
        "lift": (best - baseline) / baseline,
        "candidates_evaluated": len({d["candidate_id"] for d in data("candidate.evaluated")}),
        "generations_completed": data("generation.complete")[-1]["generation"],
        "frontier_size": len(data("frontier.updated")[-1]["frontier"]),
        "rollouts_completed": progress["rollouts_completed"],
        "rollouts_total": progress["rollouts_total"],
    }


def test_the_road_end_to_end(tmp_path, capfd):
    threads_before = set(threading.enumerate())
    children_before = children()
    lines = []
    road = demo.walk_road(str(tmp_path), say=lines.append)
    err = capfd.readouterr().err

    # Tunnel and configuration.
    assert road.tunnel == {"url": "http://localhost:%d" % road.container_port, "backend": "localhost",
                           "hostname": "localhost", "local_port": road.container_port}
    pl = road.config["prompt_learning"]
    assert pl["container_url"] == road.tunnel["url"]
    assert road.strict_problems == [] and road.lenient["is_valid"]

    # What reached the service: the payload builder's body, made into the offline job.
    submitted = road.submitted
    assert submitted["kind"] == "gepa_offline" and submitted["metadata"] == {"source": "demo"}
    assert submitted["config"]["prompt_learning"]["container_url"] == road.tunnel["url"]
    assert submitted["config"]["prompt_learning"]["gepa"] == pl["gepa"]

    # The job ran to its end.
    result = road.result
    assert list(result) == ["job_id", "status", "best_reward", "best_candidate", "lever_summary", "sensor_frames",
                            "lever_versions", "best_lever_version", "baseline_reward", "candidates_evaluated",
                            "generations_completed", "error", "raw"]
    assert result["job_id"] == road.job_id and result["status"] == "succeeded" and result["error"] is None
    assert road.results["best_candidate"] == "Think step by step, then give the number."

    # Every rollout's correlation id went to the model, came back in the rollout
    # response (top level and trace) and stands in its stored session.
    cids = [r["cid"] for r in road.rollouts]
    assert len(cids) == len(set(cids)) == 12
    assert sorted(c["cid"] for c in road.model_calls) == sorted(cids)
    for rollout in road.rollouts:
        response, cid = rollout["response"], rollout["cid"]
        assert response["trace_correlation_id"] == cid
        assert response["trace"]["metadata"]["trace_correlation_id"] == cid
        assert response["trace"]["metadata"]["correlation_ids"] == {"trace_correlation_id": cid}
        assert response["trace"]["event_history"][0]["correlation_id"] == cid
        session_trace = response["trace"]["session_trace"]
        assert session_trace["metadata"]["trace_correlation_id"] == cid
        assert m.container_verify_trace_correlation_id_in_response(response, cid)
        assert response["inference_url"].endswith("?cid=" + cid)
        assert response["success_status"] == "success"

    # The store holds exactly one session per rollout, with the rollout's reward.
    sessions = {s["cid"]: s for s in road.sessions}
    assert len(road.sessions) == len(sessions) == len(road.rollouts)
    assert set(sessions) == set(cids)
    rewards = {r["cid"]: r["total_reward"] for r in road.rewards}
    assert len(road.rewards) == len(rewards)
    for rollout in road.rollouts:
        session = sessions[rollout["cid"]]
        details = rollout["response"]["reward_info"]["details"]
        assert session["session_id"] == details["session_id"]
        assert session["candidate"] == rollout["candidate"] and session["seed"] == rollout["seed"]
        assert (session["num_timesteps"], session["num_events"], session["num_messages"]) == (1, 1, 2)
        assert rewards[rollout["cid"]] == rollout["response"]["reward_info"]["outcome_reward"]
    assert road.stored_trace["session_id"] == road.sessions[0]["session_id"]
    assert road.stored_trace["metadata"]["trace_correlation_id"] == road.sessions[0]["cid"]

    # What the stand-in reported agrees with what the container scored.
    by_candidate = {row["candidate"]: row for row in road.by_candidate}
    events = road.events
    baseline = [e for e in events if e["type"] == PREFIX + "baseline"][0]["data"]
    assert baseline["reward"] == pytest.approx(by_candidate["baseline"]["mean_reward"])
    for e in events:
        if e["type"] == PREFIX + "candidate.evaluated":
            assert e["data"]["reward"] == pytest.approx(by_candidate[e["data"]["candidate_id"]]["mean_reward"])

    # The tracker's summary agrees with the events the stand-in sent; the result takes
    # the tracker's figures.
    summary = road.summary
    expected = expected_summary(events)
    assert {k: summary[k] for k in expected} == pytest.approx(expected)
    assert summary["elapsed_seconds"] >= 0
    assert result["baseline_reward"] == summary["baseline_reward"]
    assert result["candidates_evaluated"] == summary["candidates_evaluated"]
    assert result["generations_completed"] == summary["generations_completed"]
    assert result["best_reward"] == summary["best_reward"]

    # The ProgressTracker class, fed the same events, comes to the same picture.
    tracker = m.ProgressTracker()
    for e in events:
        state = tracker.update(e)
    shared = ["phase", "baseline_reward", "best_reward", "candidates_evaluated", "generations_completed",
              "rollouts_completed", "rollouts_total"]
    assert {k: state["progress"][k] for k in shared} == {k: summary[k] for k in shared}
    assert state["progress"]["finish_reason"] == "generations_exhausted"
    assert state["frontier"] == [e for e in events if e["type"] == PREFIX + "frontier.updated"][-1]["data"]["frontier"]
    assert [c["candidate_id"] for c in state["candidates"]] == ["cand-1", "cand-2"]
    assert state["last_seq"] == len(events)

    # The live progress lines: one per fifth event and one for the terminal event.
    pl_lines = [line for line in err.splitlines() if line.startswith("[PL] ")]
    n = len(events)
    assert pl_lines[0] == "[PL] stream_until_complete: job=%s timeout=60s" % road.job_id
    numbered = [int(line.split("#")[1].split(":")[0]) for line in pl_lines if line.startswith("[PL] Event #")]
    assert numbered == [i for i in range(1, n + 1) if i % 5 == 0 or i == n]
    assert "[PL] Terminal event received: %sjob.completed (category=Complete)" % PREFIX in pl_lines
    assert "[PL] stream_until_complete: streaming finished, processed %d events" % n in pl_lines
    assert pl_lines[-1].startswith("[PL] RESULT: status=Succeeded best=Some(1.0) baseline=Some(")

    # The demo's own account of the road.
    assert lines[0] == "== 1. Task container" and lines[-1].startswith("== Road walked in")
    assert any(line.startswith("   12 sessions in traces.db") for line in lines)

    # Nothing is left running: the container exited by itself and was reaped, its port
    # and the stand-in's are closed, no child process and no new thread remain.
    assert road.container_exit == 0
    assert reaped(road.container_pid)
    assert children() - children_before == set()
    assert refused(road.container_port) and refused(road.service_port)
    # A stand-in's handler thread ends once it has seen its client's connection close,
    # which may be just after the road is walked: each gets a few seconds for that.
    deadline = time.monotonic() + 5
    for t in [t for t in threading.enumerate() if t not in threads_before]:
        t.join(max(0.0, deadline - time.monotonic()))
    assert [t for t in threading.enumerate() if t not in threads_before] == []


DEMO = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "demo.py")
INTERRUPTED = "demo interrupted; what it started is stopped"


def processes_naming(text):
    """Ids of the processes whose command line holds `text`."""
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    out.append(int(pid))
        except (OSError, ValueError):
            continue
    return out


# The demo or a script started as from a terminal: in a process group of its own, which
# the Ctrl-C goes to, with SIGINT at its default whatever the test runner set.
def started_in_its_own_group(args, env):
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def ctrl_c_once(proc, marker, wait):
    """Sends the group of `proc` SIGINT, as the terminal does, once `marker` exists (within
    `wait` seconds), and returns what the process then writes up to its end."""
    deadline = time.monotonic() + wait
    while not marker.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert marker.exists(), proc.communicate(timeout=10)
    os.killpg(proc.pid, signal.SIGINT)
    return proc.communicate(timeout=60)


# Ctrl-C as a terminal sends it (to the demo's whole process group) as soon as the demo
# has written the line: while the task container starts, while the tunnel opens, while
# the configuration is checked, while the job is submitted, while it is followed, while
# the traces are read.
@pytest.mark.parametrize("moment", ["== 1.", "== 2.", "== 3.", "== 4.", "== 5.", "== 6."])
def test_ctrl_c_stops_the_demo_with_one_line_and_leaves_nothing_behind(tmp_path, moment):
    keep = str(tmp_path / "traces")
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    demo = started_in_its_own_group([sys.executable, DEMO, "--keep", keep], env)
    try:
        out = []
        for line in iter(demo.stdout.readline, b""):
            out.append(line.decode())
            if line.startswith(moment.encode()):
                os.killpg(demo.pid, signal.SIGINT)
                break
        assert out and out[-1].startswith(moment), "".join(out)
        sent = time.monotonic()
        rest, err = demo.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        end(demo)
    err = err.decode()
    lines = err.splitlines()
    if demo.returncode == 0:
        # The demo had walked its road before the signal came.
        assert rest.decode().splitlines()[-1].startswith("== Road walked in")
    else:
        assert demo.returncode == 130, err
        assert lines[-1] == INTERRUPTED, err
        assert took < 10, took  # a second or two, on an idle machine
    # Nothing but the progress lines and that one: no traceback, nothing of the container.
    assert all(line.startswith("[PL] ") for line in lines[:-1] if line != INTERRUPTED), err
    assert err.count(INTERRUPTED) <= 1
    # The task container was stopped and waited for.
    assert processes_naming(keep) == []


@pytest.fixture
def container(tmp_path):
    """The demo's task container served from a thread, with the stand-in's model behind it."""
    from service_standin import ServiceStandIn
    from task_container import TaskContainer

    box = TaskContainer(str(tmp_path / "traces.db"))
    thread = threading.Thread(target=box.serve_forever)
    thread.start()
    with ServiceStandIn("sk-test") as service:
        yield m.ContainerClient("http://127.0.0.1:%d" % box.port), service, box
    box.shutdown()
    box.server_close()
    thread.join()


def rollout_request(cid, inference_url):
    return {"trace_correlation_id": cid, "env": {"seed": 3},
            "policy": {"policy_name": "p", "config": {"system_prompt": "Think step by step.",
                                                      "inference_url": inference_url}}}


def stored_cids(box):
    return [r["cid"] for r in box.storage.query(
        "SELECT json_extract(metadata, '$.trace_correlation_id') AS cid FROM session_traces")]


def test_a_correlation_id_that_only_the_inference_url_carries_is_carried_through(container):
    client, service, box = container
    response = client.rollout(rollout_request("", service.base + "/v1/chat/completions?cid=trace_only_in_url"))
    assert response["trace_correlation_id"] == "trace_only_in_url"
    assert m.container_verify_trace_correlation_id_in_response(response, "trace_only_in_url")
    assert response["trace"]["session_trace"]["metadata"]["trace_correlation_id"] == "trace_only_in_url"
    assert response["reward_info"]["outcome_reward"] == 1.0
    assert stored_cids(box) == ["trace_only_in_url"]


def test_a_rollout_without_any_correlation_id_is_refused_and_leaves_no_trace(container):
    client, service, box = container
    with pytest.raises(ValueError) as e:
        client.rollout(rollout_request(" ", service.base + "/v1/chat/completions"))
    assert "500" in str(e.value) and "Cannot extract trace_correlation_id" in str(e.value)
    assert stored_cids(box) == []


def test_ctrl_c_while_the_demo_loads_its_modules_says_the_one_line(tmp_path):
    # An orvex_ai_py that takes its time to load: the Ctrl-C comes while demo.py imports
    # it, before main() has set its own handler.
    started = tmp_path / "loading"
    (tmp_path / "orvex_ai_py.py").write_text(
        "import pathlib, time\npathlib.Path(%r).touch()\ntime.sleep(60)\n" % str(started))
    env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONPATH=str(tmp_path))
    demo = started_in_its_own_group([sys.executable, DEMO], env)
    try:
        out, err = ctrl_c_once(demo, started, 60)
    finally:
        end(demo)
    assert (demo.returncode, out, err.decode()) == (130, b"", INTERRUPTED + "\n")


# scripts/demo.sh in a checkout of its own: the real scripts, with stand-ins for what they
# run that would be slow or change the machine. dpkg-query answers for the Debian
# packages (all installed, or all but one, which then has apt-get and sudo run); apt-get,
# the making of the project's environment (python3 -m venv) and the project's build (a
# build backend of its own under the real pip) mark that they run and then wait, the build
# with a child of its own as a compiler would be. Each one that a Ctrl-C stops says a word
# of its own on the way out, pip "ERROR: Operation cancelled by user", the others a
# traceback; the script must keep those to itself.
SCRIPTS = ("demo.sh", "bootstrap.sh", "interpreter.sh", "ctrl_c.sh")
DPKG_QUERY = """#!/bin/sh
for p; do :; done
[ "$p" = "$ORVEX_TEST_MISSING" ] && exit 1
printf 'install ok installed'
"""
SUDO = '#!/bin/sh\nexec "$@"\n'
APT_GET = """#!%s
import os, pathlib, time
pathlib.Path(os.environ["ORVEX_TEST_RUNNING"]).touch()
time.sleep(60)  # a Ctrl-C ends it with a traceback
"""
PYTHON3 = """#!/bin/sh
[ "$1" = -m ] || exec %s "$@"
exec %s -c 'import os, pathlib, time; pathlib.Path(os.environ["ORVEX_TEST_RUNNING"]).touch(); time.sleep(60)'
"""
BACKEND = """import os, pathlib, subprocess
def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    compiler = subprocess.Popen(["sleep", "60"])
    pathlib.Path(os.environ["ORVEX_TEST_RUNNING"]).write_text(str(compiler.pid))
    compiler.wait()
    raise SystemExit("the build was not interrupted")  # never a wheel to install
"""
PYPROJECT = """[build-system]
requires = []
build-backend = "slow_backend"
backend-path = ["."]

[project]
name = "orvex-demo-sh-checkout"
version = "0"
"""


def group_members(pgid):
    """Ids of the live (not zombie) processes of the process group `pgid`."""
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, ValueError):
            continue
        if fields[0] not in ("Z", "X") and int(fields[3]) == pgid:
            out.append(int(pid))
    return out


@pytest.mark.parametrize("script,moment", [("demo.sh", "apt-get"), ("demo.sh", "venv"), ("demo.sh", "build"),
                                           ("bootstrap.sh", "apt-get"), ("bootstrap.sh", "venv")])
def test_ctrl_c_during_the_scripts_says_one_line_and_exits_130(tmp_path, script, moment):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    here = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "scripts")
    for name in SCRIPTS:
        shutil.copy(os.path.join(here, name), root / "scripts")
    (root / "pyproject.toml").write_text(PYPROJECT)
    (root / "slow_backend.py").write_text(BACKEND)
    tools = tmp_path / "bin"
    tools.mkdir()
    fakes = [("dpkg-query", DPKG_QUERY), ("sudo", SUDO), ("apt-get", APT_GET % sys.executable)]
    if moment == "venv":
        fakes.append(("python3", PYTHON3 % (sys.executable, sys.executable)))
    for name, text in fakes:
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    running = tmp_path / "running"
    env = {k: v for k, v in os.environ.items()
           if k not in ("VIRTUAL_ENV", "PYTHON", "PYTHONPATH", "ORVEX_CTRL_C_SAYS")}
    env.update(PATH=str(tools) + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
               ORVEX_TEST_RUNNING=str(running), ORVEX_TEST_MISSING="cmake" if moment == "apt-get" else "")
    if moment != "venv":
        env["PYTHON"] = sys.executable  # else the checkout's own .venv, which python3 makes
    demo = started_in_its_own_group(["bash", str(root / "scripts" / script)], env)
    try:
        out, err = ctrl_c_once(demo, running, 120)
        # What the Ctrl-C stopped is gone: pip's build backend and its compiler too.
        deadline = time.monotonic() + 30
        while group_members(demo.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = group_members(demo.pid)
    finally:
        end(demo)
        for pid in group_members(demo.pid):
            os.kill(pid, signal.SIGKILL)
    # Before the Ctrl-C, only the script's own lines ("== making the virtual environment").
    assert demo.returncode == 130 and err.decode() == script + " interrupted\n", (demo.returncode, out, err)
    assert all(line.startswith("== ") for line in out.decode().splitlines()), out
    assert left == []
