"""Trace storage and the session tracer from Python, against the embedded SQLite store
and a remote store (the stand-in libSQL server over Hrana, tests/python/support)."""

import datetime
import json
import math
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import threading

import pytest

import orvex_ai_py as m
from support.hrana_stub import HranaServer
from support.processes import killed_after
from support.trace_files import big_session

TOKEN = "tok-5e3c7a91-secret"
EVENT_BASE = {"system_instance_id": "agent", "time_record": {"event_time": 1.25, "message_time": 7}}


@pytest.fixture(params=["embedded", "remote"])
def backend(request, tmp_path):
    """(open_storage, server or None): each call of open_storage opens the same database."""
    if request.param == "embedded":
        path = str(tmp_path / "traces.db")
        yield (lambda: m.LibsqlTraceStorage.file(path)), None
    else:
        with HranaServer(token=TOKEN) as srv:
            yield (lambda: m.LibsqlTraceStorage.turso(srv.url, TOKEN)), srv


@pytest.fixture
def store(backend):
    return backend[0]()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def rows(store, sql, params=None):
    return store.query(sql, params)


def cais(**kw):
    return {**EVENT_BASE, "model_name": "gpt-4", **kw}


def message(text="hi", **kw):
    return {"content": {"text": text}, "message_type": "user", "time_record": {"event_time": 0.0}, **kw}


# ---------------------------------------------------------------- a session step by step


def test_session_traced_step_by_step(store):
    t = m.SessionTracer(store)
    sid = t.start_session("s-1", metadata={"user": "u", "n": [1, 2]})
    assert sid == "s-1" and t.current_session_id() == "s-1"
    t.start_timestep("plan", turn_number=3, metadata={"k": "v"})
    assert t.current_step_id() == "plan"
    call = {"call_id": "c1", "api_type": "chat", "model_name": "gpt-4"}
    e1 = t.record_event(cais(cost_usd=0.125, input_tokens=10, call_records=[call], span_id="span-xyz-1"))
    msg = t.record_message(message("hello"))
    e2 = t.record_event({**EVENT_BASE, "reward": 0.5, "terminated": True})
    t.end_timestep()
    assert t.current_step_id() is None
    e3 = t.record_event({**EVENT_BASE, "actions": [1, 2]})  # no open step
    t.start_timestep("act")
    r1 = t.record_event_reward(e1, {"reward_value": 1.5, "objective_key": "acc", "annotation": {"a": 1}})
    r2 = t.record_outcome_reward({"total_reward": 2.0, "achievements_count": 1, "total_steps": 2})
    assert all(isinstance(x, int) for x in (e1, e2, e3, msg, r1, r2)) and e1 < e2 < e3
    trace = t.end_session()
    assert t.current_session_id() is None and t.current_step_id() is None

    assert list(trace) == ["session_id", "created_at", "session_time_steps", "event_history",
                           "markov_blanket_message_history", "metadata"]
    assert [s["step_id"] for s in trace["session_time_steps"]] == ["plan", "act"]
    assert [s["step_index"] for s in trace["session_time_steps"]] == [0, 1]
    assert all(s["completed_at"] for s in trace["session_time_steps"])
    assert [e["event_type"] for e in trace["event_history"]] == ["cais", "environment", "runtime"]
    assert [e["event_type"] for e in trace["session_time_steps"][0]["events"]] == ["cais", "environment"]
    assert trace["markov_blanket_message_history"][0]["content"]["text"] == "hello"
    assert trace["metadata"] == {"user": "u", "n": [1, 2]}

    stored = t.get_session("s-1")
    assert stored["session_id"] == "s-1" and stored["created_at"] == trace["created_at"]
    assert stored["metadata"] == {"n": [1, 2], "user": "u"}
    assert [(s["step_id"], s["step_index"], s["turn_number"]) for s in stored["session_time_steps"]] == [
        ("plan", 0, 3), ("act", 1, None)]
    assert stored["session_time_steps"][0]["step_metadata"] == {"k": "v"}
    assert stored["session_time_steps"][0]["completed_at"] == trace["session_time_steps"][0]["completed_at"]
    assert stored["event_history"] == [] and stored["session_time_steps"][0]["events"] == []

    [counts] = rows(store, "SELECT num_timesteps, num_events, num_messages FROM session_traces")
    assert counts == {"num_timesteps": 2, "num_events": 3, "num_messages": 1}
    steps = {r["step_id"]: r["id"] for r in rows(store, "SELECT id, step_id FROM session_timesteps")}
    ev = rows(store, "SELECT * FROM events ORDER BY id")
    assert [r["timestep_id"] for r in ev] == [steps["plan"], steps["plan"], None]
    assert ev[0]["cost_cents"] == 13 and ev[0]["input_tokens"] == 10 and ev[0]["reward"] is None
    assert json.loads(ev[0]["call_records"])[0]["call_id"] == "c1"
    assert "span-xyz-1" not in json.dumps(ev[0])  # span_id is not stored
    assert (ev[1]["reward"], ev[1]["terminated"], ev[1]["truncated"], ev[1]["model_name"]) == (0.5, 1, 0, None)
    assert ev[2]["event_type"] == "runtime" and ev[2]["metadata"] == "{}" and ev[2]["event_metadata"] is None
    assert (ev[0]["event_time"], ev[0]["message_time"]) == (1.25, 7)
    [mrow] = rows(store, "SELECT * FROM messages")
    assert mrow["content"] == "hello" and mrow["timestep_id"] == steps["plan"] and mrow["message_time"] is None
    [er] = rows(store, "SELECT * FROM event_rewards")
    assert (er["event_id"], er["objective_key"], er["annotation"], er["turn_number"], er["message_id"]) == (
        e1, "acc", '{"a":1}', None, None)
    assert er["created_at"].endswith("+00:00")
    [orow] = rows(store, "SELECT * FROM outcome_rewards")
    assert (orow["total_reward"], orow["reward_metadata"], orow["annotation"]) == (2.0, "{}", None)


def test_event_reward_turn_number_and_message_id(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    t.start_timestep("a", turn_number=4)
    t.record_event_reward(1, {"reward_value": 1.0})
    t.record_event_reward(1, {"reward_value": 1.0}, message_id=9, turn_number=2)
    assert rows(store, "SELECT message_id, turn_number FROM event_rewards ORDER BY id") == [
        {"message_id": None, "turn_number": 4}, {"message_id": 9, "turn_number": 2}]


def test_back_to_back_steps_never_repeat_an_index(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    for name in ("a", "b", "c"):
        t.start_timestep(name)  # ends the open step first
    trace = t.end_session()
    assert [s["step_index"] for s in trace["session_time_steps"]] == [0, 1, 2]
    assert rows(store, "SELECT step_id, step_index FROM session_timesteps ORDER BY id") == [
        {"step_id": "a", "step_index": 0}, {"step_id": "b", "step_index": 1}, {"step_id": "c", "step_index": 2}]


def test_auto_save_off_then_save_stores_the_whole_session(store):
    t = m.SessionTracer(store, auto_save=False)
    t.start_session("quiet")
    t.start_timestep("a", turn_number=1)
    assert t.record_event(cais()) is None
    assert t.record_message(message("m1")) is None
    t.end_timestep()
    assert t.record_event({**EVENT_BASE, "actions": [3]}) is None
    assert t.record_outcome_reward({"total_reward": 1.0}) is None
    assert rows(store, "SELECT * FROM session_traces") == []
    t.end_session(save=True)
    stored = t.get_session("quiet")
    assert [s["step_id"] for s in stored["session_time_steps"]] == ["a"]
    assert stored["session_time_steps"][0]["completed_at"] is not None
    [step] = rows(store, "SELECT id FROM session_timesteps")
    assert rows(store, "SELECT event_type, timestep_id FROM events ORDER BY id") == [
        {"event_type": "cais", "timestep_id": step["id"]}, {"event_type": "runtime", "timestep_id": None}]
    assert rows(store, "SELECT content, timestep_id FROM messages") == [{"content": "m1", "timestep_id": step["id"]}]
    assert rows(store, "SELECT num_timesteps, num_events, num_messages FROM session_traces") == [
        {"num_timesteps": 1, "num_events": 2, "num_messages": 1}]

    t.start_session("not-saved")
    t.record_event(cais())
    t.end_session(save=False)
    assert t.get_session("not-saved") is None
    assert len(rows(store, "SELECT id FROM events")) == 2


def test_tracer_over_a_storage_shares_its_database(backend):
    open_storage, _ = backend
    store = open_storage()
    t = m.SessionTracer(store)
    t.start_session("shared")
    assert store.query("SELECT session_id FROM session_traces") == [{"session_id": "shared"}]
    # A second opening of the same database sees the rows at once.
    assert open_storage().query("SELECT count(*) AS n FROM session_traces") == [{"n": 1}]
    store.initialize()  # already initialised: returns at once


def test_delete_session_removes_every_row_together(store):
    t = m.SessionTracer(store)
    for sid in ("gone", "kept"):
        t.start_session(sid)
        t.start_timestep("a")
        ev = t.record_event(cais())
        t.record_message(message())
        t.record_event_reward(ev, {"reward_value": 1.0})
        t.record_outcome_reward({"total_reward": 1.0})
        t.end_session()
    assert t.delete_session("gone") is True
    assert t.delete_session("gone") is False
    tables = ["session_traces", "session_timesteps", "events", "messages", "outcome_rewards", "event_rewards"]
    for table in tables:
        assert rows(store, f"SELECT DISTINCT session_id FROM {table}") == [{"session_id": "kept"}], table
    # Orphan rows of an id without a session row are removed; the answer is false.
    store.query("INSERT INTO events (session_id, event_type) VALUES ('orphan', 'runtime')")
    assert t.delete_session("orphan") is False
    assert rows(store, "SELECT * FROM events WHERE session_id = 'orphan'") == []
    assert t.get_session("gone") is None


# ---------------------------------------------------------------- query


def test_query_value_mapping(store):
    [row] = store.query("SELECT x'00ff' AS blob, 9e999 AS inf, -9e999 AS ninf, 1.5 AS f, NULL AS n, "
                        "'txt' AS t, 2 AS a, 1 AS b, 3 AS a, 1 + 1")
    assert row == {"1 + 1": 2, "a": 3, "b": 1, "blob": [0, 255], "f": 1.5, "inf": None, "n": None,
                   "ninf": None, "t": "txt"}
    assert list(row) == sorted(row)
    [row] = store.query('SELECT 7 AS ""')
    assert row == {"col_0": 7}


@pytest.mark.parametrize(
    "params, expected",
    [
        ([1, "x", None, 1.5, True], {"p1": 1, "p2": "x", "p3": None, "p4": 1.5, "p5": 1}),
        ((2**64 - 1, -1, [1, {"b": 1, "a": 2}], "", False),
         {"p1": float(2**64 - 1), "p2": -1, "p3": '[1,{"a":2,"b":1}]', "p4": "", "p5": 0}),
    ],
)
def test_query_positional_params(store, params, expected):
    [row] = store.query("SELECT ?1 AS p1, ?2 AS p2, ?3 AS p3, ?4 AS p4, ?5 AS p5", params)
    assert row == expected
    assert [type(v) for v in row.values()] == [type(v) for v in expected.values()]


def test_query_named_params_and_forms_that_bind_nothing(store):
    [row] = store.query("SELECT :id AS id, @at AS at, $dollar AS dollar, :colon AS colon",
                        {"id": 1, "@at": "two", "$dollar": 3.5, ":colon": None})
    assert row == {"at": "two", "colon": None, "dollar": 3.5, "id": 1}
    for params in (None, [], {}):
        assert store.query("SELECT 1 AS one", params) == [{"one": 1}]
    assert store.query("SELECT 1 AS one") == [{"one": 1}]


def test_query_writes_and_reads(store):
    assert store.query("CREATE TABLE notes (body BLOB, score REAL)") == []
    store.query("INSERT INTO notes VALUES (x'0102', 1.0)")
    assert store.query("UPDATE notes SET score = ?1", [2.5]) == []
    assert store.query("SELECT body, score FROM notes") == [{"body": [1, 2], "score": 2.5}]


def test_query_refusals(store):
    text = "query params must be a dict of named params or a list of positional params"
    for bad in (5, "text", {1: 2}, {"a": object()}, [object()]):
        with pytest.raises(ValueError) as e:
            store.query("SELECT 1", bad)
        assert str(e.value) == text
    with pytest.raises(ValueError, match=r"^database error: .*no such table: nope"):
        store.query("SELECT * FROM nope")
    with pytest.raises(ValueError, match=r"^database error: "):
        store.query("SELEC 1")


def test_a_nul_in_a_parameter_name_is_refused_before_anything_runs(backend):
    """A name cut at its NUL would bind the value to another parameter (here the
    session to delete): refused as every C string is, and nothing runs."""
    storage = backend[0]()
    tracer = m.SessionTracer(storage)
    for sid in ("keep", "other"):
        tracer.start_session(sid)
        tracer.end_session()
    for target in (storage, tracer):
        for params in ({"sid\x00ignored": "keep"}, {":sid\x00": "keep"}, {"\x00": "keep"}):
            with pytest.raises(ValueError) as e:
                target.query("DELETE FROM session_traces WHERE session_id = :sid", params)
            assert type(e.value) is ValueError and str(e.value) == "embedded null byte"
    assert rows(storage, "SELECT session_id FROM session_traces ORDER BY session_id") == [
        {"session_id": "keep"}, {"session_id": "other"}]
    # Values keep their NUL bytes; only names are C strings.
    assert storage.query("SELECT :v AS v", {"v": "a\x00b"}) == [{"v": "a\x00b"}]


def test_two_memory_stores_are_separate():
    a, b = m.LibsqlTraceStorage.memory(), m.LibsqlTraceStorage.memory()
    a.query("CREATE TABLE only_in_a (x)")
    assert b.query("SELECT name FROM sqlite_master WHERE name = 'only_in_a'") == []
    ta, tb = m.SessionTracer(), m.SessionTracer.memory()
    ta.start_session("x")
    assert ta.get_session("x") is not None and tb.get_session("x") is None


# ---------------------------------------------------------------- reads of odd rows


def test_get_session_of_odd_rows(store):
    store.query("INSERT INTO session_traces (session_id, created_at, metadata) VALUES ('bad-time', 'yesterday', NULL)")
    t = m.SessionTracer(store)
    with pytest.raises(ValueError, match=r"^internal error: invalid datetime: "):
        t.get_session("bad-time")
    store.query("INSERT INTO session_traces (session_id, created_at, metadata) "
                "VALUES ('odd', '2024-01-02 03:04:05+02:00', '[1,2]')")
    store.query("INSERT INTO session_timesteps (session_id, step_id, step_index, started_at, step_metadata) "
                "VALUES ('odd', 'b', 2, NULL, 'not json'), ('odd', 'a', 0, '2024-01-02T00:00:00.5Z', '{\"x\":1}')")
    got = t.get_session("odd")
    assert got["created_at"] == "2024-01-02T01:04:05Z" and got["metadata"] == {}
    assert [(s["step_id"], s["step_metadata"]) for s in got["session_time_steps"]] == [("a", {"x": 1}), ("b", {})]
    assert got["session_time_steps"][0]["timestamp"] == "2024-01-02T00:00:00.500Z"
    store.query("INSERT INTO session_timesteps (session_id, step_id, step_index) VALUES ('odd', 'c', 'one')")
    with pytest.raises(ValueError, match=r"^database error: column step_index holds TEXT"):
        t.get_session("odd")


# Stored times are RFC 3339: "T", "t" or a space between date and time, "Z", "z" or
# any numeric offset; anything else is "invalid datetime: {}" for the session.
STORED_TIMES = [
    ("2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"),
    ("2024-05-01t08:00:00z", "2024-05-01T08:00:00Z"),
    ("2024-05-01 08:00:00.250-00:00", "2024-05-01T08:00:00.250Z"),
    ("2024-04-30T23:59:60Z", "2024-05-01T00:00:00Z"),
    ("2024-5-1T8:0:2 UTC", "input contains invalid characters"),
    ("2024-05-01T08:00:02 UTC", "input contains invalid characters"),
    ("2024-05-01T08:00:02+0200", "input contains invalid characters"),
    ("24-05-01T08:00:02Z", "input contains invalid characters"),
    ("2024-05-01 T08:00:02Z", "input contains invalid characters"),
    ("2024-05-01T08:00:02", "premature end of input"),
    ("2024-05-01T08:00:02Z ", "trailing input"),
    ("2024-04-31T08:00:02Z", "input is out of range"),
]


@pytest.mark.parametrize("text, expected", STORED_TIMES)
def test_stored_times_are_rfc_3339(store, text, expected):
    store.query("INSERT INTO session_traces (session_id, created_at, metadata) VALUES ('s', ?1, NULL)", [text])
    # A step's times fall back (the time of the read, or absent) instead of failing.
    store.query("INSERT INTO session_timesteps (session_id, step_id, step_index, started_at, completed_at) "
                "VALUES ('s', 'a', 0, ?1, ?1)", [text])
    t = m.SessionTracer(store)
    if expected.endswith("Z"):
        got = t.get_session("s")
        assert got["created_at"] == expected
        step = got["session_time_steps"][0]
        assert step["timestamp"] == expected and step["completed_at"] == expected
        return
    with pytest.raises(ValueError) as e:
        t.get_session("s")
    assert str(e.value) == "internal error: invalid datetime: " + expected
    store.query("UPDATE session_traces SET created_at = '2024-05-01T08:00:00Z'")
    before = datetime.datetime.now(datetime.timezone.utc)
    step = t.get_session("s")["session_time_steps"][0]
    assert step["completed_at"] is None
    assert datetime.datetime.fromisoformat(step["timestamp"].replace("Z", "+00:00")) >= before.replace(microsecond=0)


# ---------------------------------------------------------------- failures leave the store as it was


def test_failed_message_insert_keeps_nothing(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    t.start_timestep("a")
    store.query("CREATE TRIGGER no_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END")
    with pytest.raises(ValueError, match=r"^database error: .*injected"):
        t.record_message(message("lost?"))
    store.query("DROP TRIGGER no_messages")
    t.record_message(message("kept"))
    trace = t.end_session()
    assert [x["content"]["text"] for x in trace["markov_blanket_message_history"]] == ["kept"]
    assert rows(store, "SELECT content FROM messages") == [{"content": "kept"}]


def test_failed_delete_deletes_nothing(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    t.record_event(cais())
    t.end_session()
    store.query("CREATE TRIGGER keep BEFORE DELETE ON session_traces BEGIN SELECT RAISE(ABORT, 'injected'); END")
    with pytest.raises(ValueError, match="injected"):
        t.delete_session("s")
    assert len(rows(store, "SELECT id FROM events")) == 1
    store.query("DROP TRIGGER keep")
    assert t.delete_session("s") is True


def test_failed_counts_keep_the_session_open(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    t.record_event(cais())
    store.query("CREATE TRIGGER no_counts BEFORE UPDATE ON session_traces BEGIN SELECT RAISE(ABORT, 'injected'); END")
    with pytest.raises(ValueError, match="injected"):
        t.end_session()
    assert t.current_session_id() == "s"
    store.query("DROP TRIGGER no_counts")
    trace = t.end_session()
    assert len(trace["event_history"]) == 1
    assert rows(store, "SELECT num_events FROM session_traces") == [{"num_events": 1}]


def test_failed_step_end_keeps_the_step(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    t.start_timestep("a")
    t.record_event(cais())
    store.query("CREATE TRIGGER no_end BEFORE UPDATE ON session_timesteps BEGIN SELECT RAISE(ABORT, 'injected'); END")
    with pytest.raises(ValueError, match="injected"):
        t.end_timestep()
    assert t.current_step_id() is None
    store.query("DROP TRIGGER no_end")
    trace = t.end_session()
    assert [s["step_id"] for s in trace["session_time_steps"]] == ["a"]
    assert len(trace["session_time_steps"][0]["events"]) == 1


def test_failed_save_of_a_whole_session_stores_nothing(store):
    t = m.SessionTracer(store, auto_save=False)
    t.start_session("s")
    t.start_timestep("a")
    t.record_event(cais())
    t.record_message(message())
    store.query("CREATE TRIGGER no_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END")
    with pytest.raises(ValueError, match="injected"):
        t.end_session(save=True)
    for table in ("session_traces", "session_timesteps", "events"):
        assert rows(store, f"SELECT * FROM {table}") == [], table
    store.query("DROP TRIGGER no_messages")
    t.end_session(save=True)  # the session stayed open: a retry stores it once
    assert len(rows(store, "SELECT id FROM events")) == 1 and len(rows(store, "SELECT id FROM messages")) == 1


def test_remote_failure_between_insert_and_id_read_keeps_no_step():
    with HranaServer(token=TOKEN) as srv:
        store = m.LibsqlTraceStorage.turso(srv.url, TOKEN)
        t = m.SessionTracer(store)
        t.start_session("s")
        srv.fail_sql = "SELECT id FROM session_timesteps"
        with pytest.raises(ValueError, match=r"^database error: SQLite error: injected failure"):
            t.start_timestep("a")
        srv.fail_sql = None
        assert store.query("SELECT * FROM session_timesteps") == []
        t.start_timestep("a")
        assert len(store.query("SELECT * FROM session_timesteps")) == 1


@pytest.mark.parametrize("message, quoted", [
    ("short", "short"),
    ("x" * (16 << 20), "x" * 200 + "..."),
    ("\u00e9" * 150, "\u00e9" * 100 + "..."),
    ("a" * 190 + TOKEN + "b" * 40, "a" * 190 + "[token]bbb..."),
], ids=["short", "16 MiB", "two-byte characters", "token at the cut"])
def test_a_server_message_is_quoted_in_part(message, quoted):
    # A statement error of any length gives a text of a bounded one: at most 200 bytes
    # of the server's words, cut on a character boundary, the token never quoted.
    with HranaServer(token=TOKEN) as srv:
        store = m.LibsqlTraceStorage.turso(srv.url, TOKEN)
        srv.fail_sql, srv.fail_message = "SELECT 42", message
        with pytest.raises(ValueError) as e:
            store.query("SELECT 42")
        assert str(e.value) == "database error: " + quoted
        srv.fail_sql = None
        assert store.query("SELECT 42 AS n") == [{"n": 42}]


# ---------------------------------------------------------------- the failure tables' texts


def test_tracer_state_errors(store):
    t = m.SessionTracer(store)
    for call in (t.end_timestep, t.end_session, lambda: t.start_timestep("a"), lambda: t.record_event(cais()),
                 lambda: t.record_message(message()), lambda: t.record_outcome_reward({"total_reward": 1.0}),
                 lambda: t.record_event_reward(1, {"reward_value": 1.0})):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "no active session"
    first = t.start_session()
    assert len(first) == 36 and first == first.lower() and first[14] == "4"
    with pytest.raises(ValueError) as e:
        t.start_session("other")
    assert str(e.value) == f"session already active: {first}"
    with pytest.raises(ValueError) as e:
        t.end_timestep()
    assert str(e.value) == "no active timestep"
    assert t.current_session_id() == first


@pytest.mark.parametrize(
    "event, kind",
    [
        ({**EVENT_BASE, "model_name": "m", "reward": 1.0}, "cais"),
        ({**EVENT_BASE, "reward": 1.0, "actions": [1]}, "environment"),
        ({**EVENT_BASE, "actions": [1]}, "runtime"),
        ({**EVENT_BASE, "event_type": "runtime", "model_name": "m"}, "runtime"),
    ],
)
def test_event_kind_inference(store, event, kind):
    t = m.SessionTracer(store)
    t.start_session()
    before = dict(event)
    t.record_event(event)
    assert event == before
    assert rows(store, "SELECT event_type FROM events") == [{"event_type": kind}]


def test_record_argument_errors(store):
    t = m.SessionTracer(store)
    t.start_session()
    for bad in ({}, [], [1], {"system_instance_id": "x"}):
        with pytest.raises(ValueError) as e:
            t.record_event(bad)
        assert str(e.value) == "unable to infer tracing event_type"
    with pytest.raises(ValueError, match="unknown variant"):
        t.record_event({**EVENT_BASE, "event_type": "bogus"})
    with pytest.raises(ValueError):
        t.record_event({**EVENT_BASE, "event_type": None})
    with pytest.raises(ValueError):
        t.record_event(m.LMCAISEvent(**EVENT_BASE, model_name="x"))
    t.record_event(m.LMCAISEvent(**EVENT_BASE, model_name="x").to_dict())
    with pytest.raises(ValueError, match="missing field `total_reward`"):
        t.record_outcome_reward({})
    with pytest.raises(ValueError, match="dict keys must have type str"):
        t.start_timestep("a", metadata={1: 2})
    with pytest.raises(ValueError):
        t.start_session(metadata=[1])
    assert t.current_step_id() is None  # a failed conversion changes nothing


class FullWay(dict):
    """A dict subclass: never read in place, so it takes the conversion to a JSON value
    and the record reader, the way any argument once took."""


SAME_EVENTS = [
    cais(cost_usd=float("inf"), latency_ms=250, provider="openai", output_tokens=0, total_tokens=2**31 - 1,
         metadata={"big": 2**64 - 1, "neg": -2**63, "nested": {"t": (1, [2.5, None, True])}, "nan": float("nan")},
         event_metadata=[{"k": "ü ✓"}], call_records=({"call_id": "c", "api_type": "chat"},), span_id="s"),
    {**EVENT_BASE, "event_type": "environment", "reward": float("nan"), "terminated": True, "unknown": {1, 2}},
    {"event_type": "runtime", "system_instance_id": "r", "time_record": {"event_time": float("-inf")},
     "actions": (1, 2)},
    {**EVENT_BASE, "event_type": "cais", "time_record": [3.5, None], "ignored": [{"deep": ()}]},
]

SAME_MESSAGES = [
    message("héllo", metadata={"a": [1, (2,)], "b": None}),
    {"content": {"json_payload": '{"a":1}', "text": None}, "message_type": "tool",
     "time_record": {"event_time": 1.0, "message_time": 2}},
]

EVENT_REFUSALS = [
    cais(input_tokens=-1), cais(input_tokens=2**64), cais(input_tokens=1.5), cais(model_name=5),
    cais(time_record={"event_time": "soon"}), cais(time_record={}), cais(extra=b"x"), cais(model_name="\ud800"),
    cais(metadata={1: 2}), cais(metadata=[1]), cais(event_type="environment", reward="r"), cais(event_type=None),
    cais(event_type="bogus"), cais(event_type="runtime", actions={"a": 1}), cais(call_records=[{"call_id": 1}]),
]

MESSAGE_REFUSALS = [
    {}, [], message(content=5), {"content": {"text": 5}, "message_type": "user"},
    message(message_type=None), message(metadata={"x": {1, 2}, "y": b""}), message(time_record={"event_time": []}),
]


def test_records_read_in_place_match_the_full_way(store):
    """A plain event or message dict is read into its record in place; the rows stored and
    the errors raised are those of the same dict taken the full way."""
    t = m.SessionTracer(store)
    t.start_session("in-place")
    t.start_timestep("s")
    for e in SAME_EVENTS:
        t.record_event(e)
        t.record_event(FullWay(e))
    for msg in SAME_MESSAGES:
        t.record_message(msg)
        t.record_message(FullWay(msg))
    events = rows(store, "SELECT * FROM events ORDER BY id")
    assert len(events) == 2 * len(SAME_EVENTS)
    for plain, full in zip(events[::2], events[1::2]):
        assert {k: v for k, v in plain.items() if k != "id"} == {k: v for k, v in full.items() if k != "id"}
    messages = rows(store, "SELECT message_type, content, metadata FROM messages ORDER BY id")
    assert messages[::2] == messages[1::2] and len(messages) == 2 * len(SAME_MESSAGES)
    trace = t.end_session()
    history = trace["event_history"]
    assert history[::2] == history[1::2]
    for bad in EVENT_REFUSALS:
        with pytest.raises(ValueError) as plain:
            t.record_event(bad)
        with pytest.raises(ValueError) as full:
            t.record_event(FullWay(bad))
        assert str(plain.value) == str(full.value), bad
    for bad in MESSAGE_REFUSALS:
        with pytest.raises(ValueError) as plain:
            t.record_message(bad)
        with pytest.raises((ValueError, TypeError)) as full:
            t.record_message(FullWay(bad) if isinstance(bad, dict) else bad)
        assert type(plain.value) is type(full.value) and str(plain.value) == str(full.value), bad


def test_argument_types(store):
    with pytest.raises(TypeError, match="storage"):
        m.SessionTracer("file.db")
    with pytest.raises(TypeError, match="auto_save"):
        m.SessionTracer(auto_save=1)
    t = m.SessionTracer(store, auto_save=None)
    t.start_session()
    assert isinstance(t.record_event(cais()), int)  # auto_save None keeps it on
    with pytest.raises(TypeError, match="save"):
        t.end_session(save=None)
    with pytest.raises(OverflowError):
        t.start_timestep("a", turn_number=2**31)
    with pytest.raises(TypeError, match="auth_token"):
        m.SessionTracer.turso("libsql://example.invalid", None)
    with pytest.raises(TypeError):
        m.LibsqlTraceStorage()
    with pytest.raises(TypeError, match="path"):
        m.LibsqlTraceStorage.file(5)


def test_record_message_takes_the_time_of_the_call(store):
    t = m.SessionTracer(store)
    t.start_session()
    t.record_message({"content": {"json_payload": '{"a":1}'}, "message_type": "tool",
                      "time_record": {"event_time": 5.0, "message_time": 3}})
    trace = t.end_session()
    tr = trace["markov_blanket_message_history"][0]["time_record"]
    assert tr["event_time"] > 1e9 and tr["message_time"] is None
    assert rows(store, "SELECT content, message_time FROM messages") == [{"content": '{"a":1}', "message_time": None}]


# ---------------------------------------------------------------- close


def test_close_closes(store):
    t = m.SessionTracer(store)
    t.start_session("s")
    assert store.close() is None
    store.close()
    for call in (lambda: store.query("SELECT 1"), store.initialize, lambda: t.record_event(cais()),
                 lambda: t.get_session("s")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "database error: the database connection is closed"


# ---------------------------------------------------------------- files and locations


def test_file_store_is_private_and_uses_wal(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = m.LibsqlTraceStorage.file("traces.db")
    assert stat.S_IMODE(os.stat("traces.db").st_mode) == 0o600
    assert store.query("PRAGMA journal_mode") == [{"journal_mode": "wal"}]
    tables = {r["name"] for r in store.query("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert {"session_traces", "session_timesteps", "events", "messages", "outcome_rewards", "event_rewards"} <= tables
    # file() names a file whatever the path looks like.
    for name in (":memory:", "file:x.db?mode=memory"):
        s = m.LibsqlTraceStorage.file(name)
        s.query("CREATE TABLE marker (x)")
        assert os.path.exists(name), name
        assert m.LibsqlTraceStorage.file(name).query("SELECT name FROM sqlite_master WHERE name = 'marker'")
    with pytest.raises(ValueError, match=r"^database error: "):
        m.LibsqlTraceStorage.file("https://example.invalid/db")  # no directory "https:"
    with pytest.raises(ValueError, match=r"^database error: "):
        m.LibsqlTraceStorage.file(str(tmp_path / "missing-dir" / "x.db"))
    # A plain path through turso() is a local file; the token plays no part.
    m.SessionTracer.turso("other.db", "unused").start_session("t")
    assert m.LibsqlTraceStorage.file("other.db").query("SELECT session_id FROM session_traces") == [{"session_id": "t"}]
    # An existing file keeps its rows and its own mode.
    os.chmod("other.db", 0o640)
    m.SessionTracer.file("other.db")
    assert stat.S_IMODE(os.stat("other.db").st_mode) == 0o640


@pytest.mark.parametrize("opener", [m.LibsqlTraceStorage.file, m.SessionTracer.file,
                                    lambda p: m.LibsqlTraceStorage.turso(p, "unused")])
def test_a_new_database_through_a_dangling_link_is_private(tmp_path, opener):
    """The link's target is made by the opening (SQLite follows the link), and it, its
    write-ahead log and its shared-memory file are private whatever the umask leaves."""
    links, data = tmp_path / "links", tmp_path / "data"
    links.mkdir()
    data.mkdir()
    os.symlink(data / "traces.db", links / "hop")  # a chain of two links
    os.symlink(links / "hop", links / "traces.db")
    old = os.umask(0o022)
    try:
        opened = opener(str(links / "traces.db"))
        tracer = opened if isinstance(opened, m.SessionTracer) else m.SessionTracer(opened)
        tracer.start_session("s")
        tracer.start_timestep("t")
        tracer.record_message(message())
        files = sorted(os.listdir(data))
        assert files == ["traces.db", "traces.db-shm", "traces.db-wal"]
        assert {f: mode(data / f) for f in files} == {f: 0o600 for f in files}
        assert sorted(os.listdir(links)) == ["hop", "traces.db"]
        assert os.path.islink(links / "traces.db")
        del tracer, opened
        # Opened again through the link: the rows are there, the modes unchanged.
        assert m.LibsqlTraceStorage.file(str(links / "traces.db")).query(
            "SELECT count(*) AS n FROM messages") == [{"n": 1}]
        assert mode(data / "traces.db") == 0o600
        # A link into a directory that does not exist fails as the missing directory does.
        os.symlink(tmp_path / "nowhere" / "x.db", links / "bad.db")
        with pytest.raises(ValueError, match=r"^database error: "):
            opener(str(links / "bad.db"))
        assert not (tmp_path / "nowhere").exists()
    finally:
        os.umask(old)


def test_embedded_safety_settings(tmp_path):
    store = m.LibsqlTraceStorage.file(str(tmp_path / "t.db"))
    with pytest.raises(ValueError, match=r"^database error: not authorized"):
        store.query("SELECT load_extension('libm.so.6')")
    store.query("PRAGMA writable_schema = ON")  # ignored in defensive mode
    with pytest.raises(ValueError, match=r"^database error: table sqlite_master may not be modified"):
        store.query("UPDATE sqlite_master SET sql = 'x' WHERE name = 'events'")
    with pytest.raises(ValueError, match=r"^database error: only one statement"):
        store.query("SELECT 1; DROP TABLE events")
    assert store.query("SELECT count(*) AS n FROM events") == [{"n": 0}]
    # The caller's text runs as given; values only arrive as bound parameters.
    assert store.query("SELECT ?1 AS v", ["'); DROP TABLE events; --"]) == [{"v": "'); DROP TABLE events; --"}]


def test_existing_table_without_a_column(tmp_path):
    path = str(tmp_path / "old.db")
    import sqlite3
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, timestep_id INTEGER, "
                  "message_type TEXT, content TEXT, event_time REAL, message_time INTEGER)")
    t = m.SessionTracer.file(path)
    t.start_session("s")
    with pytest.raises(ValueError, match=r"^database error: .*metadata"):
        t.record_message(message())


# ---------------------------------------------------------------- remote specifics


def test_remote_token_only_in_the_bearer_header():
    with HranaServer(token=TOKEN) as srv:
        t = m.SessionTracer.turso(srv.url + "/", TOKEN)
        t.start_session("s")
        t.query("SELECT 1")
        assert srv.requests
        for req in srv.requests:
            assert req["path"] == "/v3/pipeline"
            assert req["headers"]["Authorization"] == f"Bearer {TOKEN}"
            assert TOKEN not in req["path"] and TOKEN not in json.dumps(req["body"])
        with pytest.raises(ValueError) as e:
            m.LibsqlTraceStorage.turso(srv.url, "wrong-token-value")
        assert str(e.value).startswith("database error: ") and "401" in str(e.value)
        assert "wrong-token-value" not in str(e.value)
        port = srv.port
    with pytest.raises(ValueError) as e:
        m.LibsqlTraceStorage.turso(f"http://127.0.0.1:{port}?authToken={TOKEN}", TOKEN)
    assert str(e.value).startswith("database error: ") and TOKEN not in str(e.value)


def test_concurrent_threads_on_one_tracer(store):
    # Calls that find the tracer or the store busy wait for it; each keeps what it was given.
    t = m.SessionTracer(store)
    t.start_session("busy")
    t.start_timestep("step")
    ids, message_ids, errors = [], [], []

    def work(k):
        try:
            for i in range(20):
                ids.append(t.record_event(cais(metadata={"k": k, "i": i})))
                message_ids.append(t.record_message(message(f"{k}-{i}")))
                if i % 5 == 0:
                    rows(store, "SELECT count(*) AS n FROM events")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    assert len(set(ids)) == 80 and len(set(message_ids)) == 80
    trace = t.end_session()
    assert len(trace["event_history"]) == 80
    assert len(trace["markov_blanket_message_history"]) == 80
    assert len(trace["session_time_steps"][0]["events"]) == 80
    want = sorted(f"{k}-{i}" for k in range(4) for i in range(20))
    assert sorted(r["content"] for r in rows(store, "SELECT content FROM messages")) == want
    assert sorted(json.loads(r["metadata"])["i"] for r in rows(store, "SELECT metadata FROM events")) == \
        sorted(i for _ in range(4) for i in range(20))
    assert rows(store, "SELECT num_events, num_messages FROM session_traces") == \
        [{"num_events": 80, "num_messages": 80}]


JUDGE = r"""
import json, sys, libsql
url, token = sys.argv[1], sys.argv[2]
conn = libsql.connect(url, auth_token=token)
out = {}
out["events"] = conn.execute(
    "SELECT event_type, cost_cents, reward, metadata FROM events ORDER BY id").fetchall()
out["steps"] = conn.execute("SELECT step_id, step_index, turn_number FROM session_timesteps").fetchall()
conn.execute("CREATE TABLE judged (b BLOB, r REAL, t TEXT, i INTEGER)")
conn.execute("INSERT INTO judged VALUES (?, ?, ?, ?)", (b"\x00\xfe", 2.5, "tx", -7))
conn.commit()
print(json.dumps(out))
"""


def test_libsql_client_agrees_with_the_stand_in():
    with HranaServer(token=TOKEN) as srv:
        t = m.SessionTracer.turso(srv.url, TOKEN)
        t.start_session("judge")
        t.start_timestep("a", turn_number=2)
        t.record_event(cais(cost_usd=0.0049, metadata={"z": 1}))
        t.record_event({**EVENT_BASE, "reward": -0.5})
        t.end_session()
        # The independent client holds the interpreter lock while it waits: a child process.
        r = subprocess.run([sys.executable, "-c", JUDGE, srv.url, TOKEN], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        seen = json.loads(r.stdout)
        assert seen["events"] == [["cais", 0, None, '{"z":1}'], ["environment", None, -0.5, "{}"]]
        assert seen["steps"] == [["a", 0, 2]]
        assert t.query("SELECT * FROM judged") == [{"b": [0, 254], "i": -7, "r": 2.5, "t": "tx"}]


# ---------------------------------------------------------------- cost and provider


@pytest.mark.parametrize(
    "name, inp, out, cost",
    [
        ("  GPT-4\t", 1000, 1000, 0.09),
        ("azure/gpt-4-turbo-2024", 1000, 1000, 0.04),
        ("gpt-4o", 2000, 0, 0.06),
        ("gpt-4-0613", 0, 1000, 0.06),
        ("anthropic/claude-3-opus-20240229", 1000, 0, 0.015),
        ("claude-3-5-sonnet", 1000, 1000, None),
        ("gpt-3.5-turbo", 0, 0, 0.0),
        ("claude-3-haiku", -1000, 0, -0.00025),
        ("", 1, 1, None),
        (" \u3000 ", 1, 1, None),
        ("llama-3", 1, 1, None),
    ],
)
def test_calculate_cost(name, inp, out, cost):
    got = m.tracing_calculate_cost(name, inp, out)
    if cost is None:
        assert got is None
    else:
        assert math.isclose(got, cost, rel_tol=1e-12, abs_tol=1e-15)


@pytest.mark.parametrize(
    "name, provider",
    [
        (None, "unknown"), ("", "unknown"), ("   ", "unknown"), ("GPT-4", "openai"), ("text-ada-001", "openai"),
        ("azure-gpt-4", "openai"), ("azure-llama", "azure"), ("Claude-2", "anthropic"), ("gemini-pro", "google"),
        ("my-bard-model", "google"), ("codellama", "local"), ("MIXTRAL", "local"), ("something", "unknown"),
    ],
)
def test_detect_provider(name, provider):
    assert m.tracing_detect_provider(name) == provider
    assert m.tracing_detect_provider() == "unknown"


def test_cost_argument_types():
    with pytest.raises(TypeError):
        m.tracing_calculate_cost(None, 1, 1)
    with pytest.raises(OverflowError):
        m.tracing_calculate_cost("gpt-4", 2**63, 1)


# ---------------------------------------------------------------- Ctrl-C within a statement of the store

_STATEMENT_CHILD = """
import json, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
import orvex_ai_py as m
from support.frames import act_in_call

what, path = sys.argv[1], sys.argv[2]
tracer = m.SessionTracer.file(path)
count = lambda: tracer.query("SELECT count(*) AS n FROM messages WHERE session_id = 'big'")[0]["n"]
out = {"messages_before": count()}


def statement():
    if what == "delete":
        tracer.delete_session("big")
    elif what == "locked":
        tracer.start_session("blocked")  # a fixed statement: waits for the parent's write lock
    else:  # the caller's own SQL (run off the main thread), waiting for the lock the same way
        tracer.query("INSERT INTO messages (session_id, message_type, content) VALUES ('big', 'user', 'x')")


act_in_call(threading.main_thread(), "statement", lambda: print("inside", flush=True))
try:
    statement()
    out["raised"] = None
except KeyboardInterrupt:
    out["raised"] = "KeyboardInterrupt"
print("answered", flush=True)
if what != "delete":
    sys.stdin.readline()  # the parent has let its lock go
out["messages_after"] = count()
out["whole"] = tracer.get_session("big") is not None
out["current"] = tracer.current_session_id()
tracer.start_session("after")
tracer.start_timestep("s")
tracer.end_session()
out["deleted_after"] = tracer.delete_session("after")
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("what", ["delete", "locked", "query"])
def test_ctrl_c_within_a_statement_ends_it_and_undoes_it(tmp_path, what):
    """Ctrl-C from another process into a long delete_session (800,000 messages, most of
    a second of deleting here) or into a statement, the store's own or the caller's,
    that waits for another connection's write lock (held until the child has answered,
    so the statement cannot end by itself): KeyboardInterrupt, nothing of the statement
    done (the session whole), and the store answers afterwards."""
    path = str(tmp_path / "traces.db")
    n = 800_000 if what == "delete" else 10
    big_session(path, n)
    lock = None
    if what != "delete":
        lock = sqlite3.connect(path, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", _STATEMENT_CHILD, what, path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        with killed_after(proc, 60):
            assert proc.stdout.readline().strip() == "inside"
            proc.send_signal(signal.SIGINT)
            assert proc.stdout.readline().strip() == "answered"
        if lock is not None:
            lock.execute("ROLLBACK")
            lock.close()
            lock = None
        out, _ = proc.communicate("go\n", timeout=60)
        assert proc.returncode == 0, out
    finally:
        if lock is not None:
            lock.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    got = json.loads(out)
    assert got == {"messages_before": n, "raised": "KeyboardInterrupt", "messages_after": n, "whole": True,
                   "current": None, "deleted_after": True}
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert con.execute("SELECT session_id FROM session_traces ORDER BY session_id").fetchall() == [("big",)]
    finally:
        con.close()
