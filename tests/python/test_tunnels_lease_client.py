"""The Python LeaseClient against the stand-in service: its defaults, what it sends,
what it returns, and its one error rule (ValueError with the error's display text)."""

import json

import orvex_ai_py as m
import pytest

from support.container_stub import ContainerStub
from support.service_env import clean_env, stub  # noqa: F401
from support.service_proc import header_values

LEASE_PATH = "/api/v1/tunnels/lease"
PAYLOAD = {
    "lease_id": "lease-1",
    "managed_tunnel_id": "mt-1",
    "hostname": "l1.tunnels.test",
    "route_prefix": "/t/l1",
    "public_url": "https://l1.tunnels.test/t/l1",
    "expires_at": "2030-01-01T00:00:00+02:00",
    "tunnel_token": "tok-1",
}


def one(stub):
    log = stub.log()
    assert len(log) == 1, log
    return log[0]


def test_class_shape():
    assert m.LeaseClient.__text_signature__ == "(api_key, backend_url=None, timeout_s=None)"
    assert m.LeaseClient.create_lease.__text_signature__ == (
        "($self, client_instance_id, local_port, local_host='127.0.0.1', app_name=None, "
        "requested_ttl_seconds=3600, reuse_connector=True, idempotency_key=None)"
    )
    assert m.LeaseClient.heartbeat.__text_signature__ == (
        "($self, lease_id, connected_to_edge=False, gateway_ready=False, local_ready=False, last_error=None)"
    )
    assert m.LeaseClient.release.__text_signature__ == "($self, lease_id)"
    assert m.LeaseClient.list_leases.__text_signature__ == "($self, client_instance_id=None, include_expired=False)"
    methods = [n for n in vars(m.LeaseClient) if not n.startswith("__")]
    assert methods == ["create_lease", "heartbeat", "release", "list_leases"]
    assert m.__all__.index("LeaseClient") == m.__all__.index("LeaseInfo") + 1


def test_create_lease_with_defaults_returns_a_lease_info(stub):
    stub.script("POST", LEASE_PATH, [{"json": PAYLOAD}])
    lease = m.LeaseClient("key-1", stub.base()).create_lease("cid", 8000)
    assert isinstance(lease, m.LeaseInfo)
    assert (lease.lease_id, lease.local_host, lease.local_port, lease.gateway_port) == ("lease-1", "127.0.0.1", 8000, 8016)
    assert lease.state == "pending" and lease.diagnostics_hint == ""
    assert lease.to_dict()["expires_at"] == "2029-12-31T22:00:00Z"
    r = one(stub)
    assert json.loads(r["body"]) == {
        "app_name": None, "client_instance_id": "cid", "idempotency_key": None, "local_host": "127.0.0.1",
        "local_port": 8000, "requested_ttl_seconds": 3600, "reuse_connector": True,
    }
    assert header_values(r, "Authorization") == ["Bearer key-1"]
    assert header_values(r, "User-Agent") == ["orvex-core/0.1"]


@pytest.mark.parametrize(
    "args, error",
    [(("cid", 8000, None), TypeError), (("cid", 70000), (OverflowError, TypeError)), (("cid", -1), (OverflowError, TypeError))],
)
def test_bad_arguments_send_nothing(stub, args, error):
    with pytest.raises(error) as e:
        m.LeaseClient("k", stub.base()).create_lease(*args)
    if e.type is TypeError:
        assert "local_host" in str(e.value) or "local_port" in str(e.value)
    assert stub.log() == []


def test_heartbeat_defaults_and_answers(stub):
    path = LEASE_PATH + "/l-1/heartbeat"
    stub.script("POST", path, [{"json": {}}, {"json": {"action": "rotate", "next_heartbeat_seconds": 5}}, {"text": ""}])
    c = m.LeaseClient("k", stub.base())
    assert c.heartbeat("l-1") == ("none", 30)
    assert json.loads(one(stub)["body"]) == {"connected_to_edge": False, "gateway_ready": False, "last_error": None,
                                             "local_ready": False}
    assert c.heartbeat("l-1", True, True, True, "e" * 1500) == ("rotate", 5)
    assert json.loads(one(stub)["body"])["last_error"] == "e" * 1000
    assert c.heartbeat("l-1") == ("none", 30)  # an empty answer: the defaults


def test_list_leases(stub):
    item = {k: PAYLOAD[k] for k in ("lease_id", "managed_tunnel_id", "hostname", "route_prefix", "public_url", "expires_at")}
    stub.script("GET", LEASE_PATH, [{"json": []}, {"json": [dict(item, state="expired"), item]}])
    c = m.LeaseClient("k", stub.base())
    assert c.list_leases() == []
    assert one(stub)["target"] == LEASE_PATH
    leases = c.list_leases("cid", True)
    assert one(stub)["query"] == "client_instance_id=cid&include_expired=true"
    assert [type(x) for x in leases] == [m.LeaseInfo, m.LeaseInfo]
    assert [x.state for x in leases] == ["expired", "active"]
    assert (leases[1].local_host, leases[1].local_port, leases[1].tunnel_token) == ("127.0.0.1", 0, "")


@pytest.mark.parametrize("text, expected", [
    ("2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z"),
    ("2030-01-01t02:00:00.5+02:00", "2030-01-01T00:00:00.500Z"),
    ("2030-01-01 00:00:00z", "2030-01-01T00:00:00Z"),
    ("24-12-31T00:00:00Z", "input contains invalid characters"),  # not the year 24
    ("2030-6-1T1:2:3Z", "input contains invalid characters"),
    ("2030 -06 -01T00 :00 :00Z", "input contains invalid characters"),
    ("2030-06-01T00:00:00 UTC", "input contains invalid characters"),
    ("2030-06-01T00:00:00+0200", "input contains invalid characters"),
    ("2030-06-01T00:00:00", "premature end of input"),
    ("tomorrow", "input contains invalid characters"),
])
def test_expires_at_is_rfc_3339(stub, text, expected):
    item = {k: PAYLOAD[k] for k in ("lease_id", "managed_tunnel_id", "hostname", "route_prefix", "public_url")}
    stub.script("POST", LEASE_PATH, [{"json": dict(PAYLOAD, expires_at=text)}])
    stub.script("GET", LEASE_PATH, [{"json": [dict(item, expires_at=text)]}])
    c = m.LeaseClient("k", stub.base())
    if expected.endswith("Z"):
        assert c.create_lease("cid", 8000).to_dict()["expires_at"] == expected
        assert c.list_leases()[0].to_dict()["expires_at"] == expected
        return
    for call in (lambda: c.create_lease("cid", 8000), c.list_leases):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "tunnel API error: invalid expires_at: " + expected


def test_failures_are_value_errors_with_the_display_text(stub):
    c = m.LeaseClient("k", stub.base())
    with pytest.raises(ValueError) as e:
        c.release("unknown")
    assert type(e.value) is ValueError and str(e.value) == "lease error: lease not found"
    stub.script("POST", LEASE_PATH + "/x/release", [{"status": 500, "text": "boom"}])
    with pytest.raises(ValueError, match=r"^tunnel API error: backend error status=500 Internal Server Error body=boom$"):
        c.release("x")
    stub.script("POST", LEASE_PATH, [{"json": dict(PAYLOAD, gateway_port=70000)}])
    with pytest.raises(ValueError, match=r"^tunnel API error: invalid lease payload: "):
        c.create_lease("cid", 1)


def test_a_lease_id_that_is_no_path_segment_is_refused_before_any_request(stub):
    c = m.LeaseClient("k", stub.base())
    for bad in ("", ".", ".."):
        text = f'lease error: invalid lease id "{bad}": a lease id is one path segment and cannot be empty, "." or ".."'
        for call in (lambda: c.release(bad), lambda: c.heartbeat(bad)):
            with pytest.raises(ValueError) as e:
                call()
            assert type(e.value) is ValueError and str(e.value) == text
    assert stub.log() == []


@pytest.mark.parametrize("cut", [30, -2, -1])
def test_a_cut_off_lease_shows_its_tokens_in_no_error(stub, cut):
    tokens = {"tunnel_token": "tok-0123456789abcdef", "access_client_secret": "acs-0123456789abcdef"}
    text = json.dumps({**tokens, **{k: v for k, v in PAYLOAD.items() if k not in tokens}})
    stub.script("POST", LEASE_PATH, [{"text": text[:cut]}])
    with pytest.raises(ValueError) as e:
        m.LeaseClient("k", stub.base()).create_lease("cid", 8000)
    assert " at line 1 column " in str(e.value) and "0123456789" not in str(e.value), str(e.value)


TOKEN = "tok-0123456789abcdef"


@pytest.mark.parametrize(
    "over, message",
    [
        ({"gateway_port": TOKEN}, "invalid type: string, expected u16"),
        ({"gateway_port": 70000}, "invalid value: integer, expected u16"),
        ({"gateway_port": -1}, "invalid value: integer, expected u16"),
        ({"tunnel_token": [TOKEN]}, "invalid type: sequence, expected a string"),
        ({"tunnel_token": {"t": TOKEN}}, "invalid type: map, expected a string"),
        ({"access_client_secret": 12345678901}, "invalid type: integer, expected a string"),
        ({"lease_id": True}, "invalid type: boolean, expected a string"),
        ({"expires_at": 2.5}, "invalid type: floating point, expected a string"),
    ],
)
def test_wrong_typed_lease_members_are_not_quoted(stub, over, message):
    # A lease carries its tokens: the reader names kinds, never a value of the answer.
    stub.script("POST", LEASE_PATH, [{"json": dict(PAYLOAD, **over)}])
    with pytest.raises(ValueError) as e:
        m.LeaseClient("k", stub.base()).create_lease("cid", 8000)
    assert str(e.value) == "tunnel API error: invalid lease payload: " + message
    item = {k: v for k, v in dict(PAYLOAD, **over).items() if k not in ("tunnel_token", "access_client_secret")}
    if set(over) & set(item):  # a member a listed lease has too
        stub.script("GET", LEASE_PATH, [{"json": [item]}])
        with pytest.raises(ValueError) as e:
            m.LeaseClient("k", stub.base()).list_leases()
        assert str(e.value) == "tunnel API error: invalid lease list entry: " + message
    for shape in (TOKEN, [TOKEN]):
        stub.script("POST", LEASE_PATH, [{"json": shape}])
        with pytest.raises(ValueError) as e:
            m.LeaseClient("k", stub.base()).create_lease("cid", 8000)
        assert "0123456789" not in str(e.value), str(e.value)
    assert str(e.value) == "tunnel API error: invalid lease payload: invalid length 1, expected struct LeasePayload with 11 elements"


def test_release_accepts_an_empty_answer(stub):
    stub.script("POST", LEASE_PATH + "/x/release", [{"status": 204}])
    assert m.LeaseClient("k", stub.base()).release("x") is None


def test_base_url_sources(stub, monkeypatch):
    stub.script("POST", LEASE_PATH + "/x/release", [{"json": {}}])
    monkeypatch.setenv("ORVEX_BACKEND_URL", stub.base() + "/api/v1/")
    m.LeaseClient("k").release("x")
    assert one(stub)["path"] == LEASE_PATH + "/x/release"
    # Set but empty: the empty base, so no usable URL.
    monkeypatch.setenv("ORVEX_BACKEND_URL", "")
    with pytest.raises(ValueError, match=r"^tunnel API error: "):
        m.LeaseClient("k").release("x")
    # Unset: the configured service base.
    monkeypatch.delenv("ORVEX_BACKEND_URL")
    monkeypatch.setenv("ORVEX_BACKEND_URL_OVERRIDE", stub.base())
    m.LeaseClient("k", None, None).release("x")
    assert one(stub)["path"] == LEASE_PATH + "/x/release"


def test_time_out(stub):
    stub.script("POST", LEASE_PATH + "/slow/release", [{"json": {}, "delay": 2}])
    with pytest.raises(ValueError, match=r"^tunnel API error: "):
        m.LeaseClient("k", stub.base(), 1).release("slow")
    with pytest.raises((OverflowError, TypeError)):
        m.LeaseClient("k", stub.base(), -1)


def test_waits_without_the_interpreter_lock():
    # The lease API served from a thread of this very process: a call that held the
    # interpreter lock while it waits would never be answered.
    with ContainerStub() as box:
        box.program("POST", LEASE_PATH + "/own/release", {"json": {}})
        box.program("POST", LEASE_PATH + "/own/heartbeat", {"json": {"next_heartbeat_seconds": 7}})
        c = m.LeaseClient("k", box.base, 5)
        assert c.release("own") is None
        assert c.heartbeat("own") == ("none", 7)
