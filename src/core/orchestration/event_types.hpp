// The job-event vocabulary shared with the service: event types, job and candidate
// statuses, levels, error types, mutation types, phases and termination reasons, as one
// built-in document parsed once on first use.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <string>
#include <string_view>

namespace orvex::orchestration::event_types {

// The built-in enumeration document as JSON text.
std::string_view event_enum_values_text();

// A copy of the whole enumeration document.
json::Value event_enum_values();

// True when `event_type` is exactly one of the values of the `EventType` enumeration.
bool is_valid_event_type(std::string_view event_type);

// The type itself, or the validation error "Unknown event type: \"x\". …".
Result<std::string> validate_event_type(std::string_view event_type);

}  // namespace orvex::orchestration::event_types
