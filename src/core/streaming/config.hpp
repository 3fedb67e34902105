// The settings of the job streamer: which of a job's four streams it follows, how long
// it waits between passes, which events, metric points and timeline entries it keeps,
// whether it samples events and de-duplicates deliveries, and how many events one poll
// may return; with the three filters the streamer applies to every raw item.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvex::streaming {

// One of a job's four streams.
enum class StreamType : std::uint8_t { Status, Events, Metrics, Timeline };

constexpr auto record_enum(StreamType) {
    using S = StreamType;
    return record::enum_words<S>(
        {{S::Status, "status"}, {S::Events, "events"}, {S::Metrics, "metrics"}, {S::Timeline, "timeline"}});
}

// "status", "events", "metrics", "timeline".
std::string_view stream_type_word(StreamType t);
// Exactly one of the four words (case-sensitive); anything else is none.
std::optional<StreamType> parse_stream_type(std::string_view word);

// A set of texts compared byte for byte, searchable by view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct StreamConfig {
    std::unordered_set<StreamType> enabled_streams;
    // An absent set filters nothing; a present, empty one lets nothing through (for
    // exclude_event_types: drops nothing).
    std::optional<TextSet> include_event_types;
    std::optional<TextSet> exclude_event_types;
    std::optional<TextSet> levels;
    std::optional<TextSet> metric_names;
    std::optional<TextSet> metric_phases;
    std::optional<TextSet> timeline_phases;
    double sample_rate = 1.0;       // share of events that pass sampling
    double interval_seconds = 2.0;  // pause between two passes of the streamer's loop
    bool deduplicate = true;        // deliver a message key to the handlers only once
    std::optional<std::uint64_t> max_events_per_poll;

    // The default value: with_default_filters().
    StreamConfig();

    // Presets: every stream, 2 s, sft.progress / sft.loss / sft.upstream.status /
    // internal.heartbeat excluded; every stream, 2 s, no filter; the status only, 5 s;
    // status and events at levels error and warning, 2 s; status and metrics, 1 s.
    static StreamConfig with_default_filters();
    static StreamConfig all();
    static StreamConfig minimal();
    static StreamConfig errors_only();
    static StreamConfig metrics_only();

    // Builders: each returns the changed copy.
    StreamConfig enable_stream(StreamType t) const;
    StreamConfig disable_stream(StreamType t) const;
    StreamConfig include_event_type(std::string_view type) const;
    StreamConfig exclude_event_type(std::string_view type) const;
    StreamConfig with_levels(const std::vector<std::string>& levels) const;
    // Clamped to 0.0 .. 1.0; a NaN rate is kept (it samples nothing out).
    StreamConfig with_sample_rate(double rate) const;

    bool is_stream_enabled(StreamType t) const;
    // The filters over raw items as the service sent them. A member read as text is the
    // string member, else the empty text.
    // Events: exclude_event_types, include_event_types, levels, then sampling below 1.0.
    bool should_include_event(const json::Value& event) const { return includes_event<json::ValueAccess>(&event); }
    // Metric points: metric_names on "name", metric_phases on "phase".
    bool should_include_metric(const json::Value& point) const {
        return includes_metric<json::ValueAccess>(&point);
    }
    // Timeline entries: timeline_phases on "phase".
    bool should_include_timeline(const json::Value& entry) const {
        return includes_timeline<json::ValueAccess>(&entry);
    }

    // The same filters over an item of a document of access `A` (json.hpp).
    template <class A>
    bool includes_event(typename A::Node event) const;
    template <class A>
    bool includes_metric(typename A::Node point) const {
        return passes(metric_names, text_member<A>(point, "name")) &&
               passes(metric_phases, text_member<A>(point, "phase"));
    }
    template <class A>
    bool includes_timeline(typename A::Node entry) const {
        return passes(timeline_phases, text_member<A>(entry, "phase"));
    }

    // The member `key` as the filters read it: a string member's text, else "".
    template <class A>
    static std::string_view text_member(typename A::Node item, std::string_view key) {
        return A::text(A::member(item, key)).value_or(std::string_view());
    }

private:
    static bool passes(const std::optional<TextSet>& set, std::string_view value) {
        return !set || set->find(value) != set->end();
    }
};

// The sampling hash of an event: SipHash-1-3 under the all-zero key over its compact
// JSON text (keys sorted) followed by one byte 0xFF. A pure function of the content.
std::uint64_t event_sample_hash(const json::Value& event);
// The same of the compact text of an event (without the final byte).
std::uint64_t event_text_sample_hash(std::string text);
template <class A>
std::uint64_t event_sample_hash(typename A::Node event) {
    std::string text;
    A::append_compact(event, text);
    return event_text_sample_hash(std::move(text));
}

// `rate` times 2^64 truncated to 64 bits: 0 for a rate that is not above 0 (NaN
// included), the largest value from 1.0 up. Sampling passes a hash not above it.
std::uint64_t sample_threshold(double rate);

template <class A>
bool StreamConfig::includes_event(typename A::Node event) const {
    const std::string_view type = text_member<A>(event, "type");
    if (exclude_event_types && exclude_event_types->find(type) != exclude_event_types->end()) return false;
    if (!passes(include_event_types, type)) return false;
    if (!passes(levels, text_member<A>(event, "level"))) return false;
    if (sample_rate < 1.0) return event_sample_hash<A>(event) <= sample_threshold(sample_rate);
    return true;
}

}  // namespace orvex::streaming
