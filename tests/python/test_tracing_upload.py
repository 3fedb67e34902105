"""TraceUploadClient against the stand-in service (upload URLs) and storage (the PUT)."""

import base64
import json
import os
import ssl
import subprocess
import sys

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import HTTPError, OrvexError, PaymentRequiredError, ValidationError

sys.path.insert(0, os.path.dirname(__file__))
from support.service_proc import header_values  # noqa: E402
from support.service_env import remove_steering_variables, stub  # noqa: E402,F401
from support import x402_data  # noqa: E402
from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402

TraceUploadClient = m.TraceUploadClient
ROUTE = "/v1/traces/upload-url"
SECRET = "X-Amz-Signature=SECRET0123456789"
KEY = x402_data.KEY
TRACE = {"session_id": "s", "b": [1, 2], "a": {"y": None, "x": "é"}}
TRACE_TEXT = '{"a":{"x":"é","y":null},"b":[1,2],"session_id":"s"}'


@pytest.fixture(autouse=True)
def clean(monkeypatch, stub):
    remove_steering_variables(monkeypatch)
    stub.reset_scripts(0)
    stub.reset_scripts(1)
    stub.log(0)
    stub.log(1)


def storage_url(stub, path="/bucket/key"):
    return stub.base(1) + path + "?" + SECRET + "&X-Amz-Expires=600#frag"


def answer(stub, **over):
    body = {
        "trace_id": "trace-1",
        "trace_ref": "ref-1",
        "upload_url": storage_url(stub),
        "expires_in_seconds": 600,
        "storage_key": "traces/1.json",
    }
    body.update(over)
    return body


def program(stub, *, service=None, storage=None):
    """The upload-URL answers (service) and the PUT answers (storage)."""
    stub.script("POST", ROUTE, service if service is not None else [{"json": answer(stub)}], 0)
    stub.script("PUT", "/bucket/key", storage if storage is not None else [{"status": 200}], 1)


@pytest.fixture
def client(stub):
    return TraceUploadClient(stub.base() + "/", "sk-test", 10)


def requests(stub, i):
    return stub.log(i)


def no_secret(*texts):
    for t in texts:
        assert "SECRET" not in str(t) and "frag" not in str(t), t


# ---------------------------------------------------------------- the class


def test_class_and_constructor():
    assert TraceUploadClient.__text_signature__ == "(base_url, api_key, timeout_secs=120)"
    assert TraceUploadClient.__module__ == "builtins"
    assert TraceUploadClient("http://h/x///", "k").base_url == "http://h/x"
    assert TraceUploadClient("http://h/x", "k", 0).base_url == "http://h/x"
    assert TraceUploadClient.create_upload_url.__text_signature__ == (
        "($self, content_type=None, expires_in_seconds=None)")
    assert TraceUploadClient.upload_trace.__text_signature__ == (
        "($self, trace, content_type=None, expires_in_seconds=None)")
    with pytest.raises(OverflowError):
        TraceUploadClient("http://h", "k", -1)
    with pytest.raises(TypeError):
        TraceUploadClient("http://h", 5)
    with pytest.raises(OrvexError) as e:
        TraceUploadClient("http://h", "bad\x01key")
    assert e.value.message == "failed to create http client: invalid api key characters"


def test_sizes():
    assert TraceUploadClient.trace_size({}) == 2
    assert TraceUploadClient.trace_size({"b": 2, "a": 1}) == 13
    assert TraceUploadClient.trace_size("é") == 4
    t = {"k": [1, 2, 3]}
    n = TraceUploadClient.trace_size(t)
    assert TraceUploadClient.should_upload(t, n) is False
    assert TraceUploadClient.should_upload(t, n - 1) is True
    assert TraceUploadClient("http://h", "").should_upload(t, 0) is True
    with pytest.raises(OverflowError):
        TraceUploadClient.should_upload(object(), -1)  # the threshold is looked at first
    trace_obj = m.SessionTrace()
    for call in (lambda: TraceUploadClient.trace_size(trace_obj), lambda: TraceUploadClient.should_upload(trace_obj, 1)):
        with pytest.raises(ValueError) as e:
            call()
        assert "SessionTrace" in str(e.value)
    assert TraceUploadClient.trace_size(trace_obj.to_dict()) > 2


# ---------------------------------------------------------------- upload URLs


def test_create_upload_url(stub, client):
    program(stub, service=[{"json": answer(stub)}, {"json": answer(stub, max_size_bytes=99, extra="ignored")}])
    got = client.create_upload_url()
    assert list(got) == ["trace_id", "trace_ref", "upload_url", "expires_in_seconds", "storage_key", "max_size_bytes"]
    assert got["upload_url"] == storage_url(stub)  # handed to the caller whole
    assert got["max_size_bytes"] is None
    got = client.create_upload_url(content_type="text/plain", expires_in_seconds=600)
    assert got["max_size_bytes"] == 99
    first, second = requests(stub, 0)
    assert first["method"] == "POST" and first["path"] == ROUTE
    assert first["body"] == '{"content_type":"application/json"}'
    assert second["body"] == '{"content_type":"text/plain","expires_in_seconds":600}'
    assert header_values(first, "Authorization") == ["Bearer sk-test"]
    assert client.create_upload_url(content_type=None)["trace_id"] == "trace-1"
    assert requests(stub, 0)[0]["body"] == '{"content_type":"application/json"}'


def test_upload_url_refusals(stub, client):
    program(stub, service=[{"status": 401, "json": {"detail": "no key"}}])
    with pytest.raises(HTTPError) as e:
        client.create_upload_url()
    assert (e.value.status, e.value.message) == (401, "request_failed")
    assert e.value.url == stub.base() + ROUTE

    missing = answer(stub)
    del missing["storage_key"]
    program(stub, service=[{"json": missing}])
    with pytest.raises(OrvexError) as e:
        client.upload_trace(TRACE)
    assert type(e.value) is OrvexError
    assert e.value.message == "json parse error: missing field `storage_key`"
    no_secret(e.value.message)

    # Two upload URLs in one answer: refused, nothing is sent.
    text = json.dumps(answer(stub))[:-1] + ', "upload_url": "%s"}' % (stub.base(1) + "/elsewhere")
    program(stub, service=[{"text": text, "ctype": "application/json"}])
    with pytest.raises(OrvexError) as e:
        client.upload_trace(TRACE)
    assert e.value.message == "json parse error: duplicate field `upload_url`"
    no_secret(e.value.message)
    assert requests(stub, 1) == []


def test_402_without_and_with_a_payer(stub, monkeypatch):
    requirement = x402_data.requirement("http://svc/v1/traces/upload-url", "upload")
    req_header = base64.b64encode(json.dumps(requirement).encode()).decode()
    pay = {"status": 402, "json": {"detail": "pay"}, "headers": [["PAYMENT-REQUIRED", req_header]]}
    program(stub, service=[pay])
    with pytest.raises(PaymentRequiredError) as e:
        TraceUploadClient(stub.base(), "sk", 10).create_upload_url()
    assert e.value.status == 402
    requests(stub, 0)

    monkeypatch.setenv("ORVEX_X402_PRIVATE_KEY", KEY)
    program(stub, service=[pay, {"json": answer(stub)}])
    assert TraceUploadClient(stub.base(), "sk", 10).upload_trace(TRACE) == "ref-1"
    unpaid, paid = requests(stub, 0)
    assert header_values(unpaid, "PAYMENT-SIGNATURE") == []
    assert len(header_values(paid, "PAYMENT-SIGNATURE")) == 1
    assert paid["body"] == unpaid["body"]
    (put,) = requests(stub, 1)
    assert header_values(put, "PAYMENT-SIGNATURE") == []


# ---------------------------------------------------------------- the PUT


def test_upload_puts_the_compact_text_with_only_its_content_type(stub, client):
    program(stub)
    assert client.upload_trace(TRACE) == "ref-1"  # the trace_ref, not the trace_id
    (put,) = requests(stub, 1)
    assert put["method"] == "PUT" and put["path"] == "/bucket/key"
    assert put["query"] == SECRET + "&X-Amz-Expires=600"  # sent exactly as received
    assert put["body"] == TRACE_TEXT
    assert sorted(k.lower() for k, _ in put["headers"]) == ["content-length", "content-type", "host"]
    assert header_values(put, "Content-Type") == ["application/json"]
    assert header_values(put, "Content-Length") == [str(len(TRACE_TEXT.encode()))]


def test_upload_with_options(stub, client):
    program(stub, storage=[{"status": 201}, {"status": 204}])
    assert client.upload_trace(TRACE, content_type="application/x-ndjson", expires_in_seconds=60) == "ref-1"
    assert client.upload_trace(TRACE, content_type="") == "ref-1"
    first, second = requests(stub, 0)
    assert first["body"] == '{"content_type":"application/x-ndjson","expires_in_seconds":60}'
    assert second["body"] == '{"content_type":""}'
    put1, put2 = requests(stub, 1)
    assert header_values(put1, "Content-Type") == ["application/x-ndjson"]
    assert header_values(put2, "Content-Type") == [""]


def test_size_limit(stub, client):
    n = len(TRACE_TEXT.encode())
    program(stub, service=[{"json": answer(stub, max_size_bytes=n)}, {"json": answer(stub, max_size_bytes=n - 1)},
                           {"json": answer(stub, max_size_bytes=None)}])
    assert client.upload_trace(TRACE) == "ref-1"
    with pytest.raises(ValidationError) as e:
        client.upload_trace(TRACE)
    assert e.value.message == "trace exceeds max size %d bytes" % (n - 1)
    assert client.upload_trace(TRACE) == "ref-1"
    assert len(requests(stub, 1)) == 2


def test_refused_put(stub, client):
    body = "denied " + storage_url(stub) + " " + "x" * 1000
    program(stub, storage=[{"status": 403, "text": body}])
    with pytest.raises(HTTPError) as e:
        client.upload_trace(TRACE)
    err = e.value
    assert (err.status, err.message) == (403, "trace_upload_failed")
    assert err.url == stub.base(1) + "/bucket/key"  # no query, no fragment
    assert err.body_snippet.startswith("denied " + stub.base(1) + "/bucket/key x")
    assert len(err.body_snippet) == 200
    no_secret(err.url, err.body_snippet, str(err), repr(err))


# A signed query whose values change under every encoding ("/", "+", "=" escaped).
SIGNED = "X-Amz-Credential=AKIDSECRET%2F20240101%2Fauto&X-Amz-Signature=SECRETsig%2B%2Fab%3D%3D&X-Amz-Expires=600"


def _echoes(url):
    from urllib.parse import quote, unquote

    query = url.split("?", 1)[1]
    decoded = unquote(query)
    as_json = json.dumps({"url": url}).replace("&", "\\u0026").replace("/", "\\/")
    return {
        "verbatim": url,
        "query alone": query,
        "decoded": decoded,
        "encoded again": quote(url, safe=""),
        "encoded twice": quote(quote(url, safe=""), safe=""),  # X-Amz-Signature%253DSECRETsig%25252B...
        "the query encoded twice": quote(quote(query, safe=""), safe=""),
        "encoded three times": quote(quote(quote(url, safe=""), safe=""), safe=""),
        "json of the url encoded twice": json.dumps({"echo": quote(quote(url, safe=""), safe="")}),
        "json-escaped": as_json,
        "json of the decoded query": json.dumps({"q": decoded}, ensure_ascii=True).replace("/", "\\/"),
        "json with escaped plus": json.dumps(decoded).replace("+", "\\u002b").replace("=", "\\u003d"),
        "one parameter": "X-Amz-Signature=SECRETsig%2B%2Fab%3D%3D",
        "one parameter decoded": "X-Amz-Signature=SECRETsig+/ab==",
        "one parameter, lower-case escapes": "X-Amz-Signature=SECRETsig%2b%2fab%3d%3d",
        "a map of parameters": json.dumps({"X-Amz-Signature": "SECRETsig+/ab==", "X-Amz-Credential": "AKIDSECRET/20240101/auto"}),
        "xml": "<Error><SignatureProvided>SECRETsig+/ab==</SignatureProvided>"
               "<CanonicalQueryString>" + query.replace("&", "&amp;") + "</CanonicalQueryString></Error>",
        "form-encoded": "X-Amz-Signature=SECRETsig%2B%2Fab%3D%3D".replace("%2B", "+"),
    }


@pytest.mark.parametrize("form", list(_echoes("http://h/k?" + SIGNED)))
def test_a_signature_echoed_in_any_form_is_never_shown(stub, client, form):
    url = stub.base(1) + "/bucket/key?" + SIGNED
    echo = _echoes(url)[form]
    # Echoed at the start, and again past what the snippet shows (cut there).
    body = "denied " + echo + " " + "y" * 150 + echo + " " + "z" * 300
    program(stub, service=[{"json": answer(stub, upload_url=url)}], storage=[{"status": 403, "text": body}])
    with pytest.raises(HTTPError) as e:
        client.upload_trace(TRACE)
    err = e.value
    assert (err.status, err.message, err.url) == (403, "trace_upload_failed", stub.base(1) + "/bucket/key")
    assert err.body_snippet.startswith("denied ") and len(err.body_snippet) == 200
    for text in (err.url, err.body_snippet, str(err), repr(err)):
        assert "SECRET" not in text and "20240101" not in text, (form, text)


def test_a_signature_in_the_transport_texts(stub, client):
    with socket_closed_port() as port:
        for url in ("http://127.0.0.1:%d/bucket/key?%s" % (port, SIGNED),
                    "http://127.0.0.1:%d/bucket/k y?%s&note=a b|c" % (port, SIGNED)):
            program(stub, service=[{"json": answer(stub, upload_url=url)}])
            with pytest.raises(HTTPError) as e:
                client.upload_trace(TRACE)
            assert e.value.status == 0 and "127.0.0.1:%d/bucket/k" % port in e.value.message
            for text in (e.value.message, str(e.value), repr(e.value)):
                assert "SECRET" not in text and "20240101" not in text, text


@pytest.mark.parametrize("over", [{"upload_url": ["https://h/k?" + SIGNED]}, {"upload_url": {"u": SIGNED}},
                                  {"trace_ref": 7, "upload_url": "https:\\/\\/h\\/k?" + SIGNED}])
def test_an_unreadable_upload_url_answer_quotes_nothing_of_it(stub, client, over):
    program(stub, service=[{"json": answer(stub, **over)}])
    with pytest.raises(OrvexError) as e:
        client.create_upload_url()
    assert e.value.message.startswith("json parse error: invalid type: ")
    assert "SECRET" not in str(e.value) and "20240101" not in str(e.value), str(e.value)
    assert requests(stub, 1) == []


def test_a_redirect_is_a_failed_upload(stub, client):
    program(stub, storage=[{"status": 302, "headers": [["Location", stub.base(1) + "/landing"]]}])
    stub.script("GET", "/landing", [{"status": 200}], 1)
    with pytest.raises(HTTPError) as e:
        client.upload_trace(TRACE)
    assert (e.value.status, e.value.message, e.value.body_snippet) == (302, "trace_upload_failed", "")
    (put,) = requests(stub, 1)  # the Location was never followed
    assert put["method"] == "PUT"
    no_secret(e.value.url, str(e.value))


def test_refusals_before_anything_reaches_the_storage(stub, client):
    # A content type that no header can carry: nothing is sent at all.
    with pytest.raises(HTTPError) as e:
        client.upload_trace(TRACE, content_type="application/json\r\nX-Evil: 1")
    assert e.value.status == 0
    assert requests(stub, 0) == [] and requests(stub, 1) == []
    # Upload URLs that are not http(s), or no URL at all.
    for bad in ("ftp://127.0.0.1/x?" + SECRET, "file:///etc/passwd?" + SECRET, "not a url?" + SECRET):
        program(stub, service=[{"json": answer(stub, upload_url=bad)}])
        with pytest.raises(HTTPError) as e:
            client.upload_trace(TRACE)
        assert e.value.status == 0
        no_secret(str(e.value), e.value.message)
        assert len(requests(stub, 0)) == 1
        assert requests(stub, 1) == []


def test_transport_failure_hides_the_query(stub, client):
    with socket_closed_port() as port:
        url = "http://127.0.0.1:%d/bucket/key?%s#frag" % (port, SECRET)
        program(stub, service=[{"json": answer(stub, upload_url=url)}])
        with pytest.raises(HTTPError) as e:
            client.upload_trace(TRACE)
    assert e.value.status == 0
    assert "127.0.0.1:%d/bucket/key" % port in e.value.message
    no_secret(e.value.message, str(e.value))


class socket_closed_port:
    """A port on 127.0.0.1 that nothing listens on."""

    def __enter__(self):
        import socket

        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        return self.port

    def __exit__(self, *exc):
        return False


# ---------------------------------------------------------------- storage in this process


class _Storage(StandInHandler):
    received = []

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        type(self).received.append((self.path, self.rfile.read(n).decode()))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def test_storage_served_by_this_process(stub, client):
    # The wait releases the interpreter lock, so a server thread here can answer the PUT.
    _Storage.received = []
    server = StandInServer(_Storage)
    serve(server)
    try:
        url = "http://127.0.0.1:%d/obj?%s" % (server.server_address[1], SECRET)
        program(stub, service=[{"json": answer(stub, upload_url=url)}])
        assert client.upload_trace(TRACE) == "ref-1"
        assert _Storage.received == [("/obj?" + SECRET, TRACE_TEXT)]
    finally:
        server.shutdown()
        server.server_close()


def test_tls_is_verified(stub, client, tmp_path):
    # A storage with a self-signed certificate: the handshake fails, nothing is stored.
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    _Storage.received = []
    server = StandInServer(_Storage)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.handle_error = lambda *a: None
    serve(server)
    try:
        url = "https://127.0.0.1:%d/obj?%s" % (server.server_address[1], SECRET)
        program(stub, service=[{"json": answer(stub, upload_url=url)}])
        with pytest.raises(HTTPError) as e:
            client.upload_trace(TRACE)
        assert e.value.status == 0
        assert "certificate" in e.value.message.lower(), e.value.message
        no_secret(e.value.message)
        assert _Storage.received == []
    finally:
        server.shutdown()
        server.server_close()


def test_upload_takes_only_json_shaped_traces(stub, client):
    with pytest.raises(ValueError) as e:
        client.upload_trace(m.SessionTrace())
    assert "SessionTrace" in str(e.value)
    assert requests(stub, 0) == []
    program(stub)
    assert client.upload_trace(m.SessionTrace(session_id="x").to_dict()) == "ref-1"
    (put,) = requests(stub, 1)
    assert json.loads(put["body"])["session_id"] == "x"
