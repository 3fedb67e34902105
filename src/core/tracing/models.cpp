/*
 * Stamps new time records, steps and sessions from the current UTC clock, and gives one way to the
 * base fields of whichever event kind is held.
 */
#include "core/tracing/models.hpp"

#include <chrono>

namespace orvex::tracing::models {

std::string default_objective_key() { return "reward"; }

TimeRecord TimeRecord::now() {
    const UtcTime t = UtcTime::now();
    // Integer division drops the part below a millisecond: 12 s and 345,678,901 ns give 12,345,
    // stored as 12.345.
    const std::int64_t millis = t.unix_seconds() * 1000 + static_cast<std::int64_t>(t.subsec_nanos() / 1'000'000);
    TimeRecord r;
    r.event_time = static_cast<double>(millis) / 1000.0;
    return r;
}

void append_call_records_text(std::string& out, const std::vector<LLMCallRecord>& records) {
    record::append_json_text(out, records);
}

const BaseEventFields& TracingEvent::base() const {
    // The spelled-out reference return type matters: a deduced one would copy the base fields and
    // leave the caller a dangling reference.
    return std::visit([](const auto& e) -> const BaseEventFields& { return e.base; }, event);
}

BaseEventFields& TracingEvent::base() {
    return std::visit([](auto& e) -> BaseEventFields& { return e.base; }, event);
}

SessionTimeStep SessionTimeStep::create(std::string step_id, std::int32_t step_index) {
    SessionTimeStep s;
    s.step_id = std::move(step_id);
    s.step_index = step_index;
    s.timestamp = UtcTime::now();
    return s;
}

void SessionTimeStep::complete() { completed_at = UtcTime::now(); }

SessionTrace SessionTrace::create(std::string session_id) {
    SessionTrace t;
    t.session_id = std::move(session_id);
    t.created_at = UtcTime::now();
    return t;
}

}  // namespace orvex::tracing::models
