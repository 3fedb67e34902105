"""Trace files made in bulk, for tests that need a session too large to write call by call."""

import sqlite3

import orvex_ai_py as m


def big_session(path, n):
    """A trace file at `path` holding session "big" with `n` messages, written in bulk."""
    t = m.SessionTracer.file(str(path))
    t.start_session("big")
    t.start_timestep("s")
    t.end_session()
    con = sqlite3.connect(path)
    try:
        con.execute("PRAGMA synchronous=OFF")
        con.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                    "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time) "
                    "SELECT 'big', 1, 'user', 'm' || x, 0.0 FROM c", (n,))
        con.commit()
    finally:
        con.close()
