#include "core/streaming/sse.hpp"

#include "core/base/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvex::sse {

namespace asio = boost::asio;

// ---------------------------------------------------------------- method

std::expected<Method, std::string> parse_method(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("empty method"));
    if (!http::is_token(text)) {
        auto bad = std::find_if(text.begin(), text.end(), [](char c) { return !http::is_token(std::string_view(&c, 1)); });
        return std::unexpected(fmt::format("invalid character at byte {}", bad - text.begin()));
    }
    return Method{std::string(text)};
}

// ---------------------------------------------------------------- the stream

// The stream holds the chunk being parsed and what the parser keeps (the unfinished
// line, the event being gathered, the last id): items are parsed from the chunk one at
// a time, as they are asked for, so no more than one is ever held.
struct SseEventStream::State {
    std::unique_ptr<http::BodyStream> body;  // null once the body is done with
    Parser parser;
    std::string chunk;    // the chunk being parsed
    std::size_t at = 0;   // where the parser stands in it
    ParserItem item;      // the item parsed last (moved out when handed on)
    bool body_ended = false;  // the body has no more chunks
    bool ended = false;       // nothing more comes out of the stream

    void close_body() {
        body_ended = true;
        body.reset();  // closes the connection if the body is not finished
    }
    void end() {
        close_body();
        ended = true;
        std::string().swap(chunk);
        at = 0;
    }
};

SseEventStream::SseEventStream(std::unique_ptr<http::BodyStream> body) : s_(std::make_unique<State>()) {
    s_->body = std::move(body);
    if (!s_->body) s_->body_ended = true;
}
SseEventStream::SseEventStream(SseEventStream&&) noexcept = default;
SseEventStream& SseEventStream::operator=(SseEventStream&&) noexcept = default;
SseEventStream::~SseEventStream() = default;

bool SseEventStream::ended() const { return s_->ended; }

std::optional<SseEventStream::Item> SseEventStream::try_next() { return take_ready(*s_); }

std::optional<SseEventStream::Item> SseEventStream::take_ready(State& s) {
    if (s.ended) return Item();
    if (s.body && !s.body->opened_in_this_process()) {
        // A forked child's copy of a stream in progress: what its parent had read
        // already is the parent's too, and the rest cannot be read here.
        s.end();
        return Item(std::unexpected(CoreError::protocol(std::string("Transport error: ") + http::inherited_stream_error)));
    }
    while (s.at < s.chunk.size()) {
        std::string_view rest = std::string_view(s.chunk).substr(s.at);
        const bool made = s.parser.next(rest, s.item);
        s.at = s.chunk.size() - rest.size();
        if (!made) continue;
        if (auto* ev = std::get_if<SseEvent>(&s.item)) return Item(std::move(*ev));
        auto& issue = std::get<ParseIssue>(s.item);
        const char* prefix = issue.kind == ParseIssue::Kind::Utf8 ? "UTF8 error: " : "Parse error: ";
        Item out(std::unexpected(CoreError::protocol(prefix + issue.message)));
        if (issue.fatal) s.end();
        return out;
    }
    if (s.body_ended) {
        s.ended = true;
        s.body.reset();
        return Item();
    }
    return std::nullopt;
}

asio::awaitable<SseEventStream::Item> SseEventStream::next() {
    // The state, not `this`: the stream object may move while the read waits.
    State* s = s_.get();
    for (;;) {
        if (auto ready = take_ready(*s)) co_return std::move(*ready);
        auto chunk = co_await s->body->next();
        if (!chunk) {
            Item failure(std::unexpected(CoreError::protocol("Transport error: " + chunk.error().message)));
            // A cancelled wait took nothing from the body: the stream stays as it was.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() == asio::cancellation_type::none) {
                s->close_body();
                s->ended = true;
            }
            co_return failure;
        }
        if (!*chunk) {
            s->close_body();
            continue;
        }
        s->chunk = std::move(**chunk);
        s->at = 0;
    }
}

// ---------------------------------------------------------------- the request

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool has_content_type(const http::HeaderList& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        return text::iequals_ascii(h.first, "content-type");
    });
}

// The first `max_error_body_bytes` of an error answer's body; empty when it cannot be read.
asio::awaitable<std::string> read_error_body(http::BodyStream& body) {
    std::string text;
    while (text.size() < max_error_body_bytes) {
        auto chunk = co_await body.next();
        if (!chunk) co_return std::string();
        if (!*chunk) break;
        text += **chunk;
    }
    if (text.size() > max_error_body_bytes) text.resize(max_error_body_bytes);
    co_return text::decode_utf8_lossy(text);
}

}  // namespace

asio::awaitable<Result<SseEventStream>> stream_sse_request(std::string url, Method method, http::HeaderList headers,
                                                           std::optional<json::Value> body,
                                                           std::optional<http::Millis> timeout) {
    http::TransportSettings settings;
    settings.request_timeout = timeout;
    http::HttpTransport transport(std::move(settings));

    http::Request req;
    req.method = std::move(method.token);
    req.url = url;
    if (body && !has_content_type(headers)) headers.emplace_back("Content-Type", "application/json");
    req.headers = std::move(headers);
    if (body) req.body = json::dump(*body);

    auto r = co_await transport.send_streamed(std::move(req));
    if (!r) co_return std::unexpected(CoreError::http(std::move(r.error())));
    if (!is_success(r->status)) {
        std::string text = co_await read_error_body(*r->body);
        co_return std::unexpected(CoreError::http_response(r->status, std::move(url), "sse_stream_failed", text));
    }
    co_return SseEventStream(std::move(r->body));
}

asio::awaitable<Result<SseEventStream>> stream_sse_events(std::string url, std::string method,
                                                          http::HeaderList headers, std::optional<json::Value> body,
                                                          std::optional<http::Millis> timeout) {
    auto m = parse_method(method);
    if (!m)
        co_return std::unexpected(CoreError::invalid_input(
            fmt::format("invalid HTTP method {}: {}", text::escape_controls(method), m.error())));
    co_return co_await stream_sse_request(std::move(url), std::move(*m), std::move(headers), std::move(body),
                                          timeout);
}

}  // namespace orvex::sse
