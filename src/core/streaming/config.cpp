/*
 * Builds streamer settings by value and supplies the numbers behind event sampling. Presets start
 * from a complete configuration and builders copy the one they are called on, so calls chain and
 * the source stays unchanged. For sampling, an event's text becomes a 64-bit hash and the rate a
 * 64-bit threshold, which the header's event filter compares; equal content therefore gets the
 * same decision on every pass at a given rate.
 */
#include "core/streaming/config.hpp"

#include "core/streaming/siphash.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvex::streaming {

std::string_view stream_type_word(StreamType t) {
    switch (t) {
        case StreamType::Status: return "status";
        case StreamType::Events: return "events";
        case StreamType::Metrics: return "metrics";
        case StreamType::Timeline: return "timeline";
    }
    return "status";
}

std::optional<StreamType> parse_stream_type(std::string_view word) {
    for (auto t : {StreamType::Status, StreamType::Events, StreamType::Metrics, StreamType::Timeline})
        if (word == stream_type_word(t)) return t;
    return std::nullopt;
}

namespace {

// Never destroyed: a configuration may be made on another thread while the process exits.
const std::unordered_set<StreamType>& all_streams = *new std::unordered_set<StreamType>{
    StreamType::Status, StreamType::Events, StreamType::Metrics, StreamType::Timeline};

StreamConfig preset(std::unordered_set<StreamType> streams, double interval) {
    StreamConfig c = StreamConfig::all();
    c.enabled_streams = std::move(streams);
    c.interval_seconds = interval;
    return c;
}

}  // namespace

StreamConfig::StreamConfig()
    : enabled_streams(all_streams),
      exclude_event_types(TextSet{"sft.progress", "sft.loss", "sft.upstream.status", "internal.heartbeat"}) {}

StreamConfig StreamConfig::with_default_filters() { return StreamConfig(); }

StreamConfig StreamConfig::all() {
    StreamConfig c;
    c.exclude_event_types.reset();
    return c;
}

StreamConfig StreamConfig::minimal() { return preset({StreamType::Status}, 5.0); }

StreamConfig StreamConfig::errors_only() {
    StreamConfig c = preset({StreamType::Status, StreamType::Events}, 2.0);
    c.levels = TextSet{"error", "warning"};
    return c;
}

StreamConfig StreamConfig::metrics_only() { return preset({StreamType::Status, StreamType::Metrics}, 1.0); }

StreamConfig StreamConfig::enable_stream(StreamType t) const {
    StreamConfig c = *this;
    c.enabled_streams.insert(t);
    return c;
}

StreamConfig StreamConfig::disable_stream(StreamType t) const {
    StreamConfig c = *this;
    c.enabled_streams.erase(t);
    return c;
}

// The first call turns an absent set, which passes every type, into one that passes only this
// type; later calls widen it. Exclusion is tested first, so a type in both sets is dropped.
StreamConfig StreamConfig::include_event_type(std::string_view type) const {
    StreamConfig c = *this;
    if (!c.include_event_types) c.include_event_types.emplace();
    c.include_event_types->emplace(type);
    return c;
}

StreamConfig StreamConfig::exclude_event_type(std::string_view type) const {
    StreamConfig c = *this;
    if (!c.exclude_event_types) c.exclude_event_types.emplace();
    c.exclude_event_types->emplace(type);
    return c;
}

// Replaces earlier levels instead of adding to them. An empty vector still creates the set, and
// then no event passes the level filter.
StreamConfig StreamConfig::with_levels(const std::vector<std::string>& levels) const {
    StreamConfig c = *this;
    c.levels.emplace(levels.begin(), levels.end());
    return c;
}

StreamConfig StreamConfig::with_sample_rate(double rate) const {
    StreamConfig c = *this;
    // std::clamp must not be given NaN, so NaN goes around it; includes_event then finds NaN < 1.0
    // false and skips sampling.
    c.sample_rate = std::isnan(rate) ? rate : std::clamp(rate, 0.0, 1.0);
    return c;
}

bool StreamConfig::is_stream_enabled(StreamType t) const { return enabled_streams.contains(t); }

std::uint64_t event_sample_hash(const json::Value& event) { return event_sample_hash<json::ValueAccess>(&event); }

std::uint64_t event_text_sample_hash(std::string text) {
    text.push_back('\xFF');
    return siphash13(0, 0, text);
}

std::uint64_t sample_threshold(double rate) {
    // Written as a negation so that NaN, for which > is false, also stops here and never reaches
    // the integer conversion.
    if (!(rate > 0.0)) return 0;
    // 2^64 itself does not fit the result type, so the full rate is answered before multiplying.
    // Below it, 0.5 gives 2^63.
    if (rate >= 1.0) return std::numeric_limits<std::uint64_t>::max();
    // Below 1.0 the product is below 2^64 and converts without overflow.
    return static_cast<std::uint64_t>(rate * 18446744073709551616.0);
}

}  // namespace orvex::streaming
