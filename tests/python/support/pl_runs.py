"""Scripted prompt-learning runs for the stand-in service (service_stub.py).

A GEPA run and a MIPRO run as the job's event stream sends them (baseline, candidates
with stages and rollout samples, frontier updates, generations, trials, termination,
completion), with what a tracker folding them ends with, and helpers that program the
stand-in's routes of one job: submission, status and "/events/stream".
"""

import json

SAMPLE = {"seed": 0, "query": "2+2?", "expected": "4", "predicted": "4", "correct": True}


def _gepa(kind, seq, **data):
    return {"type": "prompt.learning.gepa." + kind, "seq": seq, "data": data}


GEPA_RUN = [
    _gepa("job.started", 1, rollouts_total=40),
    _gepa("baseline", 2, reward=0.5, seeds_evaluated=[0, 1, 2], rollout_sample=[SAMPLE],
          prompt={"messages": [{"role": "system", "content": "You answer."}]}),
    _gepa("candidate.evaluated", 3, candidate_id="c1", parent_id="baseline", reward=0.6, generation=1,
          accepted=True, mutation_type="rewrite", stages={"main": {"instruction": "Answer briefly."}},
          rollout_sample=[SAMPLE]),
    _gepa("candidate.evaluated", 4, candidate_id="c2", parent_id="baseline", reward=0.72, generation=1,
          accepted=True, mutation_type="merge", stages={"main": {"instruction": "Think, then answer."}}),
    _gepa("frontier.updated", 5, frontier=["c2", "c1"], added=["c1", "c2"], removed=[], frontier_size=2,
          best_reward=0.72),
    _gepa("rollouts_limit_progress", 6, rollouts_completed=20, rollouts_total=40),
    _gepa("generation.complete", 7, generation=1, best_reward=0.72, candidates_proposed=2, candidates_accepted=2),
    # The masked algorithm name stands for "gepa".
    {"type": "prompt.learning.[MASKED].candidate.evaluated", "seq": 8,
     "data": {"candidate_id": "c3", "parent_id": "c2", "reward": 0.65, "generation": 2,
              "stages": {"main": {"instruction": "Answer with a number."}}}},
    _gepa("generation.complete", 9, generation=2, best_reward=0.72, candidates_proposed=1, candidates_accepted=0),
    _gepa("rollout.concurrency", 10, in_flight=4),
    _gepa("termination.triggered", 11, reason="rollout_budget"),
    _gepa("job.completed", 12, best_reward=0.72, baseline_reward=0.5, total_candidates=3),
]

# What the tracker holds after the whole GEPA run.
GEPA_END = {"best": 0.72, "baseline": 0.5, "candidates": 3, "gens": 2, "frontier": ["c2", "c1"],
            "phase": "complete", "finish_reason": "rollout_budget", "last_seq": 12, "rollouts_completed": 20,
            "rollouts_total": 40}


def _mipro(kind, seq, **data):
    return {"type": "prompt.learning.mipro." + kind, "seq": seq, "data": data}


MIPRO_RUN = [
    _mipro("job.started", 1),
    _mipro("bootstrap.started", 2),
    _mipro("baseline", 3, accuracy=0.4),
    _mipro("trial.started", 4, trial=1),
    _mipro("candidate.evaluated", 5, version_id="t1", parent_id="baseline",
           program_candidate={"accuracy": 0.55, "stages": {"main": {"instruction": "Use the examples."}}}),
    _mipro("trial.completed", 6, rollouts_completed=10, rollouts_total=30),
    _mipro("candidate.new_best", 7, version_id="t2", parent_id="t1", accuracy=0.61),
    _mipro("iteration.completed", 8, iteration=1),
    _mipro("validation.scored", 9, candidate_id="t2", val_accuracy=0.58),
    _mipro("usage.recorded", 10, total_usd=0.12),
    _mipro("job.completed", 11, best_reward=0.61),
]

MIPRO_END = {"best": 0.61, "baseline": 0.4, "candidates": 2, "gens": 0, "phase": "complete", "last_seq": 11}


def sse(events, done=False, after=()):
    """The SSE items of `events` (one "data:" event each), then "[DONE]" and `after`."""
    items = []
    for i, e in enumerate(events):
        # Event names and ids are ignored by the reader; some carry them.
        head = "event: update\nid: %d\n" % i if i % 3 == 0 else ""
        items.append(head + "data: " + json.dumps(e) + "\n\n")
    if done:
        items.append("data: [DONE]\n\n")
    items.extend(after)
    return items


def job_path(job_id, prefix=""):
    return prefix + "/api/v1/offline/jobs/" + job_id


def status(job_id, status_word, **extra):
    return dict({"job_id": job_id, "status": status_word}, **extra)


def script_job(stub, job_id, events=None, statuses=None, prefix="", i=0, stream=None):
    """Programs the stream and status routes of one job on server `i`."""
    if stream is None and events is not None:
        stream = sse(events)
    if stream is not None:
        stub.script("GET", job_path(job_id, prefix) + "/events/stream", [{"sse": stream}], i)
    if statuses is not None:
        stub.script("GET", job_path(job_id, prefix), statuses, i)


def l2(n, etype, category, best, baseline, candidates, gens):
    return "[PL] Event #%d: type=%s category=%s | tracker: best=%s baseline=%s candidates=%d gens=%d" % (
        n, etype, category, best, baseline, candidates, gens)
