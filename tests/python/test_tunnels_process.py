"""Quick and token tunnels with the stand-in cloudflared, and ProcessHandle."""

import base64
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.frames import act_in_call
from support.tunnel_env import STUB, dns, gone, home, reaped, tunnel_env  # noqa: F401

URL = "https://stub-quick-tunnel.trycloudflare.com"


@pytest.fixture
def cf(home, monkeypatch, tmp_path):
    """The stand-in installed; PATH without any other cloudflared."""
    home.install_stub()
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    return home


def quick_lines(url=URL):
    return [{"err": "INF Requesting new quick Tunnel on trycloudflare.com..."}, {"err": f"INF |  {url}  |"}]


def test_quick_tunnel_opens_with_its_url_and_a_process_handle(cf):
    url, h = m.open_quick_tunnel(8000)
    try:
        assert url == URL
        assert isinstance(h, m.ProcessHandle)
        rec = cf.record()
        assert rec["argv"] == ["tunnel", "--config", "/dev/null", "--url", "http://127.0.0.1:8000"]
        assert h.pid == rec["pid"]
        assert h.poll() is None
        assert h.wait(0.2) is None  # keeps running: the wait only ran out
        assert h.poll() is None
    finally:
        m.stop_tunnel(h)
    assert reaped(rec["pid"])  # killed, and waited for in the background: no zombie is left


def test_process_handle_poll_wait_kill_terminate_and_stop(cf):
    _, h = m.open_quick_tunnel(8001)
    pid = cf.record()["pid"]
    h.terminate()
    assert h.wait() == -signal.SIGKILL  # ended by a signal: minus its number, not 0
    assert h.poll() == -signal.SIGKILL
    assert h.pid == pid  # the handle keeps working after terminate
    h.kill()  # the child has ended: nothing to do, no error
    assert h.wait(1.0) == -signal.SIGKILL
    m.stop_tunnel(h)
    m.stop_tunnel(h)  # a second stop does nothing
    for call in (h.poll, h.wait, h.kill, h.terminate):
        with pytest.raises(ValueError, match="^process not found$"):
            call()
    with pytest.raises(TypeError):
        m.ProcessHandle()


def test_exit_code_is_reported_every_time_and_wait_returns_at_once(cf):
    cf.plan(quick_lines() + [{"sleep": 0.2}, {"exit": 3}])
    _, h = m.open_quick_tunnel(8002)
    try:
        assert h.wait(10) == 3
        started = time.monotonic()
        assert h.wait() == 3
        assert time.monotonic() - started < 5  # the status kept, not a wait for ever
        assert [h.poll(), h.poll()] == [3, 3]
    finally:
        m.stop_tunnel(h)


def test_handles_are_independent(cf):
    handles = [m.open_quick_tunnel(8003)[1] for _ in range(2)]
    try:
        assert handles[0].pid != handles[1].pid
        m.stop_tunnel(handles[0])
        assert handles[1].poll() is None
        with pytest.raises(ValueError):
            handles[0].poll()
    finally:
        for h in handles:
            m.stop_tunnel(h)


def test_wait_limits(cf):
    _, h = m.open_quick_tunnel(8004)
    try:
        started = time.monotonic()
        assert h.wait(0) is None  # a look without waiting
        assert time.monotonic() - started < 5  # the child runs for ever: not waited for
        for bad in (float("nan"), -1, float("inf")):  # (the whole table: test_wait_arguments.py)
            with pytest.raises(ValueError):
                h.wait(bad)
        assert h.poll() is None  # nothing refused touched the child
        with pytest.raises(TypeError):
            h.wait("1")
    finally:
        m.stop_tunnel(h)


def test_no_cloudflared_starts_nothing(home, monkeypatch):
    monkeypatch.setenv("PATH", str(home.root))
    with pytest.raises(te.TunnelConfigurationError) as e:
        m.open_quick_tunnel(8000)
    assert e.value.args == ("cloudflared not found",)
    with pytest.raises(te.TunnelConfigurationError, match="^cloudflared not found$"):
        m.open_managed_tunnel("tok")
    with pytest.raises(te.TunnelConfigurationError, match="^cloudflared not found$"):
        m.open_quick_tunnel_with_dns_verification(8000)
    assert not home.record_path.exists()


def test_quick_tunnel_failures(cf):
    cf.plan([{"err": "ERR failed to request quick Tunnel"}, {"exit": 1}])
    with pytest.raises(te.TunnelError) as e:
        m.open_quick_tunnel(8000)
    assert type(e.value) is te.TunnelError
    assert str(e.value) == "cloudflared exited early with status exit status: 1"

    cf.plan([{"signal": 15}])
    with pytest.raises(te.TunnelError, match=r"^cloudflared exited early with status signal: 15 \(SIGTERM\)$"):
        m.open_quick_tunnel(8000)

    # No URL before the deadline: the child is killed. A budget of 0 ends after at
    # most one pause.
    cf.plan([{"err": "INF still starting"}])
    started = time.monotonic()
    with pytest.raises(te.TunnelError, match="^timed out waiting for quick tunnel URL$"):
        m.open_quick_tunnel(8000, wait_s=0)
    assert time.monotonic() - started < 2
    assert gone(cf.record()["pid"])
    with pytest.raises(ValueError):
        m.open_quick_tunnel(8000, float("nan"))  # refused before anything starts (test_wait_arguments.py)


@pytest.mark.parametrize(
    "lines, found",
    [
        (["INF https://abc-123.trycloudflare.com/path?x=1 more"], "https://abc-123.trycloudflare.com"),
        (["x https://Upper.trycloudflare.com", "y https://second.trycloudflare.com"], "https://second.trycloudflare.com"),
        (["a https://first.trycloudflare.com b https://other.trycloudflare.com", "https://second.trycloudflare.com"],
         "https://first.trycloudflare.com"),
    ],
)
def test_url_found_in_the_log(cf, lines, found):
    cf.plan([{"err": line} for line in lines])
    url, h = m.open_quick_tunnel(8000)
    m.stop_tunnel(h)
    assert url == found


def test_output_is_read_to_the_end_whatever_its_bytes(cf):
    # An invalid UTF-8 line, then far more than a pipe holds, then the URL: the reader
    # replaces the bad bytes and keeps reading, so the child never blocks on a full pipe.
    bad = base64.b64encode(b"bad \xff\xfe line\r\n").decode()
    cf.plan([{"raw": bad, "stream": "err"}, {"lines": 20000, "text": "INF filler line %d ........................"},
             {"err": f"INF {URL}"}])
    url, h = m.open_quick_tunnel(8000, 20)
    m.stop_tunnel(h)
    assert url == URL


def test_token_tunnel_gets_its_token_in_the_environment_only(cf):
    token = "eyJzZWNyZXQiOiJ0b2tlbiJ9"
    h = m.open_managed_tunnel_with_connection_wait(token, 10)
    try:
        rec = cf.record()
        assert rec["argv"] == ["tunnel", "run"]
        assert rec["tunnel_token"] == token
        assert token not in " ".join(rec["cmdline"])
        with open(f"/proc/{rec['pid']}/cmdline", "rb") as f:
            assert token.encode() not in f.read()
        assert h.poll() is None
    finally:
        m.stop_tunnel(h)


@pytest.mark.parametrize(
    "line, connects",
    [
        ("INF Registered tunnel connection connIndex=0", True),
        ("INF Connection 2f4c registered with protocol quic", True),
        ("INF Connection registered", False),  # the pattern needs "Connection ", then " registered"
        ("INF registered tunnel connection", False),
    ],
)
def test_token_tunnel_waits_for_a_registered_connection(cf, line, connects):
    cf.plan([{"err": "INF Starting tunnel"}, {"err": line}])
    if connects:
        h = m.open_managed_tunnel_with_connection_wait("tok", 10)
        m.stop_tunnel(h)
    else:
        with pytest.raises(te.ConnectorError) as e:
            m.open_managed_tunnel_with_connection_wait("tok", 0.3)
        assert e.value.args == ("cloudflared connection timeout",)
        assert gone(cf.record()["pid"])


def test_token_tunnel_early_exit_is_a_connector_error(cf):
    cf.plan([{"exit": 2}])
    with pytest.raises(te.ConnectorError, match="^cloudflared exited early with status exit status: 2$"):
        m.open_managed_tunnel_with_connection_wait("tok", 10)


def test_open_managed_tunnel_returns_at_once(cf, tmp_path):
    # The child neither connects nor exits until the test lets it (60 s at most).
    go = tmp_path / "go"
    cf.plan([{"wait_for": str(go)}, {"exit": 5}])
    started = time.monotonic()
    h = m.open_managed_tunnel("tok")
    try:
        assert time.monotonic() - started < 30
        assert h.poll() is None
        go.write_text("")
        assert h.wait(30) == 5
        assert h.poll() == 5
    finally:
        m.stop_tunnel(h)


def test_exit_is_seen_while_a_grandchild_still_holds_the_output(cf, tmp_path):
    pidfile = tmp_path / "grandchild.pid"
    cf.plan(quick_lines() + [{"spawn": str(pidfile)}, {"sleep": 0.2}, {"exit": 0}])
    _, h = m.open_quick_tunnel(8000)
    try:
        started = time.monotonic()
        assert h.wait(20) == 0  # the pipes stay open: the exit is waited for, not their end
        assert time.monotonic() - started < 10
        grandchild = int(pidfile.read_text())
        cf.started.append(grandchild)
        assert not gone(grandchild, timeout=0)
    finally:
        m.stop_tunnel(h)
    assert gone(grandchild)  # what the ended child left in its group goes with the stop


@pytest.mark.parametrize("end", ["stop_tunnel", "kill", "terminate"])
def test_whatever_the_tunnel_started_ends_with_it(cf, tmp_path, end):
    pidfile = tmp_path / "grandchild.pid"
    cf.plan(quick_lines() + [{"spawn": str(pidfile)}])
    _, h = m.open_quick_tunnel(8000)
    try:
        deadline = time.monotonic() + 20
        while not pidfile.exists() or not pidfile.read_text():
            assert time.monotonic() < deadline, "the stand-in started no child"
            time.sleep(0.01)
        grandchild = int(pidfile.read_text())
        cf.started.append(grandchild)
        pid = cf.record()["pid"]
        assert os.getpgid(pid) == pid  # the tunnel leads a group of its own
        assert os.getpgid(grandchild) == pid
        if end == "stop_tunnel":
            m.stop_tunnel(h)
        else:
            getattr(h, end)()
            assert h.wait(20) == -signal.SIGKILL
        assert gone(grandchild)
    finally:
        m.stop_tunnel(h)


_FORKS = textwrap.dedent(
    """
    import os, sys, threading, orvex_ai_py as m
    url, h = m.open_quick_tunnel(8000)
    stop = threading.Event()

    def poll_again_and_again():
        # Takes the registry's lock over and over, so that forks happen while it is held.
        while not stop.is_set():
            h.poll()

    t = threading.Thread(target=poll_again_and_again)
    t.start()
    codes = []
    for _ in range(int(sys.argv[1])):
        pid = os.fork()
        if pid == 0:
            # A forked worker: the handle is not its own, and its normal end (the
            # interpreter's exit) leaves the tunnel alone.
            try:
                h.kill()
                sys.exit(3)
            except ValueError as e:
                sys.exit(0 if str(e) == "process not found" else 4)
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    stop.set()
    t.join()
    print(h.pid, h.poll(), " ".join(map(str, codes)), flush=True)
    m.stop_tunnel(h)
    """
)


def test_a_forked_child_never_ends_its_parents_tunnels(cf):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", _FORKS, "20"], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    pid, polled, *codes = proc.stdout.split()
    cf.started.append(int(pid))
    assert polled == "None"  # still running after every forked child ended
    assert codes == ["0"] * 20


_FLOOD = textwrap.dedent(
    """
    import json, os, resource, sys, orvex_ai_py as m

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    # A first tunnel starts what every tunnel uses; the peak after it is the base.
    _, h = m.open_quick_tunnel(8000)
    m.stop_tunnel(h)
    base = peak()
    url = "https://after-the-flood.trycloudflare.com"
    os.environ["CLOUDFLARED_STUB_PLAN"] = json.dumps(
        {"steps": [{"blob": 100_000_000, "stream": "err"}, {"err": "INF |  " + url + "  |"}]})
    found, h = m.open_quick_tunnel(8000, 120)
    print(h.pid, found, peak() - base, flush=True)
    m.stop_tunnel(h)
    """
)


def test_output_without_line_feeds_holds_bounded_memory(cf):
    # 100 MB without a line feed, then the URL on the same line: the line is cut every
    # 64 KiB, the ring keeps at most 200 such pieces, and the URL is still found.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", _FLOOD], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    pid, url, growth = proc.stdout.split()
    cf.started.append(int(pid))
    assert url == "https://after-the-flood.trycloudflare.com"
    assert int(growth) < 48 * 1024 * 1024, f"peak memory grew by {int(growth) / 1e6:.1f} MB"


def test_wait_releases_the_interpreter_and_the_registry(cf):
    _, waited = m.open_quick_tunnel(8000)
    _, other = m.open_quick_tunnel(8001)
    result = []
    waiter = threading.Thread(target=lambda: result.append(waited.wait()))
    waiter.start()
    try:
        for _ in range(10):
            time.sleep(0.01)  # this thread runs Python while the other one waits
        assert waiter.is_alive() and result == []
        started = time.monotonic()
        assert other.poll() is None  # the registry is not held by the wait
        m.stop_tunnel(other)
        assert time.monotonic() - started < 5  # not held until the waited-for child ends
        waited.kill()
        waiter.join(10)
        assert result == [-signal.SIGKILL]
    finally:
        m.stop_tunnel(waited)
        m.stop_tunnel(other)


def test_wait_answers_ctrl_c(cf):
    _, h = m.open_quick_tunnel(8000)
    # Should Ctrl-C not end the wait, the child is killed after a while, which ends it.
    guard = threading.Timer(20, h.kill)
    def waiting():
        h.wait()

    try:
        guard.start()
        act_in_call(threading.current_thread(), "waiting", lambda: os.kill(os.getpid(), signal.SIGINT))
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            waiting()
        assert time.monotonic() - started < 5
        assert h.poll() is None  # the child is untouched, the handle still works
    finally:
        guard.cancel()
        m.stop_tunnel(h)


def test_a_tunnel_outlives_the_thread_that_opened_it(cf):
    out = []
    t = threading.Thread(target=lambda: out.append(m.open_quick_tunnel(8000)))
    t.start()
    t.join(20)
    _, h = out[0]
    try:
        time.sleep(0.2)
        assert h.poll() is None
    finally:
        m.stop_tunnel(h)


_CHILD = textwrap.dedent(
    """
    import os, signal, sys, time, orvex_ai_py as m
    url, h = m.open_quick_tunnel(8000)
    while not os.path.exists(sys.argv[2]) or not open(sys.argv[2]).read():
        time.sleep(0.01)
    print(h.pid, open(sys.argv[2]).read(), flush=True)
    if sys.argv[1] == "die":
        os.kill(os.getpid(), signal.SIGKILL)
    """
)


@pytest.mark.parametrize("how", ["exit", "die"])
def test_registered_children_end_with_the_interpreter(cf, tmp_path, how):
    # The tunnel child and the child it started: a normal exit kills their group; a
    # death kills the tunnel child (parent-death signal) and hangs up the rest of its
    # group (left without a parent in the session while its keeper is stopped).
    pidfile = tmp_path / "grandchild.pid"
    cf.plan(quick_lines() + [{"spawn": str(pidfile)}])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", _CHILD, how, str(pidfile)], env=env, capture_output=True,
                          timeout=60)
    pid, grandchild = map(int, proc.stdout.split()[:2])
    cf.started.extend([pid, grandchild])
    assert gone(pid), "the tunnel child outlived the program that opened it"
    assert gone(grandchild), "the tunnel child's own child outlived the program that opened the tunnel"
