"""The five tunnel record classes, and tunnel errors as Python sees them."""

import sys
import types

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.tunnel_env import dns, tunnel_env  # noqa: F401

LEASE = {
    "lease_id": "lease-1",
    "managed_tunnel_id": "mt-1",
    "hostname": "h1.example",
    "route_prefix": "/r/1",
    "public_url": "https://h1.example",
    "local_host": "127.0.0.1",
    "local_port": 8000,
    "expires_at": "2025-03-01T08:15:00Z",
    "tunnel_token": "secret-token",
    "access_client_id": "cid",
    "access_client_secret": "csecret",
    "gateway_port": 8016,
    "state": "active",
    "diagnostics_hint": "",
}
CONNECTOR = {"state": "connected", "pid": 42, "connected_at": "2025-03-01T08:15:00.250Z", "error": None}
GATEWAY = {"state": "running", "port": 8016, "routes": [["/r/1", "127.0.0.1", 8000]], "error": None}
DIAGNOSTICS = {"lease_id": "l", "tunnel_id": "t", "client_instance_id": "client-0123456789abcdef", "hostname": "h",
               "connector_state": "whatever", "gateway_state": "running", "lease_state": "x", "last_error": None,
               "logs": ["a", "b"]}
HANDLE = {"url": "https://h1.example", "hostname": "h1.example", "local_port": 8000, "lease": LEASE,
          "connector": CONNECTOR, "gateway": GATEWAY, "backend": "cloudflare_managed_lease", "process_id": None}

CLASSES = [
    (m.LeaseInfo, LEASE),
    (m.ConnectorStatus, CONNECTOR),
    (m.GatewayStatus, GATEWAY),
    (m.Diagnostics, DIAGNOSTICS),
    (m.TunnelHandle, HANDLE),
]


@pytest.mark.parametrize("cls, data", CLASSES, ids=lambda x: getattr(x, "__name__", ""))
def test_round_trip_and_dict_forms(cls, data):
    obj = cls.from_dict(data)
    d = obj.to_dict()
    assert d == data
    assert list(d) == sorted(d)  # dicts list their keys in sorted order
    assert cls.from_dict(d).to_dict() == d
    assert obj.model_dump() == d and obj.dict() == d
    assert obj.to_dict() is not obj.to_dict()
    d["local_port" if "local_port" in d else "state"] = 1
    assert obj.to_dict() == data  # changing a returned dict leaves the object alone
    assert cls(**data).to_dict() == data
    assert cls(**data, not_a_field=[object]).to_dict() == data  # unknown keywords are ignored
    assert cls.from_dict(list(data.values())).to_dict() == data  # the positional form


@pytest.mark.parametrize("cls, data", CLASSES, ids=lambda x: getattr(x, "__name__", ""))
def test_class_traits(cls, data):
    obj = cls.from_dict(data)
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(**kwargs)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        obj.__dict__
    assert obj != cls.from_dict(data) and obj == obj  # identity only
    with pytest.raises(TypeError):
        cls(data)
    name = cls.__name__
    with pytest.raises(AttributeError, match=f"^{name} has no attribute 'foo'$"):
        obj.foo = 1
    with pytest.raises(AttributeError, match=f"^{name} has no attribute 'to_dict'$"):
        obj.to_dict = 1
    with pytest.raises(AttributeError, match=f"^{name} has no attribute 'foo'$"):
        obj.foo
    assert not hasattr(obj, "foo")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, next(iter(data)))
    assert obj.to_dict() == data


def test_text_forms_keep_declaration_order_and_hide_the_secrets():
    lease = m.LeaseInfo.from_dict(LEASE)
    text = repr(lease)
    assert text.startswith('LeaseInfo({"lease_id":"lease-1","managed_tunnel_id":"mt-1",')
    assert '"tunnel_token":"***"' in text and '"access_client_secret":"***"' in text
    assert "secret-token" not in text and "csecret" not in text
    assert str(lease) == text
    assert lease.tunnel_token == "secret-token" and lease.to_dict()["access_client_secret"] == "csecret"
    lease.access_client_secret = None
    assert '"access_client_secret":null' in repr(lease)
    handle = m.TunnelHandle.from_dict(HANDLE)
    assert '"tunnel_token":"***"' in repr(handle) and "secret-token" not in repr(handle)
    assert handle.lease["tunnel_token"] == "secret-token"
    gw = m.GatewayStatus.from_dict(GATEWAY)
    assert repr(gw) == 'GatewayStatus({"state":"running","port":8016,"routes":[["/r/1","127.0.0.1",8000]],"error":null})'
    assert list(gw.to_dict()) == ["error", "port", "routes", "state"]


def test_quick_tunnel_handle_text():
    h = m.TunnelHandle(url="https://a.trycloudflare.com", hostname="a.trycloudflare.com", local_port=8000,
                       backend="cloudflare_quick", process_id=3)
    assert repr(h) == ('TunnelHandle({"url":"https://a.trycloudflare.com","hostname":"a.trycloudflare.com",'
                       '"local_port":8000,"lease":null,"connector":null,"gateway":null,"backend":"cloudflare_quick",'
                       '"process_id":3})')
    assert h.lease is None
    assert m.TunnelHandle(**{**HANDLE, "backend": "orvex_tunnel"}).backend == "orvex_tunnel"


def test_attributes():
    c = m.ConnectorStatus(state="connected")
    assert repr(c) == 'ConnectorStatus({"state":"connected","pid":null,"connected_at":null,"error":null})'
    assert c.pid is None
    c.connected_at = "2025-03-01T10:15:00+02:00"
    assert c.connected_at == "2025-03-01T08:15:00Z"
    c.connected_at = "2025-03-01T08:15:00.000250Z"
    assert c.connected_at == "2025-03-01T08:15:00.000250Z"
    lease = m.LeaseInfo.from_dict(LEASE)
    with pytest.raises(ValueError, match=r"^invalid type: string \"x\", expected u16$"):
        lease.local_port = "x"
    assert lease.local_port == 8000
    lease.local_port = 65535
    with pytest.raises(ValueError, match=r"^invalid value: integer `65536`, expected u16$"):
        lease.local_port = 65536
    with pytest.raises(ValueError):
        lease.local_port = -1
    with pytest.raises(ValueError):
        lease.local_port = 8000.5
    assert lease.local_port == 65535
    assert isinstance(m.TunnelHandle.from_dict(HANDLE).lease, dict)


@pytest.mark.parametrize(
    "cls, data, message",
    [
        (m.LeaseInfo, {k: v for k, v in LEASE.items() if k != "diagnostics_hint"}, "missing field `diagnostics_hint`"),
        (m.Diagnostics, {k: v for k, v in DIAGNOSTICS.items() if k != "logs"}, "missing field `logs`"),
        (m.GatewayStatus, {"routes": []}, "missing field `state`"),
        (m.GatewayStatus, ["running", 8000, []], "invalid length 3, expected struct GatewayStatus with 4 elements"),
        (m.GatewayStatus, ["running", 8000, [], None, 1], "invalid length 5, expected fewer elements in array"),
        (m.GatewayStatus, {**GATEWAY, "state": "Running"},
         "unknown variant `Running`, expected one of `stopped`, `starting`, `running`, `error`"),
        (m.GatewayStatus, {**GATEWAY, "routes": [{"a": 1}]}, "invalid type: map, expected a tuple of size 3"),
        (m.GatewayStatus, {**GATEWAY, "routes": [["/a", "h"]]}, "invalid length 2, expected a tuple of size 3"),
        (m.ConnectorStatus, "connected", 'invalid type: string "connected", expected struct ConnectorStatus'),
        (m.ConnectorStatus, {"state": 1}, "invalid type: integer `1`, expected string or map"),
        (m.LeaseInfo, {**LEASE, "local_port": "8000"}, 'invalid type: string "8000", expected u16'),
        (m.LeaseInfo, {**LEASE, "expires_at": 5}, "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"),
    ],
)
def test_reader_refusals(cls, data, message):
    with pytest.raises(ValueError) as e:
        cls.from_dict(data)
    assert str(e.value) == message


def test_readings_that_pass():
    assert m.GatewayStatus.from_dict(["running", 8000, [], None]).state == "running"
    assert m.GatewayStatus.from_dict({**GATEWAY, "state": {"running": None}}).state == "running"
    lease = {k: v for k, v in LEASE.items() if k not in ("access_client_id", "access_client_secret")}
    d = m.LeaseInfo(**lease).to_dict()
    assert d["access_client_id"] is None and d["access_client_secret"] is None
    d = m.Diagnostics(**{k: v for k, v in DIAGNOSTICS.items() if k != "last_error"}).to_dict()
    assert d["last_error"] is None
    positional = dict(HANDLE, lease=list(LEASE.values()))
    assert m.TunnelHandle.from_dict(positional).to_dict() == HANDLE


# Time stamps: RFC 3339 ("Z" or a sign with hh:mm), and the relaxations the records
# allow: a blank or "t" for "T", "z", the letters UTC in any case for the offset, blanks
# before the offset and at the end. Nothing else: no short fields, no blanks elsewhere.
RECORD_TIMES = [
    ("2030-06-01T10:15:00+02:00", "2030-06-01T08:15:00Z"),
    ("2030-06-01t08:15:00z", "2030-06-01T08:15:00Z"),
    ("2030-06-01 08:15:00.250Z", "2030-06-01T08:15:00.250Z"),
    ("2030-06-01T08:15:00 UTC", "2030-06-01T08:15:00Z"),
    ("2030-06-01T08:15:00uTc", "2030-06-01T08:15:00Z"),
    ("2030-06-01T08:15:00 \t-00:00 \t", "2030-06-01T08:15:00Z"),
    ("2030-06-30T23:59:60Z", "2030-07-01T00:00:00Z"),
    ("24-12-31T00:00:00Z", "input contains invalid characters"),
    ("2030-6-1T1:2:3Z", "input contains invalid characters"),
    ("2030 -06 -01T00 :00 :00Z", "input contains invalid characters"),
    ("2030-06-01T08:15:00+0200", "input contains invalid characters"),
    ("2030-06-01T08:15:00 GMT", "input contains invalid characters"),
    ("2030-06-01T08:15:00\u2003Z", "input contains invalid characters"),
    ("+2030-06-01T08:15:00Z", "input contains invalid characters"),
    ("2030-06-01T08:15:00", "premature end of input"),
    ("2030-06-01T08:15:00Zx", "trailing input"),
    ("2030-06-31T08:15:00Z", "input is out of range"),
]


@pytest.mark.parametrize("text, expected", RECORD_TIMES)
def test_record_time_stamps(text, expected):
    ok = expected.endswith("Z")
    for cls, data, key in ((m.ConnectorStatus, {"state": "connected"}, "connected_at"),
                           (m.LeaseInfo, LEASE, "expires_at")):
        if ok:
            assert getattr(cls.from_dict({**data, key: text}), key) == expected
        else:
            with pytest.raises(ValueError) as e:
                cls.from_dict({**data, key: text})
            assert str(e.value) == expected
    if ok:
        assert m.ConnectorStatus(state="connected", connected_at=text).connected_at == expected
    else:
        with pytest.raises(ValueError) as e:
            m.ConnectorStatus(state="connected", connected_at=text)
        assert str(e.value) == expected


# ---------------------------------------------------------------- errors


@pytest.fixture
def ext():
    return pytest.importorskip("orvex_ai_testext")


@pytest.mark.parametrize(
    "kind, cls, prefix",
    [
        ("config", te.TunnelConfigurationError, "tunnel config error"),
        ("api", te.TunnelAPIError, "tunnel API error"),
        ("lease", te.LeaseError, "lease error"),
        ("connector", te.ConnectorError, "connector error"),
        ("gateway", te.GatewayError, "gateway error"),
        ("local_app", te.LocalAppError, "local app error"),
        ("dns", te.TunnelError, "dns error"),
        ("process", te.TunnelError, "process error"),
        ("websocket", te.TunnelError, "websocket error"),
    ],
)
def test_each_kind_reaches_its_class_with_the_bare_message(ext, kind, cls, prefix):
    with pytest.raises(cls) as e:
        ext.raise_tunnel_error(kind, "it failed")
    assert type(e.value) is cls
    assert e.value.args == ("it failed",)
    assert isinstance(e.value, te.TunnelError)
    assert ext.tunnel_error_text(kind, "it failed") == f"{prefix}: it failed"
    assert ext.tunnel_error_text(kind, "") == f"{prefix}: "


def test_the_fallback_when_the_module_or_a_class_fails(ext, monkeypatch):
    name = "orvex_ai.core.tunnels.errors"
    monkeypatch.setitem(sys.modules, name, None)  # the import fails
    with pytest.raises(ValueError) as e:
        ext.raise_tunnel_error("api", "no key")
    assert type(e.value) is ValueError and e.value.args == ("tunnel API error: no key",)
    assert e.value.__cause__ is None and e.value.__context__ is None

    partial = types.ModuleType(name)
    partial.LeaseError = te.LeaseError

    class Raising(Exception):
        def __init__(self, message):
            raise RuntimeError("constructor fails")

    partial.GatewayError = Raising
    monkeypatch.setitem(sys.modules, name, partial)
    with pytest.raises(ValueError, match="^local app error: down$"):
        ext.raise_tunnel_error("local_app", "down")
    with pytest.raises(te.LeaseError, match="^gone$"):
        ext.raise_tunnel_error("lease", "gone")
    with pytest.raises(ValueError, match="^gateway error: $") as e:
        ext.raise_tunnel_error("gateway", "")
    assert e.value.__context__ is None

    # Imported again for every error: a module that comes back is used again.
    monkeypatch.setitem(sys.modules, name, te)
    with pytest.raises(te.LocalAppError):
        ext.raise_tunnel_error("local_app", "down")
