// One-shot polling of a job's events by sequence number: one GET of the job's event
// list (optionally only the events after a sequence number, at most a number of them),
// read into uniform event records and the sequence number the next poll starts from.
#pragma once

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core_types/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::events {

enum class EventKind : std::uint8_t { PromptLearning, Eval };

// "prompt_learning", "prompt-learning", "promptlearning" and "eval", "evaluation",
// compared exactly; anything else is no kind.
std::optional<EventKind> event_kind_from_str(std::string_view text);

// The path of a job's event list, the same for both kinds:
// "/api/v1/offline/jobs/{job id as one path segment}/events".
std::string event_kind_path(EventKind kind, std::string_view job_id);

// The URL of a poll: the base URL without its trailing "/" joined to the path by the
// service paths' one rule (no second "/api" after a base ending in "/api").
std::string poll_url(std::string_view base_url, EventKind kind, std::string_view job_id);

// The event type of an event that gives none.
inline constexpr std::string_view kUnknownEventType = "unknown";

// One event's fields as its document holds them (json.hpp: an access `A`): seq from
// "seq" else "sequence" (an integer within signed 64 bits), else -1; type from "type"
// else "event_type" (strings; null: kUnknownEventType); message from a string
// "message"; data the "data" member whatever it is (null included), else the whole
// event; ts the first string of "ts", "timestamp", "created_at". An event that is not
// an object has no members.
template <class A>
struct EventFields {
    std::int64_t seq = -1;
    typename A::Node type{}, message{}, data{}, ts{};
};

template <class A>
EventFields<A> read_event(typename A::Node event) {
    EventFields<A> f;
    if (auto s = A::int64(A::member(event, "seq"))) f.seq = *s;
    else if (auto q = A::int64(A::member(event, "sequence"))) f.seq = *q;
    f.type = json::string_member<A>(event, "type");
    if (!f.type) f.type = json::string_member<A>(event, "event_type");
    f.message = json::string_member<A>(event, "message");
    f.data = A::member(event, "data");
    if (!f.data) f.data = event;
    for (std::string_view key : {"ts", "timestamp", "created_at"})
        if ((f.ts = json::string_member<A>(event, key))) break;
    return f;
}

// The event list of an answer: the body itself when it is an array, else its "events"
// array, else its "data" array; null otherwise.
template <class A>
typename A::Node event_list(typename A::Node body) {
    if (A::is_array(body)) return body;
    for (std::string_view key : {"events", "data"})
        if (const auto list = A::member(body, key); A::is_array(list)) return list;
    return {};
}

// Where the next poll starts: the body's integer "next_seq" when it has one (even a
// negative one); else one past `greatest` (the greatest non-negative seq of the events
// kept), which stays 2^63 - 1 at the top; else none.
inline std::optional<std::int64_t> next_seq_of(std::optional<std::int64_t> body_next_seq,
                                               std::optional<std::int64_t> greatest) {
    if (body_next_seq) return body_next_seq;
    if (greatest && *greatest < std::numeric_limits<std::int64_t>::max()) return *greatest + 1;
    return greatest;
}

// The end of a page: its next_seq and its boolean "has_more" (absent when it gave none).
struct PageTail {
    std::optional<std::int64_t> next_seq;
    std::optional<bool> has_more;
};

// One page read by the rules of the poll: each event of the list, in order, whose seq is
// not from 0 to `since_seq` goes to `take` (an EventFields<A>), and the tail of the page.
template <class A, class Take>
PageTail read_page(typename A::Node body, std::optional<std::int64_t> since_seq, Take&& take) {
    std::optional<std::int64_t> greatest;
    if (const auto list = event_list<A>(body)) {
        const std::size_t n = A::size(list);
        for (std::size_t i = 0; i < n; ++i) {
            EventFields<A> f = read_event<A>(A::item(list, i));
            if (since_seq && f.seq >= 0 && f.seq <= *since_seq) continue;
            if (f.seq >= 0 && (!greatest || f.seq > *greatest)) greatest = f.seq;
            take(f);
        }
    }
    return {next_seq_of(A::int64(A::member(body, "next_seq")), greatest), A::boolean(A::member(body, "has_more"))};
}

// One event in uniform form (read_event of a JSON value, its texts and data copied).
core_types::CoreEvent to_core_event(const json::Value& event);

// The event list of an answer held as a JSON value (event_list).
const json::Value* extract_events(const json::Value& body);

// The body's integer "next_seq" when it has one; else one past the greatest
// non-negative seq of `events`; else none.
std::optional<std::int64_t> extract_next_seq(const json::Value& body,
                                             const std::vector<core_types::CoreEvent>& events);

// The unread answer of a poll: the request of `poll_events` and its failures, the body
// left as text for a caller that reads it into something else than JSON values
// (`page_decoding_error` is its failure when it is not one JSON document).
boost::asio::awaitable<Result<std::string>> fetch_event_page(config::CoreConfig config, EventKind kind,
                                                            std::string job_id,
                                                            std::optional<std::int64_t> since_seq,
                                                            std::optional<std::uint64_t> limit);

// The failure of a successful answer that is not one JSON document: CoreError::Http
// "error decoding response body: {reader error}".
CoreError page_decoding_error(const json::ParseFailure& failure);

// The poll. Its own transport (the service client's pool settings, the configuration's
// user agent and time-out); "Authorization: Bearer {key}" when the configuration has a
// key (an empty one too). Events with a seq from 0 to `since_seq` are dropped. Errors:
// Validation for a job id that is no path segment; CoreError::Http for a transport
// failure (a bad header value or a URL that is not http or https is refused before
// anything is sent) and for a successful answer that is not JSON; CoreError::HttpResponse
// ("request_failed", 200-character snippet) for a status outside 200-299.
boost::asio::awaitable<Result<core_types::EventPollResponse>> poll_events(config::CoreConfig config, EventKind kind,
                                                                          std::string job_id,
                                                                          std::optional<std::int64_t> since_seq,
                                                                          std::optional<std::uint64_t> limit);

}  // namespace orvex::events
