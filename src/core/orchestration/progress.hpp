// The client-side picture of one optimisation job: the small records of a candidate's
// details (seed results, prompt stages, token counts, rollout samples), the tracker's
// progress records, and the progress tracker that folds parsed events into them.
#pragma once

#include "core/base/json.hpp"
#include "core/orchestration/events.hpp"
#include "core/base/record.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvex::orchestration {

// ---------------------------------------------------------------- candidate details

// The outcome of one seed (one evaluation example).
struct SeedInfo {
    // The only member the table below marks as required; the others have an empty default, so a
    // seed can be recorded before its prediction or verdict is known.
    std::int64_t seed = 0;
    std::string query;
    std::string expected;
    std::optional<std::string> predicted;
    // Three states: true, false and unset. Test for a value before reading it, because an unset
    // verdict is not a wrong answer.
    std::optional<bool> correct;
    // The table lists "score" as a second name for this member, so changing the alias affects
    // input that uses that key. Unset is distinct from a reward of 0.0.
    std::optional<double> reward;

    // Describes the record at compile time by pairing each external name with a pointer to its
    // member. A new member has to be added here too, or code that works from this table will not
    // know of it. The using-directive stays inside the function so that its names do not spill
    // into files that include this header.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("SeedInfo", field("seed", &SeedInfo::seed).required(), field("query", &SeedInfo::query),
                      field("expected", &SeedInfo::expected), field("predicted", &SeedInfo::predicted),
                      field("correct", &SeedInfo::correct), field("reward", &SeedInfo::reward).alias("score"));
    }
};

// One stage of a candidate's prompt.
struct StageInfo {
    std::string instruction;
    // A std::map, so iterating visits the rules in key order and not in the order they arrived.
    // The values are JSON trees, so a rule need not be a string.
    std::map<std::string, json::Tree> rules;
    std::optional<double> temperature;
    // Unset and an empty list are different states here; keep them apart when copying or comparing
    // stages.
    std::optional<std::vector<std::string>> prompts;

    // Only the instruction is marked required. A stage with no rules, temperature or prompts is
    // still a complete record.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("StageInfo", field("instruction", &StageInfo::instruction).required(),
                      field("rules", &StageInfo::rules), field("temperature", &StageInfo::temperature),
                      field("prompts", &StageInfo::prompts));
    }
};

using StageMap = std::map<std::string, StageInfo>;

// Token counts of the language-model calls.
struct TokenUsage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    // Stored as a number of its own. Nothing in this record derives it from the prompt and
    // completion counts, so changing one of those does not update it.
    std::int64_t total_tokens = 0;
    // This count and the cached one are not marked required and start at 0, so a zero here cannot
    // be told from a count that was not given.
    std::int64_t reasoning_tokens = 0;
    std::int64_t cached_tokens = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("TokenUsage", field("prompt_tokens", &TokenUsage::prompt_tokens).required(),
                      field("completion_tokens", &TokenUsage::completion_tokens).required(),
                      field("total_tokens", &TokenUsage::total_tokens).required(),
                      field("reasoning_tokens", &TokenUsage::reasoning_tokens),
                      field("cached_tokens", &TokenUsage::cached_tokens));
    }
};

// One rollout shown as a sample.
struct RolloutSample {
    std::int64_t seed = 0;
    std::string query;
    std::string expected;
    std::string predicted;
    // A plain bool, unlike the optional verdict in SeedInfo: a sample without a verdict looks the
    // same as a wrong one.
    bool correct = false;

    // Just the seed is required. The texts default to empty strings and the verdict to false.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("RolloutSample", field("seed", &RolloutSample::seed).required(),
                      field("query", &RolloutSample::query), field("expected", &RolloutSample::expected),
                      field("predicted", &RolloutSample::predicted), field("correct", &RolloutSample::correct));
    }
};

// The elements of an array that read as rollout samples, in order; others are dropped.
std::vector<RolloutSample> read_rollout_samples(const json::Value* list);

// ---------------------------------------------------------------- tracker records

// The running summary.
struct GEPAProgress {
    // The value a new tracker shows before any event has been folded in.
    std::string phase = "init";
    std::int32_t rollouts_completed = 0;
    std::int32_t rollouts_total = 0;
    std::int32_t generations_completed = 0;
    std::int32_t candidates_evaluated = 0;
    // Starts at 0.0, so by itself it does not show whether a reward has been seen. The baseline
    // reward next to it is optional and does make that distinction.
    double best_reward = 0.0;
    std::optional<double> baseline_reward;
    double elapsed_seconds = 0.0;
    // Unset means there is no estimate, which is different from an estimate of 0 seconds left.
    std::optional<double> eta_seconds;
    std::optional<std::string> finish_reason;

    // No member is marked required, so a default-constructed summary already fits the table.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("GEPAProgress", field("phase", &GEPAProgress::phase),
                      field("rollouts_completed", &GEPAProgress::rollouts_completed),
                      field("rollouts_total", &GEPAProgress::rollouts_total),
                      field("generations_completed", &GEPAProgress::generations_completed),
                      field("candidates_evaluated", &GEPAProgress::candidates_evaluated),
                      field("best_reward", &GEPAProgress::best_reward),
                      field("baseline_reward", &GEPAProgress::baseline_reward),
                      field("elapsed_seconds", &GEPAProgress::elapsed_seconds),
                      field("eta_seconds", &GEPAProgress::eta_seconds),
                      field("finish_reason", &GEPAProgress::finish_reason));
    }
};

// The baseline program's evaluation.
struct BaselineInfo {
    // Optional because a baseline record may exist without a reward; having a BaselineInfo does
    // not imply that this is set.
    std::optional<double> reward;
    std::optional<FloatMap> objectives;
    std::optional<double> val_reward;
    std::vector<double> instance_rewards;
    // One map per list element, as opposed to the single map in `objectives`. The outer optional
    // separates "no list" from "an empty list".
    std::optional<std::vector<FloatMap>> instance_objectives;
    std::vector<std::int64_t> seeds_evaluated;
    std::optional<json::Tree> prompt;
    std::vector<RolloutSample> rollout_sample;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("BaselineInfo", field("reward", &BaselineInfo::reward),
                      field("objectives", &BaselineInfo::objectives), field("val_reward", &BaselineInfo::val_reward),
                      field("instance_rewards", &BaselineInfo::instance_rewards),
                      field("instance_objectives", &BaselineInfo::instance_objectives),
                      field("seeds_evaluated", &BaselineInfo::seeds_evaluated),
                      field("prompt", &BaselineInfo::prompt),
                      field("rollout_sample", &BaselineInfo::rollout_sample));
    }
};

using JsonMap = json::Value::object_t;

// One evaluated candidate program.
struct CandidateInfo {
    std::string candidate_id;
    // Unset is not the same as 0.0. Code that ranks candidates has to handle the missing case
    // explicitly and not read it as a low score.
    std::optional<double> reward;
    std::optional<FloatMap> objectives;
    std::optional<double> val_reward;
    std::optional<double> train_reward;
    // Optional because 0 is itself a usable generation number and could not also stand for
    // "unknown".
    std::optional<std::int32_t> generation;
    std::optional<std::string> parent_id;
    // This flag and `accepted` are separate and both start false, so false can also mean that
    // nothing has set them yet.
    bool is_pareto = false;
    bool accepted = false;
    std::optional<std::string> mutation_type;
    std::optional<TokenUsage> token_usage;
    std::optional<double> cost_usd;
    double timestamp = 0.0;
    // An integer kept beside the floating-point `timestamp`. The two are independent members, and
    // only this one can be unset.
    std::optional<std::int64_t> timestamp_ms;
    StageMap stages;
    std::optional<std::string> prompt_summary;
    std::optional<JsonMap> mutation_params;
    std::optional<JsonMap> transformation;
    // Held as JSON trees and not as doubles, so an entry may have any JSON shape; check it before
    // treating it as a number.
    std::vector<json::Tree> seed_rewards;
    std::vector<std::int64_t> seeds_evaluated;
    std::vector<SeedInfo> seed_info;
    std::vector<RolloutSample> rollout_sample;
    std::optional<std::int64_t> evaluation_duration_ms;
    std::vector<double> minibatch_rewards;
    std::optional<std::string> skip_reason;
    JsonMap raw_data;

    // Nothing is required here, not even the candidate id, so an empty id is a possible state. The
    // local alias C only shortens the member pointers.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        using C = CandidateInfo;
        return fields("CandidateInfo", field("candidate_id", &C::candidate_id), field("reward", &C::reward),
                      field("objectives", &C::objectives), field("val_reward", &C::val_reward),
                      field("train_reward", &C::train_reward), field("generation", &C::generation),
                      field("parent_id", &C::parent_id), field("is_pareto", &C::is_pareto),
                      field("accepted", &C::accepted), field("mutation_type", &C::mutation_type),
                      field("token_usage", &C::token_usage), field("cost_usd", &C::cost_usd),
                      field("timestamp", &C::timestamp), field("timestamp_ms", &C::timestamp_ms),
                      field("stages", &C::stages), field("prompt_summary", &C::prompt_summary),
                      field("mutation_params", &C::mutation_params), field("transformation", &C::transformation),
                      field("seed_rewards", &C::seed_rewards), field("seeds_evaluated", &C::seeds_evaluated),
                      field("seed_info", &C::seed_info), field("rollout_sample", &C::rollout_sample),
                      field("evaluation_duration_ms", &C::evaluation_duration_ms),
                      field("minibatch_rewards", &C::minibatch_rewards), field("skip_reason", &C::skip_reason),
                      field("raw_data", &C::raw_data));
    }
};

// One change of the frontier.
struct FrontierUpdate {
    double timestamp = 0.0;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // The membership as a list of its own, next to the `added` and `removed` changes. The record
    // does not enforce that the three agree.
    std::vector<std::string> frontier;
    FloatMap frontier_rewards;
    std::optional<std::vector<FloatMap>> frontier_objectives;
    // A separate number, not computed from the length of `frontier`. Code that fills in the record
    // by hand has to set both.
    std::int32_t frontier_size = 0;
    std::optional<double> optimistic_reward;
    std::optional<std::int32_t> generation;
    std::optional<double> baseline_reward;
    std::optional<std::int64_t> timestamp_ms;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using F = FrontierUpdate;
        return fields("FrontierUpdate", field("timestamp", &F::timestamp), field("added", &F::added),
                      field("removed", &F::removed), field("frontier", &F::frontier),
                      field("frontier_rewards", &F::frontier_rewards),
                      field("frontier_objectives", &F::frontier_objectives),
                      field("frontier_size", &F::frontier_size), field("optimistic_reward", &F::optimistic_reward),
                      field("generation", &F::generation), field("baseline_reward", &F::baseline_reward),
                      field("timestamp_ms", &F::timestamp_ms));
    }
};

// One finished generation.
struct GenerationInfo {
    std::int32_t generation = 0;
    double best_reward = 0.0;
    std::int32_t candidates_proposed = 0;
    std::int32_t candidates_accepted = 0;
    std::int32_t frontier_size = 0;
    std::vector<json::Tree> children;
    // A floating-point value, whereas a candidate's evaluation duration is a whole number;
    // converting between them can drop a fraction.
    std::optional<double> duration_ms;
    double timestamp = 0.0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using G = GenerationInfo;
        return fields("GenerationInfo", field("generation", &G::generation), field("best_reward", &G::best_reward),
                      field("candidates_proposed", &G::candidates_proposed),
                      field("candidates_accepted", &G::candidates_accepted),
                      field("frontier_size", &G::frontier_size), field("children", &G::children),
                      field("duration_ms", &G::duration_ms), field("timestamp", &G::timestamp));
    }
};

// ---------------------------------------------------------------- the tracker

// Folds a job's parsed events, in arrival order, into its running picture. A plain
// value: `update` needs exclusive access, the readers shared access.
class ProgressTracker {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The monotonic clock by default; tests hand in their own.
    ProgressTracker();
    // Explicit, so a bare callable does not turn into a tracker by accident. The function must not
    // be empty: calling an empty std::function throws std::bad_function_call.
    explicit ProgressTracker(Clock clock);

    // Chosen for an event the caller still holds by name. The event is const here, so its data
    // stays intact and whatever the tracker keeps has to be copied.
    void update(const ParsedEvent& event);
    // The same for an event the caller is done with: a candidate's data is moved into
    // its record instead of copied (the event is left with an empty data object).
    void update(ParsedEvent&& event);
    // The candidate handling; `update` calls it for candidate events.
    void handle_candidate(const ParsedEvent& event);
    // Chosen only for a temporary or an event passed through std::move. Do not read the event's
    // data afterwards.
    void handle_candidate(ParsedEvent&& event);

    // The ten-key summary (keys sorted).
    json::Value to_summary() const;

    // This reader and the reference-returning ones below hand out the tracker's own members, not
    // snapshots. A later `update` shows through the reference, so shared access must last as long
    // as the reference is used; copy the value to keep it longer.
    const GEPAProgress& progress() const { return progress_; }
    const std::optional<BaselineInfo>& baseline() const { return baseline_; }
    // Appending to the deque keeps references to its records valid but invalidates iterators, so
    // do not hold an iterator across an update.
    const std::deque<CandidateInfo>& candidates() const { return candidates_; }
    const std::vector<std::string>& frontier() const { return frontier_; }
    // A vector, so growth may relocate its records. Do not keep a reference to a single entry
    // across updates, as one may with candidates.
    const std::vector<FrontierUpdate>& frontier_history() const { return frontier_history_; }
    const std::vector<GenerationInfo>& generation_history() const { return generation_history_; }
    // Returns -1 on a tracker that has not been updated.
    std::int64_t last_seq() const { return last_seq_; }
    // The record of a candidate id, when a candidate event brought it.
    const CandidateInfo* find_candidate(std::string_view candidate_id) const;

private:
    // Clock, sequence number and the category the event is handled as.
    EventCategory begin_update(const ParsedEvent& event);
    // The category is a separate argument because it is the one `begin_update` returned, so branch
    // on it and not on the event. The event arrives const, which means data cannot be moved out of
    // it on this path.
    void dispatch(EventCategory category, const ParsedEvent& event);
    // `data` is the event's data, taken over (a copy, or the event's own).
    void fold_candidate(json::Value&& data, std::optional<std::int64_t> timestamp_ms);
    void on_baseline(const ParsedEvent& event);
    void on_frontier(const ParsedEvent& event);
    void on_progress(const ParsedEvent& event);
    void on_generation(const ParsedEvent& event);
    void on_termination(const ParsedEvent& event);
    void on_complete(const ParsedEvent& event);
    void on_validation(const ParsedEvent& event);
    // Takes a JSON value where the handlers above take an event, so the caller has to assemble the
    // data first.
    void record_baseline_candidate(const json::Value& merged);

    // The `is_transparent` tag, together with std::equal_to<>, lets the index be searched with a
    // string_view directly. Without either one, each lookup would have to build a temporary
    // std::string.
    struct IdHash {
        using is_transparent = void;
        // Stored std::string keys convert to string_view and go through this same function, so a
        // key and a view with equal text get equal hashes, as the map requires.
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Clock clock_;
    GEPAProgress progress_;
    std::optional<BaselineInfo> baseline_;
    // A deque: a growing list moves no record, and a record's address stays valid.
    std::deque<CandidateInfo> candidates_;
    // Maps an id to a position in `candidates_`; the third record, for example, has position 2.
    // Positions survive copying the tracker, where stored pointers would still lead into the
    // source. Erasing or reordering records would make the entries wrong unless the index is
    // rebuilt.
    std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> candidate_index_;
    std::vector<std::string> frontier_;
    std::vector<FrontierUpdate> frontier_history_;
    std::vector<GenerationInfo> generation_history_;
    // Optional because the steady clock's epoch is unspecified, so no time point, zero included,
    // could serve as a "not started" marker.
    std::optional<std::chrono::steady_clock::time_point> start_;
    // Starts below zero so that the initial state differs from having seen sequence number 0.
    std::int64_t last_seq_ = -1;
};

}  // namespace orvex::orchestration
