"""Listing a large home configuration directory: `get_home_config_file_paths` on a
directory of 300,000 files (half of them ".json", made here as empty files), side by side
with the same job in Python (`os.scandir`, the extension compared, `os.path.isfile`).

Printed, in one run:
- the time of each (best of --repeat), and ours against Python's;
- how often another thread of the same process ran during our listing (it counts a beat
  every millisecond it gets the interpreter; with the interpreter lock held throughout
  it would count none), against the beats it would count in the same time;
- Ctrl-C: a child process lists the directory and gets SIGINT --at seconds into the call
  (from this process); how long after the signal the KeyboardInterrupt came, against how
  long the whole listing takes unstopped.

Run with the module importable, e.g.:
    PYTHONPATH=build/x:python python3 bench/bench_listing.py [--files 300000] [--at 0.3]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import orvex_ai_py as m

_CHILD = r"""
import json, os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import orvex_ai_py as m
os.environ["HOME"] = sys.argv[1]
print("ready", flush=True)
sys.stdin.readline()
started = time.monotonic()
out = {"started": started}
try:
    m.get_home_config_file_paths("cfg")
    out["raised"] = None
except KeyboardInterrupt:
    out["raised"] = "KeyboardInterrupt"
out["ended"] = time.monotonic()
print(json.dumps(out), flush=True)
"""


def python_listing(d):
    out = []
    with os.scandir(d) as it:
        for e in it:
            if e.name.rpartition(".")[2] == "json" and "." in e.name and os.path.isfile(e.path):
                out.append(e.path)
    return out


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def beats_during(fn):
    """fn() on this thread; the beats another thread counted meanwhile, and the time."""
    done = threading.Event()
    beats = [0]

    def beat():
        while not done.is_set():
            beats[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=beat)
    t.start()
    started = time.perf_counter()
    fn()
    took = time.perf_counter() - started
    done.set()
    t.join()
    return beats[0], took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=300_000)
    ap.add_argument("--at", type=float, default=0.3, help="seconds into the call the SIGINT is sent")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-listing-") as home:
        cfg = os.path.join(home, "cfg")
        os.mkdir(cfg)
        for i in range(args.files):
            os.mknod(os.path.join(cfg, "f%d.%s" % (i, "json" if i % 2 == 0 else "txt")))
        os.environ["HOME"] = home
        ours = best(lambda: m.get_home_config_file_paths("cfg"), args.repeat)
        peer = best(lambda: python_listing(cfg), args.repeat)
        assert sorted(m.get_home_config_file_paths("cfg")) == sorted(python_listing(cfg))
        print("%d files: get_home_config_file_paths %.3f s, Python (scandir + isfile) %.3f s: ours/Python %.2f"
              % (args.files, ours, peer, ours / peer))

        beats, took = beats_during(lambda: m.get_home_config_file_paths("cfg"))
        print("another thread during our listing: %d beats in %.3f s (about %d if it ran freely)"
              % (beats, took, int(took * 1000)))

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        proc = subprocess.Popen([sys.executable, "-c", _CHILD, home], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=env)
        try:
            assert proc.stdout.readline().strip() == "ready"
            proc.stdin.write("go\n")
            proc.stdin.flush()
            time.sleep(args.at)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out = json.loads(proc.stdout.readline())
        finally:
            proc.kill()
            proc.wait()
        print("Ctrl-C %.2f s into the call: %s %.3f s after the signal (the whole listing: %.3f s)"
              % (sent - out["started"], out["raised"], out["ended"] - sent, ours))


if __name__ == "__main__":
    main()
