/*
 * Turns fetched items into StreamMessage values. The four builders pass through one helper that
 * fills the shared fields and leaves the optional ones empty, then add what their own stream
 * carries. Lifted fields and the key are read from the stored item with the header's templates,
 * here over json::Value.
 */
#include "core/streaming/types.hpp"

#include "core/base/datetime.hpp"

#include <fmt/format.h>

namespace orvex::streaming {

namespace {

StreamMessage made(StreamType type, std::string_view job_id, json::Value data, std::string timestamp) {
    StreamMessage m;
    m.stream_type = type;
    m.timestamp = std::move(timestamp);
    m.job_id = std::string(job_id);
    m.data = std::move(data);
    return m;
}

}  // namespace

std::string message_timestamp_now() { return datetime::to_rfc3339_offset(datetime::UtcTime::now()); }

StreamMessage StreamMessage::event(std::string_view job_id, json::Value data, std::int64_t seq,
                                   std::string timestamp) {
    StreamMessage m = made(StreamType::Events, job_id, std::move(data), std::move(timestamp));
    m.seq = seq;
    // Read from m.data because the parameter has already been moved from. A missing or non-string
    // "type" leaves event_type empty.
    if (auto t = json::ValueAccess::text(event_type_of<json::ValueAccess>(&m.data))) m.event_type = std::string(*t);
    if (auto l = json::ValueAccess::text(event_level_of<json::ValueAccess>(&m.data))) m.level = std::string(*l);
    return m;
}

StreamMessage StreamMessage::timeline(std::string_view job_id, std::string_view phase, json::Value data,
                                      std::string timestamp) {
    StreamMessage m = made(StreamType::Timeline, job_id, std::move(data), std::move(timestamp));
    m.phase = std::string(phase);
    return m;
}

StreamMessage StreamMessage::status(std::string_view job_id, json::Value data, std::string timestamp) {
    return made(StreamType::Status, job_id, std::move(data), std::move(timestamp));
}

StreamMessage StreamMessage::metric(std::string_view job_id, json::Value data, std::string timestamp) {
    StreamMessage m = made(StreamType::Metrics, job_id, std::move(data), std::move(timestamp));
    m.step = metric_step_of<json::ValueAccess>(&m.data);
    return m;
}

// An events key comes from the "seq" inside data, not from the member seq: data {"seq":7} gives
// "event:7" whatever number the builder was given.
std::string StreamMessage::key() const {
    return message_key<json::ValueAccess>(stream_type, &data, timestamp, phase ? std::string_view(*phase) : "");
}

}  // namespace orvex::streaming
