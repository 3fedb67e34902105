"""A short tour of what orvex_ai_py offers so far."""

import dataclasses
import datetime
import decimal
import enum

import orvex_ai_py
from orvex_ai.core import errors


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

    print("backend_url_base   ->", orvex_ai_py.backend_url_base())
    print("normalize_backend_base('https://H/api/v1/?q=1') ->",
          orvex_ai_py.normalize_backend_base("https://H/api/v1/?q=1"))
    print("make_container_url('::1', 8000) ->", orvex_ai_py.make_container_url("::1", 8000))
    print("mask_str('sk-live-1234567890') ->", orvex_ai_py.mask_str("sk-live-1234567890"))
    try:
        orvex_ai_py.validate_container_url("ftp://files.example")
    except errors.ValidationError as e:
        print(f"validate_container_url('ftp://...') raises {type(e).__module__}.{type(e).__name__}: {e}")

    # A traced session in the embedded store (SQLite in memory): a step, an event, a
    # message, read back and queried.
    tracer = orvex_ai_py.SessionTracer()
    sid = tracer.start_session("demo-session", metadata={"user": "demo"})
    tracer.start_timestep("plan", turn_number=1)
    tracer.record_event({"system_instance_id": "agent", "time_record": {"event_time": 1.0},
                         "model_name": "gpt-4", "input_tokens": 120, "output_tokens": 30, "cost_usd": 0.0054})
    tracer.record_message({"content": {"text": "hello"}, "message_type": "user",
                           "time_record": {"event_time": 1.0}})
    trace = tracer.end_session()
    print("SessionTracer: session", sid, "with", len(trace["session_time_steps"]), "step,",
          len(trace["event_history"]), "event and", len(trace["markov_blanket_message_history"]), "message")
    print("  stored:", tracer.query("SELECT event_type, model_name, cost_cents FROM events WHERE session_id = :sid",
                                    {"sid": sid}))
    print("  tracing_calculate_cost('gpt-4', 120, 30) ->", orvex_ai_py.tracing_calculate_cost("gpt-4", 120, 30))

    # Nothing listens on port 1: the transport failure arrives as the package's HTTPError.
    client = orvex_ai_py.HttpClient("http://127.0.0.1:1", "sk-demo", 5)
    try:
        client.get_json("/api/health")
    except errors.HTTPError as e:
        print(f"HttpClient.get_json on a closed port raises HTTPError(status={e.status}): {e.message}")


if __name__ == "__main__":
    main()
