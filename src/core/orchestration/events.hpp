// The live event parser: one raw event of a job's event stream becomes a `ParsedEvent`
// (normalised type, category, data object, sequence number, time stamp), and the data
// object of each category reads into its typed payload record.
//
// Everything here is a pure function of its arguments and never fails: malformed input
// gives the defaults (empty type, category "unknown", empty data, absent numbers).
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::orchestration {

// Which part of an optimisation run an event reports on. The order is the numeric index.
enum class EventCategory : std::uint8_t {
    Baseline,
    Candidate,
    Frontier,
    Progress,
    Generation,
    Throughput,
    Termination,
    Complete,
    Validation,
    Usage,
    Unknown,
};

constexpr auto record_enum(EventCategory) {
    using C = EventCategory;
    return record::enum_words<C>({{C::Baseline, "baseline"},
                                  {C::Candidate, "candidate"},
                                  {C::Frontier, "frontier"},
                                  {C::Progress, "progress"},
                                  {C::Generation, "generation"},
                                  {C::Throughput, "throughput"},
                                  {C::Termination, "termination"},
                                  {C::Complete, "complete"},
                                  {C::Validation, "validation"},
                                  {C::Usage, "usage"},
                                  {C::Unknown, "unknown"}});
}

// The JSON word ("baseline") and the text of progress lines ("Baseline").
std::string_view category_word(EventCategory c);
std::string_view category_debug_text(EventCategory c);

// The outcome that a terminal event type announces.
enum class TerminalStatus : std::uint8_t { Completed, Failed, Cancelled, Paused };

// The job status word that stands for the outcome: "succeeded", "failed",
// "cancelled", "paused".
std::string_view job_status_word(TerminalStatus s);

// One parsed event of the stream.
struct ParsedEvent {
    std::string event_type;  // normalised, letter case kept
    EventCategory category = EventCategory::Unknown;
    json::Tree data = json::Value::object();  // always an object
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> timestamp_ms;

    // Facts of the type that `parse` finds together with the category, from the one
    // lower-cased copy of the type; not part of the record's JSON form. An event built
    // by hand states them itself (or leaves the defaults).
    std::optional<TerminalStatus> terminal;
    bool generation_started = false;  // a generation's start, not its end

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ParsedEvent", field("event_type", &ParsedEvent::event_type),
                      field("category", &ParsedEvent::category), field("data", &ParsedEvent::data),
                      field("seq", &ParsedEvent::seq), field("timestamp_ms", &ParsedEvent::timestamp_ms));
    }
};

// ---------------------------------------------------------------- payload records

using FloatMap = std::map<std::string, double>;

struct BaselineEvent {
    std::optional<double> reward;
    std::optional<FloatMap> objectives;
    std::optional<std::vector<double>> instance_rewards;
    std::optional<std::vector<FloatMap>> instance_objectives;
    std::optional<json::Tree> prompt;  // the value as given, null included

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("BaselineEvent", field("reward", &BaselineEvent::reward),
                      field("objectives", &BaselineEvent::objectives),
                      field("instance_rewards", &BaselineEvent::instance_rewards),
                      field("instance_objectives", &BaselineEvent::instance_objectives),
                      field("prompt", &BaselineEvent::prompt));
    }
};

// The typed payload of a candidate event (not the base job-event record of the same name).
struct CandidateEvent {
    std::string candidate_id;
    std::optional<double> reward;
    std::optional<FloatMap> objectives;
    bool accepted = false;
    std::optional<std::int32_t> generation;
    std::optional<std::string> parent_id;
    bool is_pareto = false;
    std::optional<std::string> mutation_type;
    std::optional<std::vector<double>> instance_rewards;
    std::optional<std::vector<FloatMap>> instance_objectives;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("CandidateEvent", field("candidate_id", &CandidateEvent::candidate_id),
                      field("reward", &CandidateEvent::reward), field("objectives", &CandidateEvent::objectives),
                      field("accepted", &CandidateEvent::accepted), field("generation", &CandidateEvent::generation),
                      field("parent_id", &CandidateEvent::parent_id), field("is_pareto", &CandidateEvent::is_pareto),
                      field("mutation_type", &CandidateEvent::mutation_type),
                      field("instance_rewards", &CandidateEvent::instance_rewards),
                      field("instance_objectives", &CandidateEvent::instance_objectives));
    }
};

struct FrontierEvent {
    std::vector<std::string> frontier;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::int32_t frontier_size = 0;
    std::optional<double> best_reward;
    std::optional<FloatMap> frontier_rewards;
    std::optional<std::vector<FloatMap>> frontier_objectives;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("FrontierEvent", field("frontier", &FrontierEvent::frontier),
                      field("added", &FrontierEvent::added), field("removed", &FrontierEvent::removed),
                      field("frontier_size", &FrontierEvent::frontier_size),
                      field("best_reward", &FrontierEvent::best_reward),
                      field("frontier_rewards", &FrontierEvent::frontier_rewards),
                      field("frontier_objectives", &FrontierEvent::frontier_objectives));
    }
};

struct ProgressEvent {
    std::int32_t rollouts_completed = 0;
    std::optional<std::int32_t> rollouts_total;
    std::int32_t trials_completed = 0;
    std::optional<double> best_reward;
    std::optional<double> baseline_reward;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ProgressEvent", field("rollouts_completed", &ProgressEvent::rollouts_completed),
                      field("rollouts_total", &ProgressEvent::rollouts_total),
                      field("trials_completed", &ProgressEvent::trials_completed),
                      field("best_reward", &ProgressEvent::best_reward),
                      field("baseline_reward", &ProgressEvent::baseline_reward));
    }
};

struct GenerationEvent {
    std::int32_t generation = 0;
    double best_reward = 0.0;
    std::int32_t candidates_proposed = 0;
    std::int32_t candidates_accepted = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("GenerationEvent", field("generation", &GenerationEvent::generation),
                      field("best_reward", &GenerationEvent::best_reward),
                      field("candidates_proposed", &GenerationEvent::candidates_proposed),
                      field("candidates_accepted", &GenerationEvent::candidates_accepted));
    }
};

struct CompleteEvent {
    std::optional<double> best_reward;
    std::optional<double> baseline_reward;
    std::optional<std::string> finish_reason;
    std::int32_t total_candidates = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("CompleteEvent", field("best_reward", &CompleteEvent::best_reward),
                      field("baseline_reward", &CompleteEvent::baseline_reward),
                      field("finish_reason", &CompleteEvent::finish_reason),
                      field("total_candidates", &CompleteEvent::total_candidates));
    }
};

struct TerminationEvent {
    std::string reason = "unknown";

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("TerminationEvent", field("reason", &TerminationEvent::reason));
    }
};

// Costs in US dollars.
struct UsageEvent {
    double total_usd = 0.0;
    double tokens_usd = 0.0;
    double sandbox_usd = 0.0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("UsageEvent", field("total_usd", &UsageEvent::total_usd),
                      field("tokens_usd", &UsageEvent::tokens_usd), field("sandbox_usd", &UsageEvent::sandbox_usd));
    }
};

// ---------------------------------------------------------------- value rules

// Any JSON number as a float.
std::optional<double> json_number(const json::Value* v);

// ---------------------------------------------------------------- the parser

// Facts of one event type, found from one lower-cased copy of it.
struct TypeFacts {
    EventCategory category = EventCategory::Unknown;
    std::optional<TerminalStatus> terminal;
    bool generation_started = false;
};

struct EventParser {
    // The raw event as a `ParsedEvent`; the rvalue form moves the data object out
    // instead of copying it.
    static ParsedEvent parse(const json::Value& event);
    static ParsedEvent parse(json::Value&& event);
    // What `parse` looks at in an event ("type", "seq", "timestamp_ms", "ts" and the
    // "data" object): an event's text read with it (json::parse) gives the same event.
    static const json::Shape& shape();

    // Every "[MASKED]" becomes "gepa".
    static std::string normalize_type(std::string_view type);
    static EventCategory get_category(std::string_view type);
    static std::optional<TerminalStatus> terminal_status(std::string_view type);
    static bool is_terminal_event_type(std::string_view type);
    // Category, outcome and start-of-generation of a type, normalised and lower-cased once.
    static TypeFacts classify(std::string_view type);

    // Typed payloads. A reader looks only at `data`.
    static BaselineEvent parse_baseline(const ParsedEvent& event);
    static CandidateEvent parse_candidate(const ParsedEvent& event);
    // `parse_candidate` of an event with this data object.
    static CandidateEvent candidate_of(const json::Value& data);
    static FrontierEvent parse_frontier(const ParsedEvent& event);
    static ProgressEvent parse_progress(const ParsedEvent& event);
    static GenerationEvent parse_generation(const ParsedEvent& event);
    static CompleteEvent parse_complete(const ParsedEvent& event);
    static TerminationEvent parse_termination(const ParsedEvent& event);
    static UsageEvent parse_usage(const ParsedEvent& event);

    // Value coercions; a null pointer is a missing key.
    static std::optional<double> float_rule(const json::Value* v);
    static std::optional<std::int32_t> coerce_i32(const json::Value* v);
    static std::optional<std::string> coerce_string(const json::Value* v);
    static std::optional<FloatMap> parse_f64_map(const json::Value* v);
    static std::optional<std::vector<std::string>> parse_vec_string(const json::Value* v);
    static std::optional<std::vector<FloatMap>> parse_vec_f64_map(const json::Value* v);
    static std::optional<std::vector<double>> extract_instance_rewards(const json::Value& source);
    static std::optional<double> extract_reward_from_value(const json::Value& v);

    // The rollout count a progress event reports ("rollouts_completed", then
    // "rollouts_executed"), absent when it reports none.
    static std::optional<std::int32_t> reported_rollouts(const json::Value& data);
};

}  // namespace orvex::orchestration
