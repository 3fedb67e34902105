// The service's tunnel calls: creation of a named tunnel for a local port, and its
// rotation.
#include "core/endpoints.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/base/url.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvex::tunnels::cloudflared {
namespace {

TunnelError api_error(std::string m) { return TunnelError::api(std::move(m)); }

// The answer record of a 2xx body: one JSON document (nothing but white space after
// it), no field given twice, read as R; otherwise "error decoding response body".
template <class R>
TunnelResult<R> decode_answer(std::string_view body) {
    auto parsed = json::parse_tracking_duplicates(body);
    if (!parsed || !record::check_repeated_fields<R>(*parsed)) return std::unexpected(api_error("error decoding response body"));
    auto r = record::read<R>(parsed->value);
    if (!r) return std::unexpected(api_error("error decoding response body"));
    return std::move(*r);
}

// POSTs `body` to `url` with the bearer key through a client of its own (180 s for the
// whole exchange, 30 s to connect); a non-2xx answer fails with `failed` and the body
// (of a long one, its excerpt and length).
template <class R>
Task<TunnelResult<R>> post_tunnel_call(std::string url, std::string api_key, json::Value body, std::string_view failed) {
    auto parsed = url::Url::parse(url);
    const std::string bearer = "Bearer " + api_key;
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !http::is_valid_header_value(bearer))
        co_return std::unexpected(api_error("builder error"));
    http::TransportSettings settings;
    settings.request_timeout = std::chrono::seconds(180);
    settings.connect_timeout = std::chrono::seconds(30);
    settings.max_idle_connections = 20;
    http::HttpTransport transport(std::move(settings));
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
    req.body = json::dump(body);
    auto answer = co_await transport.send(std::move(req));
    // "error sending request for url ({})" alone: the cause (refused, unresolved, timed
    // out) is not part of this call's message.
    if (!answer) co_return std::unexpected(api_error(std::string(answer.error().headline())));
    if (answer->status < 200 || answer->status > 299)
        co_return std::unexpected(api_error(fmt::format("{}: {}", failed, text::quote_body(answer->body))));
    co_return decode_answer<R>(answer->body);
}

}  // namespace

std::string normalize_backend_base(std::string_view base) { return std::string(urls::strip_api_suffixes(base)); }

Task<TunnelResult<TunnelCreateResponse>> create_tunnel(std::string api_key, std::uint16_t port,
                                                       std::optional<std::string> subdomain) {
    const std::string url = urls::join_url(normalize_backend_base(urls::backend_url_base()), endpoints::tunnel_create);
    json::Value body = json::Value::object();
    body["local_host"] = "127.0.0.1";
    body["local_port"] = port;
    body["subdomain"] = subdomain ? std::move(*subdomain) : fmt::format("tunnel-{}", port);
    co_return co_await post_tunnel_call<TunnelCreateResponse>(url, std::move(api_key), std::move(body), "create failed");
}

Task<TunnelResult<TunnelRotateResponse>> rotate_tunnel(std::string api_key, std::uint16_t port,
                                                       std::optional<std::string> backend_url) {
    const std::string base = backend_url ? std::move(*backend_url) : urls::backend_url_base();
    const std::string url = urls::join_url(normalize_backend_base(base), endpoints::tunnel_rotate);
    json::Value body = json::Value::object();
    body["local_host"] = "127.0.0.1";
    body["local_port"] = port;
    co_return co_await post_tunnel_call<TunnelRotateResponse>(url, std::move(api_key), std::move(body), "rotate failed");
}

}  // namespace orvex::tunnels::cloudflared
