#!/usr/bin/env python3
"""Runs the module's process-life patterns many times in fresh interpreters and counts
how each run ended: interpreter exit with daemon threads inside calls (HTTPS with a TLS
handshake per call, quick-tunnel opens, mixed ends), forks while other threads write
trace stores, forks while other threads use Python's sqlite3 (no store opened in the
parent; the children's own ends are summed), and a fork from a signal handler during a
call.

A tool, not a test: the suite runs a few iterations of each pattern; this runs as many
as asked and prints k of n per pattern. The module imported is the one on PYTHONPATH,
so the same command measures two builds side by side:

    PYTHONPATH=build/dev:python python3 tests/python/support/life_stress.py -n 50
    PYTHONPATH=/work/baseline/lib:/work/baseline/python python3 tests/python/support/life_stress.py -n 50

Options: -n runs per pattern, -j runs at once, -p patterns (prefixes, comma-separated;
default all), --cpu N pins every run to CPU N (taskset), --writers N parent threads
writing trace stores in the fork patterns, --alternate "A;B" runs two PYTHONPATHs
alternately, run by run, and prints a column for each, --python P runs them with the
interpreter P, -v prints each bad run.
"""

import argparse
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from support.http_base import StandInHandler, StandInServer, serve  # noqa: E402

# ---------------------------------------------------------------- stand-ins


class _Handler(StandInHandler):
    def do_GET(self):
        if self.path.startswith("/hang"):
            time.sleep(30)
        body = b'{"ok": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if self.path.startswith("/close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


class _Server(StandInServer):
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass


def start_server(certs=None):
    server = _Server(_Handler)
    if certs:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(certs.cert), str(certs.key))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    serve(server)
    return server


# ---------------------------------------------------------------- the patterns' children

EXIT_CHILD = textwrap.dedent(
    """
    import atexit, gc, sys, threading, time
    import orvex_ai_py as m

    kind, end, base, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    entered = threading.Semaphore(0)

    def https():
        while True:
            m.HttpClient(base, "k", 30).get_json("/close")
            entered.release()

    def quick():
        while True:
            url, h = m.open_quick_tunnel(port, 5.0)
            entered.release()
            m.stop_tunnel(h)

    work = {"https": https, "quick": quick}[kind]
    for _ in range(4):
        threading.Thread(target=work, daemon=True).start()
    if not entered.acquire(timeout=20):
        sys.exit("no call got going")
    time.sleep(0.3)

    if end == "atexit":
        atexit.register(lambda: m.HttpClient(base, "k", 5).get_json("/close") if kind == "https" else None)
    elif end == "collect":
        class Cycle:
            def __del__(self):
                if kind == "https":
                    m.HttpClient(base, "k", 5).get_json("/close")
        c = Cycle()
        c.me = c
        del c
        gc.disable()  # left for the interpreter's last collection
    elif end == "sys.exit":
        sys.exit(7)
    """
)

# The forking children's wait for a child of theirs: its status, or None once it is
# killed for taking longer than `seconds`.
WAIT_FOR = textwrap.dedent(
    """
    import os, signal, time

    def wait_for(pid, seconds):
        deadline = time.monotonic() + seconds
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return None
            time.sleep(0.005)
    """
)

FORK_CHILD = WAIT_FOR + textwrap.dedent(
    """
    import multiprocessing, os, signal, sys, threading, time, warnings
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
    import orvex_ai_py as m

    kind, db = sys.argv[1], sys.argv[2] + "-%d" % os.getpid()  # files of this run alone
    base = sys.argv[4] if len(sys.argv) > 4 else ""
    stop = threading.Event()

    def writer(i):
        store = m.LibsqlTraceStorage.file("%s-%d.db" % (db, i)) if i % 2 else m.LibsqlTraceStorage.memory()
        t = m.SessionTracer(store)
        n = 0
        while not stop.is_set():
            n += 1
            t.start_session("s%d-%d" % (i, n))
            t.start_timestep("a")
            t.record_event({"system_instance_id": "x", "time_record": {"event_time": 1.0}, "reward": 1.0})
            t.record_message({"content": {"text": "hi" * 50}, "message_type": "user", "time_record": {"event_time": 1.0}})
            t.end_session()

    def https(i):
        client = m.HttpClient(base, "k", 30)
        while not stop.is_set():
            client.get_json("/close")

    def task(i):
        if kind == "https":
            return [m.HttpClient(base, "k", 10).get_json("/close")["ok"] for _ in range(3)] and "c%d" % i
        store = m.LibsqlTraceStorage.memory()
        t = m.SessionTracer(store)
        t.start_session("c%d" % i)
        t.record_event({"system_instance_id": "x", "time_record": {"event_time": 1.0}, "reward": 1.0})
        return t.end_session()["session_id"]

    threads = [threading.Thread(target=https if kind == "https" else writer, args=(i,), daemon=True)
               for i in range(int(sys.argv[3]))]
    for t in threads:
        t.start()
    time.sleep(0.2)
    assert all(t.is_alive() for t in threads), "a writer died"
    if kind == "pool":
        with multiprocessing.get_context("fork").Pool(4) as pool:
            got = pool.map_async(task, range(8)).get(30)
        assert got == ["c%d" % i for i in range(8)], got
    else:
        for k in range(10):
            pid = os.fork()
            if pid == 0:
                try:
                    task(k)
                    if kind != "https":
                        s = m.LibsqlTraceStorage.file("%s-child-%d.db" % (db, k))
                        s.query("CREATE TABLE IF NOT EXISTS t (x)")
                    os._exit(0)
                except BaseException as e:
                    os.write(2, ("child: %r\\n" % e).encode())
                    os._exit(3)
            status = wait_for(pid, 30)
            if status is None:
                sys.exit("child hung")
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit("child failed: %d" % os.waitstatus_to_exitcode(status))
    assert all(t.is_alive() for t in threads), "a writer died"
    stop.set()
    for t in threads:
        t.join()
    print("ok")
    """
)

# Forks beside threads that use Python's sqlite3 (the same SQLite library) in a loop,
# no store of the module's opened in the parent; each child writes one trace session
# and opens a store file. argv: os|pool, the file prefix, "first" when sqlite3 is
# imported (and so SQLite started, with usage counts) before the module, else "after".
# Prints how the children ended: {"ok": .., "refused": .., "hung": ..}.
SQLITE3_FORK_CHILD = WAIT_FOR + textwrap.dedent(
    """
    import sys
    if sys.argv[3] == "first":
        import sqlite3
    import json, multiprocessing, os, signal, threading, time, warnings
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
    import orvex_ai_py as m
    import sqlite3

    kind, db = sys.argv[1], sys.argv[2] + "-%d" % os.getpid()  # files of this run alone
    stop = threading.Event()
    loops = [0, 0]
    REFUSED = "this process was forked while another thread was inside SQLite"

    def cache(i):
        con = sqlite3.connect("%s-cache.db" % db if i else ":memory:", check_same_thread=False)
        con.execute("PRAGMA synchronous=OFF")
        con.execute("CREATE TABLE c (k INTEGER PRIMARY KEY, v TEXT)")
        while not stop.is_set():
            loops[i] += 1
            con.execute("INSERT OR REPLACE INTO c VALUES (?, ?)", (loops[i] % 100, "v" * 200))
            con.commit()
            con.execute("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 500) "
                        "SELECT count(DISTINCT printf('%d-%s', x, x * 7)) FROM r").fetchall()

    def task(i):
        try:
            t = m.SessionTracer()
        except RuntimeError as e:
            return "refused" if str(e).startswith(REFUSED) else repr(e)
        t.start_session("c%d" % i)
        t.record_event({"system_instance_id": "x", "time_record": {"event_time": 1.0}, "reward": 1.0})
        s = m.LibsqlTraceStorage.file("%s-child-%d-%d.db" % (db, os.getpid(), i))
        s.query("CREATE TABLE IF NOT EXISTS t (x)")
        return t.end_session()["session_id"]

    threads = [threading.Thread(target=cache, args=(i,), daemon=True) for i in range(2)]
    for t in threads:
        t.start()
    while min(loops) < 5:
        time.sleep(0.005)
    counts = {"ok": 0, "refused": 0, "hung": 0, "failed": 0}

    def count(i, got):
        counts["ok" if got == "c%d" % i else got if got in counts else "failed"] += 1

    if kind == "pool":
        with multiprocessing.get_context("fork").Pool(4) as pool:
            try:
                for i, got in enumerate(pool.map_async(task, range(8)).get(10)):
                    count(i, got)
            except multiprocessing.TimeoutError:
                counts["hung"] += 1  # a pool that never returned
    else:
        for k in range(10):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                try:
                    got = task(k)
                except BaseException as e:
                    got = repr(e)
                os.write(w, json.dumps(got).encode())
                os._exit(0)
            os.close(w)
            done = wait_for(pid, 5) is not None  # a child done in time ends in ms
            data = os.read(r, 65536)
            os.close(r)
            if not done:
                counts["hung"] += 1
            else:
                count(k, json.loads(data) if data else "no answer")
    stop.set()
    print(json.dumps(counts))
    """
)

SIGFORK_CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
    import orvex_ai_py as m

    kind, base = sys.argv[1], sys.argv[2]
    box = {}

    def on_usr1(signum, frame):
        r, w = os.pipe()
        pid = os.fork()
        if pid:
            os.close(w)
            box["child"] = (pid, r)
            return
        os.close(r)
        # The child goes on with the call it inherited; it must end at once.
        box["forked"] = True
        box["t0"] = time.monotonic()
        box["w"] = w

    signal.signal(signal.SIGUSR1, on_usr1)
    threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
    start = time.monotonic()
    try:
        if kind == "http":
            m.HttpClient(base, "k", 3).get_json("/hang")
        else:
            m.LibsqlTraceStorage.memory().query(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) SELECT count(*) AS n FROM c")
        out = {"outcome": "returned"}
    except BaseException as e:
        out = {"outcome": type(e).__name__, "text": str(e)[:200]}
    if box.get("forked"):
        out["secs"] = time.monotonic() - box["t0"]
        os.write(box["w"], json.dumps(out).encode())
        os._exit(0)
    pid, r = box["child"]
    deadline = time.monotonic() + 8
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(json.dumps({"parent": out, "child": "hung"}))
            sys.exit(0)
        time.sleep(0.01)
    child = json.loads(os.read(r, 65536) or b"{}")
    print(json.dumps({"parent": out, "child": child}))
    """
)


def run_child(pythonpath, script, args, timeout, cpu=None, env_extra=None, python=sys.executable):
    env = dict(os.environ, PYTHONPATH=pythonpath, **(env_extra or {}))
    cmd = [python, "-c", script, *args]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return "hung", out, err
    return p.returncode, out, err


class Env:
    def __init__(self):
        from support.tunnel_env import Certs

        self.tmp = tempfile.mkdtemp(prefix="life-stress-")
        self.certs = Certs(__import__("pathlib").Path(self.tmp), ["127.0.0.1", "localhost"])
        self.https = start_server(self.certs)
        self.http = start_server()
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".orvex", "bin"))
        os.symlink(os.path.join(HERE, "cloudflared_stub.py"), os.path.join(home, ".orvex", "bin", "cloudflared"))
        self.env = {"SSL_CERT_FILE": str(self.certs.ca), "HOME": home, "NO_PROXY": "*"}
        for k in list(os.environ):
            if k.lower().endswith("_proxy") or k.startswith("ORVEX_") or k.startswith("CLOUDFLARED_STUB_"):
                os.environ.pop(k)

    def close(self):
        self.https.shutdown()
        self.http.shutdown()
        shutil.rmtree(self.tmp, ignore_errors=True)


def judge_exit(expected):
    def judge(result):
        rc, out, err = result
        if rc == expected and not err.strip():
            return None
        return "rc=%s %s" % (rc, err.strip().splitlines()[-1:] if err.strip() else "")
    return judge


def judge_fork(result):
    rc, out, err = result
    if rc == 0 and out.strip().endswith("ok"):
        return None
    return "rc=%s %s" % (rc, (err.strip().splitlines() or [""])[-1][:120])


def judge_sqlite3_fork(result):
    rc, out, err = result
    if rc != 0:
        return "rc=%s %s" % (rc, (err.strip().splitlines() or [""])[-1][:120])
    counts = json.loads(out.strip().splitlines()[-1])
    if counts["hung"] or counts["failed"]:
        return "hung %d, failed %d" % (counts["hung"], counts["failed"])
    return None


def judge_sigfork(result):
    rc, out, err = result
    if rc != 0:
        return "rc=%s %s" % (rc, (err.strip().splitlines() or [""])[-1][:120])
    r = json.loads(out.strip().splitlines()[-1])
    child = r["child"]
    if child == "hung":
        return "child hung"
    if child.get("outcome") != "RuntimeError" or child.get("secs", 99) > 1.0:
        return "child %s" % child
    if r["parent"]["outcome"] not in ("returned", "HTTPError", "TimeoutError"):
        return "parent %s" % r["parent"]
    return None


def patterns(env, writers=2):
    https = "https://127.0.0.1:%d" % env.https.server_address[1]
    http = "http://127.0.0.1:%d" % env.http.server_address[1]
    port = str(env.http.server_address[1])
    p = {}
    for end, code in (("end", 0), ("sys.exit", 7), ("atexit", 0), ("collect", 0)):
        p["https-" + end] = (EXIT_CHILD, ["https", end, https, port], 60, judge_exit(code))
        p["quick-" + end] = (EXIT_CHILD, ["quick", end, https, port], 60, judge_exit(code))
    p["fork-pool"] = (FORK_CHILD, ["pool", os.path.join(env.tmp, "db"), str(writers)], 120, judge_fork)
    p["fork-os"] = (FORK_CHILD, ["os", os.path.join(env.tmp, "db"), str(writers)], 120, judge_fork)
    p["fork-https"] = (FORK_CHILD, ["https", os.path.join(env.tmp, "db"), "4", https], 120, judge_fork)
    for kind in ("os", "pool"):
        for order in ("first", "after"):
            p["sqlite3-fork-%s-%s" % (kind, order)] = (
                SQLITE3_FORK_CHILD, [kind, os.path.join(env.tmp, "db"), order], 120, judge_sqlite3_fork)
    p["sigfork-http"] = (SIGFORK_CHILD, ["http", http], 60, judge_sigfork)
    p["sigfork-sql"] = (SIGFORK_CHILD, ["sql", http], 60, judge_sigfork)
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=50)
    ap.add_argument("-j", type=int, default=4)
    ap.add_argument("-p", default="")
    ap.add_argument("--cpu", type=int, default=None)
    ap.add_argument("--alternate", default=None, help="PYTHONPATH_A;PYTHONPATH_B")
    ap.add_argument("-v", action="store_true")
    ap.add_argument("--python", default=sys.executable, help="the interpreter the runs use (the module is abi3)")
    ap.add_argument("--writers", type=int, default=2, help="parent threads writing trace stores in the fork patterns")
    a = ap.parse_args()
    env = Env()
    try:
        table = patterns(env, a.writers)
        names = [n for n in table if not a.p or any(n.startswith(x) for x in a.p.split(","))]
        paths = a.alternate.split(";") if a.alternate else [os.environ.get("PYTHONPATH", "")]
        for name in names:
            script, args, timeout, judge = table[name]
            jobs = [(i, paths[i % len(paths)]) for i in range(a.n * len(paths))]
            bad = {p: [] for p in paths}
            children = {p: {} for p in paths}  # how the children of the sqlite3 patterns ended

            def one(job):
                i, path = job
                extra = dict(env.env)
                if name.startswith("quick"):
                    extra["CLOUDFLARED_STUB_URL"] = "https://q%d.trycloudflare.com" % i
                r = run_child(path, script, args, timeout, a.cpu, extra, a.python)
                return path, judge(r), r

            with ThreadPoolExecutor(a.j) as ex:
                for path, verdict, r in ex.map(one, jobs):
                    if script is SQLITE3_FORK_CHILD and r[0] == 0:
                        for key, n in json.loads(r[1].strip().splitlines()[-1]).items():
                            children[path][key] = children[path].get(key, 0) + n
                    if verdict:
                        bad[path].append(verdict)
                        if a.v:
                            print("   ", name, verdict, r[2][-600:], file=sys.stderr)
            cols = "  ".join("%d of %d bad%s" % (len(bad[p]), a.n, " (children: %s)" % ", ".join(
                "%s %d" % kv for kv in children[p].items()) if children[p] else "") for p in paths)
            print("%-18s %s%s" % (name, cols, "  (cpu %d)" % a.cpu if a.cpu is not None else ""), flush=True)
            for p in paths:
                for v in sorted(set(bad[p]))[:3]:
                    print("      [%s] %s" % (p.split(":")[0], v))
    finally:
        env.close()


if __name__ == "__main__":
    main()
