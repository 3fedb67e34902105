"""Whether processes the tests started have ended: real waits, bounded."""

import os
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
