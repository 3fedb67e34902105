"""service_stub.py run as a child process, for tests of the Python module.

The two stand-in servers run in a child process, so that a test's server state is
apart from the test process (a crash or a hang of the server shows as such).
"""

import json
import os
import subprocess
import sys
import urllib.request

_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "service_stub.py")


class ServiceStub:
    """Two servers on 127.0.0.1 (two origins); `base(i)`, `log(i)`, `close()`."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, _SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=_clean_env()
        )
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORTS "):
            self.close()
            raise RuntimeError("stub server gave no ports: %r" % line)
        self.ports = [int(p) for p in line.split()[1:3]]

    def base(self, i=0):
        return "http://127.0.0.1:%d" % self.ports[i]

    def log(self, i=0):
        """The requests the server received since the last call (and forgets them)."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.base(i) + "/__log", timeout=10) as r:
            return json.loads(r.read())

    def script(self, method, path, replies, i=0):
        """Programs the answers of one route (see service_stub.py, /__script)."""
        self._control("POST", i, json.dumps({"method": method, "path": path, "replies": replies}).encode())

    def reset_scripts(self, i=0):
        self._control("DELETE", i)

    def open_gate(self, name, i=0):
        """Lets an "sse" reply go on past its {"gate": name} item."""
        self._control("POST", i, json.dumps({"name": name}).encode(), "/__gate")

    def notes(self, i=0):
        """What the server noticed since the last call (clients that went away)."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.base(i) + "/__notes", timeout=10) as r:
            return json.loads(r.read())

    def _control(self, method, i, body=None, route="/__script"):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        req = urllib.request.Request(self.base(i) + route, data=body, method=method)
        with opener.open(req, timeout=10) as r:
            r.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def _clean_env():
    env = dict(os.environ)
    for name in list(env):
        if name.lower().endswith("_proxy"):
            del env[name]
    return env


def header_values(record, name):
    """The values of one request header in a logged request, in order."""
    return [v for k, v in record["headers"] if k.lower() == name.lower()]
