"""One reading of a URL: every caller that sends a request hands the transport the URL
as the project's parser reads it (Node's URL is the oracle), so that the server is
reached, asked and authenticated as that reading says, and every text a call can fail
with shows no password, whatever characters the password holds.

The callers are driven against the stand-in service on 127.0.0.1 (what it received:
request target, Host, Authorization) and against a port where nothing listens (the
transport's failure texts)."""

import base64
import json
import os
import shutil
import subprocess
import sys

import pytest

import orvex_ai_py as m

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401
from support.lease_env import free_port  # noqa: E402

_NODE = shutil.which("node") or "/usr/bin/node"

# User information written before "127.0.0.1:{port}", each holding the word SECRET in
# its password (or, where the parser reads no URL, in what a reader of another kind would
# take for one). A "\\" in the user name makes the parser read a host and a path instead
# (see test_the_readings_that_differ_from_rfc_3986): the reading decides.
USERINFO = [
    "user:pa\\ss-SECRET@",        # "\\" ends the authority: "user" and the port "pa" are no URL
    ":pa\\ss-SECRET@",            # the same without a user name
    "user:pa%5Css-SECRET@",        # the escaped form: a password with a "\\"
    "u%5Cser:pa%5C%40ss-SECRET@",  # escaped "\\" and "@" in both parts
    "us@er:p@ss-SECRET@",          # several "@": the last one ends the user information
    "user:p ss|x^[]{}-SECRET@",    # characters the parser escapes
    "user:pa%ss-SECRET@",          # a "%" that starts no escape
    "user:p#ss-SECRET@",           # "#", "?" and "/" end the authority: no URL
    "user:p?ss-SECRET@",
    "user:p/ss-SECRET@",
    ":SECRET-only-password@",
    "SECRET-only-user@",
]


def node_reading(urls):
    """What Node's URL reads in each text: None, or (href, username, password, host, pathname)."""
    script = (
        "const out = JSON.parse(require('fs').readFileSync(0, 'utf8')).map(t => {"
        " try { const u = new URL(t); return [u.href, u.username, u.password, u.host, u.pathname]; }"
        " catch (e) { return null; } });"
        "process.stdout.write(JSON.stringify(out));"
    )
    r = subprocess.run([_NODE, "-e", script], input=json.dumps(urls).encode(), capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def basic(user, password):
    """The Authorization a reading gives: its user name and password, escapes decoded."""
    from urllib.parse import unquote_to_bytes

    raw = unquote_to_bytes(user) + b":" + unquote_to_bytes(password)
    return "Basic " + base64.b64encode(raw).decode()


def texts_of(exc):
    out = [str(exc), repr(exc)] + [str(a) for a in getattr(exc, "args", ())]
    for name in ("url", "message", "body_snippet"):
        if getattr(exc, name, None) is not None:
            out.append(str(getattr(exc, name)))
    return out


# Each caller: how it is called with the base URL `b` ("http://<userinfo>127.0.0.1:<port>"),
# the path it asks for on success, and the Authorization it sends of its own (None: the
# URL's user information, as Basic).
def _sse(b):
    for _ in m.stream_sse_events(b + "/sse", timeout=5):
        pass


def _lease(b):
    m.LeaseClient("lk", b, 5).list_leases()


def _turso(b):
    m.LibsqlTraceStorage.turso(b, "tok").query("SELECT 1")


def _health_wait(b):
    host, port = b[len("http://"):].rsplit(":", 1)
    m.wait_for_health_check(host, int(port), None, 0.3)


def _container(b):
    m.ContainerClient(b, "ck", 5).health()


def _probe(b):
    # Never raises: an endpoint that cannot be reached is an answer.
    assert m.container_health_check(b + "/probe")["ok"] is False
    raise RuntimeError("no answer")


CALLERS = {
    "HttpClient": (lambda b: m.HttpClient(b, "", 5).get_json("/api/x"), "/api/x", None),
    "stream_sse_events": (_sse, "/sse", None),
    "poll_events": (lambda b: m.poll_events("eval", "j1", b, "ek", timeout_ms=5000),
                    "/api/v1/offline/jobs/j1/events", "Bearer ek"),
    "LeaseClient": (_lease, "/api/v1/tunnels/lease", "Bearer lk"),
    "mint_demo_key": (lambda b: m.mint_demo_key(b), "/api/demo/keys", None),
    "init_device_auth": (lambda b: m.init_device_auth(b), "/api/auth/device/init", None),
    "LibsqlTraceStorage.turso": (_turso, None, "Bearer tok"),
    "wait_for_health_check": (_health_wait, "/health", None),
    "ContainerClient": (_container, "/health", "Bearer ck"),
    "container_health_check": (_probe, "/probe", None),
}


@pytest.fixture(scope="module")
def readings():
    if not os.path.exists(_NODE):
        pytest.skip("node is needed as the URL oracle")
    port = 4321
    texts = ["http://%s127.0.0.1:%d/" % (ui, port) for ui in USERINFO]
    return dict(zip(USERINFO, node_reading(texts)))


@pytest.mark.parametrize("caller", list(CALLERS))
def test_no_text_shows_a_password(caller, readings):
    """Against a port where nothing listens: the transport's own failure texts (or the
    refusal of a text that is no URL) name the URL without its password."""
    call, _, _ = CALLERS[caller]
    port = free_port()  # nothing listens there
    for ui in USERINFO:
        with pytest.raises(Exception) as e:
            call("http://%s127.0.0.1:%d" % (ui, port))
        for text in texts_of(e.value):
            assert "SECRET" not in text, (ui, text)
        if readings[ui] is not None and caller not in ("container_health_check",):
            # A URL that parses is named by the error, less its user information.
            assert any("127.0.0.1:%d" % port in t for t in texts_of(e.value)), (ui, texts_of(e.value))


@pytest.mark.parametrize("caller", [c for c in CALLERS if CALLERS[c][1]])
def test_the_server_is_asked_as_the_parser_reads_the_url(caller, readings, stub):
    """Against the stand-in: a URL that parses reaches 127.0.0.1 on its port, asks for
    its path, and authenticates with its user name and password as the parser reads
    them (decoded), unless the caller sends an Authorization of its own; one that does
    not parse sends nothing. The stand-in answers 500: the error texts show no password."""
    call, path, own_auth = CALLERS[caller]
    port = stub.ports[0]
    stub.script("GET", path, [{"status": 500, "text": "down"}])
    stub.script("POST", path, [{"status": 500, "text": "down"}])
    stub.script("HEAD", path, [{"status": 500, "text": ""}])
    for ui in USERINFO:
        stub.log()
        with pytest.raises(Exception) as e:
            call("http://%s127.0.0.1:%d" % (ui, port))
        for text in texts_of(e.value):
            assert "SECRET" not in text, (ui, text)
        log = stub.log()
        reading = readings[ui]
        if reading is None:
            assert log == [], (ui, log)
            continue
        assert log, ui
        for rec in log:
            assert rec["target"] == path, (ui, rec["target"])
            assert header_values(rec, "Host") == ["127.0.0.1:%d" % port], ui
            _, user, password, _, _ = reading
            assert header_values(rec, "Authorization") == [own_auth or basic(user, password)], ui


def test_the_readings_that_differ_from_rfc_3986(readings, stub):
    """Where the parser and an RFC 3986 reader (libcurl's) disagree, the request goes
    where the parser says: "\\" ends the authority, so what follows is the path; the
    last "@" ends the user information. Node agrees."""
    port = stub.ports[0]
    base = "http://127.0.0.1:%d\\echo\\u:path-part@127.0.0.2:9" % port
    (href, user, password, host, pathname) = node_reading([base + "/x"])[0]
    assert (user, password, host) == ("", "", "127.0.0.1:%d" % port)
    stub.log()
    out = m.HttpClient(base, "", 5).get_json("/x")
    assert out["path"] == pathname == "/echo/u:path-part@127.0.0.2:9/x"
    (rec,) = stub.log()
    assert header_values(rec, "Authorization") == []

    href, user, password, host, pathname = node_reading(["http://us@er:p@ss@127.0.0.1:%d/echo" % port])[0]
    assert (user, password) == ("us%40er", "p%40ss")
    out = m.HttpClient("http://us@er:p@ss@127.0.0.1:%d" % port, "", 5).get_json("/echo")
    assert header_values(out, "Authorization") == [basic(user, password)]


def test_wait_for_health_check_shows_no_password_at_all(stub):
    # Even a plain one, in the text of a service that never gets ready.
    stub.script("GET", "/health", [{"status": 503}])
    with pytest.raises(Exception) as e:
        m.wait_for_health_check("user:plain-pw@127.0.0.1", stub.ports[0], None, 0.3)
    assert str(e.value).startswith("health check failed: http://127.0.0.1:%d/health not ready after 0.3s" % stub.ports[0])
    assert "plain-pw" not in str(e.value) and "user" not in str(e.value)
    (rec, *_) = stub.log()
    assert header_values(rec, "Authorization") == [basic("user", "plain-pw")]
