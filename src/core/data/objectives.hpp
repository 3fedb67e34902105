// Objectives: the declaration of an optimisation objective, one observed reward value,
// and the values reached on a set of objectives by one event, one outcome and one
// dataset instance. Plain data: no rule relates fields (a minimum above the maximum is
// kept as given).
#pragma once

#include "core/data/enums.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvex::data::objectives {

using enums::ObjectiveDirection;
using enums::ObjectiveKey;
using enums::RewardScope;
using enums::RewardSource;
using enums::RewardType;

// Key and direction are both required in a record. Their initialisers serve objects built in code
// and do not stand in for a missing field, so an objective read from data has to say which way is
// better.
struct ObjectiveSpec {
    ObjectiveKey key = ObjectiveKey::Reward;
    ObjectiveDirection direction = ObjectiveDirection::Maximize;
    std::optional<std::string> units;
    std::optional<std::string> description;
    // Target and the two bounds are optional rather than zero by default, because 0 is a possible
    // value for each and must stay distinct from "not given".
    std::optional<double> target;
    std::optional<double> min_value;
    std::optional<double> max_value;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ObjectiveSpec", field("key", &ObjectiveSpec::key).required(),
                      field("direction", &ObjectiveSpec::direction).required(), field("units", &ObjectiveSpec::units),
                      field("description", &ObjectiveSpec::description), field("target", &ObjectiveSpec::target),
                      field("min_value", &ObjectiveSpec::min_value), field("max_value", &ObjectiveSpec::max_value));
    }
};

// Only the value has to be present. A record such as {"value": 1.5} therefore reads as a sparse
// reward with outcome scope, from the container, on the reward objective. Changing an initialiser
// below changes the meaning of such short records.
struct RewardObservation {
    double value = 0.0;
    RewardType reward_type = RewardType::Sparse;
    RewardScope scope = RewardScope::Outcome;
    RewardSource source = RewardSource::Container;
    ObjectiveKey objective_key = ObjectiveKey::Reward;
    // Optional even when the scope is Event; nothing here ties the scope to the presence of an
    // event id.
    std::optional<std::string> event_id;
    std::optional<std::int32_t> turn_number;
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RewardObservation;
        return fields("RewardObservation", field("value", &R::value).required(),
                      field("reward_type", &R::reward_type), field("scope", &R::scope), field("source", &R::source),
                      field("objective_key", &R::objective_key), field("event_id", &R::event_id),
                      field("turn_number", &R::turn_number), field("metadata", &R::metadata));
    }
};

// Both the event id and the objectives are required, but an objectives map that is present may be
// empty: no entry is asked for.
struct EventObjectiveAssignment {
    std::string event_id;
    // Keyed by plain string, so a name outside ObjectiveKey is kept. The map holds one value for
    // each name and iterates in name order, not in order of arrival.
    std::map<std::string, double> objectives;
    std::optional<std::int32_t> turn_number;
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = EventObjectiveAssignment;
        return fields("EventObjectiveAssignment", field("event_id", &R::event_id).required(),
                      field("objectives", &R::objectives).required(), field("turn_number", &R::turn_number),
                      field("metadata", &R::metadata));
    }
};

// The objectives are the only required field. Session and trace ids are both optional, so a reader
// must cope with an outcome that names neither.
struct OutcomeObjectiveAssignment {
    std::map<std::string, double> objectives;
    std::optional<std::string> session_id;
    std::optional<std::string> trace_id;
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = OutcomeObjectiveAssignment;
        return fields("OutcomeObjectiveAssignment", field("objectives", &R::objectives).required(),
                      field("session_id", &R::session_id), field("trace_id", &R::trace_id),
                      field("metadata", &R::metadata));
    }
};

// The instance id takes the place that the event id has in EventObjectiveAssignment, and is
// required in the same way.
struct InstanceObjectiveAssignment {
    std::string instance_id;
    std::map<std::string, double> objectives;
    // Plain text with no closed list of split names.
    std::optional<std::string> split;
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = InstanceObjectiveAssignment;
        return fields("InstanceObjectiveAssignment", field("instance_id", &R::instance_id).required(),
                      field("objectives", &R::objectives).required(), field("split", &R::split),
                      field("metadata", &R::metadata));
    }
};

}  // namespace orvex::data::objectives
