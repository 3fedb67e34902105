"""Tunnel creation and rotation against the stand-in service."""

import json

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.service_env import stub  # noqa: F401
from support.service_proc import header_values
from support.tunnel_env import dns, tunnel_env  # noqa: F401

ANSWER = {"tunnel_token": "tok-1", "hostname": "t1.tunnels.example", "access_client_id": "cid",
          "access_client_secret": "sec", "dns_verified": True}
KEYS = ["tunnel_token", "hostname", "access_client_id", "access_client_secret", "dns_verified"]


@pytest.fixture(autouse=True)
def fresh(stub, monkeypatch, tunnel_env):  # noqa: F811 - after the clean environment
    stub.reset_scripts()
    stub.log()
    monkeypatch.setenv("ORVEX_BACKEND_URL_OVERRIDE", stub.base())
    yield
    stub.reset_scripts()


def one_request(stub):
    log = stub.log()
    assert len(log) == 1, log
    return log[0]


def test_create_posts_its_request_and_returns_the_answer_in_field_order(stub):
    stub.script("POST", "/api/v1/tunnels/", [{"json": ANSWER}])
    out = m.create_tunnel("key-1", 8080)
    assert list(out) == KEYS and out == ANSWER
    r = one_request(stub)
    assert r["path"] == "/api/v1/tunnels/"
    assert r["body"] == '{"local_host":"127.0.0.1","local_port":8080,"subdomain":"tunnel-8080"}'
    assert header_values(r, "Authorization") == ["Bearer key-1"]
    assert header_values(r, "Content-Type") == ["application/json"]


def test_create_normalises_its_base_as_rotation_does(stub, monkeypatch):
    monkeypatch.setenv("ORVEX_BACKEND_URL_OVERRIDE", stub.base() + "/api/")
    stub.script("POST", "/api/v1/tunnels/", [{"json": ANSWER}])
    m.create_tunnel("k", 1)
    assert one_request(stub)["path"] == "/api/v1/tunnels/"  # never /api/api/v1/tunnels/


@pytest.mark.parametrize("port, subdomain, sent", [(0, None, "tunnel-0"), (65535, "", ""), (9, "mine", "mine")])
def test_create_subdomains(stub, port, subdomain, sent):
    stub.script("POST", "/api/v1/tunnels/", [{"json": ANSWER}])
    m.create_tunnel("k", port, subdomain)
    assert json.loads(one_request(stub)["body"])["subdomain"] == sent


@pytest.mark.parametrize("port", [65536, -1])
def test_ports_out_of_range_are_refused_before_any_request(stub, port):
    with pytest.raises((TypeError, OverflowError)):
        m.create_tunnel("k", port)
    with pytest.raises((TypeError, OverflowError)):
        m.rotate_tunnel("k", port)
    assert stub.log() == []


@pytest.mark.parametrize(
    "base_suffix, path",
    [(None, "/api/v1/tunnels/rotate"), ("/api/v1/", "/api/v1/tunnels/rotate"), ("/v1/api", "/v1/api/v1/tunnels/rotate")],
)
def test_rotate_posts_to_the_normalised_base(stub, monkeypatch, base_suffix, path):
    if base_suffix is None:
        monkeypatch.setenv("ORVEX_BACKEND_URL_OVERRIDE", stub.base() + "/api/v1")
        backend = None
    else:
        backend = stub.base() + base_suffix
    stub.script("POST", path, [{"json": {"tunnel_token": "t", "hostname": "h"}}])
    out = m.rotate_tunnel("k", 8000, backend)
    assert out == {"tunnel_token": "t", "hostname": "h", "access_client_id": None, "access_client_secret": None,
                   "dns_verified": None}
    r = one_request(stub)
    assert r["path"] == path
    assert r["body"] == '{"local_host":"127.0.0.1","local_port":8000}'


@pytest.mark.parametrize(
    "reply, result",
    [
        ({"json": {"tunnel_token": "t", "hostname": "h", "other": [1, {"x": None}]}}, {"tunnel_token": "t", "hostname": "h"}),
        ({"json": ["t", "h", None, "s", False]}, {"tunnel_token": "t", "hostname": "h", "access_client_secret": "s",
                                                  "dns_verified": False}),
        ({"json": {"tunnel_token": "t"}}, None),
        ({"json": {"tunnel_token": "t", "hostname": None}}, None),
        ({"json": ["t", "h", None, None]}, None),
        ({"text": '{"tunnel_token": "t", "hostname": "h", "hostname": "g"}'}, None),
        ({"text": '{"tunnel_token": "t", "hostname": "h"} trailing'}, None),
        ({"text": ""}, None),
    ],
)
def test_answers(stub, reply, result):
    stub.script("POST", "/api/v1/tunnels/rotate", [reply])
    if result is None:
        with pytest.raises(te.TunnelAPIError) as e:
            m.rotate_tunnel("k", 1)
        assert e.value.args == ("error decoding response body",)
    else:
        expected = dict.fromkeys(KEYS)
        expected.update(result)
        assert m.rotate_tunnel("k", 1) == expected


def test_failed_answers_carry_the_body(stub):
    stub.script("POST", "/api/v1/tunnels/rotate", [{"status": 404, "text": "no such tunnel"}])
    with pytest.raises(te.TunnelAPIError) as e:
        m.rotate_tunnel("k", 1)
    assert e.value.args == ("rotate failed: no such tunnel",)
    stub.script("POST", "/api/v1/tunnels/", [{"status": 500, "text": ""}])
    with pytest.raises(te.TunnelAPIError, match="^create failed: $"):
        m.create_tunnel("k", 1)
    stub.script("POST", "/api/v1/tunnels/", [{"status": 300, "text": "not followed"}])
    with pytest.raises(te.TunnelAPIError, match="^create failed: not followed$"):
        m.create_tunnel("k", 1)


def test_requests_that_cannot_be_built_or_sent(stub):
    with pytest.raises(te.TunnelAPIError, match="^builder error$"):
        m.rotate_tunnel("k", 1, "")  # an empty base is used as given, not replaced by the environment
    with pytest.raises(te.TunnelAPIError, match="^builder error$"):
        m.create_tunnel("bad\nkey", 1)
    assert stub.log() == []
    # The call's text alone: the transport's cause (a refused connection) is not in it.
    with pytest.raises(te.TunnelAPIError) as e:
        m.rotate_tunnel("k", 1, "http://127.0.0.1:9")
    assert e.value.args == ("error sending request for url (http://127.0.0.1:9/api/v1/tunnels/rotate)",)
