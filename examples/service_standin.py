"""A local STAND-IN for the hosted optimisation service, for the demo only.

It is not the service: it plays the few parts of it that the demo's road touches, on
127.0.0.1, in a thread of the calling process.

  POST /api/v1/offline/jobs                       accepts a prompt-learning job (bearer key
                                                  required) and starts it in a thread
  GET  /api/v1/offline/jobs/<id>                  the job's status record
  GET  /api/v1/offline/jobs/<id>/events/stream    the job's events as server-sent events,
                                                  from the first one, live, then "[DONE]"
  POST /v1/chat/completions?cid=<id>              a tiny deterministic "model" behind the
                                                  inference URLs handed to the container

Its "optimiser" is a toy: it evaluates the configuration's initial prompt (the baseline)
and a few rewritten prompts on a minibatch of the configuration's training seeds, each
evaluation a round of rollouts run against the task container through the library's
own `ContainerClient`, and reports what it does as the GEPA event vocabulary.
The model answers a sum correctly when the system prompt asks it to work step by step,
and otherwise only when the sum is below 10, so the rewrites have something to find.

    with ServiceStandIn(api_key="sk-demo") as service:
        job = PromptLearningJob.from_dict(config, api_key="sk-demo", base_url=service.base)
        ...
        service.jobs[job_id].events       # every event sent, in order
        service.jobs[job_id].rollouts     # every rollout: request, response, model calls

Run as a program, it serves the stand-in together with the demo's task container (in
threads of one process) until Ctrl-C or SIGTERM, for trying the library from Python:

    .venv/bin/python examples/service_standin.py [--traces PATH] [--api-key KEY]

It prints, on standard output, the settings that point the library at them:

    export ORVEX_BACKEND_URL=http://127.0.0.1:<port>
    export ORVEX_API_KEY=sk-demo-local
    export CONTAINER_URL=http://127.0.0.1:<port>
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import signal
import sys
import tempfile
import threading
import time
import traceback
from urllib.parse import parse_qs, urlsplit

import orvex_ai_py as m

from json_http import JsonHandler, Server

JOBS = "/api/v1/offline/jobs"
PREFIX = "prompt.learning.gepa."
MODEL = "demo-model"

# The rewrites the toy optimiser proposes, one generation, as (id, mutation, prompt).
REWRITES = [
    ("cand-1", "rewrite", "Answer with the number only."),
    ("cand-2", "reflect", "Think step by step, then give the number."),
]


class Job:
    def __init__(self, job_id, payload):
        self.job_id = job_id
        self.payload = payload
        self.events = []
        self.rollouts = []
        self.model_calls = []
        self.status = {"job_id": job_id, "status": "queued"}
        self.cond = threading.Condition(threading.RLock())
        self.thread = None

    def emit(self, kind, **data):
        with self.cond:
            event = {"type": PREFIX + kind, "seq": len(self.events) + 1,
                     "timestamp_ms": int(time.time() * 1000), "data": data}
            self.events.append(event)
            self.cond.notify_all()

    def set_status(self, **fields):
        with self.cond:
            self.status = dict(self.status, **fields)

    @property
    def finished(self):
        return self.status["status"] in ("succeeded", "failed", "cancelled")


class ServiceStandIn(Server):
    def __init__(self, api_key, minibatch=4, concurrency=4):
        super().__init__(_Handler)
        self.api_key = api_key
        self.minibatch = minibatch
        self.concurrency = concurrency
        self.jobs = {}
        self.lock = threading.Lock()
        self._thread = threading.Thread(target=self.serve_forever, name="service-standin")
        self._thread.start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def close(self):
        for job in list(self.jobs.values()):
            if job.thread is not None:
                job.thread.join(30)
        self.shutdown()
        self.server_close()
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ jobs

    def submit(self, payload):
        with self.lock:
            job = Job("pl_demo_%d" % (len(self.jobs) + 1), payload)
            self.jobs[job.job_id] = job
        job.thread = threading.Thread(target=self._run, args=(job,), name="standin-" + job.job_id)
        job.thread.start()
        return job

    def _run(self, job):
        try:
            self._optimise(job)
        except Exception as e:
            traceback.print_exc()
            with job.cond:
                job.set_status(status="failed", error="%s: %s" % (type(e).__name__, e))
                job.emit("job.failed", error=str(e))

    def _optimise(self, job):
        pl = job.payload["config"]["prompt_learning"]
        gepa = pl["gepa"]
        seeds = gepa["evaluation"]["train_seeds"][: self.minibatch]
        baseline_prompt = next(msg["pattern"] for msg in gepa["initial_candidate"]["stages"][0]["messages"]
                               if msg["role"] == "system")
        total = len(seeds) * (1 + len(REWRITES))
        client = m.ContainerClient(pl["container_url"])
        client.wait_for_healthy(10.0, 0.05)

        job.set_status(status="running")
        job.emit("job.started", rollouts_total=total, container_url=pl["container_url"])
        done = 0

        reward, samples = self._evaluate(job, client, "baseline", baseline_prompt, seeds)
        done += len(seeds)
        job.emit("baseline", reward=reward, seeds_evaluated=seeds, rollout_sample=samples[:2],
                 prompt={"messages": [{"role": "system", "content": baseline_prompt}]})
        job.emit("rollouts_limit_progress", rollouts_completed=done, rollouts_total=total)

        scored = {"baseline": (reward, baseline_prompt)}
        for cand_id, mutation, prompt in REWRITES:
            reward, samples = self._evaluate(job, client, cand_id, prompt, seeds)
            done += len(seeds)
            scored[cand_id] = (reward, prompt)
            job.emit("candidate.evaluated", candidate_id=cand_id, parent_id="baseline", reward=reward,
                     generation=1, accepted=reward > scored["baseline"][0], mutation_type=mutation,
                     stages={"main": {"instruction": prompt}}, rollout_sample=samples[:2])
            job.emit("rollouts_limit_progress", rollouts_completed=done, rollouts_total=total)

        ranked = sorted(scored, key=lambda c: -scored[c][0])
        best = ranked[0]
        best_reward, best_prompt = scored[best]
        frontier = [c for c in ranked if c != "baseline" and scored[c][0] > scored["baseline"][0]]
        job.emit("frontier.updated", frontier=frontier, frontier_size=len(frontier), best_reward=best_reward)
        accepted = sum(1 for c, _, _ in REWRITES if scored[c][0] > scored["baseline"][0])
        job.emit("generation.complete", generation=1, best_reward=best_reward,
                 candidates_proposed=len(REWRITES), candidates_accepted=accepted)
        job.emit("termination.triggered", reason="generations_exhausted")
        client.done()
        with job.cond:  # the status and the terminal event change together
            job.set_status(status="succeeded", best_reward=best_reward,
                           best_candidate={"candidate_id": best, "system_prompt": best_prompt},
                           candidates_evaluated=len(REWRITES), generations_completed=1)
            job.emit("job.completed", best_reward=best_reward, baseline_reward=scored["baseline"][0],
                     total_candidates=len(REWRITES), finish_reason="generations_exhausted")

    def _evaluate(self, job, client, cand_id, prompt, seeds):
        """One round of rollouts: the prompt on every seed; the mean reward and samples."""
        def one(seed):
            cid = "trace_%s_%s_%d" % (job.job_id, cand_id.replace("-", ""), seed)
            request = {
                "trace_correlation_id": cid,
                "env": {"env_name": "arithmetic", "seed": seed, "config": {"split": "train"}},
                "policy": {"policy_name": cand_id, "config": {
                    "model": MODEL, "system_prompt": prompt,
                    "inference_url": "%s/v1/chat/completions?cid=%s" % (self.base, cid)}},
                "training_session_id": job.job_id,
                "orvex_base_url": self.base,
            }
            response = client.rollout(request)
            if not m.container_verify_trace_correlation_id_in_response(response, cid):
                raise RuntimeError("rollout %s came back without its trace correlation id" % cid)
            with job.cond:
                job.rollouts.append({"candidate": cand_id, "seed": seed, "cid": cid,
                                     "request": request, "response": response})
            return seed, response

        with concurrent.futures.ThreadPoolExecutor(self.concurrency) as pool:
            results = list(pool.map(one, seeds))
        rewards = [r["reward_info"]["outcome_reward"] for _, r in results]
        samples = [{"seed": seed, "expected": str(r["reward_info"]["details"].get("expected")),
                    "predicted": r["reward_info"]["details"].get("answer"),
                    "correct": r["reward_info"]["outcome_reward"] == 1.0} for seed, r in results]
        return sum(rewards) / len(rewards), samples

    # ------------------------------------------------------------ the model

    def complete(self, cid, body):
        messages = body.get("messages") or []
        system = " ".join(msg.get("content", "") for msg in messages if msg.get("role") == "system")
        user = " ".join(msg.get("content", "") for msg in messages if msg.get("role") == "user")
        numbers = [int(n) for n in re.findall(r"\d+", user)]
        total = sum(numbers[:2])
        careful = "step by step" in system.lower()
        if careful:
            text = "%s = %d. The answer is %d." % (" + ".join(map(str, numbers[:2])), total, total)
        elif total < 10:
            text = str(total)
        else:
            text = str(total - 1)  # a hasty slip on carries
        for job in self.jobs.values():
            if cid and cid.startswith("trace_" + job.job_id + "_"):
                with job.cond:
                    job.model_calls.append({"cid": cid, "messages": messages, "answer": text})
        prompt_tokens = sum(len(msg.get("content", "").split()) for msg in messages)
        completion_tokens = len(text.split())
        return {
            "id": "cmpl-" + (cid or "none"),
            "object": "chat.completion",
            "model": body.get("model") or MODEL,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                      "total_tokens": prompt_tokens + completion_tokens},
        }


class _Handler(JsonHandler):
    def _authorised(self):
        if self.headers.get("Authorization") == "Bearer " + self.server.api_key:
            return True
        self.json_answer(401, {"detail": "invalid API key"})
        return False

    def do_POST(self):
        parts = urlsplit(self.path)
        if parts.path == "/v1/chat/completions":
            cid = (parse_qs(parts.query).get("cid") or [None])[0]
            return self.json_answer(200, self.server.complete(cid, self.json_body() or {}))
        if parts.path != JOBS:
            return self.json_answer(404, {"detail": "Not Found"})
        if not self._authorised():
            return
        payload = self.json_body()
        if not isinstance(payload, dict) or payload.get("kind") != "gepa_offline":
            return self.json_answer(400, {"detail": "expected a gepa_offline job"})
        pl = (payload.get("config") or {}).get("prompt_learning") or {}
        if not isinstance(pl.get("container_url"), str) or "gepa" not in pl:
            return self.json_answer(422, {"detail": "config.prompt_learning needs container_url and gepa"})
        job = self.server.submit(payload)
        return self.json_answer(200, {"job_id": job.job_id, "status": "queued"})

    def do_GET(self):
        path = urlsplit(self.path).path
        if not path.startswith(JOBS + "/"):
            return self.json_answer(404, {"detail": "Not Found"})
        if not self._authorised():
            return
        rest = path[len(JOBS) + 1:].split("/")
        job = self.server.jobs.get(rest[0])
        if job is None:
            return self.json_answer(404, {"detail": "job not found"})
        if rest[1:] == []:
            with job.cond:
                return self.json_answer(200, dict(job.status))
        if rest[1:] == ["events", "stream"]:
            return self._stream(job)
        return self.json_answer(404, {"detail": "Not Found"})

    def _stream(self, job):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def chunk(text):
            data = text.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        sent = 0
        try:
            while True:
                with job.cond:
                    job.cond.wait_for(lambda: len(job.events) > sent or job.finished, 30)
                    pending = job.events[sent:]
                    finished = job.finished
                for event in pending:
                    chunk("id: %d\nevent: %s\ndata: %s\n\n" % (event["seq"], event["type"], json.dumps(event)))
                sent += len(pending)
                if finished and not pending:
                    break
            chunk("data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (ConnectionError, BrokenPipeError):
            self.close_connection = True  # the reader stops at the terminal event


def main():
    parser = argparse.ArgumentParser(
        description="Serves the stand-in of the hosted service and the demo's task container until Ctrl-C.")
    parser.add_argument("--traces", metavar="PATH",
                        help="the task container's trace store (default: a temporary file, removed at the end)")
    parser.add_argument("--api-key", default="sk-demo-local", help="the API key the stand-in accepts")
    args = parser.parse_args()

    from task_container import TaskContainer

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    with tempfile.TemporaryDirectory(prefix="orvex-standins-") as scratch:
        traces = args.traces or os.path.join(scratch, "traces.db")
        box = TaskContainer(traces)
        box_thread = threading.Thread(target=box.serve_forever, name="task-container")
        box_thread.start()
        try:
            with ServiceStandIn(args.api_key) as service:
                for name, value in (("ORVEX_BACKEND_URL", service.base), ("ORVEX_API_KEY", args.api_key),
                                    ("CONTAINER_URL", "http://127.0.0.1:%d" % box.port)):
                    print("export %s=%s" % (name, shlex.quote(value)))
                sys.stdout.flush()
                print("service stand-in and task container serving (traces: %s); Ctrl-C stops them" % traces,
                      file=sys.stderr, flush=True)
                stop.wait()
        finally:
            box.shutdown()
            box.server_close()
            box_thread.join()


if __name__ == "__main__":
    main()
