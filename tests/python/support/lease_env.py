"""Stand-ins of the managed lease tunnels' tests, for scenarios run in a child process
(the tunnel manager, the local gateway and the connector are process-wide, so each
scenario gets a fresh process):

  LeaseApi      the lease API programmed on the stand-in service (service_stub.py)
  Edge          the vendor's edge and the connector's leg: an https server on 127.0.0.1
                with a certificate for the lease host names that hands every request on
                to the local gateway; reached through a CONNECT proxy (ConnectProxy of
                tunnel_env), as the public host would be
  run_scenario  runs Python code in a child process with the module imported as `m`;
                `report(value)` there prints the value as JSON, read back here

The child never reaches a public address: the stand-in DNS server answers its lookups,
the proxy takes its https requests to the edge, and the gateway listens on a free port
(ORVEX_TUNNEL_GATEWAY_PORT).
"""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import textwrap

from support.http_base import StandInHandler, StandInServer, serve

LEASE_PATH = "/api/v1/tunnels/lease"


def free_port():
    """A TCP port of 127.0.0.1 that was free a moment ago."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def payload(lease_id, token, hostname, prefix=None):
    prefix = prefix or "/t/" + lease_id
    return {
        "lease_id": lease_id,
        "managed_tunnel_id": "mt-" + lease_id,
        "hostname": hostname,
        "route_prefix": prefix,
        "public_url": "https://%s%s" % (hostname, prefix),
        "expires_at": "2030-01-01T00:00:00Z",
        "tunnel_token": token,
    }


class LeaseApi:
    """The lease routes of the stand-in service."""

    def __init__(self, stub):
        self.stub = stub

    def lease(self, lease_id, token, hostname, heartbeats=({"json": {}},), release=({"json": {}},)):
        self.stub.script("POST", LEASE_PATH, [{"json": payload(lease_id, token, hostname)}])
        self.stub.script("POST", "%s/%s/heartbeat" % (LEASE_PATH, lease_id), list(heartbeats))
        self.stub.script("POST", "%s/%s/release" % (LEASE_PATH, lease_id), list(release))

    def requests(self, suffix=""):
        return [r for r in self.stub.log() if r["path"].startswith(LEASE_PATH + suffix)]


class Edge:
    """An https server that hands each request on to 127.0.0.1:`gateway_port`."""

    def __init__(self, certs, gateway_port):
        self.gateway_port = gateway_port
        self.log = []
        outer = self

        class Handler(StandInHandler):
            def _relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                outer.log.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items())})
                try:
                    c = http.client.HTTPConnection("127.0.0.1", outer.gateway_port, timeout=30)
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "content-length")}
                    c.request(self.command, self.path, body=body, headers=headers)
                    r = c.getresponse()
                    data = r.read()
                    status, answer_headers = r.status, r.getheaders()
                    c.close()
                except OSError:
                    status, answer_headers, data = 530, [], b"origin unreachable"
                self.send_response(status)
                for k, v in answer_headers:
                    if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _relay

        self.httpd = StandInServer(Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(certs.cert), str(certs.key))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        serve(self.httpd, poll_interval=0.02)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


PRELUDE = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import json, os, sys, threading, time
import orvex_ai_py as m
from orvex_ai.core.tunnels import errors as te

def report(value):
    sys.stdout.write("REPORT " + json.dumps(value) + "\\n")
    sys.stdout.flush()
"""


def run_scenario(code, env, timeout=60, stderr_closed=False):
    """Runs `code` in a child process (started with its descriptor 2 closed where
    `stderr_closed`); returns (reports, completed process)."""
    full = PRELUDE + textwrap.dedent(code)
    argv = [sys.executable, "-c", full]
    if stderr_closed:
        argv = ["/bin/sh", "-c", 'exec "$0" "$@" 2>&-'] + argv
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    reports = [json.loads(line[len("REPORT "):]) for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    return reports, p


def child_env(**extra):
    """This process's environment (as the tunnel fixtures left it) and `extra`."""
    env = dict(os.environ)
    paths = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update({k: str(v) for k, v in extra.items()})
    return env
