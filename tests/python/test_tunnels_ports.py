"""Local port helpers against real sockets and real listening child processes."""

import os
import socket
import subprocess
import sys
import textwrap
import time

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.lease_env import free_port
from support.tunnel_env import dns, gone, tunnel_env  # noqa: F401

_LISTENER = textwrap.dedent(
    """
    import os, signal, socket, sys, time
    mode, note = sys.argv[1], sys.argv[2]
    if mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif mode == "finish-requests":
        # As a server does: the listener closes at once (the port is free), the open
        # requests are finished for another 300 ms, then a clean exit.
        def on_term(*_):
            s.close()
            time.sleep(0.3)
            open(note, "w").write("finished")
            os._exit(0)
        signal.signal(signal.SIGTERM, on_term)
    else:
        def on_term(*_):
            open(note, "w").write("TERM")
            os._exit(0)
        signal.signal(signal.SIGTERM, on_term)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    conns = []
    while True:
        c, _ = s.accept()
        conns.append(c)
    """
)

_CLIENT = textwrap.dedent(
    """
    import socket, sys, time
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    print("connected", flush=True)
    time.sleep(120)
    """
)


class Proc:
    def __init__(self, script, *args):
        self.p = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE, text=True)
        self.first_line = self.p.stdout.readline().strip()

    def alive(self):
        return self.p.poll() is None

    def end(self):
        if self.alive():
            self.p.kill()
        self.p.wait()


@pytest.fixture
def procs():
    started = []

    def start(script, *args):
        p = Proc(script, *args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.end()


def held_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    s.listen(1)
    return s, s.getsockname()[1]


def test_is_port_available():
    s, port = held_port()
    try:
        assert m.is_port_available(port) is False  # "0.0.0.0" also tests 127.0.0.1
        assert m.is_port_available(port, "127.0.0.1") is False
        assert m.is_port_available(port, "localhost") is False
        assert m.is_port_available(0) is True
        assert m.is_port_available(free_port()) is True
    finally:
        s.close()
    assert m.is_port_available(port) is True
    with pytest.raises(TypeError):
        m.is_port_available("80")


def test_a_port_in_time_wait_counts_as_free():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as servers do (Linux asks it of both)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    c = socket.create_connection(("127.0.0.1", port))
    a, _ = srv.accept()
    a.close()  # the server side closes first: its end lingers in TIME_WAIT
    c.close()
    srv.close()
    assert m.is_port_available(port) is True


def test_find_available_port():
    s, port = held_port()
    try:
        found = m.find_available_port(port)
        assert found > port and m.is_port_available(found)
        with pytest.raises(te.TunnelConfigurationError) as e:
            m.find_available_port(port, max_attempts=0)
        assert e.value.args == (f"no available port found starting from {port}",)
        with pytest.raises(te.TunnelConfigurationError):
            m.find_available_port(port, max_attempts=1)
        assert m.find_available_port(0) == 0
    finally:
        s.close()


def test_find_available_port_at_the_top_of_the_range():
    try:
        s, _ = socket.socket(), None
        s.bind(("127.0.0.1", 65535))
        s.listen(1)
    except OSError:
        pytest.skip("port 65535 is in use")
    try:
        with pytest.raises(te.TunnelConfigurationError, match="^no available port found starting from 65535$"):
            m.find_available_port(65535, max_attempts=3)
    finally:
        s.close()


def test_acquire_port_behaviours():
    s, port = held_port()
    try:
        with pytest.raises(ValueError, match="^unknown conflict behavior$"):
            m.acquire_port(free_port(), "Fail")  # checked even when the port is free
        assert m.acquire_port(0, "fail") == 0
        with pytest.raises(te.TunnelConfigurationError, match=f"^port {port} is already in use$"):
            m.acquire_port(port, "fail")
        new = m.acquire_port(port, "find_new")
        assert new > port
        with pytest.raises(te.TunnelConfigurationError, match=f"^no available port found starting from {port}$"):
            m.acquire_port(port, "find_new", max_search=1)
    finally:
        s.close()


def test_kill_port_on_a_free_port_runs_nothing(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))  # no lsof: a command run would fail
    assert m.kill_port(free_port()) is False


@pytest.mark.parametrize(
    "mode, exit_code, note_text, least_s",
    [
        ("term", 0, "TERM", 0.0),  # ends at once on SIGTERM: the pause ends with it
        ("finish-requests", 0, "finished", 0.25),  # free port, still finishing: not killed early
        ("ignore-term", -9, None, 0.45),  # SIGKILL once the whole pause has passed
    ],
)
def test_kill_port_asks_first_and_kills_only_after_the_pause(procs, tmp_path, mode, exit_code, note_text, least_s):
    note = tmp_path / "note"
    listener = procs(_LISTENER, mode, note)
    port = int(listener.first_line)
    client = procs(_CLIENT, port)
    assert client.first_line == "connected"
    started = time.monotonic()
    assert m.kill_port(port) is True
    took = time.monotonic() - started
    assert listener.p.wait(10) == exit_code
    assert took >= least_s
    if note_text is not None:
        assert note.read_text() == note_text
    assert client.alive()  # a client connected to the port is never touched
    assert m.is_port_available(port)


def test_evict(procs):
    listener = procs(_LISTENER, "ignore-term", "-")
    port = int(listener.first_line)
    assert m.acquire_port(port, "evict") == port
    assert gone(listener.p.pid)


def test_this_process_is_never_evicted():
    s, port = held_port()
    try:
        assert m.kill_port(port) is False
        with pytest.raises(te.TunnelError) as e:
            m.acquire_port(port, "evict")
        assert type(e.value) is te.TunnelError
        assert e.value.args == (f"failed to evict process on port {port}",)
        s.getsockname()  # still ours
    finally:
        s.close()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a second user")
def test_processes_of_other_users_are_never_signalled(tmp_path):
    import pwd

    nobody = pwd.getpwnam("nobody")
    python = "/usr/bin/python3"  # one the other user may run
    if not os.access(python, os.X_OK):
        pytest.skip("no system python")
    p = subprocess.Popen([python, "-c", _LISTENER, "term", str(tmp_path / "n")], stdout=subprocess.PIPE,
                         text=True, user=nobody.pw_uid, group=nobody.pw_gid)
    try:
        port = int(p.stdout.readline())
        assert m.kill_port(port) is False
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()


def test_without_lsof(procs, monkeypatch, tmp_path):
    listener = procs(_LISTENER, "term", tmp_path / "n")
    port = int(listener.first_line)
    monkeypatch.setenv("PATH", str(tmp_path))
    for call in (lambda: m.kill_port(port), lambda: m.acquire_port(port, "evict")):
        with pytest.raises(te.TunnelError) as e:
            call()
        assert e.value.args == ("lsof failed: No such file or directory",)
    assert listener.alive()
