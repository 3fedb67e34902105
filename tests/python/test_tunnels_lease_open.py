"""tunnel_open and TunnelHandlePy: backend names, the localhost, quick and token kinds in
this process, and lease tunnels end to end in child processes (the tunnel manager, the
gateway and the connector are process-wide): the lease API on the stand-in service, the
stand-in cloudflared as connector, a stand-in edge reached through a CONNECT proxy, a
stand-in container in this process."""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.container_stub import ContainerStub
from support.lease_env import LEASE_PATH, Edge, LeaseApi, child_env, free_port, run_scenario
from support.service_env import stub  # noqa: F401
from support.tunnel_env import Certs, ConnectProxy, dns, gone, home, reaped, tunnel_env  # noqa: F401

HOST = "l1.tunnels.test"


@pytest.fixture(autouse=True)
def fresh_stub(stub, tunnel_env):  # noqa: F811 - after the clean environment
    stub.reset_scripts()
    stub.log()
    yield
    stub.reset_scripts()


@pytest.fixture
def cf(home, monkeypatch):
    home.install_stub()
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    return home


# ---------------------------------------------------------------- in this process


@pytest.mark.parametrize("name", ["Localhost", " localhost", "localhost ", "orvex_tunnel", "cloudflare", ""])
def test_unknown_backends_start_nothing(name):
    code = f"""
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    try:
        m.tunnel_open({name!r}, 8000)
    except ValueError as e:
        report([str(e), type(e).__name__, threads() - before])
    """
    reports, p = run_scenario(code, child_env())
    assert reports == [["unknown backend", "ValueError", 0]], p.stderr  # the runtime was never built


def test_localhost_handle():
    h = m.tunnel_open("localhost", 8000, verify_local=True, progress=True)
    assert type(h).__name__ == "TunnelHandlePy"
    assert (h.url, h.hostname, h.backend, h.local_port, h.lease_id, h.process_id) == (
        "http://localhost:8000", "localhost", "localhost", 8000, None, None)
    assert h.close() is None and h.close() is None
    assert h.url == "http://localhost:8000"
    with pytest.raises(TypeError, match="No constructor defined for TunnelHandlePy"):
        m.TunnelHandlePy()
    members = [n for n in vars(m.TunnelHandlePy) if not n.startswith("__")]
    assert [n for n in members if n != "close"] == ["url", "hostname", "local_port", "backend", "lease_id", "process_id"]
    assert "close" in members
    assert m.TunnelHandlePy.close.__text_signature__ == "($self)"


@pytest.mark.parametrize("kw", [{"verify_dns": None}, {"progress": None}, {"local_port": 65536}, {"backend": 1}])
def test_argument_errors(kw):
    args = {"backend": "localhost", "local_port": 8000, **kw}
    with pytest.raises((TypeError, OverflowError)):
        m.tunnel_open(**args)


def test_token_tunnel_needs_an_api_key(stub, cf):
    with pytest.raises(te.TunnelConfigurationError, match="^api_key is required$"):
        m.tunnel_open("cloudflare_managed", 8000)
    assert stub.log() == []


def test_token_and_quick_tunnels_close_through_the_process_registry(stub, cf):
    stub.script("POST", "/api/v1/tunnels/rotate", [{"json": {"tunnel_token": "tok-r", "hostname": "r.tunnels.test",
                                                              "dns_verified": True}}])
    h = m.tunnel_open("cloudflare_managed", 8000, api_key="k", backend_url=stub.base(), verify_dns=False)
    assert (h.url, h.hostname, h.lease_id) == ("https://r.tunnels.test", "r.tunnels.test", None)
    assert isinstance(h.process_id, int)
    rec = cf.record()
    assert rec["tunnel_token"] == "tok-r" and "tok-r" not in " ".join(rec["cmdline"])
    assert h.close() is None
    assert gone(rec["pid"])
    with pytest.raises(ValueError) as e:
        h.close()
    assert type(e.value) is ValueError and str(e.value) == f"process error: process id {h.process_id} not found"

    q = m.tunnel_open("cloudflare_quick", 8000, verify_dns=False)
    assert (q.url, q.hostname, q.backend) == ("https://stub-quick-tunnel.trycloudflare.com",
                                              "stub-quick-tunnel.trycloudflare.com", "cloudflare_quick")
    assert q.process_id == h.process_id + 1
    q.close()


# ---------------------------------------------------------------- lease tunnels, each in a child process


@pytest.fixture(scope="module")
def lease_certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("lease-certs"), [HOST, "l2.tunnels.test"])


class LeaseWorld:
    def __init__(self, stub, dns, home, certs):
        home.install_stub()
        self.home = home
        self.api = LeaseApi(stub)
        self.stub = stub
        self.gateway_port = free_port()
        self.edge = Edge(certs, self.gateway_port)
        self.proxy = ConnectProxy(self.edge.port)
        self.box = ContainerStub()
        dns.set({"records": {HOST: {"A": ["127.0.0.1"]}, "l2.tunnels.test": {"A": ["127.0.0.1"]}}})
        self.certs = certs

    def run(self, code, timeout=60, stderr_closed=False):
        # The environment as the test has set it by now (a plan for the stand-in, say).
        env = child_env(ORVEX_TUNNEL_GATEWAY_PORT=self.gateway_port, https_proxy=self.proxy.url,
                        SSL_CERT_FILE=self.certs.ca, PATH="/usr/bin:/bin")
        code = code.replace("BASE", repr(self.stub.base())).replace("APP", str(self.box.port))
        return run_scenario(code, env, timeout, stderr_closed)

    def close(self):
        self.box.close()
        self.proxy.close()
        self.edge.close()


@pytest.fixture
def world(stub, dns, home, lease_certs):
    w = LeaseWorld(stub, dns, home, lease_certs)
    yield w
    w.close()


def gateway_get(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_a_lease_tunnel_opens_forwards_reports_and_closes(world):
    world.api.lease("l1", "lease-token-1", HOST, heartbeats=[{"json": {"next_heartbeat_seconds": 3600}}])
    world.box.program("GET", "/hello", {"json": {"from": "container"}})
    reports, p = world.run("""
    h = m.tunnel_open("cloudflare_managed_lease", APP, api_key="acct-key", backend_url=BASE, verify_local=True)
    report({"url": h.url, "hostname": h.hostname, "backend": h.backend, "lease_id": h.lease_id,
            "process_id": h.process_id, "local_port": h.local_port})
    import urllib.request  # the public address, through the proxy to the edge
    with urllib.request.urlopen(h.url + "/hello", timeout=10) as r:
        report([r.status, json.loads(r.read())])
    report(h.close())
    report(h.url)
    """)
    assert p.returncode == 0, p.stderr
    opened, public, closed, url_after = reports
    assert public == [200, {"from": "container"}]
    assert opened == {"url": f"https://{HOST}/t/l1", "hostname": HOST, "backend": "cloudflare_managed_lease",
                      "lease_id": "l1", "process_id": None, "local_port": world.box.port}
    assert closed is None and url_after == opened["url"]

    # The public readiness path went through the edge, the gateway and the route.
    ready = [r for r in world.edge.log if r["path"] == "/t/l1/__orvex/ready"]
    assert ready and "X-Orvex-Container-Authorization" not in ready[0]["headers"]
    assert all("acct-key" not in json.dumps(r["headers"]) for r in world.edge.log)
    log = world.api.requests()
    paths = [r["path"] for r in log]
    assert paths == [LEASE_PATH, LEASE_PATH + "/l1/heartbeat", LEASE_PATH + "/l1/release"], paths
    assert json.loads(log[1]["body"]) == {"connected_to_edge": True, "gateway_ready": True, "last_error": None,
                                          "local_ready": True}
    # The connector got the lease's token in its environment only.
    rec = world.home.record()
    assert rec["argv"] == ["tunnel", "run"] and rec["tunnel_token"] == "lease-token-1"
    assert "lease-token-1" not in " ".join(rec["cmdline"])
    assert gone(rec["pid"])  # ended with the program that opened it


def test_requests_reach_the_container_through_the_gateway(world):
    world.api.lease("l1", "tok", HOST)
    world.box.program("POST", "/work", {"json": {"done": True}})
    reports, p = world.run("""
    import urllib.request
    h = m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    port = int(os.environ["ORVEX_TUNNEL_GATEWAY_PORT"])
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    req = urllib.request.Request(f"http://127.0.0.1:{port}/t/l1/work?x=1", data=b"payload", method="POST")
    with opener.open(req, timeout=10) as r:
        report([r.status, json.loads(r.read())])
    h.close()
    try:
        opener.open(f"http://127.0.0.1:{port}/t/l1/work", timeout=10)
    except urllib.error.HTTPError as e:
        report([e.code, json.loads(e.read())])
    """)
    assert p.returncode == 0, p.stderr
    assert reports == [[200, {"done": True}], [404, {"error": "no_route", "message": "No route found"}]]
    got = [r for r in world.box.log() if r["path"] == "/work"]
    assert got and got[0]["query"] == "x=1" and got[0]["body"] == "payload"


def test_a_lease_the_service_forgets_is_lost_and_its_heartbeat_stops(world):
    world.api.lease("l1", "tok", HOST, heartbeats=[{"json": {"next_heartbeat_seconds": 1}}, {"status": 404}])
    reports, p = world.run("""
    h = m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    # The loss is told on the standard error's descriptor: read it there (and hand it
    # on) until it has been told, then give a heartbeat that did not stop time to show.
    r, w = os.pipe()
    err = os.dup(2)
    os.dup2(w, 2)
    os.close(w)
    told = b""
    while b"is gone" not in told:
        chunk = os.read(r, 4096)
        os.write(err, chunk)
        told += chunk
    os.dup2(err, 2)
    time.sleep(2.5)
    report(h.lease_id)
    """)
    assert p.returncode == 0, p.stderr
    assert "[TunnelManager] lease l1 is gone (heartbeat answered 404)" in p.stderr
    beats = world.api.requests("/l1/heartbeat")
    assert len(beats) == 2  # the open's own, then the one answered 404; no more


def test_a_program_started_with_descriptor_2_closed_gets_no_line_of_the_loss_in_its_file(world, tmp_path):
    # The heartbeat's line comes from background work that no call waits for: it would
    # go to descriptor 2, which is the program's own file here.
    world.api.lease("l1", "tok", HOST, heartbeats=[{"json": {"next_heartbeat_seconds": 1}}, {"status": 404}])
    path = tmp_path / "results.txt"
    reports, p = world.run("""
    import urllib.request
    assert sys.stderr is None
    f = open(%r, "w")
    assert f.fileno() == 2
    f.write("mine\\n")
    f.flush()
    h = m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    # Until the stand-in has had the heartbeat it answers 404, and a while for the line.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    beats = 0
    while beats < 2:
        with opener.open(BASE + "/__log", timeout=10) as r:
            beats += sum(1 for e in json.loads(r.read()) if e["path"].endswith("/l1/heartbeat"))
        time.sleep(0.05)
    time.sleep(1.0)
    h.close()
    f.write("end\\n")
    f.close()
    report(beats)
    """ % str(path), stderr_closed=True)
    assert p.returncode == 0, (p.stdout, p.stderr)
    assert reports == [2]
    assert path.read_text() == "mine\nend\n"


def test_closing_twice_reports_the_second_release(world):
    world.api.lease("l1", "tok", HOST, release=[{"json": {}}, {"status": 404}])
    reports, p = world.run("""
    h = m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    report(h.close())
    try:
        h.close()
    except ValueError as e:
        report([type(e).__name__, str(e)])
    """)
    assert p.returncode == 0, p.stderr
    assert reports == [None, ["ValueError", "lease error: lease not found"]]
    assert len(world.api.requests("/l1/release")) == 2


def test_another_connector_token_is_refused_while_a_lease_uses_it(world):
    world.api.lease("l1", "tok-a", HOST)
    reports, p = world.run("""
    a = m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    report(a.lease_id)
    import urllib.request
    urllib.request.urlopen(BASE + "/__script", data=json.dumps({"method": "POST", "path": "/api/v1/tunnels/lease",
        "replies": [{"json": {"lease_id": "l2", "managed_tunnel_id": "m", "hostname": "l2.tunnels.test",
                              "route_prefix": "/t/l2", "public_url": "https://l2.tunnels.test/t/l2",
                              "expires_at": "2030-01-01T00:00:00Z", "tunnel_token": "tok-b"}}]}).encode())
    try:
        m.tunnel_open("cloudflare_managed_lease", APP, verify_dns=False)
    except te.ConnectorError as e:
        report(str(e))
    port = int(os.environ["ORVEX_TUNNEL_GATEWAY_PORT"])
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/t/l1/__orvex/ready", timeout=10) as r:
        report(r.status)
    a.close()
    """)
    assert p.returncode == 0, p.stderr
    assert reports[0] == "l1"
    assert "l1" in reports[1] and "close them" in reports[1]
    assert reports[2] == 200  # the first tunnel still served
    assert [r["path"] for r in world.api.requests("/l2")] == [LEASE_PATH + "/l2/release"]  # undone


# For a scenario: waits until the open has started the stand-in connector (the open
# then waits for it to connect); and, after an open was ended, what the service is asked
# until the lease's release (the undoing runs on its own).
_OPEN_WATCH = """
import signal, urllib.request


def wait_for_the_connector():
    while not os.path.exists(os.environ["CLOUDFLARED_STUB_RECORD"]):
        time.sleep(0.01)


def asked_until_released(lease_id):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    asked, deadline = [], time.monotonic() + 30
    while not any(path.endswith("/%s/release" % lease_id) for path in asked) and time.monotonic() < deadline:
        with opener.open(BASE + "/__log", timeout=10) as r:
            asked += [e["path"] for e in json.loads(r.read())]
        time.sleep(0.02)
    return asked
"""


def test_ctrl_c_during_an_open_ends_it_and_undoes_it(world):
    world.home.plan(steps=[{"err": "INF starting, never connecting"}])
    world.api.lease("l1", "tok", HOST)
    reports, p = world.run(_OPEN_WATCH + textwrap.dedent("""
    ticks = []
    threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(6000)], daemon=True).start()

    def interrupt():
        # Once the open waits for the connector, and another thread has run a few times
        # since (a wait that held the interpreter lock would let none in).
        wait_for_the_connector()
        base = len(ticks)
        while len(ticks) < base + 3:
            time.sleep(0.01)
        report("interrupting")
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    started = time.monotonic()
    try:
        m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    except KeyboardInterrupt:
        report(round(time.monotonic() - started, 1))
    report(asked_until_released("l1"))
    """))
    assert p.returncode == 0, p.stderr
    interrupting, took, asked = reports
    assert interrupting == "interrupting"
    assert took < 30  # never the connector's 60 s
    assert [path for path in asked if path.startswith(LEASE_PATH + "/l1")] == [LEASE_PATH + "/l1/release"]
    assert gone(world.home.record()["pid"])


def test_an_open_from_a_signal_handler_during_an_open_is_refused(world):
    # The handler runs on the thread whose open holds the tunnel manager: its own open
    # could only wait for that one, so it is refused at once; the handler then ends
    # the outer open, which is undone as after Ctrl-C.
    world.home.plan(steps=[{"err": "INF starting, never connecting"}])
    world.api.lease("l1", "tok", HOST)
    reports, p = world.run(_OPEN_WATCH + textwrap.dedent("""
    seen = []

    def nested(*args):
        try:
            m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
            seen.append("opened")
        except RuntimeError as e:
            seen.append(str(e))
        raise KeyboardInterrupt

    signal.signal(signal.SIGUSR1, nested)
    threading.Thread(target=lambda: (wait_for_the_connector(), os.kill(os.getpid(), signal.SIGUSR1)),
                     daemon=True).start()
    try:
        m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
    except KeyboardInterrupt:
        report(seen)
    report(asked_until_released("l1"))
    """))
    assert p.returncode == 0, p.stderr
    seen, asked = reports
    assert seen == ["the tunnel manager is already in use in this thread"]
    assert [path for path in asked if path.startswith(LEASE_PATH + "/l1")] == [LEASE_PATH + "/l1/release"]


def test_the_gateway_port_is_evicted(world):
    holder = subprocess.Popen([sys.executable, "-c", (
        "import socket,sys,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        f"s.bind(('127.0.0.1',{world.gateway_port}))\ns.listen(4)\nprint('ready',flush=True)\ntime.sleep(60)\n")],
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == b"ready"
        world.api.lease("l1", "tok", HOST)
        reports, p = world.run("""
        h = m.tunnel_open("cloudflare_managed_lease", APP, api_key="k", backend_url=BASE, verify_dns=False)
        report(h.lease_id)
        h.close()
        """)
        assert p.returncode == 0, p.stderr
        assert reports == ["l1"]
        assert holder.wait(10) == -signal.SIGTERM
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()
