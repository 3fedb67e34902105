"""Independent PASETO v4.public tokens with pyseto, for the C++ tests.

Usage: paseto_oracle.py REQUEST.json -- prints one JSON object on standard output.

Keys are Ed25519 seeds given as 64 hex digits; public keys are answered as standard
Base64 of their 32 bytes.

Requests:
  {"op": "mint", "tokens": [{"seed": hex, "payload": text, "footer": text (optional),
                              "implicit": text (optional)}, ...]}
      {"tokens": [<token text>...], "public_keys": [<Base64 public key of each seed>...]}
  {"op": "verify", "tokens": [{"token": text, "public_key": Base64, "implicit": text (optional)}, ...]}
      {"results": [{"ok": true, "payload": text, "footer": text} or {"ok": false, "error": text}, ...]}
"""

import base64
import json
import sys

import pyseto
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from pyseto import Key


def signing_key(seed_hex):
    priv = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
    pem = priv.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    raw = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return Key.new(4, "public", pem), base64.b64encode(raw).decode()


def verifying_key(public_b64):
    pub = Ed25519PublicKey.from_public_bytes(base64.b64decode(public_b64))
    pem = pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    return Key.new(4, "public", pem)


def mint(req):
    tokens, public_keys = [], []
    for item in req["tokens"]:
        key, public = signing_key(item["seed"])
        token = pyseto.encode(
            key,
            item["payload"].encode(),
            footer=item.get("footer", "").encode(),
            implicit_assertion=item.get("implicit", "").encode(),
        )
        tokens.append(token.decode())
        public_keys.append(public)
    return {"tokens": tokens, "public_keys": public_keys}


def verify(req):
    results = []
    for item in req["tokens"]:
        try:
            t = pyseto.decode(
                verifying_key(item["public_key"]),
                item["token"],
                implicit_assertion=item.get("implicit", "").encode(),
            )
            results.append({"ok": True, "payload": t.payload.decode("utf-8", "replace"),
                            "footer": t.footer.decode("utf-8", "replace")})
        except Exception as err:  # noqa: BLE001 - every refusal is an answer
            results.append({"ok": False, "error": "%s: %s" % (type(err).__name__, err)})
    return {"results": results}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        req = json.load(f)
    answer = {"mint": mint, "verify": verify}[req["op"]](req)
    sys.stdout.write(json.dumps(answer))


if __name__ == "__main__":
    main()
