// The one item the job streamer makes of everything it fetches: a status body, an
// event, a metric point or a timeline entry, with the stream it came from, the job id,
// the moment the message was made and a few fields lifted out of the raw item.
#pragma once

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/streaming/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::streaming {

struct StreamMessage {
    StreamType stream_type = StreamType::Status;
    std::string timestamp;  // when the message was made: UTC, RFC 3339 with "+00:00"
    std::string job_id;
    json::Value data;  // the raw item, unchanged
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
    // "type" and "level".
    static StreamMessage event(std::string_view job_id, json::Value data, std::int64_t seq);
    // A timeline message with the given phase.
    static StreamMessage timeline(std::string_view job_id, std::string_view phase, json::Value data);
    // A status message (no other field).
    static StreamMessage status(std::string_view job_id, json::Value data);
    // A metrics message: `step` the point's integer "step", else 0.
    static StreamMessage metric(std::string_view job_id, json::Value data);

    // The de-duplication key:
    //   status    "status:{status or unknown}:{timestamp}" (a status fetched again is a
    //             new message)
    //   events    "event:{seq}" for an event with an integer "seq"; an event without
    //             one is keyed by its content, "event:~{compact JSON}"
    //   metrics   "metric:{name or unknown}:{step}"
    //   timeline  "timeline:{phase}:{compact JSON of the entry}" (its own content and time)
    std::string key() const;
};

// The current UTC time as a message's timestamp.
std::string message_timestamp_now();

}  // namespace orvex::streaming
