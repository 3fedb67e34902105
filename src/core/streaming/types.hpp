// The one item the job streamer makes of everything it fetches: a status body, an
// event, a metric point or a timeline entry, with the stream it came from, the job id,
// the moment the message was made and a few fields lifted out of the raw item.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/streaming/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::streaming {

// The current UTC time as a message's timestamp.
std::string message_timestamp_now();

struct StreamMessage {
    StreamType stream_type = StreamType::Status;
    std::string timestamp;  // when the message was made: UTC, RFC 3339 with "+00:00"
    std::string job_id;
    json::Tree data;  // the raw item, unchanged
    std::optional<std::int64_t> seq;   // events
    std::optional<std::int64_t> step;  // metric points
    std::optional<std::string> phase;  // timeline entries
    std::optional<std::string> event_type;
    std::optional<std::string> level;

    // Written with all nine keys in this order; an absent field is null.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("StreamMessage", field("stream_type", &StreamMessage::stream_type),
                      field("timestamp", &StreamMessage::timestamp), field("job_id", &StreamMessage::job_id),
                      field("data", &StreamMessage::data), field("seq", &StreamMessage::seq),
                      field("step", &StreamMessage::step), field("phase", &StreamMessage::phase),
                      field("event_type", &StreamMessage::event_type), field("level", &StreamMessage::level));
    }

    // An events message: `seq` as given; event_type and level from the event's string
    // "type" and "level". Each builder stamps the message with `timestamp`.
    static StreamMessage event(std::string_view job_id, json::Value data, std::int64_t seq,
                               std::string timestamp = message_timestamp_now());
    // A timeline message with the given phase.
    static StreamMessage timeline(std::string_view job_id, std::string_view phase, json::Value data,
                                  std::string timestamp = message_timestamp_now());
    // A status message (no other field).
    static StreamMessage status(std::string_view job_id, json::Value data,
                                std::string timestamp = message_timestamp_now());
    // A metrics message: `step` the point's integer "step", else 0.
    static StreamMessage metric(std::string_view job_id, json::Value data,
                                std::string timestamp = message_timestamp_now());

    // The de-duplication key (message_key).
    std::string key() const;
};

// The fields a message lifts out of its raw item, read from the item's document (an
// access `A`, json.hpp), so that a message is made the same whatever holds the item.
// An event's level and type: its string "level" and "type" (null handles otherwise).
template <class A>
typename A::Node event_type_of(typename A::Node event) {
    return json::string_member<A>(event, "type");
}
template <class A>
typename A::Node event_level_of(typename A::Node event) {
    return json::string_member<A>(event, "level");
}
// A metric point's step: its integer "step", else 0.
template <class A>
std::int64_t metric_step_of(typename A::Node point) {
    return A::int64(A::member(point, "step")).value_or(0);
}

// The de-duplication key of a message of `type` made of raw item `data`:
//   status    "status:{status or unknown}:{timestamp}" (a status fetched again is a
//             new message)
//   events    "event:{seq}" for an event with an integer "seq"; an event without
//             one is keyed by its content, "event:~{compact JSON}"
//   metrics   "metric:{name or unknown}:{step}"
//   timeline  "timeline:{phase}:{compact JSON of the entry}" (its own content and time)
template <class A>
std::string message_key(StreamType type, typename A::Node data, std::string_view timestamp, std::string_view phase) {
    const auto text_or = [&](std::string_view key, std::string_view otherwise) {
        return A::text(A::member(data, key)).value_or(otherwise);
    };
    std::string out;
    switch (type) {
        case StreamType::Status:
            out = "status:";
            out += text_or("status", "unknown");
            out += ':';
            out += timestamp;
            return out;
        case StreamType::Events:
            if (const auto seq = A::int64(A::member(data, "seq"))) return "event:" + std::to_string(*seq);
            out = "event:~";
            A::append_compact(data, out);
            return out;
        case StreamType::Metrics:
            out = "metric:";
            out += text_or("name", "unknown");
            out += ':';
            out += std::to_string(metric_step_of<A>(data));
            return out;
        case StreamType::Timeline:
            out = "timeline:";
            out += phase;
            out += ':';
            A::append_compact(data, out);
            return out;
    }
    return out;
}

}  // namespace orvex::streaming
