// Reward records: the reward of one event, the total reward of a session, summary
// statistics of a set of rewards, and calibration and gold examples. The session trace
// inside an example is a free JSON value, kept and written back unchanged.
#pragma once

#include "core/data/enums.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::data::rewards {

using enums::RewardSource;
using enums::RewardType;

// The objective of a reward record that names none.
std::string default_objective_key();

// Reward type and source are optional here, whereas RewardObservation gives them defaults. An
// absent one stays absent, so a reader can tell "not stated" from a stated Sparse or Container.
struct EventRewardRecord {
    std::string event_id;
    std::string session_id;
    double reward_value = 0.0;
    // The initialiser runs for each new object, and a key in the record replaces it. The type is a
    // string, so keys outside ObjectiveKey are accepted, unlike in RewardObservation.
    std::string objective_key = default_objective_key();  // free text
    std::optional<RewardType> reward_type;
    std::optional<std::string> key;
    std::optional<std::int32_t> turn_number;
    std::optional<RewardSource> source;
    std::map<std::string, json::Tree> annotation;
    std::optional<std::string> created_at;  // text, not parsed

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = EventRewardRecord;
        return fields("EventRewardRecord", field("event_id", &R::event_id).required(),
                      field("session_id", &R::session_id).required(),
                      field("reward_value", &R::reward_value).required(), field("objective_key", &R::objective_key),
                      field("reward_type", &R::reward_type), field("key", &R::key),
                      field("turn_number", &R::turn_number), field("source", &R::source),
                      field("annotation", &R::annotation), field("created_at", &R::created_at));
    }
};

// The session id and total reward must be present. The total is taken as given and is not compared
// with the event rewards of the same session.
struct OutcomeRewardRecord {
    std::string session_id;
    double total_reward = 0.0;
    std::string objective_key = default_objective_key();
    // Both counts are plain integers starting at 0, so after reading, a count that was left out
    // looks the same as a count of zero.
    std::int32_t achievements_count = 0;
    std::int32_t total_steps = 0;
    std::map<std::string, json::Tree> metadata;
    std::map<std::string, json::Tree> annotation;
    std::optional<std::string> created_at;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = OutcomeRewardRecord;
        return fields("OutcomeRewardRecord", field("session_id", &R::session_id).required(),
                      field("total_reward", &R::total_reward).required(), field("objective_key", &R::objective_key),
                      field("achievements_count", &R::achievements_count), field("total_steps", &R::total_steps),
                      field("metadata", &R::metadata), field("annotation", &R::annotation),
                      field("created_at", &R::created_at));
    }
};

// Only the mean is required. Median, std and n fall back to 0 when left out, so a zero in them
// does not prove that it was supplied.
struct RewardAggregates {
    double mean = 0.0;
    double median = 0.0;
    double std = 0.0;  // the member's name hides the namespace below: ::std
    ::std::int32_t n = 0;
    ::std::optional<double> min_value;
    ::std::optional<double> max_value;

    // The minimum and maximum are optional, unlike the other statistics: an empty set of rewards
    // has neither, and 0 would read as a real bound.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RewardAggregates;
        return fields("RewardAggregates", field("mean", &R::mean).required(), field("median", &R::median),
                      field("std", &R::std), field("n", &R::n), field("min_value", &R::min_value),
                      field("max_value", &R::max_value));
    }
};

// The trace, the event rewards and the outcome reward must all be present. Nothing requires the
// list to match the events in the trace or to add up to the outcome: rewards 0.5 and 0.25 with an
// outcome of 1.0 are kept as they are.
struct CalibrationExample {
    json::Tree session_trace;  // required; a present null stays null
    std::vector<double> event_rewards;
    double outcome_reward = 0.0;
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = CalibrationExample;
        return fields("CalibrationExample", field("session_trace", &R::session_trace).required(),
                      field("event_rewards", &R::event_rewards).required(),
                      field("outcome_reward", &R::outcome_reward).required(), field("metadata", &R::metadata));
    }
};

// The summary, score and reasoning are required, while the trace is optional. This reverses
// CalibrationExample, where the trace is required, so code that handles both must test for a trace
// here before using it.
struct GoldExample {
    std::string summary;
    // No range is imposed on the score; a consumer that expects a fixed scale has to check it.
    double gold_score = 0.0;
    std::string gold_reasoning;
    std::optional<json::Tree> session_trace;  // null and absence both give none
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = GoldExample;
        return fields("GoldExample", field("summary", &R::summary).required(),
                      field("gold_score", &R::gold_score).required(),
                      field("gold_reasoning", &R::gold_reasoning).required(),
                      field("session_trace", &R::session_trace), field("metadata", &R::metadata));
    }
};

}  // namespace orvex::data::rewards
