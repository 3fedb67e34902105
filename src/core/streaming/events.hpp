// One-shot polling of a job's events by sequence number: one GET of the job's event
// list (optionally only the events after a sequence number, at most a number of them),
// read into uniform event records and the sequence number the next poll starts from.
#pragma once

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core_types/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// One event in uniform form: seq from "seq" else "sequence" (an integer within signed
// 64 bits), else -1; type from "type" else "event_type" (strings), else "unknown";
// message from a string "message"; data_json the "data" member whatever it is, else the
// whole event; ts the first string of "ts", "timestamp", "created_at".
core_types::CoreEvent to_core_event(const json::Value& event);

// The event list of an answer: the body itself when it is an array, else its "events"
// array, else its "data" array; none otherwise.
const json::Value* extract_events(const json::Value& body);

// The body's integer "next_seq" when it has one; else one past the greatest
// non-negative seq of `events`; else none.
std::optional<std::int64_t> extract_next_seq(const json::Value& body,
                                             const std::vector<core_types::CoreEvent>& events);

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
