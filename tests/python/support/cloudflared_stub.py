#!/usr/bin/env python3
"""A stand-in for the tunnel vendor's `cloudflared` executable.

Tests install it as HOME/.orvex/bin/cloudflared (a symbolic link to this file) and steer
it through the environment it inherits:

  CLOUDFLARED_STUB_RECORD   a file; the stub writes what it was given there at start:
                            {"argv": [...], "cmdline": [...], "tunnel_token": value of
                            TUNNEL_TOKEN or null, "pid": its process id}
  CLOUDFLARED_STUB_PLAN     JSON: {"steps": [...], "then": "wait" | "exit",
                            "ignore_sigterm": bool}. Without a plan: "tunnel --url"
                            prints the log lines of a quick tunnel (the URL of
                            CLOUDFLARED_STUB_URL, else a fixed one) and "tunnel run" the
                            registration lines of a token tunnel, then it waits.

Steps, in order:
  {"out": text} / {"err": text}       one line on stdout / stderr
  {"raw": base64, "stream": "out"}    bytes as they are (no line feed added)
  {"lines": n, "text": "x %d", "stream": "err"}   n numbered lines
  {"blob": n, "stream": "err"}        n bytes "x", no line feed, in pieces of 1 MiB
  {"sleep": seconds}
  {"wait_for": path}                  waits until the file exists (60 s at most)
  {"exit": code}                      ends at once with that status
  {"signal": number}                  sends itself that signal
  {"spawn": pidfile}                  starts a child of its own that inherits stdout and
                                      stderr and sleeps; its pid goes to `pidfile`
"""

import base64
import json
import os
import signal
import subprocess
import sys
import time

QUICK_URL = "https://stub-quick-tunnel.trycloudflare.com"


def emit(stream, text):
    out = sys.stdout if stream == "out" else sys.stderr
    out.write(text + "\n")
    out.flush()


def default_steps(argv):
    if "--url" in argv:
        url = os.environ.get("CLOUDFLARED_STUB_URL", QUICK_URL)
        return [
            {"err": "2025-01-01T00:00:00Z INF Thank you for trying Cloudflare Tunnel."},
            {"err": "2025-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..."},
            {"err": "2025-01-01T00:00:01Z INF +----------------------------------------------+"},
            {"err": "2025-01-01T00:00:01Z INF |  " + url + "  |"},
            {"err": "2025-01-01T00:00:01Z INF +----------------------------------------------+"},
        ]
    if "run" in argv:
        return [
            {"err": "2025-01-01T00:00:00Z INF Starting tunnel tunnelID=00000000-0000-0000-0000-000000000000"},
            {"err": "2025-01-01T00:00:01Z INF Registered tunnel connection connIndex=0 location=ams01 protocol=quic"},
        ]
    return []


def main():
    argv = sys.argv[1:]
    record = os.environ.get("CLOUDFLARED_STUB_RECORD")
    if record:
        with open(f"/proc/{os.getpid()}/cmdline", "rb") as f:
            cmdline = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        with open(record + ".tmp", "w") as f:
            json.dump({"argv": argv, "cmdline": cmdline, "tunnel_token": os.environ.get("TUNNEL_TOKEN"),
                       "pid": os.getpid()}, f)
        os.replace(record + ".tmp", record)
    plan = json.loads(os.environ.get("CLOUDFLARED_STUB_PLAN") or "{}")
    if plan.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    steps = plan.get("steps")
    if steps is None:
        steps = default_steps(argv)
    for step in steps:
        if "out" in step:
            emit("out", step["out"])
        elif "err" in step:
            emit("err", step["err"])
        elif "raw" in step:
            out = sys.stdout if step.get("stream", "out") == "out" else sys.stderr
            out.flush()
            out.buffer.write(base64.b64decode(step["raw"]))
            out.buffer.flush()
        elif "lines" in step:
            stream = step.get("stream", "err")
            out = sys.stdout if stream == "out" else sys.stderr
            for i in range(step["lines"]):
                out.write(step["text"].replace("%d", str(i)) + "\n")
            out.flush()
        elif "blob" in step:
            out = sys.stdout if step.get("stream", "err") == "out" else sys.stderr
            out.flush()
            left = step["blob"]
            piece = b"x" * (1 << 20)
            while left > 0:
                out.buffer.write(piece[:left])
                left -= len(piece)
            out.buffer.flush()
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "wait_for" in step:
            deadline = time.monotonic() + 60
            while not os.path.exists(step["wait_for"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        elif "exit" in step:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(step["exit"])
        elif "signal" in step:
            os.kill(os.getpid(), step["signal"])
        elif "spawn" in step:
            child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
            with open(step["spawn"], "w") as f:
                f.write(str(child.pid))
    if plan.get("then", "wait") == "exit":
        return
    while True:
        time.sleep(60)


if __name__ == "__main__":
    main()
