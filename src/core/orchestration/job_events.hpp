// Raw job events normalised onto the nine canonical event types, and the check of a
// raw event against the base job-event shape with the path and message of each problem.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::orchestration::job_events {

// A raw job event with every base field settled, its canonical type, derived status,
// candidate id and kind.
struct ParsedJobEvent {
    std::string job_id;
    std::int64_t seq = 0;
    std::string ts;
    std::string type;  // canonical
    std::string level;
    std::string message;
    json::Tree data;
    std::optional<std::string> run_id;
    std::optional<std::string> status;
    std::optional<std::string> candidate_id;
    std::string event_kind;  // "job" or "candidate"

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using P = ParsedJobEvent;
        return fields("ParsedJobEvent", field("job_id", &P::job_id), field("seq", &P::seq), field("ts", &P::ts),
                      field("type", &P::type), field("level", &P::level), field("message", &P::message),
                      field("data", &P::data), field("run_id", &P::run_id), field("status", &P::status),
                      field("candidate_id", &P::candidate_id), field("event_kind", &P::event_kind));
    }
};

struct ValidationError {
    std::string path;  // the offending top-level member; empty for the event as a whole
    std::string message;
    std::optional<std::string> schema_path;

    friend bool operator==(const ValidationError&, const ValidationError&) = default;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ValidationError", field("path", &ValidationError::path),
                      field("message", &ValidationError::message),
                      field("schema_path", &ValidationError::schema_path));
    }
};

struct ValidationResult {
    bool valid = true;
    std::vector<ValidationError> errors;
    std::optional<std::string> event_type;  // the raw "type" when it is a text

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ValidationResult", field("valid", &ValidationResult::valid),
                      field("errors", &ValidationResult::errors),
                      field("event_type", &ValidationResult::event_type));
    }
};

// The canonical type of a raw type ("job.started", "candidate.evaluated", …), matched
// exactly and then by suffix, in any letter case.
std::optional<std::string_view> canonical_type(std::string_view raw_type);

// Nothing when the type is empty or not recognised. `job_id` is used when the event
// carries no job id text.
std::optional<ParsedJobEvent> parse_job_event(const json::Value& payload, const std::optional<std::string>& job_id);

ValidationResult validate_base_event(const json::Value& payload);

// "Expected {expected}, got {compact JSON of value}" unless the value is of the kind
// ("string", "integer", "number", "object", "boolean"; any other word passes all).
std::optional<ValidationError> validate_field_type(const json::Value& value, std::string_view expected,
                                                   std::string_view path);

}  // namespace orvex::orchestration::job_events
