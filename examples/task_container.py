"""The demo's task container: a small HTTP server on 127.0.0.1 that answers the
task-container API with this library's container helpers.

It serves an arithmetic task set: seed n asks "What is a + b?" for two numbers derived
from n. A rollout sends the question to the model behind the request's inference URL,
scores the answer (1.0 when it ends with the right number, else 0.0), traces the
exchange with `SessionTracer` into the embedded trace store (an SQLite file), and
answers with the rollout-response builder, the rollout's trace correlation id carried
into the response and its trace.

    python task_container.py --traces /path/to/traces.db

prints "PORT <n>" on standard output once it listens, and serves until its standard
input closes (or it gets SIGTERM / SIGINT).

Routes: GET /health, GET /info, GET /task_info (with "seed" query pairs: one task per
seed; without: the task set), POST /rollout, POST /done.
"""

import argparse
import json
import re
import signal
import sys
import threading
import time
import urllib.request
from urllib.parse import parse_qs, urlsplit

import orvex_ai_py as m

from json_http import JsonHandler, Server

VERSION = "demo-1"
ENV_NAME = "arithmetic"
SYSTEM_ID = "arithmetic-policy"


def question(seed):
    a, b = (seed * 7) % 13 + 2, (seed * 5) % 11 + 3
    return a, b, "What is %d + %d?" % (a, b)


def task_info(seed):
    a, b, text = question(seed)
    return {
        "task": {"id": "add-%d" % seed, "name": text, "version": VERSION},
        "dataset": {"id": ENV_NAME, "name": "Two-number sums", "splits": ["train", "validation"]},
        "task_metadata": {"seed": seed, "expected": a + b},
    }


INFO = {
    "service": {"name": "arithmetic-demo", "version": VERSION},
    "dataset": {"id": ENV_NAME, "name": "Two-number sums", "splits": ["train", "validation"],
                "default_split": "train"},
    "inference": {"model": "demo-model", "provider": "openai"},
    "limits": {"max_turns": 1, "max_response_tokens": 64, "timeout_seconds": 30},
}


def last_number(text):
    found = re.findall(r"-?\d+", text or "")
    return int(found[-1]) if found else None


class TaskContainer(Server):
    def __init__(self, traces_path, port=0):
        super().__init__(_Handler, port)
        # One store for the container's life; each rollout traces through a tracer of
        # its own over it (a tracer holds one open session at a time).
        self.storage = m.LibsqlTraceStorage.file(traces_path)

    def rollout(self, request):
        env = request.get("env") or {}
        policy = (request.get("policy") or {}).get("config") or {}
        seed = int(env.get("seed") or 0)
        a, b, text = question(seed)

        # The id that ties this rollout's model call and trace to the request: as sent,
        # or else as the inference URL carries it. Without one the container refuses.
        inference_url = m.container_normalize_inference_url(policy.get("inference_url"))
        cid = m.container_validate_trace_correlation_id(
            request.get("trace_correlation_id") or m.container_extract_trace_correlation_id(inference_url),
            inference_url, fatal=True)

        request = dict(request, trace_correlation_id=cid)  # found in the URL: carried on all the same

        messages = [{"role": "system", "content": policy.get("system_prompt") or ""},
                    {"role": "user", "content": text}]
        tracer = m.SessionTracer(self.storage)
        session_id = tracer.start_session(metadata={
            "trace_correlation_id": cid, "seed": seed, "env_name": ENV_NAME,
            "policy": (request.get("policy") or {}).get("policy_name"),
            "training_session_id": request.get("training_session_id"),
        })
        tracer.start_timestep("answer", turn_number=1)
        tracer.record_message({"content": {"text": text}, "message_type": "user",
                               "time_record": {"event_time": time.time()}})
        started = time.monotonic()
        llm_response = self._call_model(inference_url, policy.get("model") or "demo-model", messages)
        latency_ms = int((time.monotonic() - started) * 1000)
        answer = m.container_extract_message_text(llm_response["choices"][0]["message"])
        usage = llm_response.get("usage") or {}
        event_id = tracer.record_event({
            "system_instance_id": SYSTEM_ID,
            "time_record": {"event_time": time.time()},
            "metadata": {"trace_correlation_id": cid},
            "model_name": llm_response.get("model") or policy.get("model") or "demo-model",
            "provider": "openai",
            "input_tokens": usage.get("prompt_tokens"),
            "output_tokens": usage.get("completion_tokens"),
            "total_tokens": usage.get("total_tokens"),
            "latency_ms": latency_ms,
        })
        tracer.record_message({"content": {"text": answer}, "message_type": "assistant",
                               "time_record": {"event_time": time.time()}})
        correct = last_number(answer) == a + b
        reward = 1.0 if correct else 0.0
        tracer.record_event_reward(event_id, {"reward_value": reward, "reward_type": "correctness"})
        tracer.record_outcome_reward({"total_reward": reward, "achievements_count": int(correct), "total_steps": 1})
        tracer.end_timestep()
        session_trace = tracer.end_session()

        # The response's trace: the model call as a v4 trace payload, with the session
        # that the tracer recorded beside it.
        trace = m.container_build_trace_payload(
            messages, llm_response, correlation_id=cid, session_id=session_id,
            metadata={"run_id": request.get("training_session_id") or session_id})
        trace["session_trace"] = session_trace
        response = m.container_build_rollout_response(
            request, reward, inference_url=inference_url, trace=trace, policy_config=policy,
            success_status="success",
            reward_info={"details": {"seed": seed, "answer": answer, "expected": a + b,
                                     "session_id": session_id}})
        response = m.container_include_trace_correlation_id_in_response(response, cid)
        problems = m.container_validate_rollout_response_for_rl(response)
        if problems:
            raise RuntimeError("rollout response unfit for training: %s" % "; ".join(problems))
        return response

    @staticmethod
    def _call_model(url, model, messages):
        body = json.dumps({"model": model, "messages": messages, "max_tokens": 64}).encode()
        req = urllib.request.Request(url, body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as answer:
            return json.loads(answer.read())


class _Handler(JsonHandler):
    def do_GET(self):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        if parts.path == "/health":
            return self.json_answer(200, {"healthy": True, "version": VERSION})
        if parts.path == "/info":
            return self.json_answer(200, INFO)
        if parts.path == "/task_info":
            if "seed" in query:
                return self.json_answer(200, [task_info(int(s)) for s in query["seed"]])
            return self.json_answer(200, {"taskset": {"name": ENV_NAME, "size": "unbounded"}})
        return self.json_answer(404, {"detail": "no such route"})

    do_HEAD = do_GET

    def do_POST(self):
        path = urlsplit(self.path).path
        try:
            body = self.json_body()
        except ValueError:
            return self.json_answer(400, {"detail": "body is not JSON"})
        if path == "/rollout":
            try:
                return self.json_answer(200, self.server.rollout(body or {}))
            except Exception as e:  # reported to the caller, who sees a failed rollout
                return self.json_answer(500, {"detail": "%s: %s" % (type(e).__name__, e)})
        if path == "/done":
            return self.json_answer(200, {"ok": True})
        return self.json_answer(404, {"detail": "no such route"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--traces", required=True, help="trace store (SQLite file)")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = TaskContainer(args.traces, port=args.port)
    thread = threading.Thread(target=server.serve_forever, name="task-container")
    thread.start()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    print("PORT %d" % server.port, flush=True)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait()
    server.shutdown()
    server.server_close()
    thread.join()


if __name__ == "__main__":
    main()
