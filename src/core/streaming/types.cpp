#include "core/streaming/types.hpp"

#include "core/datetime.hpp"
#include "core/orchestration/events.hpp"

#include <fmt/format.h>

namespace orvex::streaming {

using orchestration::json_int64;
using orchestration::member;

namespace {

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

StreamMessage made(StreamType type, std::string_view job_id, json::Value data) {
    StreamMessage m;
    m.stream_type = type;
    m.timestamp = message_timestamp_now();
    m.job_id = std::string(job_id);
    m.data = std::move(data);
    return m;
}

}  // namespace

std::string message_timestamp_now() { return datetime::to_rfc3339_offset(datetime::UtcTime::now()); }

StreamMessage StreamMessage::event(std::string_view job_id, json::Value data, std::int64_t seq) {
    StreamMessage m = made(StreamType::Events, job_id, std::move(data));
    m.seq = seq;
    m.event_type = string_member(m.data, "type");
    m.level = string_member(m.data, "level");
    return m;
}

StreamMessage StreamMessage::timeline(std::string_view job_id, std::string_view phase, json::Value data) {
    StreamMessage m = made(StreamType::Timeline, job_id, std::move(data));
    m.phase = std::string(phase);
    return m;
}

StreamMessage StreamMessage::status(std::string_view job_id, json::Value data) {
    return made(StreamType::Status, job_id, std::move(data));
}

StreamMessage StreamMessage::metric(std::string_view job_id, json::Value data) {
    StreamMessage m = made(StreamType::Metrics, job_id, std::move(data));
    m.step = json_int64(member(m.data, "step")).value_or(0);
    return m;
}

std::string StreamMessage::key() const {
    switch (stream_type) {
        case StreamType::Status:
            return fmt::format("status:{}:{}", string_member(data, "status").value_or("unknown"), timestamp);
        case StreamType::Events:
            if (json_int64(member(data, "seq"))) return fmt::format("event:{}", seq.value_or(0));
            return "event:~" + json::dump(data);
        case StreamType::Metrics:
            return fmt::format("metric:{}:{}", string_member(data, "name").value_or("unknown"), step.value_or(0));
        case StreamType::Timeline:
            return fmt::format("timeline:{}:{}", phase.value_or(""), json::dump(data));
    }
    return {};
}

}  // namespace orvex::streaming
