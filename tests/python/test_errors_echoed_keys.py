"""The caller's API key never stands in an exception's text, nor in a line written for
the user: a server that echoes the key a request carried (its Authorization header, a
container's bearer header) in its error answer is quoted with the key masked, as
mask_str masks it, in whatever spelling the server wrote it (as sent, percent-encoded,
JSON-escaped, cut short by an excerpt).

One stand-in on 127.0.0.1 answers every request with an error whose body quotes the
request's key; one table runs every caller that takes a key against it.
"""

import base64
import json
import os
import sys
import urllib.parse

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import HTTPError

sys.path.insert(0, os.path.dirname(__file__))
from support import x402_data  # noqa: E402
from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402
from support.service_env import remove_steering_variables  # noqa: E402

testext = pytest.importorskip("orvex_ai_testext")

# A key whose spellings differ: "/", "+" and "=" are percent-encoded, "/" may be "\/" in JSON.
KEY = "sk_live_Q7/xT+9zR=echo-0123456789abcdef"
MASKED = m.mask_str(KEY)


def spellings(key):
    """The forms in which a server may write the key back."""
    dumped = json.dumps(key)[1:-1]
    return {key, urllib.parse.quote(key, safe=""), urllib.parse.quote_plus(key), dumped, dumped.replace("/", "\\/")}


def bearer(value):
    if value and value.lower().startswith("bearer "):
        return value[7:].strip()
    return None


class EchoHandler(StandInHandler):
    """Every request: an error answer that quotes the request's key. A request to a path
    with "/paid" and no payment signature gets a 402 with a payment requirement."""

    def _answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        key = (bearer(self.headers.get("Authorization"))
               or bearer(self.headers.get("X-Orvex-Container-Authorization"))
               or self.headers.get("X-API-Key") or "")
        status = self.server.status
        headers = []
        if "/paid" in self.path and not self.headers.get("PAYMENT-SIGNATURE"):
            status = 402
            doc = x402_data.requirement("http://127.0.0.1%s" % self.path, "a report")
            headers.append(("PAYMENT-REQUIRED", base64.b64encode(json.dumps(doc).encode()).decode()))
        body = json.dumps({
            "detail": "invalid credentials: Bearer %s" % key,
            "key": key,
            "quoted": urllib.parse.quote(key, safe=""),
            "escaped": key.replace("/", "\\/"),
            "status": "failed",
            "error": "rejected Bearer %s" % key,
        }).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _answer


class EchoServer(StandInServer):
    status = 400

    def handle_error(self, request, client_address):
        pass


@pytest.fixture(scope="module")
def echo():
    server = EchoServer(EchoHandler)
    thread = serve(server, poll_interval=0.05)
    server.base = "http://127.0.0.1:%d" % server.server_address[1]
    yield server
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


@pytest.fixture(autouse=True)
def clean(monkeypatch, tmp_path, echo):
    remove_steering_variables(monkeypatch)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("ORVEX_BACKEND_URL", echo.base)
    echo.status = 400


PL_CONFIG = {
    "prompt_learning": {
        "algorithm": "gepa",
        "container_url": "http://127.0.0.1:9/container",
        "policy": {"model": "gpt-4o-mini", "provider": "openai"},
        "gepa": {"rollout": {"budget": 4}},
    }
}


def store_key_in_settings(tmp_path):
    d = tmp_path / ".orvex-ai"
    d.mkdir(exist_ok=True)
    (d / "user_config.json").write_text(json.dumps({"ORVEX_API_KEY": KEY}))


# (name, call(base, tmp_path, monkeypatch), whether the error text quotes the body)
CALLERS = [
    ("HttpClient.get_json", lambda b, t, mp: m.HttpClient(b, KEY, 10).get_json("/x"), True),
    ("HttpClient.post_json", lambda b, t, mp: m.HttpClient(b, KEY, 10).post_json("/x", {"a": 1}), True),
    ("HttpClient.post_multipart",
     lambda b, t, mp: m.HttpClient(b, KEY, 10).post_multipart("/x", {"a": "b"}, {"f": ("a.bin", b"x")}), True),
    ("HttpClient.delete", lambda b, t, mp: m.HttpClient(b, KEY, 10).delete("/x"), True),
    ("HttpClient x402 payment", lambda b, t, mp: (mp.setenv("ORVEX_X402_PRIVATE_KEY", x402_data.KEY),
                                                  m.HttpClient(b, KEY, 10).get_json("/paid?again=1")), True),
    ("OrvexClient.get_job_status",
     lambda b, t, mp: m.OrvexClient(api_key=KEY, base_url=b, timeout_secs=10).get_job_status("j1"), True),
    ("OrvexClient from ORVEX_API_KEY",
     lambda b, t, mp: (mp.setenv("ORVEX_API_KEY", KEY), m.OrvexClient(base_url=b).cancel_job("j1")), True),
    ("PromptLearningJob.get_status",
     lambda b, t, mp: m.PromptLearningJob.from_job_id("j1", api_key=KEY, base_url=b).get_status(), True),
    ("PromptLearningJob key from settings",
     lambda b, t, mp: (store_key_in_settings(t), m.PromptLearningJob.from_job_id("j1", base_url=b).get_results()),
     True),
    ("PromptLearningJob.submit",
     lambda b, t, mp: m.PromptLearningJob.from_dict(PL_CONFIG, api_key=KEY, base_url=b).submit(), True),
    ("JobStreamer.poll_status", lambda b, t, mp: m.JobStreamer(b, KEY, "j1").poll_status(), True),
    ("poll_events", lambda b, t, mp: m.poll_events("prompt_learning", "j1", b, KEY), True),
    ("TraceUploadClient.create_upload_url", lambda b, t, mp: m.TraceUploadClient(b, KEY, 10).create_upload_url(), True),
    ("create_tunnel", lambda b, t, mp: m.create_tunnel(KEY, 8000), True),
    ("rotate_tunnel", lambda b, t, mp: m.rotate_tunnel(KEY, 8000, b), True),
    ("LeaseClient.create_lease", lambda b, t, mp: m.LeaseClient(KEY, b, 10).create_lease("client-1", 8000), True),
    ("ContainerClient.info", lambda b, t, mp: m.ContainerClient(b, KEY, 10).info(), True),
    ("ContainerClient.env().step",
     lambda b, t, mp: m.ContainerClient(b, KEY, 10).env().step("env", {"action": 1}), True),
    ("container_get_deployment_status", lambda b, t, mp: m.container_get_deployment_status("d1", b, KEY), True),
]


def exception_texts(exc):
    """Every text the exception shows: str, repr, args and attributes."""
    texts = [str(exc), repr(exc), repr(exc.args)]
    texts += [repr(v) for v in vars(exc).values()]
    return texts


@pytest.mark.parametrize("name,call,quotes", CALLERS, ids=[c[0] for c in CALLERS])
def test_an_echoed_key_is_masked(echo, tmp_path, monkeypatch, capfd, name, call, quotes):
    with pytest.raises(Exception) as info:
        call(echo.base, tmp_path, monkeypatch)
    out, err = capfd.readouterr()
    texts = exception_texts(info.value)
    for spelling in spellings(KEY):
        for text in texts + [out, err]:
            assert spelling not in text, (name, text)
    if not quotes:
        return
    exc = info.value
    if isinstance(exc, HTTPError):
        # The body is the error's snippet, its text and its parsed value alike (a
        # snippet cut short of the whole body is no JSON value).
        assert ('"key": "%s"' % MASKED) in exc.body_snippet, exc.body_snippet
        if exc.parsed_snippet is not None:
            assert exc.parsed_snippet["key"] == MASKED, exc.parsed_snippet
            assert exc.parsed_snippet["detail"] == "invalid credentials: Bearer " + MASKED
    else:
        assert MASKED in str(exc), str(exc)


# ---------------------------------------------------------------- the masking rules
#
# Each case notes keys of its own (the notes are the process's: a key noted once stays
# noted), then sees one text through every way a text leaves the module.

def raised_texts(text):
    """The text as each kind of exception and the user's line show it."""
    shown = {}
    with pytest.raises(Exception) as info:
        testext.raise_text_error("validation", text)
    shown["core error"] = str(info.value)
    with pytest.raises(ValueError) as info:
        testext.raise_value_error(text)
    shown["ValueError"] = str(info.value)
    with pytest.raises(BaseException) as info:
        testext.fault_text(text)
    assert type(info.value).__name__ == "PanicException"
    shown["panic"] = str(info.value)
    with pytest.raises(HTTPError) as info:
        testext.raise_http_error_info(400, "http://h/x", text, text)
    shown["HTTPError message"] = info.value.message
    shown["HTTPError snippet"] = info.value.body_snippet
    return shown


def unique_key(tag, body="Zq4r8W2mKx0pLs7T"):
    return "sk_%s_%s" % (tag, body)


@pytest.mark.parametrize("name,make", [
    ("as sent", lambda k: ("bad key " + k + " given", "bad key " + m.mask_str(k) + " given")),
    ("percent-encoded", lambda k: ("q=" + urllib.parse.quote(k, safe=""), "q=" + m.mask_str(k))),
    ("form-encoded", lambda k: ("q=" + urllib.parse.quote_plus(k), "q=" + m.mask_str(k))),
    ("JSON with \\/", lambda k: ('{"k": "%s"}' % k.replace("/", "\\/"), '{"k": "%s"}' % m.mask_str(k))),
    ("twice, side by side", lambda k: (k + k + " " + k, m.mask_str(k) * 2 + " " + m.mask_str(k))),
    ("cut off at the end", lambda k: ("body[0:200]=Bearer " + k[:12], "body[0:200]=Bearer " + m.mask_str(k))),
    ("cut off before an excerpt's ...", lambda k: ("said: " + k[:14] + "... (more)", "said: " + m.mask_str(k) + "... (more)")),
    ("cut off before an excerpt's \u2026", lambda k: (k[:10] + "\u2026", m.mask_str(k) + "\u2026")),
    ("only its first 8 bytes at the end", lambda k: ("see " + k[:8], "see " + k[:8])),
    ("the first 8 bytes, then something else", lambda k: (k[:8] + "other words", k[:8] + "other words")),
    ("already masked", lambda k: ("Bearer " + m.mask_str(k), "Bearer " + m.mask_str(k))),
])
def test_the_spellings_of_a_noted_key(name, make):
    key = unique_key(name.replace(" ", "").replace("\\", "")[:10], "Zq4r/8W+2mKx=0pL")
    testext.note_api_key(key)
    text, expected = make(key)
    for how, shown in raised_texts(text).items():
        assert shown == expected, (how, shown)


def test_a_key_in_json_with_characters_beyond_ascii():
    key = "sk-\u00e9t\u00e9-\U0001f511-Zq4r8W2mKx"
    testext.note_api_key(key)
    for written in (json.dumps(key), json.dumps(key, ensure_ascii=False)):
        text = '{"key": %s}' % written
        assert raised_texts(text)["core error"] == '{"key": "%s"}' % m.mask_str(key)


def test_a_short_key_is_masked_only_as_a_bearer_credential():
    # A key of a few bytes stands in every other word: it is masked where it stands
    # as the credential of a header, and left alone elsewhere.
    key = "k7x"
    testext.note_api_key(key)
    cases = [
        ("Authorization: Bearer k7x", "Authorization: Bearer ***"),
        ('{"auth": "bearer k7x"}', '{"auth": "bearer ***"}'),
        ("Bearer k7x, Bearer k7x;", "Bearer ***, Bearer ***;"),
        ("Bearer k7xy", "Bearer k7xy"),
        ("k7x is a word", "k7x is a word"),
        ("NotBearer k7x", "NotBearer k7x"),
    ]
    for text, expected in cases:
        for how, shown in raised_texts(text).items():
            assert shown == expected, (how, text, shown)


def test_texts_without_a_noted_key_are_unchanged():
    testext.note_api_key(unique_key("unchanged"))
    for text in ["plain text", "a\u00e9\U0001f511b", "x" * 5000, "Bearer ", "Bearer", "%2F%2F\\/\\/"]:
        for how, shown in raised_texts(text).items():
            assert shown == text, (how, text)


def test_a_line_written_for_the_user_is_masked(capfd):
    key = unique_key("line")
    testext.note_api_key(key)
    testext.write_error_line("[OrvexTunnel] the server said: Bearer " + key)
    out, err = capfd.readouterr()
    assert err == "[OrvexTunnel] the server said: Bearer " + m.mask_str(key) + "\n"
    assert key not in out + err


@pytest.mark.parametrize("name,value,key", [
    ("Authorization", "Bearer sk-1", "sk-1"),
    ("authorization", "bearer   sk-2 ", "sk-2"),
    ("X-Orvex-Container-Authorization", "Bearer sk-3", "sk-3"),
    ("X-API-Key", " sk-4", "sk-4"),
    ("x-api-key", "", None),
    ("Authorization", "Basic dXNlcjpwYXNz", None),
    ("Authorization", "Bearer", None),
    ("Authorization", "Bearer ", None),
    ("Authorization", "Bearersk-5", None),
    ("X-Auth-Token", "Bearer sk-6", None),
    ("PAYMENT-SIGNATURE", "sig", None),
])
def test_the_key_each_header_carries(name, value, key):
    assert testext.api_key_of_header(name, value) == key


def test_a_peer_value_in_the_lines_of_a_call_is_masked(echo, capfd):
    # The job-polling line quotes the service's error text, which echoes the key.
    echo.status = 200
    m.OrvexClient(api_key=KEY, base_url=echo.base, timeout_secs=10).poll_job("j1", 10.0, 0.1)
    out, err = capfd.readouterr()
    assert "[orvex_ai_core] Job j1 FAILED: rejected Bearer %s" % MASKED in err, err
    for spelling in spellings(KEY):
        assert spelling not in out + err
