// The candidate program record and the summary records of an optimisation run.
#pragma once

#include "core/base/json.hpp"
#include "core/orchestration/progress.hpp"
#include "core/base/record.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::orchestration {

// A reward: any JSON number, and null for a reward that is not a number (which is how
// the writer shows a NaN reward, so a written candidate reads back).
struct RewardCodec {
    template <class J>
    static record::Status read(const J& v, double& out, const record::Context& ctx) {
        if (v.is_null()) {
            out = std::numeric_limits<double>::quiet_NaN();
            return {};
        }
        return record::Codec<double>::read(v, out, ctx);
    }
    template <class J>
    static J write(double v) { return record::Codec<double>::write<J>(v); }
};

// The longest instruction a stage shows in a prompt summary.
inline constexpr std::size_t kMaxInstructionLength = 4000;
// The published limits of a candidate's details: rollout samples shown and seed
// results kept.
inline constexpr std::size_t kMaxRolloutSamples = 5;
inline constexpr std::size_t kMaxSeedInfoCount = 50;

std::string default_status();         // "evaluated"
std::string default_mutation_type();  // "unknown"

// One candidate program that the optimiser proposed and evaluated.
struct ProgramCandidate {
    std::string candidate_id;
    std::int64_t generation = 0;
    StageMap stages;
    std::optional<std::string> parent_id;
    std::string mutation_type = default_mutation_type();
    std::optional<json::Tree> mutation_params;
    double reward = 0.0;
    std::optional<double> val_reward;
    std::optional<double> minibatch_reward;
    std::optional<std::vector<json::Value>> seed_rewards;
    std::optional<std::vector<SeedInfo>> seed_info;
    std::optional<std::vector<json::Value>> instance_rewards;
    std::optional<json::Tree> objectives;
    std::optional<json::Tree> instance_objectives;
    std::optional<std::vector<std::int64_t>> newly_solved_seeds;
    std::optional<std::vector<json::Value>> artifact_refs;
    std::optional<std::vector<json::Value>> success_statuses;
    std::optional<TokenUsage> token_usage;
    std::optional<double> cost_usd;
    std::optional<std::int64_t> timestamp_ms;
    std::optional<std::int64_t> evaluation_duration_ms;
    std::optional<json::Tree> transformation;
    std::optional<std::int64_t> prompt_length;
    std::string status = default_status();
    std::optional<std::string> context_override_bundle_id;
    std::optional<std::vector<json::Value>> context_overrides;
    std::optional<std::string> override_application_status;
    std::optional<std::vector<json::Value>> override_application_errors;
    std::optional<std::string> context_snapshot_ref;

    // The stages as "[ID]: instruction" parts (ids in byte order, each instruction cut
    // at kMaxInstructionLength bytes), a blank line between parts, the whole cut at
    // `max_length` bytes; every cut ends in "..." and keeps whole characters.
    std::string prompt_summary(std::size_t max_length) const;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using P = ProgramCandidate;
        return fields("ProgramCandidate", field("candidate_id", &P::candidate_id).required(),
                      field("generation", &P::generation).required(), field("stages", &P::stages),
                      field("parent_id", &P::parent_id), field("mutation_type", &P::mutation_type),
                      field("mutation_params", &P::mutation_params),
                      field<RewardCodec>("reward", &P::reward).alias("accuracy"),
                      field("val_reward", &P::val_reward).alias("val_accuracy"),
                      field("minibatch_reward", &P::minibatch_reward), field("seed_rewards", &P::seed_rewards),
                      field("seed_info", &P::seed_info), field("instance_rewards", &P::instance_rewards),
                      field("objectives", &P::objectives), field("instance_objectives", &P::instance_objectives),
                      field("newly_solved_seeds", &P::newly_solved_seeds), field("artifact_refs", &P::artifact_refs),
                      field("success_statuses", &P::success_statuses), field("token_usage", &P::token_usage),
                      field("cost_usd", &P::cost_usd), field("timestamp_ms", &P::timestamp_ms),
                      field("evaluation_duration_ms", &P::evaluation_duration_ms),
                      field("transformation", &P::transformation), field("prompt_length", &P::prompt_length),
                      field("status", &P::status),
                      field("context_override_bundle_id", &P::context_override_bundle_id),
                      field("context_overrides", &P::context_overrides),
                      field("override_application_status", &P::override_application_status),
                      field("override_application_errors", &P::override_application_errors),
                      field("context_snapshot_ref", &P::context_snapshot_ref));
    }
};

// One phase of a run.
struct PhaseSummary {
    std::string phase;
    std::optional<double> duration_seconds;
    std::optional<std::int64_t> rollouts_completed;
    std::optional<std::int64_t> candidates_evaluated;
    std::optional<double> best_reward;
    std::map<std::string, json::Tree> extra;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using P = PhaseSummary;
        return fields("PhaseSummary", field("phase", &P::phase).required(),
                      field("duration_seconds", &P::duration_seconds),
                      field("rollouts_completed", &P::rollouts_completed),
                      field("candidates_evaluated", &P::candidates_evaluated), field("best_reward", &P::best_reward),
                      field("extra", &P::extra));
    }
};

// Which seeds were hard, easy or failed at baseline.
struct SeedAnalysis {
    std::vector<std::int64_t> hard_seeds;
    std::vector<std::int64_t> easy_seeds;
    std::vector<std::int64_t> baseline_failures;
    std::int64_t total_seeds_evaluated = 0;
    std::int64_t total_candidates = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using S = SeedAnalysis;
        return fields("SeedAnalysis", field("hard_seeds", &S::hard_seeds).required(),
                      field("easy_seeds", &S::easy_seeds).required(),
                      field("baseline_failures", &S::baseline_failures).required(),
                      field("total_seeds_evaluated", &S::total_seeds_evaluated).required(),
                      field("total_candidates", &S::total_candidates).required());
    }
};

// The counts of one kind of mutation.
struct MutationTypeStats {
    std::int64_t attempts = 0;
    std::int64_t acceptances = 0;
    double acceptance_rate = 0.0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using M = MutationTypeStats;
        return fields("MutationTypeStats", field("attempts", &M::attempts).required(),
                      field("acceptances", &M::acceptances).required(),
                      field("acceptance_rate", &M::acceptance_rate).required());
    }
};

// Attempts and acceptances per kind of mutation.
struct MutationSummary {
    std::map<std::string, MutationTypeStats> by_mutation_type;
    std::int64_t total_attempts = 0;
    std::int64_t total_acceptances = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using M = MutationSummary;
        return fields("MutationSummary", field("by_mutation_type", &M::by_mutation_type).required(),
                      field("total_attempts", &M::total_attempts).required(),
                      field("total_acceptances", &M::total_acceptances).required());
    }
};

}  // namespace orvex::orchestration
