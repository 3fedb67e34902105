"""Whether processes the tests started have ended, and ending them: real waits, bounded."""

import contextlib
import os
import sys
import subprocess
import threading
import time


def gone(pid, timeout=10.0):
    """True once the process has ended (a zombie counts as ended)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def reaped(pid, timeout=10.0):
    """True once the process is gone from the process table (ended and waited for)."""
    deadline = time.monotonic() + timeout
    while True:
        if not os.path.exists(f"/proc/{pid}"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def end(proc, timeout=10.0):
    """Ends a child that a test started (a `subprocess.Popen`), whatever happened to it:
    killed where it still runs, waited for, its pipes closed. For a `finally` block."""
    try:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout)
    finally:
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()


@contextlib.contextmanager
def killed_after(proc, seconds):
    """Kills `proc` should it still run `seconds` from now, so that a read of its output
    that would otherwise wait for ever (the child never got the signal it waits for)
    sees the output end instead, and the test fails on what it read."""
    timer = threading.Timer(seconds, lambda: proc.poll() is None and proc.kill())
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def run_children(scripts, timeout=60, env=None):
    """Runs every (script, args) at once in child processes (with the variables of `env`
    added to their environment); their (returncode, stdout, stderr) in order. A child
    still running after `timeout` seconds is killed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    procs = [
        subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=env)
        for script, args in scripts
    ]
    results = []
    try:
        for p in procs:
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                err += "\n[killed: still running after %s s]" % timeout
            results.append((p.returncode, out, err))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results
