"""Verification of a tunnel's public URL through the stand-in DNS server, the health
wait of a local service, and the verified quick tunnel."""

import socket
import threading
import time

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.tunnel_env import ConnectProxy, Server, certs, dns, gone, home, tunnel_env  # noqa: F401

QUICK = "stub-quick-tunnel.trycloudflare.com"


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


def test_local_hosts_pass_at_once_without_a_query(dns):
    before = len(dns.queried())
    for url in ("http://localhost:1/x", "https://127.0.0.1/", "ftp://localhost/a?b", "ws://127.0.0.1:9/"):
        assert m.verify_tunnel_dns_resolution(url, 0.0) is None
    assert len(dns.queried()) == before


@pytest.mark.parametrize(
    "url, message",
    [
        ("not a url", r"^invalid url: relative URL without a base$"),
        ("http://exa mple.com/", r"^invalid url: "),
        ("data:text/plain,hi", r"^missing hostname$"),
    ],
)
def test_urls_that_cannot_be_checked(dns, url, message):
    before = len(dns.queried())
    with pytest.raises(te.TunnelError, match=message):
        m.verify_tunnel_dns_resolution(url, 5.0)
    assert len(dns.queried()) == before


def test_a_new_name_is_retried_until_it_resolves(dns, server):
    # NXDOMAIN at first, as for a freshly made tunnel host name; then the address.
    dns.set({"records": {"late.test": {"A": ["127.0.0.1"]}}, "nx_first": {"late.test": 2}})
    server.routes["/x"] = (404, {}, "")
    assert m.verify_tunnel_dns_resolution(f"http://late.test:{server.port}/x", 20.0) is None
    asked = dns.queried("late.test")
    assert ("late.test", "A") in asked and len(asked) >= 3
    # The request went to the address found, with the URL's own host and port.
    assert server.log[-1]["headers"]["Host"] == f"late.test:{server.port}"


def test_a_name_that_never_resolves_ends_with_the_time_out(dns):
    with pytest.raises(te.TunnelError) as e:
        m.verify_tunnel_dns_resolution("https://never.test/", 1.2)
    assert str(e.value) == 'dns verification timeout: never.test (Some("Domain name not found"))'
    assert len([q for q in dns.queried("never.test") if q[1] == "A"]) >= 2  # tried again


def test_budget_zero_fails_before_any_attempt(dns):
    with pytest.raises(te.TunnelError, match=r"^dns verification timeout: zero\.test \(None\)$"):
        m.verify_tunnel_dns_resolution("https://zero.test/", 0)
    assert dns.queried("zero.test") == []


def test_an_address_literal_needs_no_query(dns, server):
    before = len(dns.queried())
    server.routes["/"] = (200, {}, "ok")
    assert m.verify_tunnel_dns_resolution(server.url("/"), 5.0) is None
    assert len(dns.queried()) == before


@pytest.mark.parametrize("status", [200, 400, 401, 403, 404, 405])
def test_statuses_that_verify(dns, server, status):
    dns.set({"records": {"ok.test": {"A": ["127.0.0.1"]}}})
    server.routes["/"] = (status, {}, "")
    assert m.verify_tunnel_dns_resolution(f"http://ok.test:{server.port}/", 5.0) is None


@pytest.mark.parametrize("status", [502, 530, 402, 503])
def test_statuses_that_do_not_verify(dns, server, status):
    # 502 and 530 come from the edge when the origin behind the tunnel does not answer.
    dns.set({"records": {"edge.test": {"A": ["127.0.0.1"]}}})
    server.routes["/"] = (status, {}, "")
    with pytest.raises(te.TunnelError) as e:
        m.verify_tunnel_dns_resolution(f"http://edge.test:{server.port}/", 0.2)
    assert str(e.value) == f'dns verification timeout: edge.test (Some("status {status}"))'


def test_the_container_key_header(dns, server):
    dns.set({"records": {"key.test": {"A": ["127.0.0.1"]}}})
    server.routes["/"] = (200, {}, "")
    url = f"http://key.test:{server.port}/"
    for key, header in (("k-123", "Bearer k-123"), ("", "Bearer "), (None, None)):
        m.verify_tunnel_dns_resolution(url, 5.0, key)
        assert server.log[-1]["headers"].get("X-Orvex-Container-Authorization") == header


def test_the_container_key_goes_to_the_verified_host_alone(dns, server, monkeypatch):
    dns.set({"records": {"key.test": {"A": ["127.0.0.1"]}}})
    other = Server()
    proxy = ConnectProxy(other.port)
    try:
        monkeypatch.setenv("http_proxy", proxy.url)
        # With a key: no proxy (the proxy would be asked for the URL), no redirect.
        server.routes["/"] = (302, {"Location": other.url("/steal")}, "")
        with pytest.raises(te.TunnelError, match=r'\(Some\("status 302"\)\)$'):
            m.verify_tunnel_dns_resolution(f"http://key.test:{server.port}/", 0.2, "secret")
        assert server.log and server.log[-1]["headers"]["X-Orvex-Container-Authorization"] == "Bearer secret"
        assert other.log == [] and proxy.targets == []
        # Without a key the proxy settings apply, as for any client.
        with pytest.raises(te.TunnelError):
            m.verify_tunnel_dns_resolution(f"http://key.test:{server.port}/", 0.2)
        assert proxy.targets and proxy.targets[0][0] == "GET"
    finally:
        proxy.close()
        other.close()


def test_the_checks_measure_the_host_they_ask_and_follow_no_redirect(dns, server):
    # A redirect to another host that would answer 200: what counts is the asked host's
    # own answer, and the other host is never asked, with a key or without.
    other = Server()
    try:
        other.routes["/health"] = other.routes["/"] = (200, {}, "")
        server.routes["/health"] = (302, {"Location": other.url("/health")}, "")
        with pytest.raises(te.LocalAppError):
            m.wait_for_health_check("127.0.0.1", server.port, timeout_s=0.6)
        dns.set({"records": {"moved.test": {"A": ["127.0.0.1"]}}})
        server.routes["/"] = (302, {"Location": other.url("/")}, "")
        with pytest.raises(te.TunnelError, match=r'\(Some\("status 302"\)\)$'):
            m.verify_tunnel_dns_resolution(f"http://moved.test:{server.port}/", 0.2)
        assert other.log == []
        assert [r["path"] for r in server.log][:2] == ["/health", "/health"]
    finally:
        other.close()


def test_health_wait(server, monkeypatch):
    calls = []

    def health(handler):
        calls.append(handler.headers.get("X-Orvex-Container-Authorization"))
        return (503, {}, "") if len(calls) < 2 else (200, {}, "")

    server.routes["/health"] = health
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:9")  # never used: the wait goes direct
    assert m.wait_for_health_check("127.0.0.1", server.port, "key", 10.0) is None
    assert calls == ["Bearer key", "Bearer key"]


@pytest.mark.parametrize("status", [400, 204, 404, 503])
def test_only_200_is_healthy(server, status):
    server.routes["/health"] = (status, {}, "")
    with pytest.raises(te.LocalAppError) as e:
        m.wait_for_health_check("127.0.0.1", server.port, timeout_s=0.6)
    assert e.value.args == (f"health check failed: http://127.0.0.1:{server.port}/health not ready after 0.6s",)
    assert len(server.log) >= 2


class EndlessHealth:
    """A health endpoint that answers 200 at once and then sends a chunked body without
    end: a chunk every 0.2 s ("slow") or as fast as the client takes them ("fast"). It
    counts the requests, the body bytes it got out, and notes when the client has gone."""

    def __init__(self, pace):
        self.pace = pace
        self.requests = 0
        self.sent = 0
        self.gone = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        conn, _ = self._listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            self.requests += 1
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            try:
                while self.sent < (1 << 30):
                    conn.sendall(chunk)
                    self.sent += 65536
                    if self.pace == "slow":
                        time.sleep(0.2)
            except OSError:
                pass
        self.gone.set()

    def close(self):
        self._listener.close()
        self._thread.join(30)


@pytest.mark.parametrize("pace", ["slow", "fast"])
def test_a_200_counts_at_once_whatever_its_body(pace):
    # The status ends the wait: a body that takes its time, or never ends, is not
    # waited for (each attempt has 5 s, the wait 4 s), and what is read of it is bounded
    # by the connection's buffers, not by the answer cap.
    srv = EndlessHealth(pace)
    try:
        assert m.wait_for_health_check("127.0.0.1", srv.port, timeout_s=4.0) is None
        assert srv.gone.wait(20), "the connection was kept"
        assert srv.requests == 1
        assert srv.sent < (64 << 20), srv.sent
    finally:
        srv.close()


def test_health_wait_without_budget_or_with_a_bad_host(server):
    with pytest.raises(te.LocalAppError, match=r"^health check failed: http://127\.0\.0\.1:\d+/health not ready after 0s$"):
        m.wait_for_health_check("127.0.0.1", server.port, timeout_s=0)
    assert server.log == []
    with pytest.raises(te.LocalAppError, match=r"^health check failed: http://::1:8000/health not ready after 0\.3s$"):
        m.wait_for_health_check("::1", 8000, timeout_s=0.3)
    with pytest.raises(ValueError, match="^timeout_s must be a finite, non-negative number of seconds, not nan$"):
        m.wait_for_health_check("127.0.0.1", server.port, timeout_s=float("nan"))


@pytest.fixture
def cf(home, monkeypatch):
    home.install_stub()
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    return home


def test_verified_quick_tunnel_without_verification(cf, dns):
    started = time.monotonic()
    url, h = m.open_quick_tunnel_with_dns_verification(8000, verify_dns=False)
    m.stop_tunnel(h)
    assert url == "https://" + QUICK
    assert time.monotonic() - started < 5
    assert dns.queried(QUICK) == []
    with pytest.raises(TypeError):
        m.open_quick_tunnel_with_dns_verification(8000, verify_dns=None)


def test_verified_quick_tunnel_resolves_and_fetches(cf, dns, certs, monkeypatch):
    # The public URL resolves through the stand-in DNS server; the fetch goes to an
    # https stand-in (its certificate, for *.trycloudflare.com, signed by the test CA)
    # through a proxy from the environment, which tunnels to it whatever host is named.
    dns.set({"records": {QUICK: {"A": ["127.0.0.1"]}}, "nx_first": {QUICK: 1}})
    origin = Server(certs)
    origin.routes["/"] = (404, {}, "no route")
    proxy = ConnectProxy(origin.port)
    try:
        monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca))
        monkeypatch.setenv("https_proxy", proxy.url)
        url, h = m.open_quick_tunnel_with_dns_verification(8000)
        try:
            assert url == "https://" + QUICK
            assert h.poll() is None
        finally:
            m.stop_tunnel(h)
        assert proxy.targets[-1] == ("CONNECT", QUICK + ":443")
        assert origin.log[-1]["headers"]["Host"] == QUICK
        assert (QUICK, "A") in dns.queried(QUICK)
    finally:
        proxy.close()
        origin.close()


def test_a_failed_verification_ends_the_tunnel(cf, monkeypatch):
    monkeypatch.setenv("ORVEX_TUNNEL_DNS_SERVERS", "not-an-address")
    with pytest.raises(te.TunnelError, match="^invalid ORVEX_TUNNEL_DNS_SERVERS entry: not-an-address$"):
        m.open_quick_tunnel_with_dns_verification(8000)
    assert gone(cf.record()["pid"])
