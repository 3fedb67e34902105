"""Speed of container-token checks against pyseto, on the same tokens.

Tokens are PASETO v4.public with the container claims (audience, issuer, times, scopes)
and a key-id footer, minted by pyseto. Both sides do the whole check: signature under
the key the footer names, claims read from JSON, times, audience, issuer and a required
scope. Two sets, measured side by side in one run:
- repeated: 16 tokens checked over and over, as a container sees the token of a job on
  every request (wanted: ours at least 5 times pyseto's checks per second);
- fresh: 2000 tokens, each checked once (every signature verified anew; for reference).

Run with the module importable, e.g.:
    PYTHONPATH=build/dev:python python3 bench/bench_container_token.py
"""

import base64
import json
import os
import sys
import time
from datetime import datetime, timedelta, timezone

import pyseto
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import orvex_ai_py as m

WANT = 5.0  # our checks per second / pyseto's, at least (repeated tokens)


def make_key():
    priv = Ed25519PrivateKey.generate()
    pem = priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    pub = priv.public_key()
    raw = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    pub_pem = pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    return pyseto.Key.new(4, "public", pem), pyseto.Key.new(4, "public", pub_pem), base64.b64encode(raw).decode()


def mint(signing, n):
    now = datetime.now(timezone.utc).replace(microsecond=0)
    tokens = []
    for i in range(n):
        claims = {
            "iss": "orvex-backend",
            "aud": "orvex-container",
            "sub": f"job_{i}",
            "iat": now.isoformat(),
            "nbf": now.isoformat(),
            "exp": (now + timedelta(hours=2)).isoformat(),
            "scopes": ["rollout", "health"],
        }
        tokens.append(pyseto.encode(signing, json.dumps(claims), footer=json.dumps({"kid": "k1"})).decode())
    return tokens


def pyseto_check(paseto, keys_by_kid, header, scope):
    token = header[7:] if header[:7].lower() == "bearer " else header
    footer = pyseto.Token.new(token).footer
    kid = json.loads(footer).get("kid") if footer else None
    t = paseto.decode(keys_by_kid[kid], token, deserializer=json, aud="orvex-container")
    claims = t.payload
    for name in ("iat", "nbf", "exp"):
        if name not in claims:
            raise ValueError(name)
    if datetime.fromisoformat(claims["iat"]) > datetime.now(timezone.utc):
        raise ValueError("iat")
    if claims.get("iss") != "orvex-backend":
        raise ValueError("iss")
    scopes = [s.strip() for s in claims.get("scopes", []) if isinstance(s, str)]
    if scope not in scopes:
        raise ValueError("scope")


def rate(fn, headers, rounds):
    start = time.perf_counter()
    n = 0
    for _ in range(rounds):
        for h in headers:
            fn(h)
            n += 1
    return n / (time.perf_counter() - start)


def best_rates(fns, headers, rounds, repeat):
    best = {label: 0.0 for label in fns}
    for _ in range(repeat):
        for label, fn in fns.items():
            best[label] = max(best[label], rate(fn, headers, rounds))
    return best


def main():
    signing, verifying, pub_b64 = make_key()
    _, _, other_b64 = make_key()
    os.environ["ORVEX_CONTAINER_TRUSTED_PUBKEYS"] = f"k0:{other_b64},k1:{pub_b64}"
    os.environ.pop("ORVEX_CONTAINER_AUTH_ISSUER", None)
    paseto = pyseto.Paseto.new()
    keys_by_kid = {"k1": verifying}

    ours = lambda h: m.container_verify_paseto_header(h, "rollout")  # noqa: E731
    theirs = lambda h: pyseto_check(paseto, keys_by_kid, h, "rollout")  # noqa: E731
    fns = {"orvex_ai_py.container_verify_paseto_header": ours, "pyseto.decode + claim checks": theirs}

    repeated = ["Bearer " + t for t in mint(signing, 16)]
    fresh = ["Bearer " + t for t in mint(signing, 2000)]
    for h in repeated[:2] + fresh[:2]:
        ours(h)
        theirs(h)
    fresh = fresh[2:]

    warm = best_rates(fns, repeated, rounds=60, repeat=5)
    # Each fresh token once per verifier: split them between the repeats.
    cold = {label: 0.0 for label in fns}
    chunk = len(fresh) // 4
    for r in range(4):
        part = fresh[r * chunk:(r + 1) * chunk]
        for label, fn in fns.items():
            cold[label] = max(cold[label], rate(fn, part, rounds=1))

    print("checks per second (best of interleaved runs):")
    for title, rates in (("repeated tokens", warm), ("fresh tokens", cold)):
        print(f"  {title}:")
        for label, r in rates.items():
            print(f"    {label:<46} {r:12.0f} /s")
    ratio = warm["orvex_ai_py.container_verify_paseto_header"] / warm["pyseto.decode + claim checks"]
    cold_ratio = cold["orvex_ai_py.container_verify_paseto_header"] / cold["pyseto.decode + claim checks"]
    good = ratio >= WANT
    print("ratios:")
    print(f"  ours / pyseto, repeated tokens = {ratio:6.2f}x  (want >= {WANT:.1f}: {'yes' if good else 'NO'})")
    print(f"  ours / pyseto, fresh tokens    = {cold_ratio:6.2f}x  (for reference)")
    print("all wanted figures met" if good else "SOME WANTED FIGURES NOT MET")
    return 0


if __name__ == "__main__":
    sys.exit(main())
