"""Independent check of x402 payment signatures with eth-account.

Usage: x402_verify.py REQUEST.json -- prints one JSON object on standard output.

Requests:
  {"op": "verify", "headers": [<PAYMENT-SIGNATURE value>...], "private_key": "0x.." (optional)}
      {"results": [...]}, one per header. Each decodes the Base64 JSON payload, rebuilds the EIP-712 typed data of the
      EIP-3009 TransferWithAuthorization from it (domain from "accepted", message
      from "payload.authorization"), and answers
      {"digest": "0x..", "recovered": <signer address>, "from": <payload "from">,
       "payload": <decoded payload>}, plus "reference_signature": eth-account's own
      signature of that digest with the key, when a key is given.
  {"op": "address", "private_keys": ["0x..", ...]}
      {"addresses": [<EIP-55 address of each key>]}
  {"op": "checksum", "addresses": [...]}
      {"addresses": [<EIP-55 form of each>]}
  {"op": "keccak", "inputs": [<hex>...]}
      {"digests": [<hex Keccak-256 of each>]}
"""

import base64
import json
import sys

from eth_account import Account
from eth_account.messages import encode_typed_data
from eth_utils import keccak, to_checksum_address

DOMAIN_FIELDS = [
    {"name": "name", "type": "string"},
    {"name": "version", "type": "string"},
    {"name": "chainId", "type": "uint256"},
    {"name": "verifyingContract", "type": "address"},
]
TRANSFER_FIELDS = [
    {"name": "from", "type": "address"},
    {"name": "to", "type": "address"},
    {"name": "value", "type": "uint256"},
    {"name": "validAfter", "type": "uint256"},
    {"name": "validBefore", "type": "uint256"},
    {"name": "nonce", "type": "bytes32"},
]


def plain_address(text):
    text = text.strip()
    if text.startswith("0x"):
        text = text[2:]
    return to_checksum_address("0x" + text.lower())


def verify(header, private_key=None):
    payload = json.loads(base64.b64decode(header, validate=True))
    accepted = payload["accepted"]
    auth = payload["payload"]["authorization"]
    extra = accepted.get("extra")
    name, version = "USDC", "1"
    if isinstance(extra, dict):
        if isinstance(extra.get("name"), str):
            name = extra["name"]
        if isinstance(extra.get("version"), str):
            version = extra["version"]
    network = accepted["network"].strip()
    assert network.startswith("eip155:"), network
    typed = {
        "types": {"EIP712Domain": DOMAIN_FIELDS, "TransferWithAuthorization": TRANSFER_FIELDS},
        "primaryType": "TransferWithAuthorization",
        "domain": {
            "name": name,
            "version": version,
            "chainId": int(network[len("eip155:"):]),
            "verifyingContract": plain_address(accepted["asset"]),
        },
        "message": {
            "from": auth["from"],
            "to": auth["to"],
            "value": int(auth["value"]),
            "validAfter": int(auth["validAfter"]),
            "validBefore": int(auth["validBefore"]),
            "nonce": bytes.fromhex(auth["nonce"][2:]),
        },
    }
    signable = encode_typed_data(full_message=typed)
    digest = keccak(b"\x19" + signable.version + signable.header + signable.body)
    signature = bytes.fromhex(payload["payload"]["signature"][2:])
    recovered = Account.recover_message(signable, signature=signature)
    answer = {"digest": "0x" + digest.hex(), "recovered": recovered, "from": auth["from"], "payload": payload}
    if private_key is not None:
        answer["reference_signature"] = "0x" + bytes(Account.unsafe_sign_hash(digest, private_key).signature).hex()
    return answer


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    op = request["op"]
    if op == "verify":
        answer = {"results": [verify(h, request.get("private_key")) for h in request["headers"]]}
    elif op == "address":
        answer = {"addresses": [Account.from_key(k).address for k in request["private_keys"]]}
    elif op == "checksum":
        answer = {"addresses": [to_checksum_address(a) for a in request["addresses"]]}
    elif op == "keccak":
        answer = {"digests": [keccak(bytes.fromhex(h)).hex() for h in request["inputs"]]}
    else:
        raise SystemExit(f"unknown op {op!r}")
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
