// The rules of every request that a tunnel hands on to the local app (the local
// gateway's forwarded requests, the relay agent's relayed ones):
//
// - the URL is built from parts, never pasted together: the authority is always the
//   configured local host and port, the path must begin with "/", so no text of the
//   request can name another host ("@169.254.169.254/x" stays a path on the local app);
// - the app gets the request's exact bytes: path and query pass as they are (dot
//   segments, "\" and "%" escapes included), and only a byte that a URL cannot carry as
//   it is gets percent-encoded, so that the app decodes the same bytes; never another
//   path, never a dropped query;
// - no proxy of the environment is used, and the transport follows no redirect itself;
// - a redirect is followed only while it stays on the local app's origin (at most 10 in
//   a row), sending the same body buffer again; any other redirect answer is handed
//   back unchanged;
// - a HEAD request goes without a body;
// - bodies are bounded at 64 MiB each way, and in sum by a caller's ByteBudget; a body
//   that cannot be read whole is a failure, never a truncated answer.
#pragma once

#include "core/net/http_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::tunnels::forward {

// The bound of a request body and of an answer body.
inline constexpr std::size_t max_body_bytes = std::size_t(64) << 20;
// Redirects followed in a row on the local origin.
inline constexpr int max_local_redirects = 10;

// The local app every request goes to.
struct LocalOrigin {
    std::string host;  // a host name, an IPv4 address or an IPv6 address (with or without brackets)
    std::uint16_t port = 0;
};

// A request target ("/p?q") cut into its path and its query (none without "?"; an
// empty query after a bare "?" is present and empty).
struct Target {
    std::string_view path;
    std::optional<std::string_view> query;
};
Target split_target(std::string_view target);

// The path and query of an HTTP/1 request target: the origin form ("/p?q") as
// split_target cuts it, or the absolute form ("http://host/p?q", any scheme followed by
// "://" and a host), whose path may be empty ("http://host?q"). None for every other
// form ("*", "host:443", "@h/x", "http:/p", an empty or malformed authority).
std::optional<Target> parse_request_target(std::string_view target);

// "http://{host}:{port}{path}[?{query}]" built from parts, with the path's and the
// query's bytes as they are, except those that a URL's path (or query) cannot carry as
// they are: bytes below 0x21 and from 0x7F up, '"', '#', '<', '>', and in the path also
// '?', '`', '{', '}' (the URL Standard's path and query percent-encode sets) become
// "%XX". Dot segments, "\", "%" escapes and every other byte pass unchanged, and the
// transport sends the path as it is. Fails, with the reason, when the path does not
// begin with "/" or the host is not a plain host (a user, a port or a path in it).
std::expected<std::string, std::string> local_url(const LocalOrigin& origin, std::string_view path,
                                                  std::optional<std::string_view> query);

// "http://{host}:{port}" as the URL Standard writes the origin (lower-case host, an
// IPv6 address in brackets); none when the host is not a plain host.
std::optional<std::string> origin_text(const LocalOrigin& origin);

// True for the statuses that redirect (301, 302, 303, 307, 308).
bool is_redirect_status(std::uint16_t status);

// Where a redirect answer leads when it stays on the local origin: its "location"
// resolved against `current_url`, when that URL has the local origin's scheme, host and
// port. None for an answer that is no redirect, has no usable "location", or leaves the
// origin (such an answer is handed back as it is).
std::optional<std::string> same_origin_redirect(const LocalOrigin& origin, std::string_view current_url,
                                                std::uint16_t status, const http::HeaderMap& headers);

// True for the header names that belong to one connection and are never handed on:
// "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
// "trailers", "transfer-encoding", "upgrade" (in any letter case).
bool is_hop_by_hop(std::string_view name);

// The transport settings of requests to the local app: no proxy whatever the
// environment says, no redirect followed by the transport, `max_idle` idle connections
// kept. Time-outs are the caller's.
http::TransportSettings local_transport_settings(long max_idle = 50);

// Bytes held at once by many requests (bodies waiting to be sent or handed back),
// bounded in sum: a holder takes what it is about to hold before it holds it, and gives
// it back when it lets go. Thread-safe.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

    // What one holder holds; given back when it goes (or by release()).
    class Hold {
    public:
        explicit Hold(ByteBudget& budget) : budget_(&budget) {}
        Hold(Hold&& other) noexcept : budget_(other.budget_), size_(std::exchange(other.size_, 0)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold() { release(); }

        // Holds `total` bytes in all, taking what is missing from the budget; false (and
        // nothing taken) when the budget cannot give it. Never gives back.
        [[nodiscard]] bool grow_to(std::size_t total);
        void release();
        std::size_t size() const { return size_; }

    private:
        ByteBudget* budget_;
        std::size_t size_ = 0;
    };

private:
    bool take(std::size_t n);
    void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// Why a request to the local app gave no answer to hand back.
enum class FailureKind : std::uint8_t {
    BadTarget,         // the URL cannot be built (local_url's reasons)
    Unreachable,       // no answer: refused, timed out before the answer's head, an invalid request
    TooManyRedirects,  // more than max_local_redirects on the local origin
    RequestTooLarge,   // a request body beyond the bound
    AnswerTooLarge,    // an answer body beyond the bound
    Unreadable,        // the answer's body could not be read to its end
    OverBudget,        // the answer's body would pass what a ByteBudget has left
};

struct Failure {
    FailureKind kind;
    std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

// One request to the local app: path and query as received (the path beginning with
// "/"), the headers to send (hop-by-hop ones already left out by the caller) and the
// body (none: a request without a body; moved into the request that goes out, and sent
// from that one buffer by every hop).
struct LocalRequest {
    std::string method = "GET";
    std::string path = "/";
    std::optional<std::string> query;
    http::HeaderList headers;
    std::optional<std::string> body;
    // Absent: the transport's own request time-out.
    std::optional<http::RequestTimeout> timeout;
};

// Sends the request to the local app through `transport` (built with
// local_transport_settings) and waits for the head of the answer, following redirects
// that stay on the local origin (301 and 302 turn a POST into a body-less GET, 303
// anything but HEAD; 307 and 308 keep method and body). A redirect that leaves the
// origin, or one without a usable "location", is the answer. The body follows through
// the answer's stream. A HEAD request goes without its body, and without a
// "content-length" other than 0.
boost::asio::awaitable<Result<http::StreamedResponse>> send(const http::HttpTransport& transport,
                                                            const LocalOrigin& origin, LocalRequest request,
                                                            std::size_t max_request_body = max_body_bytes);

// Reads an answer's body to its end: AnswerTooLarge as soon as it grows beyond `limit`
// (the rest is not read; dropping the stream ends the transfer), Unreadable when the
// transfer fails before the end. With `hold`, the memory of the body is held against
// its budget as it grows (OverBudget, at once, when the budget cannot give it);
// `expected` is the length the answer announced, held and reserved before the first
// byte (one beyond `limit` is AnswerTooLarge at once).
boost::asio::awaitable<Result<std::string>> read_body(http::BodyStream& body, std::size_t limit = max_body_bytes,
                                                     ByteBudget::Hold* hold = nullptr,
                                                     std::optional<std::size_t> expected = std::nullopt);

// Adds `piece` to a body being gathered unless the body would then hold more than
// `limit` bytes (false, and nothing added).
bool append_bounded(std::string& body, std::string_view piece, std::size_t limit = max_body_bytes);

}  // namespace orvex::tunnels::forward
