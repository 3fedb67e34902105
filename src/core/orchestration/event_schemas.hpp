// The built-in JSON Schemas (draft 2020-12) of job events: the base job event and six
// specialised job and candidate events, parsed once on first use, and the derivation of
// an algorithm's event schema from a base schema and an extension.
#pragma once

#include "core/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvex::orchestration::event_schemas {

// Where the service publishes its event schemas: the web origin followed by
// "/schemas/events/".
std::string schema_base_url();

// A copy of the whole schema document (eight members).
json::Value base_event_schemas();
// A copy of one top-level member ("BASE_JOB_EVENT_SCHEMA", "JOB_FAILED_EVENT_SCHEMA", …).
std::optional<json::Value> get_base_schema(std::string_view name);
// A copy of the base job-event schema (an empty object when the document lacks it).
json::Value base_job_event_schema();

// `base` with the `$id` and `title` of the algorithm's event type and the extension's
// description, data properties and required data fields merged in.
json::Value merge_event_schema(const json::Value& base, const json::Value& extension, std::string_view algorithm,
                               std::string_view event_type);

}  // namespace orvex::orchestration::event_schemas
