"""The main road of orvex_ai_py, end to end, on this machine and with no network but
127.0.0.1:

  1. a task container (task_container.py, a child process) serves arithmetic tasks and
     traces every rollout with SessionTracer into the embedded trace store (SQLite file);
  2. tunnel_open("localhost", port) makes it reachable and ContainerClient.wait_for_healthy
     waits for it;
  3. a minimal GEPA configuration (gepa_demo.toml) is loaded, expanded and checked;
  4. the job is submitted with PromptLearningJob to a local STAND-IN of the hosted
     service (service_standin.py), which runs rollouts against the container through
     ContainerClient and serves the job's status and event stream;
  5. stream_until_complete prints its live "[PL]" progress lines (standard error); the
     results and the progress tracker's summary are printed;
  6. the traces are read back from the store and queried: one session per rollout, and
     their rewards.

    python examples/demo.py [--keep DIR]

The stand-in is not the hosted service: it plays only the parts of it this road
touches, with a toy optimiser and a toy model.
"""

import argparse
import contextlib
import dataclasses
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

INTERRUPTED = "demo interrupted; what it started is stopped"


def stopped_before_start(signum, frame):
    """Ctrl-C while the modules below load, before main() takes it: nothing is started
    yet, so the demo ends at once."""
    print(INTERRUPTED, file=sys.stderr, flush=True)
    os._exit(130)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, stopped_before_start)

import orvex_ai_py as m  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from service_standin import ServiceStandIn  # noqa: E402

API_KEY = "sk-demo-local"
CONFIG_PATH = os.path.join(HERE, "gepa_demo.toml")


@dataclasses.dataclass
class Road:
    """What one walk of the road saw, for the caller to look at afterwards."""
    container_pid: int = 0
    container_port: int = 0
    service_port: int = 0
    tunnel: dict = None
    config: dict = None
    strict_problems: list = None
    lenient: dict = None
    body: dict = None
    submitted: dict = None
    job_id: str = None
    result: dict = None
    results: dict = None
    summary: dict = None
    events: list = None
    rollouts: list = None
    model_calls: list = None
    sessions: list = None
    rewards: list = None
    by_candidate: list = None
    stored_trace: dict = None
    container_exit: int = None
    seconds: float = 0.0


# Ctrl-C while something is started and not yet known to the code that stops it (a child
# process forked, a handle not yet stored) waits until it is known: see main().
_deferring = 0
_deferred = False


@contextlib.contextmanager
def ctrl_c_deferred():
    """A Ctrl-C that comes inside the block is raised as it ends (main's handler)."""
    global _deferring, _deferred
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
    if _deferring == 0 and _deferred:
        _deferred = False
        raise KeyboardInterrupt


def start_container(traces_path):
    """Starts the task container (which prints its port once it listens).

    The container leads a process group of its own, so that a Ctrl-C at the terminal
    reaches the demo alone, which then stops the container itself (and waits for it
    before its trace store's folder goes)."""
    return subprocess.Popen([sys.executable, os.path.join(HERE, "task_container.py"), "--traces", traces_path],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, process_group=0)


def container_port(proc):
    """The port that the started container listens on."""
    line = proc.stdout.readline().decode().split()
    if len(line) != 2 or line[0] != "PORT":
        raise RuntimeError("the task container did not start (exit code %s)" % proc.poll())
    return int(line[1])


def stop_container(proc):
    """Closes the container's standard input (its signal to stop) and waits for it."""
    proc.stdin.close()
    try:
        return proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()
    finally:
        proc.stdout.close()


def load_config(container_url, say):
    """The job configuration: the minimal TOML, pointed at the container, expanded with
    the versioned defaults, its seed prompt made the initial candidate, and checked."""
    minimal = m.load_toml(CONFIG_PATH)
    minimal = m.deep_merge(minimal, {"container_url": container_url})
    if not m.is_minimal_config(minimal):
        raise RuntimeError("%s is not a minimal configuration" % CONFIG_PATH)
    seed_candidate = minimal.pop("seed_candidate")
    pl = m.expand_gepa_config(minimal)
    pl = m.deep_merge(pl, {"gepa": {"initial_candidate": m.gepa_candidate_to_initial_candidate(seed_candidate)}})
    config = {"prompt_learning": pl}
    gepa = pl["gepa"]
    say("   %s: minimal form, expanded with defaults %s" % (os.path.basename(CONFIG_PATH), pl["_defaults_version"]))
    say("   %d training seeds, %d validation seeds, population %d, archive %d, termination %s" % (
        len(gepa["evaluation"]["train_seeds"]), len(gepa["evaluation"]["validation_seeds"]),
        gepa["population"]["initial_size"], gepa["archive"]["size"],
        json.dumps(pl.get("termination_config"), sort_keys=True)))
    lenient = m.validate_prompt_learning_config(config, config_path=CONFIG_PATH)
    strict = m.validate_prompt_learning_config_strict(config)
    say("   lenient check: %s (%d errors, %d warnings); strict check: %s" % (
        "valid" if lenient["is_valid"] else "INVALID", len(lenient["errors"]), len(lenient["warnings"]),
        "no problems" if not strict else "%d problems" % len(strict)))
    for text in lenient["errors"] + strict:
        say("     - " + text.replace("\n", "\n       "))
    if strict or not lenient["is_valid"]:
        raise RuntimeError("the configuration does not pass its checks")
    return config, lenient, strict


def read_traces(traces_path, road, say):
    store = m.LibsqlTraceStorage.file(traces_path)
    road.sessions = store.query(
        "SELECT session_id, json_extract(metadata, '$.trace_correlation_id') AS cid,"
        " json_extract(metadata, '$.policy') AS candidate, json_extract(metadata, '$.seed') AS seed,"
        " num_timesteps, num_events, num_messages FROM session_traces ORDER BY candidate, seed")
    road.rewards = store.query(
        "SELECT s.session_id, json_extract(s.metadata, '$.trace_correlation_id') AS cid, r.total_reward"
        " FROM outcome_rewards r JOIN session_traces s ON s.session_id = r.session_id ORDER BY cid")
    road.by_candidate = store.query(
        "SELECT json_extract(s.metadata, '$.policy') AS candidate, COUNT(*) AS rollouts,"
        " AVG(r.total_reward) AS mean_reward, SUM(e.input_tokens + e.output_tokens) AS tokens"
        " FROM session_traces s JOIN outcome_rewards r ON r.session_id = s.session_id"
        " JOIN events e ON e.session_id = s.session_id AND e.event_type = 'cais'"
        " GROUP BY candidate ORDER BY candidate")
    if road.sessions:
        road.stored_trace = m.SessionTracer(store).get_session(road.sessions[0]["session_id"])
    say("   %d sessions in %s, %d rollouts run by the stand-in" % (
        len(road.sessions), os.path.basename(traces_path), len(road.rollouts)))
    rewards = {r["session_id"]: r["total_reward"] for r in road.rewards}
    for s in road.sessions:
        say("     %-36s %-8s seed %-2s reward %.1f  (%d events, %d messages)" % (
            s["cid"], s["candidate"], s["seed"], rewards.get(s["session_id"], float("nan")),
            s["num_events"], s["num_messages"]))
    for row in road.by_candidate:
        say("   %-8s %d rollouts, mean reward %.2f, %d tokens" % (
            row["candidate"], row["rollouts"], row["mean_reward"], row["tokens"]))
    if road.stored_trace is not None:
        t = road.stored_trace
        say("   get_session(%s...), the stored outline: %d step %r, metadata cid %s" % (
            t["session_id"][:8], len(t["session_time_steps"]), t["session_time_steps"][0]["step_id"],
            t["metadata"].get("trace_correlation_id")))


def walk_road(workdir, say=print):
    """Walks the whole road once; everything it started is ended before it returns."""
    road = Road()
    started = time.monotonic()
    traces_path = os.path.join(workdir, "traces.db")
    proc = tunnel = service = None
    try:
        say("== 1. Task container")
        with ctrl_c_deferred():
            proc = start_container(traces_path)
        port = container_port(proc)
        road.container_pid, road.container_port = proc.pid, port
        say("   arithmetic tasks on 127.0.0.1:%d (pid %d), traces into %s" % (port, proc.pid, traces_path))

        say("== 2. Tunnel and health")
        with ctrl_c_deferred():
            tunnel = m.tunnel_open("localhost", port)
        road.tunnel = {"url": tunnel.url, "backend": tunnel.backend, "hostname": tunnel.hostname,
                       "local_port": tunnel.local_port}
        say("   tunnel_open(\"localhost\", %d) -> %s" % (port, tunnel.url))
        client = m.ContainerClient(tunnel.url)
        client.wait_for_healthy(10.0, 0.05)
        health = client.health()
        tasks = client.task_info([0, 1])
        say("   wait_for_healthy: healthy (version %s); task_info: %s" % (
            health["version"], "; ".join("%s %r" % (t["task"]["id"], t["task"]["name"]) for t in tasks)))

        say("== 3. Configuration")
        road.config, road.lenient, road.strict_problems = load_config(tunnel.url, say)

        say("== 4. Job, submitted to the local stand-in of the hosted service")
        with ctrl_c_deferred():
            service = ServiceStandIn(API_KEY)
        road.service_port = service.port
        body, task_url = m.build_prompt_learning_payload(road.config, task_url=tunnel.url,
                                                         overrides={"metadata": {"source": "demo"}})
        road.body = body
        job = m.PromptLearningJob.from_dict(body, api_key=API_KEY, base_url=service.base)
        road.job_id = job.submit()
        say("   build_prompt_learning_payload -> %s for %s" % (", ".join(sorted(body)), task_url))
        say("   PromptLearningJob.submit -> %s (stand-in at %s)" % (road.job_id, service.base))

        say("== 5. Progress (the [PL] lines come on standard error)")
        sys.stdout.flush()
        road.result = job.stream_until_complete(timeout_secs=60.0)
        road.results = job.get_results()
        road.summary = job.tracker_summary()
        served = service.jobs[road.job_id]
        road.submitted = served.payload
        road.events = [dict(e) for e in served.events]
        road.rollouts = list(served.rollouts)
        road.model_calls = list(served.model_calls)
        r = road.result
        say("   result: status=%s best_reward=%s baseline_reward=%s candidates=%d generations=%d" % (
            r["status"], r["best_reward"], r["baseline_reward"], r["candidates_evaluated"],
            r["generations_completed"]))
        say("   best prompt: %r" % road.results["best_candidate"])
        say("   tracker summary: " + json.dumps(
            {k: (round(v, 3) if isinstance(v, float) else v) for k, v in road.summary.items()}, sort_keys=True))

        say("== 6. Traces, read back from the embedded store")
        read_traces(traces_path, road, say)
    finally:
        if service is not None:
            service.close()
        if tunnel is not None:
            tunnel.close()
        if proc is not None:
            road.container_exit = stop_container(proc)
    road.seconds = time.monotonic() - started
    say("== Road walked in %.1f s; container, tunnel and stand-in stopped." % road.seconds)
    return road


def interrupted_once(signum, frame):
    """Ctrl-C: the demo stops (KeyboardInterrupt, at once or as ctrl_c_deferred's block
    ends), and a second one does not cut short the stopping of what it started."""
    global _deferred
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if _deferring:
        _deferred = True
        return
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description="Walks the main road of orvex_ai_py on this machine.")
    parser.add_argument("--keep", metavar="DIR", help="keep the trace store in DIR (default: a temporary folder)")
    args = parser.parse_args()
    signal.signal(signal.SIGINT, interrupted_once)
    try:
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            walk_road(args.keep)
        else:
            with tempfile.TemporaryDirectory(prefix="orvex-demo-") as workdir:
                walk_road(workdir)
    except KeyboardInterrupt:
        sys.stdout.flush()
        print(INTERRUPTED, file=sys.stderr, flush=True)
        sys.exit(130)


if __name__ == "__main__":
    main()
