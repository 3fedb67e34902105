"""A short tour of what orvex_ai_py offers so far."""

import dataclasses
import datetime
import decimal
import enum

import orvex_ai_py


class Tier(enum.Enum):
    FREE = "free"
    PRO = "pro"


@dataclasses.dataclass
class Candidate:
    name: str
    reward: float
    tier: Tier


def main() -> None:
    payload = {
        "job": "demo",
        "created": datetime.date(2026, 12, 15),
        "budget": decimal.Decimal("12.50"),
        "seeds": (1, 2, 3),
        "tags": {"gepa"},
        "blob": b"ab",
        "best": Candidate("baseline", 0.75, Tier.PRO),
        "scale": 1e16,
        "tiny": 1e-6,
    }
    print("normalize_for_json ->", orvex_ai_py.normalize_for_json(payload))
    print("dumps_http_json    ->", orvex_ai_py.dumps_http_json(payload))
    try:
        orvex_ai_py.dumps_http_json({"n": 2**64})
    except ValueError as e:
        print("dumps_http_json(2**64) raises ValueError:", e)


if __name__ == "__main__":
    main()
