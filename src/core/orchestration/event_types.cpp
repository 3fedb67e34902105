/*
 * Holds the job-event vocabulary as one JSON text and answers questions about it. The text is
 * parsed on the first call that needs it into a shared, read-only Vocabulary, which pairs the
 * document with a set of the EventType values. Membership checks go to the set, while document
 * requests get their own copy. Validation builds on the membership check and turns a miss into an
 * error that quotes the rejected type. Only the raw text accessor works without triggering the
 * parse.
 */
#include "core/orchestration/event_types.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <set>

namespace orvex::orchestration::event_types {

namespace {

// Members map an enumerator name to its wire value, and several names may share one value:
// BILLING_SANDBOXES and USAGE_RECORDED both give "learning.policy.gepa.billing.updated". A wire
// value therefore cannot be turned back into a single name. Names must stay unique within their
// group, because a JSON object keeps one value per key. A value added under EventType is accepted
// by the validator with no other change; one added to another group is not.
constexpr std::string_view kEventEnumValues = R"json({
  "CandidateStatus": {
    "ACCEPTED": "accepted",
    "COMPLETED": "completed",
    "DOMINATED": "dominated",
    "EVALUATED": "evaluated",
    "EVALUATING": "evaluating",
    "FAILED": "failed",
    "IN_PROGRESS": "in_progress",
    "REJECTED": "rejected"
  },
  "ErrorType": {
    "EXCEPTION": "exception",
    "HTTP": "http",
    "NETWORK": "network",
    "RATE_LIMIT": "rate_limit",
    "TIMEOUT": "timeout",
    "VALIDATION": "validation"
  },
  "EventLevel": {
    "ERROR": "error",
    "INFO": "info",
    "WARN": "warn"
  },
  "EventType": {
    "INFERENCE_CANCELLED": "inference.job.cancelled",
    "INFERENCE_COMPLETED": "inference.job.completed",
    "INFERENCE_FAILED": "inference.job.failed",
    "INFERENCE_STARTED": "inference.job.started",
    "BILLING_END": "learning.policy.gepa.billing.completed",
    "BILLING_START": "learning.policy.gepa.billing.started",
    "BILLING_SANDBOXES": "learning.policy.gepa.billing.updated",
    "USAGE_RECORDED": "learning.policy.gepa.billing.updated",
    "GEPA_BASELINE": "learning.policy.gepa.candidate.evaluated",
    "GEPA_CANDIDATE_EVALUATED": "learning.policy.gepa.candidate.evaluated",
    "GEPA_VARIATION_SCORE": "learning.policy.gepa.candidate.evaluated",
    "OPTIMIZED_SCORED": "learning.policy.gepa.candidate.evaluated",
    "PROPOSAL_SCORED": "learning.policy.gepa.candidate.evaluated",
    "GEPA_NEW_BEST": "learning.policy.gepa.candidate.new_best",
    "CANDIDATE_EVALUATION_STARTED": "learning.policy.gepa.candidate.started",
    "GEPA_FRONTIER_UPDATED": "learning.policy.gepa.frontier.updated",
    "GEPA_GENERATION_COMPLETE": "learning.policy.gepa.generation.completed",
    "GEPA_GENERATION_START": "learning.policy.gepa.generation.started",
    "GEPA_CANCELLED": "learning.policy.gepa.job.cancelled",
    "COMPLETED": "learning.policy.gepa.job.completed",
    "GEPA_COMPLETE": "learning.policy.gepa.job.completed",
    "RESULTS_SAVED": "learning.policy.gepa.job.completed",
    "BUDGET_REACHED": "learning.policy.gepa.job.failed",
    "FAILED": "learning.policy.gepa.job.failed",
    "OPTIMIZATION_ERROR": "learning.policy.gepa.job.failed",
    "OPTIMIZATION_TIMEOUT": "learning.policy.gepa.job.failed",
    "GEPA_PAUSED": "learning.policy.gepa.job.paused",
    "POLICY_TOKENS": "learning.policy.gepa.job.progress",
    "PROGRESS": "learning.policy.gepa.job.progress",
    "CREATED": "learning.policy.gepa.job.queued",
    "GEPA_START": "learning.policy.gepa.job.started",
    "STARTED": "learning.policy.gepa.job.started",
    "STREAM_CONNECTED": "learning.policy.gepa.job.started",
    "MUTATION_SUMMARY": "learning.policy.gepa.job.summary",
    "SEED_ANALYSIS": "learning.policy.gepa.job.summary",
    "PHASE_CHANGED": "learning.policy.gepa.phase.started",
    "TRIAL_RESULTS": "learning.policy.gepa.rollout.completed",
    "ROLLOUTS_START": "learning.policy.gepa.rollout.started",
    "VALIDATION_SCORED": "learning.policy.gepa.validation.completed",
    "VALIDATION_TIMEOUT": "learning.policy.gepa.validation.failed",
    "VALIDATION_BASELINE_START": "learning.policy.gepa.validation.started",
    "VALIDATION_START": "learning.policy.gepa.validation.started",
    "VALIDATION_TOPK_START": "learning.policy.gepa.validation.started",
    "MIPRO_FULL_SCORE": "learning.policy.mipro.candidate.evaluated",
    "MIPRO_MINIBATCH_SCORE": "learning.policy.mipro.candidate.evaluated",
    "MIPRO_NEW_INCUMBENT": "learning.policy.mipro.candidate.new_best",
    "MIPRO_ITERATION_COMPLETE": "learning.policy.mipro.iteration.completed",
    "MIPRO_ITERATION_START": "learning.policy.mipro.iteration.started",
    "MIPRO_CANCELLED": "learning.policy.mipro.job.cancelled",
    "MIPRO_COMPLETE": "learning.policy.mipro.job.completed",
    "MIPRO_PAUSED": "learning.policy.mipro.job.paused",
    "MIPRO_START": "learning.policy.mipro.job.started",
    "MIPRO_TRIAL_COMPLETE": "learning.policy.mipro.trial.completed",
    "MIPRO_TRIAL_STARTED": "learning.policy.mipro.trial.started"
  },
  "JobEventType": {
    "CANDIDATE_ADDED": "candidate.added",
    "CANDIDATE_COMPLETED": "candidate.completed",
    "CANDIDATE_EVALUATED": "candidate.evaluated",
    "JOB_CANCELLED": "job.cancelled",
    "JOB_COMPLETED": "job.completed",
    "JOB_FAILED": "job.failed",
    "JOB_IN_PROGRESS": "job.in_progress",
    "JOB_STARTED": "job.started"
  },
  "JobStatus": {
    "CANCELLED": "cancelled",
    "COMPLETED": "completed",
    "FAILED": "failed",
    "IN_PROGRESS": "in_progress",
    "PAUSED": "paused",
    "PENDING": "pending",
    "QUEUED": "queued",
    "RUNNING": "running",
    "SUCCEEDED": "succeeded"
  },
  "MutationType": {
    "CROSSOVER": "crossover",
    "INITIAL": "initial",
    "INITIAL_POPULATION": "initial_population",
    "LLM_GUIDED": "llm_guided",
    "MUTATION": "mutation",
    "OPTIMIZED": "optimized",
    "ORVEX": "orvex",
    "TPE_SELECTED": "tpe_selected",
    "UNKNOWN": "unknown"
  },
  "Phase": {
    "BOOTSTRAP": "bootstrap",
    "COMPLETE": "complete",
    "OPTIMIZATION": "optimization",
    "TEST": "test",
    "VALIDATION": "validation"
  },
  "TerminationReason": {
    "BUDGET_EXHAUSTED": "budget_exhausted",
    "CANCELLED": "cancelled",
    "COMPLETED": "completed",
    "ERROR": "error",
    "GENERATION_LIMIT": "max_generations_reached",
    "NO_IMPROVEMENT": "no_improvement",
    "ROLLOUT_LIMIT": "rollout_limit",
    "TIME_LIMIT": "time_limit"
  }
})json";

struct Vocabulary {
    json::Value document;
    // The transparent comparator lets contains() take a string_view without building a std::string
    // for each lookup. Shared wire values collapse to one entry here.
    std::set<std::string, std::less<>> event_types;
};

// Parsed once; a text that does not parse leaves an empty document.
const Vocabulary& vocabulary() {
    // Never destroyed: a call on another thread may read it while the process exits.
    static const Vocabulary& v = *new Vocabulary([] {
        Vocabulary out;
        auto parsed = json::parse(kEventEnumValues);
        // The fallback is an empty object, not null, so callers can look members up in the result
        // either way. With it the set below stays empty and each event type is reported as
        // unknown.
        out.document = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
        const auto it = out.document.find("EventType");
        if (it != out.document.end() && it->is_object()) {
            // Iterating a JSON object this way yields the member values, not the names.
            // "job.started" is not collected, since it stands under JobEventType, whereas
            // "learning.policy.gepa.job.started" is.
            for (const auto& value : *it)
                if (value.is_string()) out.event_types.insert(value.get<std::string>());
        }
        return out;
    }());
    return v;
}

}  // namespace

// The view points at a string literal with static lifetime, so it stays valid for the whole run
// and needs no owner.
std::string_view event_enum_values_text() { return kEventEnumValues; }

// Returning by value costs a deep copy per call, but lets the caller edit the result without
// disturbing the document other threads read.
json::Value event_enum_values() { return vocabulary().document; }

// The comparison is case-sensitive and applies no normalisation: the name "STARTED" and a type
// still carrying a "[MASKED]" segment are both refused.
bool is_valid_event_type(std::string_view event_type) { return vocabulary().event_types.contains(event_type); }

Result<std::string> validate_event_type(std::string_view event_type) {
    if (is_valid_event_type(event_type)) return std::string(event_type);
    // The rejected text is quoted through the escaping helper, with the quote and the backslash
    // named as special, so the end of the type remains recognisable in the message. It then goes
    // to fmt as an argument, so braces inside it are not read as format fields.
    std::string quoted = "\"";
    text::append_escaped(quoted, event_type, "\"\\");
    quoted += '"';
    return std::unexpected(CoreError::validation(
        fmt::format("Unknown event type: {}. Use EventType enum or add new type to events/types", quoted)));
}

}  // namespace orvex::orchestration::event_types
