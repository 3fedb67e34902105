"""Whether processes the tests started have ended, and ending them: real waits, bounded."""

import contextlib
import os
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
