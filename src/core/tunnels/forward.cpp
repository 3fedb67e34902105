// Requests handed on to the local app: the URL from parts, the redirects that stay on
// the local origin, the bounded bodies.
#include "core/tunnels/forward.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace orvex::tunnels::forward {
namespace {

using Clock = std::chrono::steady_clock;

// The host as it stands in a URL's authority: an IPv6 address in brackets; none for a
// text that is not a plain host (it would bring a user, a port or a path along).
std::optional<std::string> authority_host(std::string_view host) {
    std::string h(host);
    // A bare "[]" is too short to count as bracketed and falls through to the character check,
    // which refuses it.
    const bool bracketed = h.size() > 2 && h.front() == '[' && h.back() == ']';
    const std::string inner = bracketed ? h.substr(1, h.size() - 2) : h;
    in6_addr v6;
    // "::1" and "[::1]" both give "[::1]". This comes before the character check, which would
    // refuse an IPv6 address for its colons.
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return "[" + inner + "]";
    if (h.empty()) return std::nullopt;
    // "app:80", "u@app" and "app/x" end here, as does "[app]", whose brackets hold no IPv6
    // address. Bytes from 0x80 up pass and are left to the URL parser.
    for (char c : h) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || std::string_view("/?#@[]\\:%").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    return h;
}

// The local app's root as a parsed URL.
std::optional<url::Url> origin_root(const LocalOrigin& origin) {
    auto host = authority_host(origin.host);
    if (!host) return std::nullopt;
    auto root = url::Url::parse(fmt::format("http://{}:{}/", *host, origin.port));
    if (!root || !root->username().empty() || !root->password().empty()) return std::nullopt;
    return std::move(*root);
}

// Erases every entry of that name in any letter case, since a header list can hold a name more
// than once.
void remove_header(http::HeaderList& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

}  // namespace

// Only the first "?" cuts: "/a?b?c" gives "/a" and "b?c". Both parts are views into `target`, so
// its characters must outlive the result.
Target split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, std::nullopt};
    return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<Target> parse_request_target(std::string_view target) {
    if (target.starts_with('/')) return split_target(target);
    // The absolute form: scheme "://" authority, then the path and query.
    const auto sep = target.find("://");
    // Refusing an empty scheme here also makes the read of scheme[0] below valid.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view scheme = target.substr(0, sep);
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')) ||
        !std::all_of(scheme.begin(), scheme.end(), scheme_char))
        return std::nullopt;
    const std::string_view rest = target.substr(sep + 3);
    // Without a path or query the search gives npos, which min turns into the length, so that the
    // substr(end) below yields an empty text instead of throwing.
    const auto end = std::min(rest.find_first_of("/?"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    // userinfo "@" host ":" port, of unreserved characters, sub-delims and escapes.
    const auto authority_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=:@[]%").find(c) != std::string_view::npos;
    };
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), authority_char)) return std::nullopt;
    return split_target(rest.substr(end));
}

std::expected<std::string, std::string> local_url(const LocalOrigin& origin, std::string_view path,
                                                  std::optional<std::string_view> query) {
    if (!path.starts_with('/'))
        return std::unexpected(fmt::format("path must begin with \"/\": {:?}", text::quote_word(path)));
    auto root = origin_root(origin);
    if (!root) return std::unexpected(fmt::format("invalid local host: {:?}", origin.host));
    std::string out = root->origin();
    out.reserve(out.size() + path.size() + (query ? query->size() + 1 : 0));
    url::percent_encode_append(out, path, url::EncodeSet::Path);
    // Tests presence, not emptiness, so "/p?" keeps its bare "?" and stays distinct from "/p".
    if (query) {
        out += '?';
        url::percent_encode_append(out, *query, url::EncodeSet::Query);
    }
    return out;
}

std::optional<std::string> origin_text(const LocalOrigin& origin) {
    auto u = origin_root(origin);
    if (!u) return std::nullopt;
    return u->origin();
}

bool is_redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> same_origin_redirect(const LocalOrigin& origin, std::string_view current_url,
                                                std::uint16_t status, const http::HeaderMap& headers) {
    if (!is_redirect_status(status)) return std::nullopt;
    auto loc = headers.find("location");
    if (loc == headers.end()) return std::nullopt;
    auto current = url::Url::parse(current_url);
    auto root = origin_root(origin);
    if (!current || !root) return std::nullopt;
    // Resolved against the URL just requested, not the root: from "/a/b", the location "c" leads
    // to "/a/c". One such as "//other/x" names a new host and fails the origin comparison below.
    auto target = current->join(loc->second);
    // Both origins come out of the URL parser, so differences in spelling such as the host's
    // letter case do not matter. Another port on the same host is another origin.
    if (!target || target->scheme() != "http" || target->origin() != root->origin()) return std::nullopt;
    if (!target->username().empty() || !target->password().empty()) return std::nullopt;
    return target->serialize(true);
}

bool is_hop_by_hop(std::string_view name) {
    static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-authenticate",
                                                 "proxy-authorization", "te", "trailers", "transfer-encoding",
                                                 "upgrade"};
    for (auto n : names)
        if (text::iequals_ascii(name, n)) return true;
    return false;
}

http::TransportSettings local_transport_settings(long max_idle) {
    http::TransportSettings s;
    s.use_proxy = false;
    // send() has to see each redirect itself to compare it with the local origin; a transport that
    // followed one on its own would skip that check.
    s.max_redirects = 0;
    s.max_idle_connections = max_idle;
    return s;
}

// Lock-free: when another thread changes the count first, the failed exchange reloads `held` and
// the bound is tested again. Relaxed order is enough, as the counter guards no other data.
bool ByteBudget::take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction so that held + n cannot overflow, and the first test keeps
        // limit_ - n from wrapping. With limit 100 and 70 held, 40 is refused (70 > 60) and 30
        // fits.
        if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

// Takes a total, not an increment: a hold of 10 asked for 30 takes 20 more, and asked for 20
// afterwards takes nothing.
bool ByteBudget::Hold::grow_to(std::size_t total) {
    if (total <= size_) return true;
    if (!budget_->take(total - size_)) return false;
    size_ = total;
    return true;
}

void ByteBudget::Hold::release() {
    // The size is zeroed as it is given back, so a second release, or the destructor after one,
    // returns nothing twice.
    if (size_ != 0) budget_->give(std::exchange(size_, 0));
}

bool append_bounded(std::string& body, std::string_view piece, std::size_t limit) {
    // With a limit of 10, a body of 7 refuses a piece of 4 (7 > 6) and accepts one of 3. The first
    // test keeps the subtraction from wrapping.
    if (piece.size() > limit || body.size() > limit - piece.size()) return false;
    body.append(piece);
    return true;
}

// A coroutine that keeps `transport` and `origin` by reference: both must live until it has
// finished. The request is its own copy, which the redirects below rewrite.
boost::asio::awaitable<Result<http::StreamedResponse>> send(const http::HttpTransport& transport,
                                                            const LocalOrigin& origin, LocalRequest request,
                                                            std::size_t max_request_body) {
    auto first = local_url(origin, request.path, request.query);
    if (!first) co_return std::unexpected(Failure{FailureKind::BadTarget, std::move(first.error())});
    // Checked before the HEAD case drops the body, so an oversized body is refused for HEAD too.
    if (request.body && request.body->size() > max_request_body)
        co_return std::unexpected(Failure{FailureKind::RequestTooLarge,
                                          fmt::format("request body larger than {} bytes", max_request_body)});
    if (request.method == "HEAD") {
        // Nothing follows a HEAD: a body that came with one stays here, and so does a
        // length that would make the app wait for it.
        request.body.reset();
        std::erase_if(request.headers, [](const auto& h) {
            return text::iequals_ascii(h.first, "content-length") && text::trim(h.second) != "0";
        });
    }
    // The one buffer that every hop sends.
    std::shared_ptr<const std::string> body;
    // Each hop copies the pointer, not the bytes, so a 307 or 308 can send the body again.
    if (request.body) body = std::make_shared<const std::string>(std::move(*request.body));
    request.body.reset();
    // One deadline for the whole chain of redirects.
    std::optional<Clock::time_point> deadline;
    // Without a total, every hop gets the caller's time-out unchanged.
    if (request.timeout && request.timeout->total) deadline = Clock::now() + *request.timeout->total;

    std::string current = std::move(*first);
    // Left only through co_return. Hop 0 is the request itself, so ten followed redirects make at
    // most eleven requests.
    for (int hops = 0;; ++hops) {
        http::Request r;
        r.method = request.method;
        r.url = current;
        r.headers = request.headers;
        r.shared_body = body;
        if (request.timeout) {
            r.timeout = request.timeout;
            if (deadline) {
                auto left = std::chrono::duration_cast<http::Millis>(*deadline - Clock::now());
                // With 30 s in total and 12 s used, the next hop gets 18 s. Once the deadline has
                // passed the difference is negative, hence the clamp to 0.
                r.timeout = http::RequestTimeout::after(std::max(left, http::Millis(0)));
            }
        }
        auto answer = co_await transport.send_streamed(std::move(r));
        if (!answer) co_return std::unexpected(Failure{FailureKind::Unreachable, std::move(answer.error().message)});
        auto next = same_origin_redirect(origin, current, answer->status, answer->headers);
        // Any status that is no redirect, a 500 included, is an answer and not a failure.
        if (!next) co_return std::move(*answer);
        // Tested after the answer is known to redirect again, so a final answer after the tenth
        // redirect is still returned.
        if (hops >= max_local_redirects)
            co_return std::unexpected(
                Failure{FailureKind::TooManyRedirects,
                        fmt::format("more than {} redirects from {}", max_local_redirects, text::quote_word(current))});
        // The change lasts for the rest of the chain: a 307 after a 303 goes out as GET without a
        // body. The headers describing the dropped body go too, or the app could wait for bytes
        // that never come.
        if (http::redirect_turns_into_get(answer->status, request.method)) {
            request.method = "GET";
            body.reset();
            for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
                remove_header(request.headers, name);
        }
        current = std::move(*next);
        // The redirect's own body is not wanted: dropping its stream ends that transfer.
    }
}

// Bytes taken for the body stay in `hold` after success and failure alike, until its owner
// releases it. `body` and `hold` must outlive the coroutine.
boost::asio::awaitable<Result<std::string>> read_body(http::BodyStream& body, std::size_t limit,
                                                     ByteBudget::Hold* hold, std::optional<std::size_t> expected) {
    const auto too_large = [&] {
        return std::unexpected(Failure{FailureKind::AnswerTooLarge, fmt::format("answer body larger than {} bytes", limit)});
    };
    const auto over_budget = [&] {
        return std::unexpected(Failure{FailureKind::OverBudget, "answer body beyond the bytes left to hold"});
    };
    // What the hold holds for the body is the buffer's capacity, taken before it grows.
    const std::size_t base = hold ? hold->size() : 0;
    std::string out;
    // The announced length only sizes the buffer: a shorter body is returned as it is, and a
    // longer one grows below, up to `limit`.
    if (expected) {
        if (*expected > limit) co_return too_large();
        if (hold && !hold->grow_to(base + *expected)) co_return over_budget();
        out.reserve(*expected);
    }
    for (;;) {
        auto chunk = co_await body.next();
        if (!chunk) co_return std::unexpected(Failure{FailureKind::Unreadable, std::move(chunk.error().message)});
        // The end is an absent piece, not an empty one; an empty piece adds nothing and the loop
        // goes on.
        if (!*chunk) co_return out;
        const std::string& piece = **chunk;
        if (piece.size() > limit || out.size() > limit - piece.size()) co_return too_large();
        if (hold && out.size() + piece.size() > out.capacity()) {
            // Room to grow into (twice the buffer, within the bound), or, when the budget
            // cannot give that much, just room for this piece.
            const std::size_t needed = out.size() + piece.size();
            // Doubling keeps the number of copies low. With capacity 1000, 900 bytes in it and a
            // piece of 200, needed is 1100 and grown 2000, or 1500 under a limit of 1500. The size
            // check above ensures limit >= needed, so the cap never cuts below what the piece
            // needs.
            std::size_t grown = std::min(std::max(needed, 2 * out.capacity()), limit);
            // `base` is what the hold already held for other things: with 500 there, a buffer of
            // 2000 asks for 2500 in all. A refusal takes nothing, so the smaller request below
            // starts from the same state.
            if (!hold->grow_to(base + grown)) {
                grown = needed;
                if (!hold->grow_to(base + grown)) co_return over_budget();
            }
            // A buffer of exactly that size (growing the string itself could give it
            // more than was held).
            std::string bigger;
            bigger.reserve(grown);
            bigger.append(out);
            out.swap(bigger);
        }
        // With a hold, the piece now fits the capacity, so this append does not reallocate behind
        // the budget's back.
        out.append(piece);
    }
}

}  // namespace orvex::tunnels::forward
