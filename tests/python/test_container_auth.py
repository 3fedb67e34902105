"""Container tokens minted by pyseto, checked by container_verify_paseto_header, and
secrets sealed by encrypt_for_backend, opened by PyNaCl."""

import base64
import json
from datetime import datetime, timedelta, timezone

import nacl.public
import pyseto
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import orvex_ai_py as m
from orvex_ai.core import errors


class Signer:
    def __init__(self):
        priv = Ed25519PrivateKey.generate()
        pem = priv.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        self.key = pyseto.Key.new(4, "public", pem)
        raw = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.b64 = base64.b64encode(raw).decode()
        self.b64url = base64.urlsafe_b64encode(raw).decode().rstrip("=")

    def token(self, footer=None, **changes):
        now = datetime.now(timezone.utc).replace(microsecond=0)
        claims = {
            "iss": "orvex-backend",
            "aud": "orvex-container",
            "iat": (now - timedelta(seconds=5)).isoformat(),
            "nbf": (now - timedelta(seconds=5)).isoformat(),
            "exp": (now + timedelta(hours=1)).isoformat(),
        }
        for k, v in changes.items():
            if v is None:
                claims.pop(k, None)
            else:
                claims[k] = v
        foot = json.dumps(footer) if isinstance(footer, dict) else (footer or "")
        return pyseto.encode(self.key, json.dumps(claims), footer=foot).decode()


@pytest.fixture
def keys(monkeypatch):
    a, b = Signer(), Signer()
    # Without a footer every key is tried and the last one's error reported: `a` last.
    monkeypatch.setenv("ORVEX_CONTAINER_TRUSTED_PUBKEYS", f" {b.b64url},  k1:{a.b64} ,")
    monkeypatch.delenv("ORVEX_CONTAINER_AUTH_ISSUER", raising=False)
    return a, b


def refusal(header, scope=None):
    with pytest.raises(errors.OrvexError) as info:
        m.container_verify_paseto_header(header, scope)
    return type(info.value), str(info.value)


def test_a_good_header_passes_and_hands_back_nothing(keys):
    a, b = keys
    assert m.container_verify_paseto_header("Bearer " + a.token()) is None
    assert m.container_verify_paseto_header(a.token(footer={"kid": "k1"})) is None
    assert m.container_verify_paseto_header("bearer  " + b.token(), required_scope=None) is None
    assert m.container_verify_paseto_header(b.token(scopes=[" rollout "]), "rollout") is None


@pytest.mark.parametrize(
    "make, scope, cls, text",
    [
        (lambda a, b: "Bearer   ", None, "AuthenticationError",
         "X-Orvex-Container-Authorization must be a Bearer token"),
        (lambda a, b: "v2.public.abc", None, "AuthenticationError", "container token is malformed or unsupported"),
        (lambda a, b: a.token(footer={"kid": "k2"}), None, "AuthenticationError",
         "container token kid 'k2' is not trusted"),
        (lambda a, b: b.token(footer={"kid": "kb"}), None, "AuthenticationError",
         "container token kid 'kb' is not trusted"),
        (lambda a, b: Signer().token(), None, "AuthenticationError",
         "container token verification failed: the signature does not verify"),
        (lambda a, b: a.token(exp=(datetime.now(timezone.utc) - timedelta(minutes=1)).isoformat()), None,
         "AuthenticationError", "container token verification failed: the token has expired"),
        (lambda a, b: a.token(nbf=(datetime.now(timezone.utc) + timedelta(minutes=5)).isoformat()), None,
         "AuthenticationError", "container token verification failed: the token is not valid yet"),
        (lambda a, b: a.token(exp=None), None, "AuthenticationError",
         "container token verification failed: claim `exp` is missing"),
        # Times are RFC 3339: no short fields, no zone names.
        (lambda a, b: a.token(exp="2999-1-1T00:00:00Z"), None, "AuthenticationError",
         "container token verification failed: claim `exp` is not an RFC 3339 time"),
        (lambda a, b: a.token(exp="2999-01-01T00:00:00 UTC"), None, "AuthenticationError",
         "container token verification failed: claim `exp` is not an RFC 3339 time"),
        (lambda a, b: a.token(aud="orvex-backend"), None, "AuthenticationError",
         "container token verification failed: the audience does not match"),
        (lambda a, b: a.token(iss="someone"), None, "AuthenticationError",
         "container token verification failed: the issuer does not match"),
        (lambda a, b: a.token(scope="read write"), "read", "AuthenticationError",
         "container token missing required scope 'read'"),
    ],
)
def test_refusals_raise_the_packages_classes(keys, make, scope, cls, text):
    a, b = keys
    kind, message = refusal(make(a, b), scope)
    assert kind is getattr(errors, cls)
    assert message == text


def test_the_key_list_and_the_issuer_come_from_the_environment(keys, monkeypatch):
    a, _ = keys
    token = a.token(iss="issuer-x")
    assert refusal(token)[1] == "container token verification failed: the issuer does not match"
    monkeypatch.setenv("ORVEX_CONTAINER_AUTH_ISSUER", "  issuer-x ")
    assert m.container_verify_paseto_header(token) is None
    monkeypatch.setenv("ORVEX_CONTAINER_AUTH_ISSUER", "   ")
    assert m.container_verify_paseto_header(a.token()) is None

    monkeypatch.setenv("ORVEX_CONTAINER_TRUSTED_PUBKEYS", "  ")
    assert refusal(token) == (errors.ConfigError, "ORVEX_CONTAINER_TRUSTED_PUBKEYS is not configured")
    monkeypatch.delenv("ORVEX_CONTAINER_TRUSTED_PUBKEYS")
    assert refusal(token)[0] is errors.ConfigError
    monkeypatch.setenv("ORVEX_CONTAINER_TRUSTED_PUBKEYS", "k1:" + base64.b64encode(b"x" * 31).decode())
    assert refusal(token) == (errors.ValidationError,
                              "ORVEX_CONTAINER_TRUSTED_PUBKEYS entry is not a valid Ed25519 public key")
    monkeypatch.setenv("ORVEX_CONTAINER_TRUSTED_PUBKEYS", " :" + a.b64)
    assert refusal(token) == (errors.ValidationError, "ORVEX_CONTAINER_TRUSTED_PUBKEYS contains invalid base64 key entry")


def test_arguments_are_texts(keys):
    with pytest.raises(TypeError):
        m.container_verify_paseto_header(b"Bearer x")
    with pytest.raises(TypeError):
        m.container_verify_paseto_header("x", 5)


def test_sealed_boxes_open_with_pynacl():
    sk = nacl.public.PrivateKey.generate()
    pub = base64.b64encode(bytes(sk.public_key)).decode()
    box = nacl.public.SealedBox(sk)
    first = m.encrypt_for_backend(pub, "0123456789")
    second = m.encrypt_for_backend(" " + pub + "\n", "0123456789")
    assert len(first) == 80 and first != second
    for sealed in (first, second):
        assert box.decrypt(base64.b64decode(sealed, validate=True)) == b"0123456789"
    text = "s\u00e9cret \u2603"
    assert box.decrypt(base64.b64decode(m.encrypt_for_backend(pub, text))).decode() == text


@pytest.mark.parametrize(
    "pub, secret, text",
    [
        ("  ", "s", "invalid input: public key must be a non-empty base64 string"),
        (base64.b64encode(b"k" * 32).decode(), "", "invalid input: secret must not be empty"),
        (base64.urlsafe_b64encode(b"\xfb" * 32).decode().rstrip("="), "s", "invalid input: public key must be base64-encoded"),
        (base64.b64encode(b"k" * 33).decode(), "s", "invalid input: public key must be 32 bytes for X25519"),
    ],
)
def test_sealing_refusals_are_value_errors_with_the_display_text(pub, secret, text):
    with pytest.raises(ValueError) as info:
        m.encrypt_for_backend(pub, secret)
    assert type(info.value) is ValueError
    assert str(info.value) == text
