"""The Python HttpClient class against real stand-in servers on 127.0.0.1 (a child
process): requests, answers and their errors, argument checks with their exact texts,
transport failures, and the paid HTTP 402 re-send checked with eth-account."""

import base64
import email
import json
import os
import subprocess
import sys
import time
import urllib.parse

import pytest
from eth_account import Account

import orvex_ai_py as m
from orvex_ai.core.errors import HTTPError, PaymentRequiredError, ValidationError

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import stub  # noqa: E402,F401
from support import x402_data  # noqa: E402
from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402

HttpClient = m.HttpClient

KEY = x402_data.KEY
PAYER = Account.from_key(KEY).address
PAY_TO = x402_data.PAY_TO

PARAMS_TEXT = "params must be dict or list of (str, str) tuples"
FILE_TEXT = "file entries must be (filename, bytes[, content_type]) tuples"

_EXPLICIT = {"X_USER_ID", "X_ORG_ID", "BACKEND_URL"}
_PREFIXES = ("ORVEX_", "X402")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, stub):
    """No steering variables and no proxies; the stub's logs start empty."""
    for name in list(os.environ):
        if name in _EXPLICIT or name.startswith(_PREFIXES) or name.lower().endswith("_proxy"):
            monkeypatch.delenv(name)
    stub.log(0)
    stub.log(1)


@pytest.fixture
def client(stub):
    return HttpClient(stub.base(), "sk-test", 10)


def only_request(stub, i=0):
    log = stub.log(i)
    assert len(log) == 1, log
    return log[0]


# ---------------------------------------------------------------- the class


def test_class_shape():
    assert "HttpClient" in m.__all__
    assert HttpClient.__module__ == "builtins"
    assert HttpClient.__text_signature__ == "(base_url, api_key, timeout_secs=30)"
    assert not HttpClient.__doc__
    sigs = {n: getattr(HttpClient, n).__text_signature__ for n in ("get_json", "post_json", "post_multipart", "delete")}
    assert sigs == {
        "get_json": "($self, path, params=None)",
        "post_json": "($self, path, body)",
        "post_multipart": "($self, path, data=None, files=None)",
        "delete": "($self, path)",
    }


def test_constructor_arguments(stub):
    HttpClient(stub.base(), "")  # timeout_secs omitted: 30
    HttpClient(base_url=stub.base(), api_key="k", timeout_secs=5)
    for args in [(stub.base(), None), (stub.base(), "k", None), (stub.base(), "k", -1), (None, "k"), (stub.base(),)]:
        with pytest.raises((TypeError, OverflowError)):
            HttpClient(*args)


def test_default_headers(stub, monkeypatch):
    HttpClient(stub.base(), "").get_json("/echo")
    assert header_values(only_request(stub), "Authorization") == []

    monkeypatch.setenv("ORVEX_USER_ID", "")  # present though empty: X_USER_ID is not read
    monkeypatch.setenv("X_USER_ID", "ignored")
    monkeypatch.setenv("X_ORG_ID", "org-7")
    c = HttpClient(stub.base(), "sk-\tkey")  # a tab is allowed
    monkeypatch.setenv("X_ORG_ID", "later")  # read at construction only
    rec = c.get_json("/echo")
    assert header_values(rec, "Authorization") == ["Bearer sk-\tkey"]
    assert header_values(rec, "X-User-ID") == [""]
    assert header_values(rec, "X-Org-ID") == ["org-7"]

    monkeypatch.setenv("ORVEX_ORG_ID", "bad\x01id")  # left out, no error
    rec = HttpClient(stub.base(), "k").get_json("/echo")
    assert header_values(rec, "X-Org-ID") == []


def test_api_key_with_control_bytes_is_invalid_input(stub):
    for key in ["sk\n", "a\rb", "x\x7f"]:
        with pytest.raises(ValidationError) as e:
            HttpClient(stub.base(), key)
        assert e.value.args == ("invalid api key characters",)


def test_paths_resolve_against_the_base(stub):
    base = stub.base()
    cases = [
        (base + "//", "echo/a", "/echo/a"),
        (base + "/echo/api", "/api/x", "/echo/api/x"),  # "api/" removed once, then joined to ".../api"
        (base + "/echo/api", "api", "/echo/api/api"),
        (base + "/echo/API", "/api/x", "/echo/API/api/x"),
        (base + "/echo", "HTTP://h/x", "/echo/HTTP://h/x"),  # not absolute: the scheme test is case-sensitive
        (base + "/echo", "///", "/echo/"),
        ("http://127.0.0.1:1", stub.base(1) + "/echo/abs", "/echo/abs"),  # absolute: used unchanged
    ]
    for b, path, want in cases:
        rec = HttpClient(b, "").get_json(path)
        assert rec["path"] == want, (b, path)
    assert [r["server_port"] for r in stub.log(1)] == [stub.ports[1]]


# ---------------------------------------------------------------- get_json


@pytest.mark.parametrize(
    "params,query",
    [
        (None, ""),
        ({}, ""),
        ([], ""),
        ((), ""),
        ({"limit": 10, "flag": True, "none": None, "f": 1.5}, "limit=10&flag=True&none=None&f=1.5"),
        ([("a", "1"), ("a", "2"), ("b", "x y&z=é")], "a=1&a=2&b=x+y%26z%3D%C3%A9"),
        ((("k", "v"),), "k=v"),
    ],
)
def test_get_json_query(client, stub, params, query):
    rec = client.get_json("/echo", params)
    assert rec["method"] == "GET"
    assert rec["query"] == query
    assert rec["target"] == "/echo" + ("?" + query if query else "")


def test_dict_subclasses_keep_their_iteration_order(client):
    import collections

    od = collections.OrderedDict([("a", "1"), ("b", "2"), ("c", "3")])
    od.move_to_end("a")
    assert client.get_json("/echo", od)["query"] == "b=2&c=3&a=1"
    files = collections.OrderedDict([("x", ("x.txt", b"x")), ("y", ("y.txt", b"y"))])
    files.move_to_end("x")
    assert [p[0] for p in form_parts(client.post_multipart("/echo", None, files))] == ["y", "x"]


def test_get_json_params_omitted_and_appended_to_a_query(client):
    assert client.get_json("/echo")["target"] == "/echo"
    assert client.get_json("/echo?x=1", {"y": "2"})["query"] == "x=1&y=2"


@pytest.mark.parametrize(
    "params",
    ["a=b", [["a", "b"]], [("a", 1)], [("a", "b", "c")], [("a",)], {("a", "b")}, 5, b"ab", [("a", "b"), "c"]],
)
def test_get_json_bad_params(client, stub, params):
    with pytest.raises(ValueError) as e:
        client.get_json("/echo", params)
    assert type(e.value) is ValueError and str(e.value) == PARAMS_TEXT
    assert stub.log() == []


def test_get_json_dict_key_must_be_str(client, stub):
    with pytest.raises(TypeError):
        client.get_json("/echo", {1: "a"})
    assert stub.log() == []


def test_json_answers_become_python_values(client):
    body = json.dumps({"i": 2**64 - 1, "n": -5, "f": 1.5, "s": "é", "l": [True, None, {}], "o": {"b": 1, "a": 2}})
    got = client.get_json("/status/200", {"body": body, "ctype": "application/json"})
    assert got == {"i": 2**64 - 1, "n": -5, "f": 1.5, "s": "é", "l": [True, None, {}], "o": {"a": 2, "b": 1}}
    assert list(got) == sorted(got)  # objects come back with their keys sorted
    assert client.get_json("/status/201", {"body": "[1, 2]"}) == [1, 2]
    assert client.get_json("/status/200", {"body": " null "}) is None


def test_json_answers_read_as_json_values_are(client):
    # Repeated keys keep the last value; keys sorted by their code points at every level.
    body = '{"b": 1, "\u00e9": {"y": 1, "Y": 2, "y": 3}, "a": [{"k": 1, "k": 2}], "b": 4}'
    got = client.get_json("/status/200", {"body": body, "ctype": "application/json"})
    assert got == {"a": [{"k": 2}], "b": 4, "\u00e9": {"Y": 2, "y": 3}}
    assert list(got) == ["a", "b", "\u00e9"] and list(got["\u00e9"]) == ["Y", "y"]
    # A refused text gives the reader's own text, then the start of the body.
    with pytest.raises(ValidationError) as e:
        client.get_json("/status/200", {"body": "[1, tru]"})
    assert e.value.args[0] == "invalid literal at line 1 column 8: [1, tru]"
    with pytest.raises(ValidationError) as e:
        client.get_json("/status/200", {"body": "[1e400]"})
    assert e.value.args[0] == "number out of range at line 1 column 2: [1e400]"


# A refused answer's text: the reader's few words and where it broke, then at most the
# first 100 bytes of the body. The bodies are served from this process to a client in a
# child process, which reports the texts and its own peak memory: a text that copied the
# offending token (a 50 MiB string) would take hundreds of MiB to build.
MIB = 1 << 20
_BIG_BODIES = {
    "open_string": (lambda: b'["' + b"a" * (50 * MIB), "EOF while parsing a string at line 1 column %d" % (50 * MIB + 3)),
    "control_byte": (lambda: b'"' + b"b" * 20_000_000 + b"\x01",
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20000002"),
    "long_number": (lambda: b"9" * 100_000, "number out of range at line 1 column 1"),
    "short": (lambda: b"[" + b",".join(b"%d" % i for i in range(100, 175)), "EOF while parsing a list at line 1 column 301"),
}

_BIG_BODY_CLIENT = """
import json, sys
import orvex_ai_py as m


def peak_kib():
    # This process's own peak (ru_maxrss would count the parent's from before the exec).
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


from orvex_ai.core.errors import ValidationError
c = m.HttpClient(sys.argv[1], "", 60)
c.get_json("/warm")
before = peak_kib()
texts = {}
for name in sys.argv[2:]:
    try:
        c.get_json("/" + name)
        texts[name] = None
    except ValidationError as e:
        texts[name] = e.args[0]
after = peak_kib()
print(json.dumps({"texts": texts, "grew_mib": (after - before) / 1024}))
"""


@pytest.fixture(scope="module")
def big_bodies():
    bodies = {name: make() for name, (make, _) in _BIG_BODIES.items()}
    bodies["warm"] = b"{}"

    class Handler(StandInHandler):
        def do_GET(self):
            body = bodies.get(self.path.lstrip("/"), b"")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = StandInServer(Handler)
    thread = serve(server)
    yield bodies, "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join(10)


def test_refused_answers_give_short_texts_whatever_their_size(big_bodies):
    bodies, base = big_bodies
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    run = subprocess.run([sys.executable, "-c", _BIG_BODY_CLIENT, base, *_BIG_BODIES], capture_output=True,
                         text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    for name, (_, words) in _BIG_BODIES.items():
        head = bodies[name][:100].decode()
        assert report["texts"][name] == words + ": " + head, (name, report["texts"][name][:300])
        assert len(report["texts"][name]) < 200
    # The 300-byte body: its first 100 bytes only, nothing of its end.
    assert len(bodies["short"]) == 300
    assert report["texts"]["short"].endswith(",123,124") and "125" not in report["texts"]["short"] and "174" not in report["texts"]["short"]
    # Each body is held once while it is read, as a buffer that grows (the 50 MiB one at
    # most about three times its size while it grows); a copy of the offending token in
    # the text, the exception and its str took seven times as much.
    assert report["grew_mib"] < 160, report["grew_mib"]


# ---------------------------------------------------------------- answers that are errors


def test_error_answers(client, stub):
    base = stub.base()
    with pytest.raises(HTTPError) as e:
        client.get_json("/status/404", {"body": "not here"})
    err = e.value
    assert type(err) is HTTPError
    assert (err.status, err.url, err.message) == (404, base + "/status/404", "request_failed")  # the URL of the path, without the query pairs
    assert (err.body_snippet, err.parsed_snippet) == ("not here", None)

    with pytest.raises(HTTPError) as e:
        client.post_json("/status/500?body=%7B%22detail%22%3A%22x%22%7D", {})
    assert (e.value.status, e.value.body_snippet, e.value.parsed_snippet) == (500, '{"detail":"x"}', {"detail": "x"})

    with pytest.raises(HTTPError) as e:  # an empty body is a present, empty snippet
        client.get_json("/status/503")
    assert e.value.body_snippet == ""

    with pytest.raises(HTTPError) as e:  # the snippet keeps 4096 characters, shown text 200
        client.get_json("/status/400", {"body": "é" * 5000})
    assert e.value.body_snippet == "é" * 4096


def test_2xx_answers_that_are_not_json(client):
    with pytest.raises(ValidationError) as e:
        client.post_json("/status/204", {})
    assert e.value.args[0].endswith(": ")

    with pytest.raises(ValidationError) as e:
        client.get_json("/status/200", {"body": "x" * 300})
    assert e.value.args[0].endswith(": " + "x" * 100)

    # Byte 100 falls inside a two-byte character: the cut does not split it.
    with pytest.raises(ValidationError) as e:
        client.get_json("/status/200", {"body": "x" * 99 + "é" * 10})
    text = e.value.args[0]
    assert "\ufffd" not in text and text.endswith(": " + "x" * 99)

    with pytest.raises(ValidationError):
        client.get_json("/status/200", {"body": "[1] 2"})


# ---------------------------------------------------------------- post_json


def test_post_json_sends_compact_json(client):
    rec = client.post_json("/echo", {"b": (1, 2.5), "a": [None, True, "é"], "c": {"z": {}, "y": []}})
    assert rec["method"] == "POST"
    assert rec["body"] == '{"a":[null,true,"é"],"b":[1,2.5],"c":{"y":[],"z":{}}}'
    assert header_values(rec, "Content-Type") == ["application/json"]
    assert client.post_json("/echo", None)["body"] == "null"
    assert client.post_json(path="/echo", body=7)["body"] == "7"


def test_post_json_refuses_what_the_direct_conversion_refuses(client, stub):
    import dataclasses
    import datetime

    @dataclasses.dataclass
    class Point:
        x: int

    for body in [b"bytes", datetime.date(2024, 1, 2), {1: "a"}, Point(1), object()]:
        with pytest.raises(ValueError) as e:
            client.post_json("/echo", body)
        assert type(e.value) is ValueError and str(e.value)
    assert stub.log() == []
    with pytest.raises(TypeError):
        client.post_json("/echo")


# ---------------------------------------------------------------- post_multipart


def form_parts(rec):
    ctype = header_values(rec, "Content-Type")
    assert len(ctype) == 1 and ctype[0].startswith("multipart/form-data; boundary=")
    boundary = ctype[0].split("boundary=", 1)[1]
    if rec["body"] == "--%s--\r\n" % boundary:  # a form without parts: the close delimiter alone
        return []
    msg = email.message_from_bytes(("Content-Type: %s\r\n\r\n" % ctype[0]).encode() + rec["body"].encode())
    assert msg.is_multipart()
    out = []
    for part in msg.get_payload():
        out.append(
            (
                part.get_param("name", header="content-disposition"),
                part.get_filename(),
                part.get("Content-Type"),
                part.get_payload(decode=True),
            )
        )
    return out


def test_post_multipart_fields_and_files(client):
    rec = client.post_multipart(
        "/echo",
        data={"n": 5, "s": "text", "o": {"a": 1}, "z": None},
        files={
            "two": ("a.txt", b"alpha"),
            "none": ("b.txt", b"beta", None),
            "typed": ("c.json", b'{"c":1}', "application/json; charset=utf-8"),
            "bad": ("d.bin", b"delta", "not a media type"),
        },
    )
    assert rec["method"] == "POST"
    parts = form_parts(rec)
    fields, files = parts[:4], parts[4:]
    # Text fields come first, in no fixed order among themselves.
    assert sorted((n, v) for n, fn, ct, v in fields) == [("n", b"5"), ("o", b'{"a":1}'), ("s", b"text"), ("z", b"null")]
    assert all(fn is None and ct is None for n, fn, ct, v in fields)
    assert files == [
        ("two", "a.txt", None, b"alpha"),
        ("none", "b.txt", None, b"beta"),
        ("typed", "c.json", "application/json; charset=utf-8", b'{"c":1}'),
        ("bad", "d.bin", None, b"delta"),
    ]


def test_post_multipart_empty_form(client):
    rec = client.post_multipart("/echo")
    assert form_parts(rec) == []
    assert client.post_multipart("/echo", None, None)["method"] == "POST"


def test_post_multipart_answer_errors(client):
    with pytest.raises(HTTPError) as e:
        client.post_multipart("/status/404?body=gone", {"a": "b"})
    assert (e.value.status, e.value.body_snippet) == (404, "gone")
    with pytest.raises(ValidationError):
        client.post_multipart("/status/200?body=nope")


@pytest.mark.parametrize(
    "data,files,text",
    [
        ([1, 2], None, "data must be a dict"),
        ("text", None, "data must be a dict"),
        (5, {"f": ("a", b"x")}, "data must be a dict"),
        (None, [("a", b"x")], "files must be a dict"),
        ([1], [1], "data must be a dict"),  # data is examined first
        (None, {"f": ["a", b"x"]}, FILE_TEXT),
        (None, {"f": ("a", "str content")}, FILE_TEXT),
        (None, {"f": ("a", bytearray(b"x"))}, FILE_TEXT),
        (None, {"f": ("a", b"x", 5)}, FILE_TEXT),
        (None, {"f": ("a",)}, FILE_TEXT),
        (None, {"f": ("a", b"x", None, None)}, FILE_TEXT),
        (None, {"f": (b"a", b"x")}, FILE_TEXT),
        (None, {"ok": ("a", b"x"), "f": "entry"}, FILE_TEXT),
    ],
)
def test_post_multipart_bad_arguments(client, stub, data, files, text):
    with pytest.raises(ValueError) as e:
        client.post_multipart("/echo", data, files)
    assert type(e.value) is ValueError and str(e.value) == text
    assert stub.log() == []


def test_post_multipart_conversion_and_key_errors(client, stub):
    with pytest.raises(ValueError) as e:
        client.post_multipart("/echo", {"a": b"bytes"})
    assert str(e.value) not in ("data must be a dict", "")
    with pytest.raises(TypeError):
        client.post_multipart("/echo", None, {1: ("a", b"x")})
    assert stub.log() == []


# ---------------------------------------------------------------- delete


def test_delete(client, stub):
    assert client.delete("/status/204") is None
    assert client.delete("/status/200?body=anything") is None
    rec = stub.log()[0]
    assert (rec["method"], rec["body"]) == ("DELETE", "")

    with pytest.raises(HTTPError) as e:
        client.delete("/status/404?body=%20%20%20")
    assert (e.value.status, e.value.body_snippet, e.value.parsed_snippet) == (404, None, None)
    with pytest.raises(HTTPError) as e:
        client.delete("/status/404?body=%20gone%20")
    assert e.value.body_snippet == " gone "


# ---------------------------------------------------------------- transport failures


def closed_port():
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_refused_port_is_an_http_error_with_status_0():
    c = HttpClient("http://127.0.0.1:%d" % closed_port(), "", 5)
    with pytest.raises(HTTPError) as e:
        c.get_json("/echo")
    err = e.value
    assert type(err) is HTTPError
    assert (err.status, err.url, err.body_snippet, err.parsed_snippet) == (0, "", None, None)
    assert "connect" in err.message.lower() and "timed out" not in err.message


def test_slow_route_times_out(stub):
    c = HttpClient(stub.base(), "", 1)
    start = time.monotonic()
    with pytest.raises(HTTPError) as e:
        c.get_json("/slow", {"delay": "20"})
    elapsed = time.monotonic() - start
    assert 1 - 0.05 <= elapsed < 10, elapsed  # the client's second, far from the answer's 20
    assert (e.value.status, e.value.url) == (0, "")
    assert "timed out" in e.value.message

    # A time-out of 0 fails at once, without sending.
    with pytest.raises(HTTPError) as e:
        HttpClient(stub.base(), "", 0).get_json("/echo")
    assert "timed out" in e.value.message
    stub.log()
    assert stub.log() == []


def test_an_unparsable_url_is_a_request_error():
    with pytest.raises(HTTPError) as e:
        HttpClient("not a url", "").get_json("/x")
    assert e.value.status == 0


# ---------------------------------------------------------------- passwords in URLs

USERINFO = "user:s3cret-pw"


def with_password(base):
    return base.replace("http://", "http://%s@" % USERINFO, 1)


def refused():
    return "http://127.0.0.1:%d" % closed_port()


@pytest.mark.parametrize("call, shown", [
    # The transport's own failures, an error answer and its record, a time-out, and a
    # redirect to a URL with a password.
    (lambda s, r: HttpClient(with_password(r), "", 5).get_json("/x"), "{r}/x"),
    (lambda s, r: HttpClient(with_password(s), "sk").get_json("/status/404"), "{s}/status/404"),
    (lambda s, r: HttpClient(with_password(s), "sk").delete("/status/500?body=gone"), "{s}/status/500?body=gone"),
    (lambda s, r: HttpClient(with_password(s), "sk", 0).get_json("/echo"), "{s}/echo"),
    (lambda s, r: HttpClient(s, "sk").get_json("/redirect", {"to": with_password(r) + "/y"}), "{r}/y"),
    # The task-container client and the remote trace store name their URL too.
    (lambda s, r: m.ContainerClient(with_password(r), "k", 5).health(), "{r}/health"),
    (lambda s, r: m.ContainerClient(with_password(r), "k", 5).wait_for_healthy(0, 0.01), "Container at {r} "),
    (lambda s, r: m.LibsqlTraceStorage.turso(with_password(r), "tok").query("SELECT 1"), "request to {r} failed"),
], ids=["refused", "404", "delete", "timeout", "redirect", "container", "container-wait", "trace-store"])
def test_a_password_in_a_url_is_never_shown(stub, call, shown):
    r = refused()
    with pytest.raises(Exception) as e:
        call(stub.base(), r)
    texts = [str(e.value)] + [str(getattr(e.value, a)) for a in ("url", "message") if hasattr(e.value, a)]
    for text in texts:
        assert "s3cret" not in text and "user" not in text, text
    assert shown.format(s=stub.base(), r=r) in str(e.value)


def test_a_password_in_a_url_is_still_used(stub):
    # Only what is shown loses it: the request authenticates with it.
    assert HttpClient(with_password(stub.base()), "").get_json("/echo")
    rec = only_request(stub)
    assert header_values(rec, "Authorization") == ["Basic " + base64.b64encode(USERINFO.encode()).decode()]


# ---------------------------------------------------------------- pay-per-request


def requirement(**over):
    return x402_data.requirement("http://svc/paid", "a report", **over)


def b64(doc):
    return base64.b64encode(json.dumps(doc).encode()).decode()


def paid_path(req, **query):
    return "/paid?" + urllib.parse.urlencode({"req": req, **query})


@pytest.fixture
def payer(monkeypatch):
    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", "  " + KEY + "\n")


def check_paid_send(rec, req_doc):
    """The second send: exactly one signature, signed by our key, for the requirement."""
    assert len(header_values(rec, "PAYMENT-SIGNATURE")) == 1
    (payment,) = rec["payments"]
    assert "error" not in payment, payment
    assert payment["recovered"] == payment["from"] == PAYER
    payload = payment["payload"]
    assert payload["x402Version"] == 2
    assert payload["accepted"] == req_doc["accepts"][0]
    assert payload["resource"] == req_doc["resource"]
    auth = payload["payload"]["authorization"]
    assert (auth["to"], auth["value"]) == (PAY_TO, "10000")
    assert int(auth["validBefore"]) - int(auth["validAfter"]) == 90


@pytest.mark.parametrize("where", ["header", "x-header", "body", "detail"])
def test_402_is_paid_once_and_the_second_answer_returned(stub, payer, where):
    doc = requirement()
    c = HttpClient(stub.base(), "sk-test", 10)
    got = c.get_json("/paid", {"req": b64(doc), "where": where})
    assert got["paid"] is True
    first, second = stub.log()
    assert header_values(first, "PAYMENT-SIGNATURE") == []
    assert first["target"] == second["target"]
    assert header_values(second, "Authorization") == ["Bearer sk-test"]  # defaults on the second send too
    check_paid_send(second, doc)


def test_paid_post_and_delete_resend_the_same_request(stub, payer):
    doc = requirement(amount="10000", extra={"name": "USD Coin", "version": "2"})
    c = HttpClient(stub.base(), "")
    got = c.post_json(paid_path(b64(doc)), {"q": [1, 2]})
    assert got["body"] == '{"q":[1,2]}'
    first, second = stub.log()
    assert first["body"] == second["body"] == '{"q":[1,2]}'
    assert header_values(second, "Content-Type") == ["application/json"]
    check_paid_send(second, doc)

    assert c.delete(paid_path(b64(doc))) is None
    first, second = stub.log()
    assert (first["method"], second["method"]) == ("DELETE", "DELETE")
    check_paid_send(second, doc)


def test_a_second_402_is_returned_unpaid(stub, payer):
    doc = requirement()
    c = HttpClient(stub.base(), "")
    with pytest.raises(PaymentRequiredError) as e:
        c.get_json("/paid", {"req": b64(doc), "again": "1"})
    assert e.value.status == 402
    first, second = stub.log()  # never a third send
    check_paid_send(second, doc)


@pytest.mark.parametrize(
    "req",
    [
        None,  # no requirement at all
        b64(requirement()).rstrip("="),  # padding cut off
        "%%%not base64%%%",
        b64({"x402Version": 2, "accepts": []}),
        b64({"x402Version": 2}),
        b64(requirement(scheme="EXACT")),
        b64(requirement(network="eip155:")),
        b64(requirement(amount="1e6")),
        b64(requirement(asset="0X" + "ab" * 20)),
        b64(requirement(maxTimeoutSeconds=60.0)),
    ],
)
def test_an_unpayable_requirement_returns_the_402(stub, payer, req):
    c = HttpClient(stub.base(), "")
    with pytest.raises(PaymentRequiredError) as e:
        c.get_json("/paid", {} if req is None else {"req": req})
    assert e.value.status == 402
    rec = only_request(stub)
    assert header_values(rec, "PAYMENT-SIGNATURE") == []


@pytest.mark.parametrize("key", [None, "  ", "ab" * 31 + "a", "0x" + "00" * 32, "0x" + "ff" * 32])
def test_without_a_usable_key_the_402_is_returned(stub, monkeypatch, key):
    if key is not None:
        monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", key)
        monkeypatch.setenv("X402_PRIVATE_KEY", KEY)  # consulted only when the first is blank
    c = HttpClient(stub.base(), "")
    if key == "  ":  # blank: passed over for the next variable, which holds a good key
        assert c.get_json("/paid", {"req": b64(requirement())})["paid"] is True
        assert len(stub.log()) == 2
        return
    with pytest.raises(PaymentRequiredError):
        c.get_json("/paid", {"req": b64(requirement())})
    assert header_values(only_request(stub), "PAYMENT-SIGNATURE") == []


def test_another_origin_is_never_paid(stub, payer):
    c = HttpClient(stub.base(0), "")
    url = stub.base(1) + paid_path(b64(requirement()))
    with pytest.raises(PaymentRequiredError) as e:
        c.get_json(url)
    assert e.value.url == url
    assert header_values(only_request(stub, 1), "PAYMENT-SIGNATURE") == []
    assert stub.log(0) == []
    # The same server under another host name is another origin too.
    with pytest.raises(PaymentRequiredError):
        c.get_json("http://localhost:%d" % stub.ports[0] + paid_path(b64(requirement())))
    assert header_values(only_request(stub, 0), "PAYMENT-SIGNATURE") == []


@pytest.mark.parametrize("target", ["same", "other"])
def test_a_redirected_402_is_never_paid(stub, payer, target):
    paid = paid_path(b64(requirement()))
    to = paid if target == "same" else stub.base(1) + paid
    c = HttpClient(stub.base(0), "")
    with pytest.raises(PaymentRequiredError):
        c.get_json("/redirect", {"to": to, "code": "307"})
    log = stub.log(0) + stub.log(1)
    assert [r["path"] for r in log] == ["/redirect", "/paid"]
    assert all(header_values(r, "PAYMENT-SIGNATURE") == [] for r in log)


def test_a_multipart_body_is_never_paid(stub, payer):
    c = HttpClient(stub.base(), "")
    with pytest.raises(PaymentRequiredError):
        c.post_multipart(paid_path(b64(requirement())), {"a": "b"}, {"f": ("a.bin", b"x")})
    assert header_values(only_request(stub), "PAYMENT-SIGNATURE") == []


def test_the_payer_is_read_at_construction(stub, monkeypatch):
    c = HttpClient(stub.base(), "")
    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", KEY)
    with pytest.raises(PaymentRequiredError):
        c.get_json("/paid", {"req": b64(requirement())})
    assert len(stub.log()) == 1
    assert HttpClient(stub.base(), "").get_json("/paid", {"req": b64(requirement())})["paid"] is True


def test_a_paid_send_redirected_elsewhere_leaves_its_payment_behind(stub, payer):
    # The paid second send is answered with a redirect to another origin: the payment
    # (like the bearer key) is not sent there.
    c = HttpClient(stub.base(0), "sk-test")
    got = c.get_json("/paid", {"req": b64(requirement()), "signed_to": stub.base(1) + "/echo/landed"})
    assert got["path"] == "/echo/landed"
    assert header_values(got, "PAYMENT-SIGNATURE") == [] and header_values(got, "Authorization") == []
    first, second = stub.log(0)
    check_paid_send(second, requirement())
