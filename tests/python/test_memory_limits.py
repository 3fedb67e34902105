"""Calls that convert large answers or arguments, in a child process under an
address-space limit (RLIMIT_AS): memory that cannot be had fails the call with
MemoryError (or the frame's PanicException) and a text, the process lives on, and the
module keeps working once memory is there again. Never an abort, never an empty text.
Every typed reader of a peer's answer so, at margins that land the failure in the
reading of the body, its parse and its conversion; and what such a reader holds of a
large answer, against json.loads of the same text."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.event_pages import event_page  # noqa: E402
from support.hrana_stub import HranaServer  # noqa: E402
from support.peak_memory import run_child  # noqa: E402
from support.service_env import stub, clean_env  # noqa: E402,F401

EVENTS = "/api/v1/offline/jobs/j1/events"

# The child runs one kind of call under each limit in turn (the margin above what it has
# mapped already), then once more without a limit on a small answer.
CHILD = r"""
import orvex_ai_py as m

what, base, margins = sys.argv[1], sys.argv[2], [int(x) for x in sys.argv[3].split(",")]
client = m.HttpClient(base, "", 60)
payload = [{"i": i, "text": "x" * 16, "list": [i, -i, 0.5]} for i in range(400_000)]
calls = {
    "poll_events": lambda job: m.poll_events("prompt_learning", job, backend_base_url=base),
    "streamer": lambda job: m.JobStreamer(base, "", job, m.StreamEndpoints.prompt_learning(job),
                                          m.StreamConfig.all()).poll_events(),
    "get_json": lambda job: client.get_json("/api/v1/offline/jobs/%s/events" % job),
    "sse": lambda job: sum(1 for _ in m.stream_sse_events(base + "/sse/" + job)),
    "post_json": lambda job: client.post_json("/echo/" + job, payload if job == "j1" else {}),
}
call = calls[what]
call("warm")  # the runtime, its threads and the transport are there before any limit
outcomes = []
for mib in margins:
    result = None
    limit_address_space(mib)
    try:
        result = call("j1")
        outcome = ["ok"]
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    finally:
        unlimit_address_space()
    del result
    gc.collect()
    outcomes.append(outcome)
again = call("warm")
report({"outcomes": outcomes, "again": again is not None})
"""


def big_sse(n, size):
    """n events of a JSON object holding `size` bytes of text."""
    return [{"every": 0, "data": '{"text": "' + "t" * size + '"}', "count": n}, "data: [DONE]\n\n"]


@pytest.mark.parametrize("what", ["poll_events", "streamer", "get_json", "sse", "post_json"])
def test_memory_that_cannot_be_had_fails_the_call_not_the_process(stub, what):
    stub.script("GET", "/api/v1/offline/jobs/warm/events", [{"json": {"events": [{"seq": 1}]}}])
    stub.script("GET", EVENTS, [{"text": event_page("tiny", 1_500_000), "ctype": "application/json"}])
    stub.script("GET", "/sse/warm", [{"sse": ['data: {"n": 1}\n\n', "data: [DONE]\n\n"]}])
    stub.script("GET", "/sse/j1", [{"sse": big_sse(6, 12 << 20)}])
    rc, value, err = run_child(CHILD, what, stub.base(), "8,48,128,320", timeout=240)
    assert rc == 0 and value, (rc, err[-3000:])
    failed = [o for o in value["outcomes"] if o[0] != "ok"]
    assert failed, value  # the smallest limit bites
    for o in failed:
        assert o[0] in ("MemoryError", "PanicException") and o[1], value
    assert value["again"]


# Libraries loaded after the process started (the module's own among them) have their
# thread-local storage made per thread at its first use, by the loader, which ends the
# process when it cannot have the memory then ("cannot allocate memory for thread-local
# data"). A thread that has called the module once has every such block already, and so
# has every worker of the runtime.
TLS_CHILD = r"""
import ctypes, threading
sys.path.insert(0, sys.argv[1])
import orvex_ai_py as m
import orvex_ai_testext as testext

class Info(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

Walk = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Info), ctypes.c_size_t, ctypes.c_void_p)
dl_iterate_phdr = ctypes.CDLL(None).dl_iterate_phdr
dl_iterate_phdr.argtypes = [Walk, ctypes.c_void_p]

def unmade():
    names = []
    def each(info, size, data):
        if info.contents.tls_modid and not info.contents.tls_data:
            names.append(os.path.basename(info.contents.name.decode()))
        return 0
    dl_iterate_phdr(Walk(each), None)
    return sorted(names)

seen = {}
def first_call(module, key):
    seen[key + " before"] = unmade()
    module()
    seen[key + " after"] = unmade()

for module, key in [(m.auth_config_dir, "module"), (testext.noargs, "testext")]:
    t = threading.Thread(target=first_call, args=(module, key))
    t.start()
    t.join()
seen["worker"] = [os.path.basename(n) for n in testext.worker_tls_unmade()]
report(seen)
"""


def test_a_thread_has_its_thread_local_storage_after_its_first_call():
    import orvex_ai_testext

    rc, seen, err = run_child(TLS_CHILD, os.path.dirname(orvex_ai_testext.__file__), timeout=60)
    assert rc == 0 and seen, (rc, err[-3000:])
    # Made lazily: a new thread has none of them before its first call.
    assert any(n.startswith("libstdc++") for n in seen["module before"]), seen
    assert seen["module after"] == [] and seen["testext after"] == [], seen
    assert seen["worker"] == [], seen


# The workers of the runtime make theirs as they start, and the runtime is handed out only
# once all of them have: a limit set right after the first call finds nothing left to make.
WORKERS_CHILD = r"""
sys.path.insert(0, sys.argv[1])
import orvex_ai_testext as testext
report({"before": testext.runtime_started(), "unprepared": testext.runtime_workers_unprepared()})
"""


def test_the_runtime_is_handed_out_with_every_worker_ready():
    import orvex_ai_testext

    for _ in range(5):
        rc, seen, err = run_child(WORKERS_CHILD, os.path.dirname(orvex_ai_testext.__file__), timeout=60)
        assert rc == 0 and seen, (rc, err[-3000:])
        assert seen == {"before": False, "unprepared": 0}, seen


# ---------------------------------------------------------------- every reader of an answer
#
# Each typed reader of a peer's answer, under limits from a twentieth of what the call
# takes to twice that: memory running out while the body is read, while it is parsed,
# while the record is converted to Python objects and while all that is let go again must
# fail the call with MemoryError, never end the process.

JOB = "/api/v1/offline/jobs/"
LEASES = "/api/v1/tunnels/lease"
DEPLOYMENTS = "/api/container/deployments"
N = 150_000
PAD = "[" + ",".join(["{}"] * N) + "]"  # a part no reader keeps
KEPT = '{"pad": %s}' % PAD  # a tree that a reader hands back whole
TEXT = '"' + "x" * (1 << 20) + '"'


def lease_item(i):
    return ('{"lease_id":"l%d","managed_tunnel_id":"m","hostname":"h","route_prefix":"/t",'
            '"public_url":"https://h/t","expires_at":"2030-01-01T00:00:00Z","pad":[{},{}]}' % i)


def deployment(i):
    return ('{"deployment_id":"d%d","name":"n","status":"ready","provider":"p","container_url":"http://c",'
            '"pad":[{},{}]}' % i)


def event(kind, seq, data):
    return '{"type":"prompt.learning.gepa.%s","seq":%d,"data":%s}' % (kind, seq, data)


# name: the routes it reads ((method, path, small answer, large answer)); the child's call.
READERS = {
    "get_job_status": ([("GET", JOB + "j1", '{"status":"running"}',
                         '{"job_id":"j1","status":"running","best_candidate":%s,"pad":%s}' % (KEPT, PAD))],),
    "PromptLearningJob.get_status": ([("GET", JOB + "j2", '{"status":"running"}',
                                       '{"job_id":"j1","status":"running","lever_summary":%s,"pad":%s}' % (KEPT, PAD))],),
    "PromptLearningJob.get_results": ([("GET", JOB + "j3", '{"status":"succeeded"}',
                                        '{"status":"succeeded","sensor_frames":[%s,%s],"pad":%s}' % (KEPT, KEPT, PAD))],),
    "LeaseClient.create_lease": ([("POST", LEASES, lease_item(0)[:-1] + ',"tunnel_token":"t"}',
                                   lease_item(0)[:-1] + ',"tunnel_token":"t","diagnostics_hint":%s,"pad":%s}'
                                   % (TEXT, PAD))],),
    "LeaseClient.list_leases": ([("GET", LEASES, "[]", "[" + ",".join(lease_item(i) for i in range(20_000)) + "]")],),
    "init_device_auth": ([("POST", "/api/auth/device/init", '{"device_code":"dc","verification_uri":"v"}',
                           '{"device_code":"dc","verification_uri":%s,"expires_in":900,"pad":%s}' % (TEXT, PAD))],),
    "poll_device_token": ([("POST", "/api/auth/device/token", '{"orvex_api_key":"sk"}',
                            '{"orvex_api_key":"sk","keys":{%s},"pad":%s}' % (",".join('"K%d":"v"' % i for i in range(60_000)), PAD))],),
    "mint_demo_key": ([("POST", "/api/demo/keys", '{"api_key":"k"}', '{"api_key":%s,"pad":%s}' % (TEXT, PAD))],),
    "ContainerClient.health": ([("GET", "/health", '{"healthy":true}',
                                 '{"healthy":true,"version":%s,"pad":%s}' % (TEXT, PAD))],),
    "ContainerClient.info": ([("GET", "/info", "{}", '{"service":%s,"rubrics":%s,"pad":%s}' % (KEPT, KEPT, PAD))],),
    "ContainerClient.task_info": ([("GET", "/task_info", '{"task":{"id":"t","name":"n"}}',
                                    '{"task":{"id":"t","name":"n"},"task_metadata":{"m":%s},"pad":%s}' % (KEPT, PAD))],),
    "container_get_deployment_status": ([("GET", DEPLOYMENTS + "/d/status",
                                          '{"deployment_id":"d","status":"ready","provider":"p"}',
                                          '{"deployment_id":"d","status":"ready","provider":"p","error":%s,"pad":%s}'
                                          % (TEXT, PAD))],),
    "container_get_deployment": ([("GET", DEPLOYMENTS + "/d", deployment(0),
                                   deployment(0)[:-1] + ',"created_at":%s,"pad":%s}' % (TEXT, PAD))],),
    "container_list_deployments": ([("GET", DEPLOYMENTS, "[]",
                                     "[" + ",".join(deployment(i) for i in range(20_000)) + "]")],),
    "TraceUploadClient.create_upload_url": ([("POST", "/v1/traces/upload-url",
                                              '{"trace_id":"t","trace_ref":"r","upload_url":"u","expires_in_seconds":1,'
                                              '"storage_key":"k"}',
                                              '{"trace_id":"t","trace_ref":"r","upload_url":%s,"expires_in_seconds":1,'
                                              '"storage_key":"k","pad":%s}' % (TEXT, PAD))],),
    "LibsqlTraceStorage.query": ([],),  # (the stand-in libSQL server's)
    "PromptLearningJob.stream_until_complete": ([
        ("GET", JOB + "j4/events/stream", "data: " + event("job.completed", 1, "{}") + "\n\n",
         "".join("data: %s\n\n" % event("rollouts_limit_progress", i, KEPT) for i in range(1, 4))
         + "data: " + event("job.completed", 4, "{}") + "\n\n"),
        ("GET", JOB + "j4", '{"status":"succeeded"}', '{"status":"succeeded"}')],),
}

READER_CHILD = r"""
import select
import orvex_ai_py as m

base, names, database = sys.argv[1], sys.argv[2].split(","), sys.argv[3]
job = lambda job_id: m.PromptLearningJob.from_job_id(job_id, api_key="k", base_url=base)
rows = [1]

def query():  # one row the first time, many after
    n, rows[0] = rows[0], 30_000
    store = m.LibsqlTraceStorage.turso(database, "t")  # (a store is opened in the process that uses it)
    return store.query("WITH RECURSIVE c(a) AS (SELECT 1 UNION ALL SELECT a + 1 FROM c WHERE a < %d) "
                       "SELECT a, 'row' AS b FROM c" % n)

calls = {
    "get_job_status": lambda: m.OrvexClient(api_key="k", base_url=base).get_job_status("j1"),
    "PromptLearningJob.get_status": lambda: job("j2").get_status(),
    "PromptLearningJob.get_results": lambda: job("j3").get_results(),
    "LeaseClient.create_lease": lambda: m.LeaseClient("k", base).create_lease("cid", 8000),
    "LeaseClient.list_leases": lambda: m.LeaseClient("k", base).list_leases(),
    "init_device_auth": lambda: m.init_device_auth(frontend_url=base),
    "poll_device_token": lambda: m.poll_device_token(frontend_url=base, device_code="c"),
    "mint_demo_key": lambda: m.mint_demo_key(backend_url=base),
    "ContainerClient.health": lambda: m.ContainerClient(base).health(),
    "ContainerClient.info": lambda: m.ContainerClient(base).info(),
    "ContainerClient.task_info": lambda: m.ContainerClient(base).task_info(),
    "container_get_deployment_status": lambda: m.container_get_deployment_status("d", backend_url=base, api_key="k"),
    "container_get_deployment": lambda: m.container_get_deployment("d", backend_url=base, api_key="k"),
    "container_list_deployments": lambda: m.container_list_deployments(backend_url=base, api_key="k"),
    "TraceUploadClient.create_upload_url": lambda: m.TraceUploadClient(base, "k").create_upload_url(),
    "LibsqlTraceStorage.query": query,
    "PromptLearningJob.stream_until_complete": lambda: job("j4").stream_until_complete(60),
}
devnull = os.open(os.devnull, os.O_WRONLY)

def attempt(name, mib):
    # The outcome of the call in a forked process with `mib` MiB of address space to
    # spare (this process's heap, which never held a large answer, stays as it is).
    print("AT %s %d" % (name, mib), file=sys.stderr, flush=True)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.dup2(devnull, 2)  # (the job stream's lines)
        limit_address_space(mib)
        try:
            calls[name]()
            outcome = "ok"
        except MemoryError as e:
            outcome = "MemoryError: %s" % str(e)[:100] if str(e) else "MemoryError without a text"
        except BaseException as e:
            outcome = "%s: %s" % (type(e).__name__, str(e)[:300])
        os.write(write, outcome.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        ready, _, _ = select.select([f], [], [], 60)
        if not ready:
            os.kill(pid, signal.SIGKILL)
        outcome = f.read().decode() if ready else ""
    _, status = os.waitpid(pid, 0)
    if not ready:
        return "no end within a minute"
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return outcome or "exit %d" % os.waitstatus_to_exitcode(status)

counts = {}
for name in names:
    calls[name]()  # the small answer: whatever is made once is made
    # The least margin found that the call needs (within a quarter), then margins from
    # a tenth of it to twice it.
    low, high = 0, 16
    while attempt(name, high) != "ok" and high < 4096:
        low, high = high, high * 2
    while high - low > max(1, high // 4):
        mid = (low + high) // 2
        low, high = (low, mid) if attempt(name, mid) == "ok" else (mid, high)
    margins = sorted({max(1, high * k // 10) for k in (1, 2, 4, 6, 8, 9)} | {high * 2})
    counts[name] = {"need_mib": high, "outcomes": [[mib, attempt(name, mib)] for mib in margins]}
report(counts)
"""

READER_GROUPS = [
    ["get_job_status", "PromptLearningJob.get_status", "PromptLearningJob.get_results",
     "PromptLearningJob.stream_until_complete", "LibsqlTraceStorage.query", "TraceUploadClient.create_upload_url"],
    ["LeaseClient.create_lease", "LeaseClient.list_leases", "init_device_auth", "poll_device_token", "mint_demo_key"],
    ["ContainerClient.health", "ContainerClient.info", "ContainerClient.task_info", "container_get_deployment_status",
     "container_get_deployment", "container_list_deployments"],
]


@pytest.mark.parametrize("group", range(len(READER_GROUPS)))
def test_no_reader_ends_the_process_when_memory_runs_out(stub, group, monkeypatch):
    # One heap for every thread, its large blocks mapped apart and its top given back
    # when freed: the mapped size follows what the process holds, so that a margin over
    # it limits what a call may take (a thread's own heap reserves 64 MiB up front).
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")
    monkeypatch.setenv("MALLOC_MMAP_THRESHOLD_", "131072")
    monkeypatch.setenv("MALLOC_TRIM_THRESHOLD_", "131072")
    names = READER_GROUPS[group]
    for name in names:
        for method, path, small, large in READERS[name][0]:
            ctype = "text/event-stream" if path.endswith("/stream") else "application/json"
            stub.script(method, path, [{"text": small, "ctype": ctype}, {"text": large, "ctype": ctype}])
    with HranaServer(token="t") as database:
        rc, counts, err = run_child(READER_CHILD, stub.base(), ",".join(names), database.url, timeout=240)
    at = [line for line in err.splitlines() if line.startswith("AT ")]
    assert rc == 0 and counts, "ended by %s at %s\n%s" % (rc, at[-1:] if at else "the start", err[-3000:])
    for name, c in counts.items():
        kinds = [o.split(":")[0] for _, o in c["outcomes"]]
        print("%s: needs %d MiB; of %d margins %d MemoryError, %d ok, %d other: %s" % (
            name, c["need_mib"], len(kinds), kinds.count("MemoryError"), kinds.count("ok"),
            len(kinds) - kinds.count("MemoryError") - kinds.count("ok"), c["outcomes"]))
    for name, c in counts.items():
        kinds = [o.split(":")[0] for _, o in c["outcomes"]]
        assert set(kinds) <= {"MemoryError", "ok"}, (name, c)
        assert kinds[0] == "MemoryError" and kinds[-1] == "ok", (name, c)


# ---------------------------------------------------------------- what a typed reader holds
#
# A 20 MB answer of which a reader returns a few fields: the reader holds the answer's
# bytes, what it keeps of them and its result, within twice what json.loads takes for
# the same text (where a tree, its copy and the record made it three to four times).

PEAK_CHILD = r"""
import orvex_ai_py as m

base = sys.argv[1]
text = sys.argv[2].replace("PAD", ",".join(["0"] * int(sys.argv[3])))  # (the answers' shape)
calls = {
    "json.loads": lambda: json.loads(text),
    "get_job_status": lambda: m.OrvexClient(api_key="k", base_url=base).get_job_status("j1"),
    "LeaseClient.create_lease": lambda: m.LeaseClient("k", base).create_lease("cid", 8000),
    "poll_device_token": lambda: m.poll_device_token(frontend_url=base, device_code="c"),
    "ContainerClient.info": lambda: m.ContainerClient(base).info(),
}
growth = {}
for name, call in calls.items():
    if name != "json.loads":
        call()  # the small answer first: what is made once is made
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # (a heap that never held a large answer, each time)
        start = reset_peak()
        result = call()
        os.write(write, str(peak_kib() - start).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        growth[name] = int(f.read() or -1)
    os.waitpid(pid, 0)
report(growth)
"""


def test_a_typed_reader_holds_what_it_returns_not_the_answer(stub):
    n = 10_000_000  # 20 MB of zeros that no reader keeps
    pad = "[" + ",".join(["0"] * n) + "]"
    answers = [
        ("GET", JOB + "j1", '{"status":"running"}', '{"job_id":"j1","status":"running","pad":%s}'),
        ("POST", LEASES, lease_item(0)[:-1] + ',"tunnel_token":"t"}', lease_item(0)[:-1] + ',"tunnel_token":"t","pad":%s}'),
        ("POST", "/api/auth/device/token", '{"orvex_api_key":"sk"}', '{"orvex_api_key":"sk","pad":%s}'),
        ("GET", "/info", "{}", '{"service":{"name":"s"},"pad":%s}'),
    ]
    for method, path, small, large in answers:
        stub.script(method, path, [{"text": small, "ctype": "application/json"},
                                   {"text": large % pad, "ctype": "application/json"}])
    rc, growth, err = run_child(PEAK_CHILD, stub.base(), '{"job_id":"j1","status":"running","pad":[PAD]}', n,
                                timeout=240)
    assert rc == 0 and growth, err[-3000:]
    loads = growth.pop("json.loads")
    print("peak growth, json.loads %d MiB: %s" % (loads >> 10, {k: v >> 10 for k, v in growth.items()}))
    assert loads > 64 << 10, growth  # (10 million list items)
    for name, kib in growth.items():
        assert 0 < kib <= 2 * loads + (16 << 10), (name, kib, loads)
