// The checks of a tunnel: its public URL reached through explicitly resolved
// addresses, and its local service's health endpoint.
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

namespace orvex::tunnels::cloudflared {
namespace {

constexpr std::string_view container_auth_header = "X-Orvex-Container-Authorization";

// Rust's Debug form of a text: in double quotes, with \" \\ \n \r \t \0 and the other
// control characters escaped (NUL in its short form, unlike the other texts).
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    text::append_escaped(out, s, "\"\\", text::NulEscape::short_form);
    out += '"';
    return out;
}

bool is_ipv6_literal(const std::string& s) {
    in6_addr a;
    return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool is_ipv4_literal(const std::string& s) {
    in_addr a;
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

http::HeaderList auth_headers(const std::optional<std::string>& api_key) {
    http::HeaderList h;
    if (api_key) h.emplace_back(std::string(container_auth_header), "Bearer " + *api_key);
    return h;
}

}  // namespace

bool is_verified_status(std::uint16_t status) {
    switch (status) {
        case 200:
        case 400:
        case 401:
        case 403:
        case 404:
        case 405: return true;
        default: return false;
    }
}

Task<TunnelResult<void>> verify_tunnel_dns_resolution(std::string url, double timeout_s,
                                                      std::optional<std::string> api_key, polling::PollTiming timing,
                                                      ResolverOptions resolver) {
    const auto length = polling::seconds_argument("timeout_s", timeout_s);
    if (!length) co_return std::unexpected(TunnelError::dns(length.error()));
    auto parsed = url::Url::parse(url);
    if (!parsed) co_return std::unexpected(TunnelError::dns(fmt::format("invalid url: {}", parsed.error().message())));
    auto host_text = parsed->host();
    if (!host_text || host_text->empty()) co_return std::unexpected(TunnelError::dns("missing hostname"));
    const std::string host(*host_text);
    if (host == "localhost" || host == "127.0.0.1") co_return TunnelResult<void>();
    // A setting that cannot be used fails now, not after the whole budget.
    if (auto setting = dns_servers_setting(); !setting) co_return std::unexpected(std::move(setting.error()));

    // The name as a resolver takes it: an IPv6 literal without its brackets.
    const std::string name = host.starts_with("[") && host.ends_with("]") ? host.substr(1, host.size() - 2) : host;
    const bool literal = is_ipv4_literal(name) || is_ipv6_literal(name);
    const std::uint16_t port = parsed->port_or_known_default().value_or(parsed->scheme() == "http" ? 80 : 443);
    const std::string target = parsed->href();

    const polling::Budget budget(timing, *length);
    std::optional<std::string> last_failure;
    for (;;) {
        if (budget.elapsed() > budget.length()) {
            // The host may be the service's (a tunnel's public name): quoted short when long.
            co_return std::unexpected(TunnelError::dns(
                fmt::format("dns verification timeout: {} ({})", text::quote_word(host),
                            last_failure ? "Some(" + debug_quoted(text::quote_body(*last_failure)) + ")" : "None")));
        }
        auto address = co_await resolve_hostname_with_explicit_resolvers(name, resolver);
        if (!address) {
            // A new name is NXDOMAIN for its first seconds: try again until the deadline.
            last_failure = address.error().message();
        } else {
            http::TransportSettings settings;
            settings.request_timeout = std::chrono::seconds(5);
            settings.connect_timeout = std::chrono::seconds(5);
            if (!literal) settings.resolve.push_back(http::ResolveOverride{name, port, *address});
            // The host under test answers for itself: a redirect is its answer, never
            // followed to another host.
            settings.max_redirects = 0;
            if (api_key) settings.use_proxy = false;  // the key goes to the host under test alone
            http::HttpTransport transport(std::move(settings));
            http::Request req;
            req.method = "GET";
            req.url = target;
            req.headers = auth_headers(api_key);
            auto answer = co_await transport.send(std::move(req));
            if (!answer) last_failure = answer.error().message;
            else if (is_verified_status(answer->status)) co_return TunnelResult<void>();
            else last_failure = fmt::format("status {}", answer->status);
        }
        co_await timing.wait(std::chrono::seconds(1));
    }
}

Task<TunnelResult<void>> wait_for_health_check(std::string host, std::uint16_t port, std::optional<std::string> api_key,
                                               double timeout_s, polling::PollTiming timing) {
    const auto length = polling::seconds_argument("timeout_s", timeout_s);
    if (!length) co_return std::unexpected(TunnelError::local_app(length.error()));
    const std::string health_url = fmt::format("http://{}:{}/health", host, port);
    http::TransportSettings settings;
    settings.request_timeout = std::chrono::seconds(5);
    settings.connect_timeout = std::chrono::seconds(5);
    settings.use_proxy = false;
    settings.max_redirects = 0;  // the app's own answer on its health path, never another host's
    http::HttpTransport transport(std::move(settings));
    const http::HeaderList headers = auth_headers(api_key);
    const polling::Budget budget(timing, *length);
    while (budget.elapsed() < budget.length()) {
        http::Request req;
        req.method = "GET";
        req.url = health_url;
        req.headers = headers;
        // The status decides: the body is never waited for (a slow or endless one must
        // not hold the answer back), and the stream goes unread, its connection with it.
        auto answer = co_await transport.send_streamed(std::move(req));
        // Only 200 is healthy: a 400 is a service that answers, not one that is ready.
        if (answer && answer->status == 200) co_return TunnelResult<void>();
        co_await timing.wait(std::chrono::milliseconds(500));
    }
    co_return std::unexpected(TunnelError::local_app(fmt::format("health check failed: {} not ready after {}s",
                                                                 url::without_userinfo(health_url),
                                                                 polling::seconds_text(timeout_s))));
}

Task<TunnelResult<QuickTunnel>> open_quick_tunnel_with_dns_verification(std::uint16_t port, double wait_s,
                                                                        bool verify_dns,
                                                                        std::optional<std::string> api_key,
                                                                        polling::PollTiming timing,
                                                                        ResolverOptions resolver) {
    auto tunnel = co_await open_quick_tunnel(port, wait_s, timing);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    if (!verify_dns) co_return std::move(*tunnel);
    ProcessGuard guard(tunnel->process);
    auto verified = co_await verify_tunnel_dns_resolution(tunnel->url, 60.0, std::move(api_key), timing, resolver);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    guard.keep();
    co_return std::move(*tunnel);
}

}  // namespace orvex::tunnels::cloudflared
