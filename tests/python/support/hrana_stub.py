"""A stand-in libSQL server for the tests: Hrana over HTTP on 127.0.0.1, on Python's sqlite3.

    server = HranaServer(token="secret")   # start(); .url is "http://127.0.0.1:<port>"
    ...
    server.stop()

Run as a script (``python3 hrana_stub.py [token]``) it prints "PORT <port>" and serves
until stdin closes.

Speaks versions 2 and 3 of Hrana over HTTP:
  GET  /, /v2, /v3           200 (version checks)
  POST /v2/pipeline, /v3/pipeline
       {"baton", "requests": [...]} -> {"baton", "base_url", "results": [...]}
       requests: execute, batch (with step conditions ok/error/not/and/or/is_autocommit),
       sequence, describe, store_sql, close_sql, get_autocommit, close
  POST /v3/cursor
       {"baton", "batch": {"steps": [...]}} -> newline-delimited JSON: the head
       {"baton", "base_url"}, then step_begin / row / step_end / step_error entries
Values are typed ({"type": "integer", "value": "1"}, "float", "text", "blob" with
unpadded Base64, "null"); a float that is not finite is sent with a null value.
Statements take positional "args" and/or "named_args" ({"name": ":a", "value": ...}).
Engine failures are pipeline results {"type": "error", "error": {"message", "code"}}.

Every stream (a baton) has its own sqlite3 connection to one database file, so
transactions behave as on a real server; a pipeline without a "close" request keeps its
stream and answers with a baton.

Test hooks:
  token          requests without "Authorization: Bearer <token>" get 401
  fail_sql       statements whose text contains this substring fail (an injected fault)
  fail_message   the error message of those failures ("SQLite error: injected failure")
  requests       every request received: {"path", "headers", "body"}
"""

import base64
import json
import math
import secrets
import sqlite3
import sys
import tempfile
import threading
import os
import re

if __package__ in (None, ""):  # run as a script: the folder above holds the support package
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402


class HranaError(Exception):
    def __init__(self, message, code="SQLITE_ERROR"):
        super().__init__(message)
        self.message = message
        self.code = code


def decode_value(v):
    t = v.get("type")
    if t == "null":
        return None
    if t == "integer":
        return int(v["value"])
    if t == "float":
        x = v.get("value")
        return None if x is None else float(x)
    if t == "text":
        return v["value"]
    if t == "blob":
        text = v["base64"]
        return base64.b64decode(text + "=" * (-len(text) % 4))
    raise HranaError(f"unknown value type {t!r}", "HRANA_PROTO_ERROR")


def encode_value(x):
    if x is None:
        return {"type": "null"}
    if isinstance(x, bool):
        return {"type": "integer", "value": str(int(x))}
    if isinstance(x, int):
        return {"type": "integer", "value": str(x)}
    if isinstance(x, float):
        return {"type": "float", "value": x if math.isfinite(x) else None}
    if isinstance(x, str):
        return {"type": "text", "value": x}
    if isinstance(x, (bytes, bytearray, memoryview)):
        return {"type": "blob", "base64": base64.b64encode(bytes(x)).decode().rstrip("=")}
    raise TypeError(type(x))


class Stream:
    def __init__(self, server):
        self.conn = sqlite3.connect(server.db_path, isolation_level=None, check_same_thread=False, timeout=5)
        self.sqls = {}

    def close(self):
        try:
            if self.conn.in_transaction:
                self.conn.execute("ROLLBACK")
        finally:
            self.conn.close()


class HranaServer:
    def __init__(self, token=None, db_path=None):
        self.token = token
        self.fail_sql = None
        self.fail_message = "SQLite error: injected failure"
        self.requests = []
        self._tmp = None
        if db_path is None:
            self._tmp = tempfile.TemporaryDirectory()
            db_path = os.path.join(self._tmp.name, "remote.db")
        self.db_path = db_path
        self._streams = {}
        self._lock = threading.Lock()
        self.httpd = StandInServer(self._handler())
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = None

    def start(self):
        self._thread = serve(self.httpd)
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        with self._lock:
            for s in self._streams.values():
                s.close()
            self._streams.clear()
        if self._tmp:
            self._tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ statements

    def _sql_of(self, stream, stmt):
        if "sql" in stmt and stmt["sql"] is not None:
            return stmt["sql"]
        sql_id = stmt.get("sql_id")
        if sql_id in stream.sqls:
            return stream.sqls[sql_id]
        raise HranaError(f"SQL text {sql_id} not found", "SQL_NOT_FOUND")

    def _execute(self, stream, stmt):
        sql = self._sql_of(stream, stmt)
        if self.fail_sql and self.fail_sql in sql:
            raise HranaError(self.fail_message, "SQLITE_ERROR")
        args = [decode_value(a) for a in stmt.get("args") or []]
        named = {}
        for na in stmt.get("named_args") or []:
            name = na["name"]
            if name[:1] in (":", "@", "$"):
                name = name[1:]
            named[name] = decode_value(na["value"])
        if args and named:
            raise HranaError("mixing positional and named arguments is not supported", "ARGS_INVALID")
        params = named if named else args
        try:
            cur = stream.conn.execute(sql, params)
            rows = cur.fetchall() if stmt.get("want_rows", True) else []
        except sqlite3.Warning as e:
            raise HranaError(f"SQLite error: {e}", "SQLITE_ERROR")
        except sqlite3.Error as e:
            raise HranaError(f"SQLite error: {e}", getattr(e, "sqlite_errorname", "SQLITE_ERROR"))
        cols = [{"name": d[0], "decltype": None} for d in (cur.description or [])]
        return {
            "cols": cols,
            "rows": [[encode_value(x) for x in row] for row in rows],
            "affected_row_count": max(cur.rowcount, 0),
            "last_insert_rowid": None if cur.lastrowid is None else str(cur.lastrowid),
            "rows_read": 0,
            "rows_written": 0,
            "query_duration_ms": 0.0,
        }

    def _cond(self, stream, cond, results, errors):
        if cond is None:
            return True
        t = cond["type"]
        if t == "ok":
            return results[cond["step"]] is not None
        if t == "error":
            return errors[cond["step"]] is not None
        if t == "not":
            return not self._cond(stream, cond["cond"], results, errors)
        if t == "and":
            return all(self._cond(stream, c, results, errors) for c in cond["conds"])
        if t == "or":
            return any(self._cond(stream, c, results, errors) for c in cond["conds"])
        if t == "is_autocommit":
            return not stream.conn.in_transaction
        raise HranaError(f"unknown condition {t!r}", "HRANA_PROTO_ERROR")

    def _batch(self, stream, batch, on_step=None):
        steps = batch["steps"]
        results = [None] * len(steps)
        errors = [None] * len(steps)
        for i, step in enumerate(steps):
            if not self._cond(stream, step.get("condition"), results, errors):
                continue
            try:
                results[i] = self._execute(stream, step["stmt"])
            except HranaError as e:
                errors[i] = {"message": e.message, "code": e.code}
            if on_step:
                on_step(i, results[i], errors[i])
        return {"step_results": results, "step_errors": errors}

    def _describe(self, stream, req):
        sql = self._sql_of(stream, req)
        # sqlite3 does not expose a prepared statement's parameters and columns: the
        # parameters are read from the text (enough for the statements the tests send),
        # the columns from a run inside a savepoint that is rolled back.
        params, named, count = [], {}, 0
        for m in re.finditer(r"\?(\d*)|([:@$][A-Za-z_][A-Za-z0-9_]*)", sql):
            if m.group(2):
                if m.group(2)[1:] not in named:
                    named[m.group(2)[1:]] = None
                    params.append({"name": m.group(2)})
            else:
                count = max(count + 1, int(m.group(1) or 0))
                params.append({"name": None})
        conn = stream.conn
        conn.execute("SAVEPOINT hrana_describe")
        try:
            cur = conn.execute(sql, named if named else [None] * count)
            cols = [{"name": d[0], "decltype": None} for d in (cur.description or [])]
        except sqlite3.Error as e:
            raise HranaError(f"SQLite error: {e}")
        finally:
            conn.execute("ROLLBACK TO hrana_describe")
            conn.execute("RELEASE hrana_describe")
        head = sql.lstrip().split(None, 1)[0].upper() if sql.strip() else ""
        return {"params": params, "cols": cols, "is_explain": head == "EXPLAIN",
                "is_readonly": head in ("SELECT", "VALUES", "WITH")}

    def _request(self, stream, req):
        t = req["type"]
        if t == "execute":
            return {"type": "execute", "result": self._execute(stream, req["stmt"])}
        if t == "batch":
            return {"type": "batch", "result": self._batch(stream, req["batch"])}
        if t == "sequence":
            sql = self._sql_of(stream, req)
            if self.fail_sql and self.fail_sql in sql:
                raise HranaError(self.fail_message)
            try:
                stream.conn.executescript(sql)
            except sqlite3.Error as e:
                raise HranaError(f"SQLite error: {e}")
            return {"type": "sequence"}
        if t == "describe":
            return {"type": "describe", "result": self._describe(stream, req)}
        if t == "store_sql":
            stream.sqls[req["sql_id"]] = req["sql"]
            return {"type": "store_sql"}
        if t == "close_sql":
            stream.sqls.pop(req["sql_id"], None)
            return {"type": "close_sql"}
        if t == "get_autocommit":
            return {"type": "get_autocommit", "is_autocommit": not stream.conn.in_transaction}
        if t == "close":
            return {"type": "close"}
        raise HranaError(f"unknown request {t!r}", "HRANA_PROTO_ERROR")

    def _open_stream(self, baton):
        with self._lock:
            if baton is None:
                return Stream(self)
            stream = self._streams.pop(baton, None)
        if stream is None:
            raise HranaError("stream not found", "STREAM_EXPIRED")
        return stream

    def _keep_stream(self, stream, closed):
        if closed:
            stream.close()
            return None
        baton = secrets.token_hex(16)
        with self._lock:
            self._streams[baton] = stream
        return baton

    def pipeline(self, body):
        stream = self._open_stream(body.get("baton"))
        results = []
        closed = False
        for req in body.get("requests", []):
            if closed:
                results.append({"type": "error", "error": {"message": "stream is closed", "code": "STREAM_CLOSED"}})
                continue
            try:
                results.append({"type": "ok", "response": self._request(stream, req)})
            except HranaError as e:
                results.append({"type": "error", "error": {"message": e.message, "code": e.code}})
            if req["type"] == "close":
                closed = True
        return {"baton": self._keep_stream(stream, closed), "base_url": None, "results": results}

    def cursor(self, body):
        stream = self._open_stream(body.get("baton"))
        entries = []

        def on_step(i, result, error):
            if error is not None:
                entries.append({"type": "step_error", "step": i, "error": error})
                return
            entries.append({"type": "step_begin", "step": i, "cols": result["cols"]})
            for row in result["rows"]:
                entries.append({"type": "row", "row": row})
            entries.append({"type": "step_end", "affected_row_count": result["affected_row_count"],
                            "last_insert_rowid": result["last_insert_rowid"]})

        self._batch(stream, body["batch"], on_step)
        head = {"baton": self._keep_stream(stream, False), "base_url": None}
        return "\n".join(json.dumps(x) for x in [head] + entries) + "\n"

    # ------------------------------------------------------------ HTTP

    def _handler(self):
        server = self

        class Handler(StandInHandler):
            def _send(self, status, body, ctype="application/json"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _authorized(self):
                if server.token is None:
                    return True
                return self.headers.get("Authorization") == f"Bearer {server.token}"

            def do_GET(self):
                server.requests.append({"path": self.path, "headers": dict(self.headers.items()), "body": None})
                if self.path in ("/", "/v2", "/v3", "/health", "/version"):
                    self._send(200, "ok", "text/plain")
                else:
                    self._send(404, "not found", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    body = None
                server.requests.append({"path": self.path, "headers": dict(self.headers.items()), "body": body})
                if not self._authorized():
                    self._send(401, json.dumps({"error": "Unauthorized"}))
                    return
                if body is None:
                    self._send(400, json.dumps({"error": "the body is not JSON"}))
                    return
                try:
                    if self.path in ("/v2/pipeline", "/v3/pipeline"):
                        self._send(200, json.dumps(server.pipeline(body)))
                    elif self.path == "/v3/cursor":
                        self._send(200, server.cursor(body), "text/plain")
                    else:
                        self._send(404, json.dumps({"error": "not found"}))
                except HranaError as e:
                    self._send(400, json.dumps({"error": e.message, "code": e.code}))

        return Handler


if __name__ == "__main__":
    srv = HranaServer(token=sys.argv[1] if len(sys.argv) > 1 else None).start()
    print(f"PORT {srv.port}", flush=True)
    sys.stdin.read()
    srv.stop()
