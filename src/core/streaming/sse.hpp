// Server-sent events: one HTTP request whose answer is a "text/event-stream" body,
// read incrementally into events.
//
// The parser (sse_parser.hpp) follows the event stream format of the HTML standard.
//
// The request knows nothing about jobs: the caller gives the URL, the method, every
// header, an optional JSON body and an optional total deadline. It neither reconnects
// nor interprets the data ("[DONE]" is the callers' business).
#pragma once

#include "core/errors.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/streaming/sse_parser.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::sse {

// An HTTP method token (RFC 9110: a non-empty run of token characters, case-sensitive).
struct Method {
    std::string token;
};

// The method, or the reason it is not one ("empty method", "invalid character ...").
std::expected<Method, std::string> parse_method(std::string_view text);

// The answer of a successful request, read as events. Owns the connection: dropping the
// stream closes it. One consumer at a time; it may move between threads between reads.
class SseEventStream {
public:
    // An item: an event, or an error (CoreError::Protocol "UTF8 error: {}", "Parse
    // error: {}", "Transport error: {}"); none once the stream has ended. A parse error
    // leaves the stream open; a transport error and a fatal parse error are the last item.
    using Item = std::optional<Result<SseEvent>>;

    explicit SseEventStream(std::unique_ptr<http::BodyStream> body);
    // A stream that has ended (no item).
    SseEventStream() : SseEventStream(nullptr) {}
    SseEventStream(SseEventStream&&) noexcept;
    SseEventStream& operator=(SseEventStream&&) noexcept;
    ~SseEventStream();

    // The next item, waiting for the body as long as it takes. A wait that is cancelled
    // gives a transport error item and leaves the stream as it was (nothing is lost).
    boost::asio::awaitable<Item> next();

    // The next item when one is at hand without waiting (parsed already, or the end).
    std::optional<Item> try_next();

    bool ended() const;

private:
    struct State;
    static std::optional<Item> take_ready(State& s);
    std::unique_ptr<State> s_;
};

// The longest error-answer body read for its snippet; the rest is not read.
inline constexpr std::size_t max_error_body_bytes = 64 * 1024;

// Opens the stream: a transport of its own (default settings; `timeout`, when given, is
// the total deadline of the request and of reading the whole stream), the method and
// URL, the caller's headers, and the body as compact JSON with "Content-Type:
// application/json" unless the headers set a content type. Ready once the status line
// and headers are in. A transport failure is CoreError::Http; a status outside 200-299
// is CoreError::HttpResponse (status, URL, "sse_stream_failed", the first 200
// characters of the body).
boost::asio::awaitable<Result<SseEventStream>> stream_sse_request(std::string url, Method method,
                                                                  http::HeaderList headers,
                                                                  std::optional<json::Value> body,
                                                                  std::optional<http::Millis> timeout);

// The same with the method as text: InvalidInput "invalid HTTP method {}: {}" (the text,
// the reason) before anything is sent when it is not a token.
boost::asio::awaitable<Result<SseEventStream>> stream_sse_events(std::string url, std::string method,
                                                                 http::HeaderList headers,
                                                                 std::optional<json::Value> body,
                                                                 std::optional<http::Millis> timeout);

}  // namespace orvex::sse
