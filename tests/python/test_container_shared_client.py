"""The shared httpx.AsyncClient of task-container code: one object until a reset, its
settings, closing on a running asyncio loop or at once without one, and many threads
asking for it at the same time."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading
import time

import httpx
import pytest

import orvex_ai_py as m

get_client = m.container_get_shared_http_client
reset_client = m.container_reset_shared_http_client


@pytest.fixture(autouse=True)
def empty_slot():
    reset_client()
    yield
    reset_client()


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_one_client_until_reset_then_a_new_one():
    first = get_client()
    assert isinstance(first, httpx.AsyncClient)
    assert get_client() is first
    assert reset_client() is None
    second = get_client()
    assert second is not first
    assert get_client() is second


def test_settings():
    client = get_client()
    assert client.follow_redirects is False
    assert client.timeout == httpx.Timeout(connect=30.0, read=300.0, write=30.0, pool=30.0)
    pool = client._transport._pool
    assert (pool._max_connections, pool._max_keepalive_connections, pool._keepalive_expiry) == (200, 200, 30.0)


def test_reset_without_a_running_loop_closes_the_client_at_once():
    client = get_client()
    assert not client.is_closed
    # A loop that is set but not running stays the thread's loop.
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        reset_client()
        assert client.is_closed
        assert asyncio.get_event_loop() is loop
        assert not loop.is_closed()
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def test_reset_on_a_running_loop_schedules_the_close():
    async def main():
        client = get_client()
        reset_client()
        after_reset = client.is_closed
        for _ in range(5):
            await asyncio.sleep(0)
        return client, after_reset

    client, after_reset = asyncio.run(main())
    assert after_reset is False  # only scheduled: the loop had not run it yet
    assert client.is_closed


def test_reset_of_an_empty_slot_imports_nothing():
    assert run_python("""
        import sys
        import orvex_ai_py as m
        print(m.container_reset_shared_http_client(), "asyncio" in sys.modules, "httpx" in sys.modules)
    """) == "None False False"


def test_without_httpx_every_call_raises_the_import_error():
    assert run_python("""
        import sys
        sys.modules["httpx"] = None
        import orvex_ai_py as m
        for _ in range(2):
            try:
                m.container_get_shared_http_client()
            except ImportError as e:
                print(type(e).__name__)
        del sys.modules["httpx"]
        c = m.container_get_shared_http_client()
        print(type(c).__name__, m.container_get_shared_http_client() is c)
    """).split() == ["ModuleNotFoundError", "ModuleNotFoundError", "AsyncClient", "True"]


def test_a_failing_build_leaves_the_slot_empty(monkeypatch):
    real = httpx.AsyncClient
    calls = []

    def refusing(**kw):
        calls.append(kw)
        raise RuntimeError("no client today")

    monkeypatch.setattr(httpx, "AsyncClient", refusing)
    with pytest.raises(RuntimeError, match="no client today"):
        get_client()
    assert sorted(calls[0]) == ["follow_redirects", "limits", "timeout"]
    monkeypatch.setattr(httpx, "AsyncClient", real)
    assert isinstance(get_client(), real)


def slow_build(monkeypatch, built, inside=None):
    real = httpx.AsyncClient

    def slow_client(**kw):
        # Building takes a while and lets other threads run meanwhile.
        if inside:
            inside.set()
        time.sleep(0.2)
        built.append(1)
        return real(**kw)

    monkeypatch.setattr(httpx, "AsyncClient", slow_client)


def test_threads_asking_at_once_get_the_one_client_built_once(monkeypatch):
    built, results, start = [], [], threading.Barrier(8)
    slow_build(monkeypatch, built)

    def ask():
        start.wait()
        results.append(get_client())

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
        assert not t.is_alive()
    assert len(results) == 8
    assert all(r is results[0] for r in results)
    assert built == [1]


def test_a_reset_during_a_build_waits_for_it_and_closes_what_was_built(monkeypatch):
    built, got, inside = [], [], threading.Event()
    slow_build(monkeypatch, built, inside)
    builder = threading.Thread(target=lambda: got.append(get_client()))
    builder.start()
    assert inside.wait(10)
    reset_client()  # waits (the interpreter free) until the build is done
    builder.join(20)
    assert built == [1] and len(got) == 1
    assert got[0].is_closed
    assert get_client() is not got[0]
