// The records of a one-shot event poll: one job event in uniform form and the page of
// events a poll returns. Written only (to Python as dicts in declaration order).
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::core_types {

// One polled event.
struct CoreEvent {
    std::int64_t seq = -1;  // -1 when the event has no sequence number
    std::string type = "unknown";
    std::optional<std::string> message;
    json::Tree data_json;  // the event's "data" member, or the whole event without one
    std::optional<std::string> ts;  // as the service wrote it

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("CoreEvent", field("seq", &CoreEvent::seq), field("type", &CoreEvent::type),
                      field("message", &CoreEvent::message), field("data_json", &CoreEvent::data_json),
                      field("ts", &CoreEvent::ts));
    }
};

// One poll's result.
struct EventPollResponse {
    std::vector<CoreEvent> events;
    std::optional<std::int64_t> next_seq;  // the `since_seq` of the next poll
    std::optional<bool> has_more;          // absent when the service did not say

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("EventPollResponse", field("events", &EventPollResponse::events),
                      field("next_seq", &EventPollResponse::next_seq),
                      field("has_more", &EventPollResponse::has_more));
    }
};

}  // namespace orvex::core_types
