"""The client instance id in a private HOME: first users in threads and in processes of
their own, with no file or an unusable one in place, with hard links and without, all
end with the one id that the file then holds (mode 0600)."""

import os
import re
import stat
import subprocess
import sys
import threading

import pytest

testext = pytest.importorskip("orvex_ai_testext")

NEW_ID = re.compile(r"client-[0-9a-f]{16}")


def _none(d):
    pass


def _dir_only(d):
    d.mkdir()


def _content(data):
    def make(d):
        d.mkdir()
        (d / "client_instance_id").write_bytes(data)
    return make


def _fifo(d):
    d.mkdir()
    os.mkfifo(d / "client_instance_id", 0o600)


STARTS = {
    "no directory": _none,
    "no file": _dir_only,
    "7 bytes": _content(b"client-"),
    "empty": _content(b""),
    "not UTF-8": _content(b"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"),
    "a FIFO": _fifo,
}

_CHILD = """
import sys
import orvex_ai_testext as testext
print("ready", flush=True)
sys.stdin.readline()
print(testext.client_instance_id(sys.argv[1] == "1"), flush=True)
"""


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def from_threads(n, refuse_links):
    barrier = threading.Barrier(n)
    ids, errors = [], []

    def user():
        try:
            barrier.wait(timeout=30)
            ids.append(testext.client_instance_id(refuse_links))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=user) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and not any(t.is_alive() for t in threads)
    return ids


def from_processes(n, refuse_links, home):
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c", _CHILD, "1" if refuse_links else "0"], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(n)]
    try:
        for p in procs:  # every child has loaded the module before any of them goes
            assert p.stdout.readline() == "ready\n"
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        ids = []
        for p in procs:
            out, _ = p.communicate(timeout=60)
            assert p.returncode == 0
            ids.append(out.strip())
        return ids
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


@pytest.mark.parametrize("refuse_links", [False, True], ids=["hard links", "no hard links"])
@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("way", ["threads", "processes"])
def test_first_users_converge(home, way, start, refuse_links):
    d = home / ".orvex"
    STARTS[start](d)
    ids = from_threads(8, refuse_links) if way == "threads" else from_processes(5, refuse_links, home)
    assert len(set(ids)) == 1 and NEW_ID.fullmatch(ids[0]), ids
    f = d / "client_instance_id"
    assert f.read_text() == ids[0]
    st = os.lstat(f)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    # No temporary file is left: the id and the lock file beside it.
    assert sorted(os.listdir(d)) == [".client_instance_id.lock", "client_instance_id"]
    assert testext.client_instance_id() == ids[0]


def test_a_usable_id_is_read_and_kept(home):
    d = home / ".orvex"
    d.mkdir()
    (d / "client_instance_id").write_text(" host-id-1 \n")
    assert from_threads(4, False) == ["host-id-1"] * 4
    assert (d / "client_instance_id").read_text() == " host-id-1 \n"
    assert os.listdir(d) == ["client_instance_id"]  # nothing written, no lock taken
