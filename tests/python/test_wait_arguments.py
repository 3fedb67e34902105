"""Time-outs and pauses given in seconds that no duration can hold (NaN, infinite,
negative, too large) are refused with ValueError before anything is started or sent:
every wait of the tunnel family, the lease client, StreamConfig.with_interval and the
trace upload client. Zero and None keep their meaning."""

import math

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.tunnel_env import Server, dns, home, tunnel_env  # noqa: F401

BAD = [math.nan, math.inf, -1, 1e300, 2**64 - 1]


def expected(name, value):
    """The refusal of `value` for the argument `name`: the number as the shortest text
    that reads back ("-1", "nan", "1e+300"), an int converted as a float is."""
    v = float(value)
    text = repr(v)
    text = text[:-2] if text.endswith(".0") else text
    if math.isfinite(v) and v >= 0:
        return "%s of %s seconds is too large for a duration" % (name, text)
    return "%s must be a finite, non-negative number of seconds, not %s" % (name, text)


@pytest.fixture
def cf(home, monkeypatch):
    """The stand-in cloudflared; PATH without any other."""
    home.install_stub()
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    return home


@pytest.fixture
def server():
    s = Server()
    s.routes["/health"] = (200, {}, "ok")
    yield s
    s.close()


@pytest.mark.parametrize("value", BAD, ids=["nan", "inf", "-1", "1e300", "2**64-1"])
def test_tunnel_waits_refuse_what_no_duration_holds(cf, dns, server, value):
    calls = [
        ("wait_s", lambda: m.open_quick_tunnel(8000, value)),
        ("wait_s", lambda: m.open_quick_tunnel(8000, wait_s=value)),
        ("wait_s", lambda: m.open_quick_tunnel_with_dns_verification(8000, value, False)),
        ("wait_s", lambda: m.open_quick_tunnel_with_dns_verification(8000, value)),
        ("timeout_s", lambda: m.open_managed_tunnel_with_connection_wait("tok", value)),
        # Local hosts pass without a look at the network, but not with a bad budget.
        ("timeout_s", lambda: m.verify_tunnel_dns_resolution("http://127.0.0.1:%d/" % server.port, value)),
        ("timeout_s", lambda: m.verify_tunnel_dns_resolution("http://app.test:%d/" % server.port, value, "k")),
        ("timeout_s", lambda: m.wait_for_health_check("127.0.0.1", server.port, None, value)),
        ("timeout_s", lambda: m.wait_for_health_check("127.0.0.1", server.port, timeout_s=value)),
    ]
    queries = len(dns.queried())
    for name, call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError
        assert str(e.value) == expected(name, value)
    # Nothing started, asked or sent.
    assert not cf.record_path.exists()
    assert len(dns.queried()) == queries
    assert server.log == []


def test_process_wait_refuses_what_no_duration_holds_and_leaves_the_child_alone(cf):
    _, h = m.open_quick_tunnel(8000)
    try:
        for value in BAD:
            with pytest.raises(ValueError) as e:
                h.wait(value)
            assert str(e.value) == expected("timeout_s", value)
            with pytest.raises(ValueError):
                h.wait(timeout_s=value)
        assert h.poll() is None
        # Zero looks without waiting; None would wait for the end.
        assert h.wait(0) is None and h.wait(0.0) is None
        h.kill()
        assert h.wait(None) is not None
    finally:
        m.stop_tunnel(h)


def test_zero_keeps_its_meaning(cf, server):
    # A budget of zero is spent at once.
    with pytest.raises(te.LocalAppError, match=r"not ready after 0s$"):
        m.wait_for_health_check("127.0.0.1", server.port, None, 0)
    assert server.log == []
    cf.plan([{"err": "INF no URL here"}])
    with pytest.raises(te.TunnelError, match="^timed out waiting for quick tunnel URL$"):
        m.open_quick_tunnel(8000, 0)


def test_stream_interval_refuses_what_no_duration_holds():
    c = m.StreamConfig()
    for value in BAD:
        with pytest.raises(ValueError) as e:
            c.with_interval(value)
        assert str(e.value) == expected("interval", value)
    assert c.with_interval(0) is None
    assert c.with_interval(9.2e9) is None  # about 291 years: a duration still holds it


@pytest.mark.parametrize("cls", [m.TraceUploadClient, m.LeaseClient])
def test_clients_with_whole_seconds(cls, server):
    base = "http://127.0.0.1:%d" % server.port
    # A whole number of seconds that no duration holds: refused with the client's
    # ValueError (its ValidationError, or the lease client's display text).
    name = "timeout_secs" if cls is m.TraceUploadClient else "timeout_s"
    with pytest.raises(ValueError) as e:
        cls(base, "k", 2**64 - 1)
    assert str(e.value).endswith("%s of 18446744073709551615 seconds is too large for a duration" % name)
    with pytest.raises(ValueError):
        cls(base, "k", 9223372037)
    # Negative and non-integral counts are refused by the conversion of an unsigned int.
    with pytest.raises(OverflowError):
        cls(base, "k", -1)
    for value in (math.nan, math.inf, 1e300):
        with pytest.raises(TypeError):
            cls(base, "k", value)
    cls(base, "k", 0)
    cls(base, "k", 9223372036)
    assert server.log == []
