"""Peak memory of work done in a child process, and the same work under an address-space
limit.

A child runs `PRELUDE` and then its own code. The prelude gives it:

    start = reset_peak()     # the peak set to the resident size now (VmHWM reset);
                             # returns that size in KiB
    peak_kib()               # the peak resident size since (VmHWM) in KiB
    limit_address_space(mib) # the soft RLIMIT_AS set to the mapped size now plus `mib`
    unlimit_address_space()  # the soft limit back to the hard one
    report(value)            # prints one JSON line for the parent

`run_child(code, *args, timeout)` runs it with the module importable (the parent's
PYTHONPATH), SIGINT at its default, and returns the child's return code, the value of its
last report line and its standard error.
"""

import json
import os
import subprocess
import sys

PRELUDE = r'''
import gc, json, os, resource, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)

def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

def reset_peak():
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status("VmRSS")

def peak_kib():
    return _status("VmHWM")

def limit_address_space(mib):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_status("VmSize") * 1024 + mib * (1 << 20), hard))

def unlimit_address_space():
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

def report(value):
    print("REPORT " + json.dumps(value), flush=True)
'''


def run_child(code, *args, timeout=120):
    """(return code, the last reported value or None, standard error)."""
    p = subprocess.run(
        [sys.executable, "-c", PRELUDE + code, *[str(a) for a in args]],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )
    value = None
    for line in p.stdout.splitlines():
        if line.startswith("REPORT "):
            value = json.loads(line[len("REPORT "):])
    return p.returncode, value, p.stderr
