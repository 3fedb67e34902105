// The service's base job-event shape: the eight fields every job event carries, and the
// job-level and candidate-level events that add their status (and candidate id) to them.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvex::orchestration::base_events {

struct BaseJobEvent {
    std::string job_id;
    std::int64_t seq = 0;
    std::string ts;  // RFC 3339 by convention; kept as given
    std::string type;
    std::string level;  // "info", "warn" or "error" by convention; kept as given
    std::string message;
    json::Tree data;  // any shape; null when missing
    std::optional<std::string> run_id;

    // The dict form: like the JSON value, but without "run_id" when it is absent.
    json::Value to_dict_value() const;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using B = BaseJobEvent;
        return fields("BaseJobEvent", field("job_id", &B::job_id).required(), field("seq", &B::seq).required(),
                      field("ts", &B::ts).required(), field("type", &B::type).required(),
                      field("level", &B::level).required(), field("message", &B::message).required(),
                      field("data", &B::data), field("run_id", &B::run_id));
    }
};

// A job-level event. Read from an object only; its status goes inside "data" in the
// dict form.
struct JobEvent {
    BaseJobEvent base;
    std::optional<std::string> status;

    json::Value to_dict_value() const;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("JobEvent", flatten(&JobEvent::base), field("status", &JobEvent::status));
    }
};

// A candidate-level event. Read from an object only; its candidate id and status go
// inside "data" in the dict form.
struct CandidateEvent {
    BaseJobEvent base;
    std::optional<std::string> candidate_id;
    std::optional<std::string> status;

    json::Value to_dict_value() const;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("CandidateEvent", flatten(&CandidateEvent::base),
                      field("candidate_id", &CandidateEvent::candidate_id), field("status", &CandidateEvent::status));
    }
};

}  // namespace orvex::orchestration::base_events
