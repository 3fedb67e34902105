/*
 * Holds a vocabulary table as embedded JSON text and turns it into a checked JSON value. The
 * parser accepts any text and verifies the two-level shape, so callers can walk the result without
 * testing types again. The accessor runs that parser on the embedded text once, keeps the outcome
 * for the life of the process and hands out copies.
 */
#include "core/data/enum_values.hpp"

#include <fmt/format.h>

namespace orvex::data::enum_values {

// The order of the text is free: the table is a JSON value, sorted at both levels.
const std::string_view data_enum_values_text = R"json({
  "JobType": {
    "PROMPT_LEARNING": "prompt_learning",
    "SFT": "sft",
    "RL": "rl",
    "GSPO": "gspo",
    "EVAL": "eval",
    "RESEARCH_AGENT": "research_agent",
    "INFERENCE": "inference"
  },
  "JobStatus": {
    "PENDING": "pending",
    "QUEUED": "queued",
    "RUNNING": "running",
    "PAUSED": "paused",
    "SUCCEEDED": "succeeded",
    "FAILED": "failed",
    "CANCELLED": "cancelled"
  },
  "ProviderName": {
    "OPENAI": "openai",
    "GROQ": "groq",
    "GOOGLE": "google",
    "ANTHROPIC": "anthropic"
  },
  "InferenceMode": {
    "ORVEX_HOSTED": "orvex_hosted"
  },
  "OrvexModelName": {
    "ORVEX_SMALL": "orvex-small",
    "ORVEX_MEDIUM": "orvex-medium"
  },
  "RewardType": {
    "SHAPED": "shaped",
    "SPARSE": "sparse",
    "PENALTY": "penalty",
    "EVALUATOR": "evaluator",
    "HUMAN": "human",
    "ACHIEVEMENT": "achievement",
    "ACHIEVEMENT_DELTA": "achievement_delta",
    "UNIQUE_ACHIEVEMENT_DELTA": "unique_achievement_delta"
  },
  "RewardSource": {
    "VERIFIER": "verifier",
    "CONTAINER": "container",
    "FUSED": "fused"
  },
  "RewardScope": {
    "EVENT": "event",
    "OUTCOME": "outcome"
  },
  "ObjectiveKey": {
    "REWARD": "reward",
    "LATENCY_MS": "latency_ms",
    "COST_USD": "cost_usd"
  },
  "ObjectiveDirection": {
    "MAXIMIZE": "maximize",
    "MINIMIZE": "minimize"
  },
  "OutputMode": {
    "TOOL_CALLS": "tool_calls",
    "TEXT": "text",
    "STRUCTURED": "structured"
  },
  "SuccessStatus": {
    "SUCCESS": "success",
    "TIMEOUT": "timeout",
    "NETWORK_ERROR": "network_error",
    "APPLY_FAILED": "apply_failed",
    "RUNTIME_ERROR": "runtime_error",
    "FAILURE": "failure"
  },
  "GraphType": {
    "POLICY": "policy",
    "VERIFIER": "verifier",
    "RLM": "rlm"
  },
  "OptimizationMode": {
    "AUTO": "auto",
    "GRAPH_ONLY": "graph_only",
    "PROMPT_ONLY": "prompt_only"
  },
  "VerifierMode": {
    "RUBRIC": "rubric",
    "CONTRASTIVE": "contrastive",
    "GOLD_EXAMPLES": "gold_examples"
  },
  "TrainingType": {
    "GEPA": "gepa",
    "GRAPHGEN": "graphgen",
    "GRAPH_EVOLVE": "graph_evolve",
    "SFT": "sft",
    "RL": "rl",
    "GSPO": "gspo"
  },
  "AdaptiveCurriculumLevel": {
    "NONE": "NONE",
    "LOW": "LOW",
    "MODERATE": "MODERATE",
    "HIGH": "HIGH"
  },
  "AdaptiveBatchLevel": {
    "NONE": "NONE",
    "LOW": "LOW",
    "MODERATE": "MODERATE",
    "HIGH": "HIGH"
  }
})json";

// Stops at the first fault and names its place in the error: {"JobType":{"SFT":1}} yields "data
// vocabulary table: JobType.SFT is not a string". Empty objects pass at both levels, since the
// loops then have nothing to refuse.
Result<json::Value> parse_data_enum_values(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(CoreError::internal(fmt::format("data vocabulary table: {}", parsed.error().message)));
    const json::Value& table = *parsed;
    // The loop below reports faults by key, so a root without keys, such as [], has to be turned
    // away first.
    if (!table.is_object()) return std::unexpected(CoreError::internal("data vocabulary table: not an object"));
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!it.value().is_object())
            return std::unexpected(CoreError::internal(fmt::format("data vocabulary table: {} is not an object", it.key())));
        // Safe to iterate by key because the check above has established that this vocabulary is
        // an object.
        for (auto c = it.value().begin(); c != it.value().end(); ++c)
            if (!c.value().is_string())
                return std::unexpected(
                    CoreError::internal(fmt::format("data vocabulary table: {}.{} is not a string", it.key(), c.key())));
    }
    // The dereferenced result is not a local variable name, so without the explicit move the whole
    // table would be copied. The reference taken above must not be read after this.
    return std::move(*parsed);
}

// The static's initialiser runs once even when several threads arrive together; the others wait
// for it. A failed parse is stored like a good one, so it is not retried.
Result<json::Value> data_enum_values() {
    // Never destroyed: a call on another thread may use it while the process exits.
    static const Result<json::Value>& table = *new Result<json::Value>(parse_data_enum_values(data_enum_values_text));
    // Returns by value, so a caller may edit its table without affecting the shared one, at the
    // cost of a full copy per call.
    return table;
}

}  // namespace orvex::data::enum_values
