"""TraceUploadClient against the stand-in service (upload URLs) and storage (the PUT)."""

import base64
import json
import os
import ssl
import subprocess
import sys
import time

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


# ---------------------------------------------------------------- bounded scrubbing
#
# Storage that refuses every PUT with a 403 whose body was planned for its path, against
# presigned URLs of many encoding layers or many values: the error shows a scrubbed
# excerpt, or withholds it, and the call keeps its time-out and answers Ctrl-C.

WITHHELD = "[withheld: it may spell the upload URL's signed query]"
MAX_SCRUBBED_URL = 16 * 1024


def layered(text, times):
    """`text` with one more layer of percent-encoding of its "%" per time ("%41" -> "%2541")."""
    return text.replace("%", "%" + "25" * times)


class _Refusing(StandInHandler):
    # path -> (body, trickle): trickle None sends the body at once, (chunk, delay) in pieces.
    plans = {}

    def handle_one_request(self):
        # As http.server does, but with request lines of presigned URLs of megabytes.
        self.raw_requestline = self.rfile.readline(1 << 24)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if self.parse_request():
            getattr(self, "do_" + self.command)()
            self.wfile.flush()

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        body, trickle = self.plans[self.path.split("?", 1)[0]]
        self.send_response(403)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if trickle is None:
                self.wfile.write(body)
            else:
                chunk, delay = trickle
                for i in range(0, len(body), chunk):
                    self.wfile.write(body[i:i + chunk])
                    self.wfile.flush()
                    time.sleep(delay)
        except OSError:
            pass  # the client gave up


@pytest.fixture(scope="module")
def refusing():
    server = StandInServer(_Refusing)
    serve(server)
    yield "http://127.0.0.1:%d" % server.server_address[1]
    _Refusing.plans.clear()
    server.shutdown()
    server.server_close()


def refused(stub, client, refusing, path, query, body, trickle=None):
    """The HTTPError of an upload to `path`?`query` refused with `body`."""
    _Refusing.plans[path] = (body.encode() if isinstance(body, str) else body, trickle)
    program(stub, service=[{"json": answer(stub, upload_url=refusing + path + "?" + query)}])
    with pytest.raises(HTTPError) as e:
        client.upload_trace(TRACE)
    assert (e.value.status, e.value.message, e.value.url) == (403, "trace_upload_failed", refusing + path)
    return e.value


SIG = "X-Amz-Signature=SECRETsig%2B%2Fab%3D%3D"


@pytest.mark.parametrize("layers", [8000, 128000, 500000])
@pytest.mark.parametrize("size", ["small", "256k", "16m"])
def test_values_of_many_layers_against_refusals_of_several_sizes(stub, client, refusing, layers, size):
    query = "X-Deep=" + layered("%41", layers) + "&" + SIG
    url = refusing + "/deep?" + query
    within = len(url) <= MAX_SCRUBBED_URL
    echo = "denied " + url + " "
    body = {"small": echo + "end", "256k": echo * (256 * 1024 // len(echo) + 1),
            "16m": echo * (16 * 1024 * 1024 // len(echo) + 1)}[size]
    err = refused(stub, client, refusing, "/deep", query, body)
    shown = "denied " + refusing + "/deep "
    if not within:
        expected = WITHHELD  # a value longer than the bound cannot be told apart
    elif size == "small":
        expected = shown + "end"
    elif size == "256k":
        expected = (shown * 200)[:200]  # the whole body lies in the window
    else:
        expected = WITHHELD  # mostly echoes, past the window: what is left is not shown
    assert err.body_snippet == expected
    for text in (err.body_snippet, str(err), repr(err)):
        assert "SECRET" not in text and "%2525" not in text, text[:300]


def test_many_values(stub, client, refusing):
    # Within the bound: every value goes wherever it stands, the names stay.
    query = "&".join("p%d=s%07d" % (i, i) for i in range(1000))
    assert len(refusing + "/many?" + query) <= MAX_SCRUBBED_URL
    body = "denied " + query + " " + "x" * (256 * 1024)
    err = refused(stub, client, refusing, "/many", query, body)
    assert err.body_snippet == ("denied " + "&".join("p%d=" % i for i in range(1000)))[:200]
    # 16,000 short values: longer than the bound, so nothing of the body is shown.
    query = "&".join("a%d=%d" % (i, i) for i in range(16000))
    err = refused(stub, client, refusing, "/many", query, "denied " + query + " " + "x" * (256 * 1024))
    assert err.body_snippet == WITHHELD
    assert err.url == refusing + "/many"


def test_the_time_out_is_kept(stub, refusing):
    client = TraceUploadClient(stub.base(), "sk-test", 3)
    # A value that the old scrub took minutes over, against a 64 MB body of its echoes:
    # the answer comes well within the time-out.
    query = "X-Deep=" + layered("%41", 500000) + "&" + SIG
    echo = "denied " + refusing + "/huge?" + query + " "
    started = time.monotonic()
    err = refused(stub, client, refusing, "/huge", query, echo * (64 * 1024 * 1024 // len(echo) + 1))
    assert err.body_snippet == WITHHELD
    assert time.monotonic() - started < 3 + 10
    # A body that trickles in: the time-out ends the upload. The transport's message
    # names the URL without its query, and is withheld for a URL beyond the bound.
    for layers, cause in ((500000, WITHHELD), (1000, "timed out")):
        query = "X-Deep=" + layered("%41", layers) + "&" + SIG
        _Refusing.plans["/slow"] = (("denied " + query + " ").encode() * 40, (1000, 0.2))
        program(stub, service=[{"json": answer(stub, upload_url=refusing + "/slow?" + query)}])
        started = time.monotonic()
        with pytest.raises(HTTPError) as e:
            client.upload_trace(TRACE)
        assert e.value.status == 0
        assert e.value.message.startswith("error sending request for url (%s/slow): " % refusing), e.value.message
        assert cause in e.value.message and "%2525" not in e.value.message, e.value.message
        assert time.monotonic() - started < 3 + 10


_CTRL_C_CHILD = r'''
import threading
import orvex_ai_py as m
base, upload_url_kind = sys.argv[1], sys.argv[2]
client = m.TraceUploadClient(base, "sk-test", 60)
sent = []
def press():
    time.sleep(1.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=press, daemon=True).start()
calls = 0
try:
    while True:
        try:
            client.upload_trace({"a": 1})
        except Exception:
            calls += 1
except KeyboardInterrupt:
    report({"after": time.monotonic() - sent[0], "calls": calls})
'''


@pytest.mark.parametrize("kind", ["at once", "trickled"])
def test_ctrl_c_is_answered_within_a_second(stub, refusing, kind):
    from support.peak_memory import run_child

    # Uploads refused again and again with a 64 MB body of echoes of a value of 500,000
    # layers (sent at once), or with a body that trickles in: Ctrl-C ends the call at
    # once, wherever it is.
    query = "X-Deep=" + layered("%41", 500000) + "&" + SIG
    path = "/ctrl-c-" + kind.replace(" ", "-")
    echo = "denied " + refusing + path + "?" + query + " "
    if kind == "at once":
        _Refusing.plans[path] = ((echo * (64 * 1024 * 1024 // len(echo) + 1)).encode(), None)
    else:
        _Refusing.plans[path] = ((echo * 4).encode(), (1000, 0.2))
    program(stub, service=[{"json": answer(stub, upload_url=refusing + path + "?" + query)}])
    rc, value, err = run_child(_CTRL_C_CHILD, stub.base(), kind, timeout=60)
    assert rc == 0 and value is not None, err[-2000:]
    assert value["after"] < 1.0, value
    if kind == "trickled":
        assert value["calls"] == 0, value  # the signal came while the body trickled in
