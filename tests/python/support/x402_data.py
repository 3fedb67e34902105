"""x402 payments in the tests: a payer's key (a well-known test key that holds nothing)
and a payment requirement a stand-in answers with (USDC on Base Sepolia)."""

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ASSET = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
PAY_TO = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"


def requirement(url, description, **accepted):
    """The requirement of one resource with one accepted payment (`accepted` replaces or
    adds entries of it)."""
    entry = {
        "scheme": "exact",
        "network": "eip155:84532",
        "asset": ASSET,
        "amount": "10000",
        "payTo": PAY_TO,
        "maxTimeoutSeconds": 60,
        "extra": {"name": "USDC", "version": "2"},
    }
    entry.update(accepted)
    return {"x402Version": 2, "resource": {"url": url, "description": description}, "accepts": [entry]}
