// The tunnel-lease API client: the four operations, their one exchange, and the
// readers of their answers.
#include "core/tunnels/lease_client.hpp"

#include "core/datetime.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::tunnels::lease_client {
namespace {

using types::LeaseInfo;
using types::LeaseState;

TunnelError api(std::string m) { return TunnelError::api(std::move(m)); }

// The body as one JSON document, with the keys that objects of `depth` give twice.
TunnelResult<json::Parsed> parse_answer(std::string_view body) {
    auto parsed = json::parse_tracking_duplicates(body);
    if (!parsed) return std::unexpected(api(std::move(parsed.error().message)));
    return std::move(*parsed);
}

constexpr std::string_view payload_keys[] = {"lease_id", "managed_tunnel_id", "hostname", "route_prefix",
                                             "public_url", "expires_at", "tunnel_token", "access_client_id",
                                             "access_client_secret", "gateway_port", "diagnostics_hint"};
constexpr std::string_view list_item_keys[] = {"lease_id", "managed_tunnel_id", "hostname", "route_prefix",
                                               "public_url", "expires_at", "gateway_port", "diagnostics_hint",
                                               "state"};

// The first field of `keys` that an object at `depth` gives twice.
template <std::size_t N>
std::optional<std::string> duplicated_field(const json::Parsed& parsed, std::size_t depth,
                                            const std::string_view (&keys)[N]) {
    for (const auto& d : parsed.duplicate_keys)
        if (d.depth == depth && std::find(std::begin(keys), std::end(keys), d.key) != std::end(keys)) return d.key;
    return std::nullopt;
}

TunnelResult<datetime::UtcTime> expiry(const std::string& text) {
    auto t = datetime::parse_rfc3339(text);
    if (!t) return std::unexpected(api(fmt::format("invalid expires_at: {}", t.error().message())));
    return *t;
}

}  // namespace

types::LeaseState lease_state_from_word(const std::optional<std::string>& word) {
    if (!word) return LeaseState::Active;
    if (*word == "pending") return LeaseState::Pending;
    if (*word == "released") return LeaseState::Released;
    if (*word == "expired") return LeaseState::Expired;
    if (*word == "failed") return LeaseState::Failed;
    return LeaseState::Active;
}

std::string normalize_base_url(std::string_view base) { return std::string(urls::strip_api_suffixes(base)); }

TunnelResult<types::LeaseInfo> lease_from_create_answer(std::string_view body, std::string_view local_host,
                                                        std::uint16_t local_port) {
    auto parsed = parse_answer(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto dup = duplicated_field(*parsed, 1, payload_keys))
        return std::unexpected(api(fmt::format("invalid lease payload: {}", record::duplicate_field(*dup).message)));
    auto p = record::read<LeasePayload>(parsed->value);
    if (!p) return std::unexpected(api(fmt::format("invalid lease payload: {}", p.error().message)));
    auto expires = expiry(p->expires_at);
    if (!expires) return std::unexpected(std::move(expires.error()));
    LeaseInfo lease;
    lease.lease_id = std::move(p->lease_id);
    lease.managed_tunnel_id = std::move(p->managed_tunnel_id);
    lease.hostname = std::move(p->hostname);
    lease.route_prefix = std::move(p->route_prefix);
    lease.public_url = std::move(p->public_url);
    lease.local_host = std::string(local_host);
    lease.local_port = local_port;
    lease.expires_at = *expires;
    lease.tunnel_token = std::move(p->tunnel_token);
    lease.access_client_id = std::move(p->access_client_id);
    lease.access_client_secret = std::move(p->access_client_secret);
    lease.gateway_port = p->gateway_port.value_or(default_gateway_port);
    lease.state = LeaseState::Pending;
    lease.diagnostics_hint = p->diagnostics_hint.value_or("");
    return lease;
}

TunnelResult<std::vector<types::LeaseInfo>> leases_from_list_answer(std::string_view body) {
    auto parsed = parse_answer(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->value.is_array()) return std::unexpected(api("invalid lease list payload"));
    // A field given twice inside an entry (the members of the entries' objects).
    const auto dup = duplicated_field(*parsed, 2, list_item_keys);
    std::vector<LeaseInfo> out;
    out.reserve(parsed->value.size());
    for (const auto& element : parsed->value) {
        if (dup && element.is_object() && element.contains(*dup))
            return std::unexpected(
                api(fmt::format("invalid lease list entry: {}", record::duplicate_field(*dup).message)));
        auto item = record::read<LeaseListItem>(element);
        if (!item) return std::unexpected(api(fmt::format("invalid lease list entry: {}", item.error().message)));
        auto expires = expiry(item->expires_at);
        if (!expires) return std::unexpected(std::move(expires.error()));
        LeaseInfo lease;
        lease.lease_id = std::move(item->lease_id);
        lease.managed_tunnel_id = std::move(item->managed_tunnel_id);
        lease.hostname = std::move(item->hostname);
        lease.route_prefix = std::move(item->route_prefix);
        lease.public_url = std::move(item->public_url);
        lease.local_host = "127.0.0.1";
        lease.local_port = 0;
        lease.expires_at = *expires;
        lease.gateway_port = item->gateway_port.value_or(default_gateway_port);
        lease.state = lease_state_from_word(item->state);
        lease.diagnostics_hint = item->diagnostics_hint.value_or("");
        out.push_back(std::move(lease));
    }
    return out;
}

HeartbeatReply heartbeat_from_answer(const json::Value& answer) {
    HeartbeatReply r;
    if (!answer.is_object()) return r;
    if (auto it = answer.find("action"); it != answer.end() && it->is_string()) r.action = it->get<std::string>();
    if (auto it = answer.find("next_heartbeat_seconds"); it != answer.end()) {
        if (it->is_number_integer() && !it->is_number_unsigned()) r.next_heartbeat_seconds = it->get<std::int64_t>();
        else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            r.next_heartbeat_seconds = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return r;
}

// ---------------------------------------------------------------- the client

TunnelResult<LeaseClient> LeaseClient::create(std::string api_key, std::string_view backend_url,
                                              std::uint64_t timeout_s) {
    http::TransportSettings settings;
    // Seconds beyond any real wait are no limit (and no overflow).
    if (timeout_s < 100ull * 365 * 24 * 3600) settings.request_timeout = std::chrono::seconds(timeout_s);
    settings.connect_timeout = std::chrono::seconds(30);
    settings.max_idle_connections = 20;
    settings.default_headers.emplace_back("User-Agent", "orvex-core/0.1");
    auto state = std::make_shared<State>(State{std::move(api_key), normalize_base_url(backend_url),
                                               http::HttpTransport(std::move(settings))});
    return LeaseClient(std::move(state));
}

Task<TunnelResult<std::string>> LeaseClient::request(
    std::string method, std::string path, std::optional<json::Value> body,
    std::optional<std::vector<std::pair<std::string, std::string>>> query) const {
    auto self = s_;  // the coroutine keeps the client alive
    http::Request req;
    req.method = std::move(method);
    req.url = fmt::format("{}/api/v1/tunnels{}", self->base_url, path);
    if (query && !query->empty()) req.url += "?" + url::form_urlencode(*query);
    req.headers = {{"Authorization", "Bearer " + self->api_key}, {"Content-Type", "application/json"}};
    if (body) req.body = json::dump(*body);
    auto answer = co_await self->transport.send(std::move(req));
    if (!answer) co_return std::unexpected(api(std::move(answer.error().message)));
    const std::uint16_t status = answer->status;
    if (status == 404) co_return std::unexpected(TunnelError::lease("lease not found"));
    if (status >= 400 && status <= 599)
        co_return std::unexpected(api(fmt::format("backend error status={} body={}", http::status_text(status),
                                                  text::decode_utf8_lossy(answer->body))));
    co_return std::move(answer->body);
}

Task<TunnelResult<types::LeaseInfo>> LeaseClient::create_lease(std::string client_instance_id, std::string local_host,
                                                               std::uint16_t local_port,
                                                               std::optional<std::string> app_name,
                                                               std::int64_t requested_ttl_seconds, bool reuse_connector,
                                                               std::optional<std::string> idempotency_key) const {
    json::Value body = json::Value::object();
    body["client_instance_id"] = std::move(client_instance_id);
    body["local_host"] = local_host;
    body["local_port"] = local_port;
    body["app_name"] = app_name ? json::Value(std::move(*app_name)) : json::Value(nullptr);
    body["requested_ttl_seconds"] = requested_ttl_seconds;
    body["reuse_connector"] = reuse_connector;
    body["idempotency_key"] = idempotency_key ? json::Value(std::move(*idempotency_key)) : json::Value(nullptr);
    auto answer = co_await request("POST", "/lease", std::move(body), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return lease_from_create_answer(*answer, local_host, local_port);
}

Task<TunnelResult<std::vector<types::LeaseInfo>>> LeaseClient::list_leases(std::optional<std::string> client_instance_id,
                                                                           bool include_expired) const {
    std::vector<std::pair<std::string, std::string>> query;
    if (client_instance_id) query.emplace_back("client_instance_id", std::move(*client_instance_id));
    if (include_expired) query.emplace_back("include_expired", "true");
    auto answer = co_await request("GET", "/lease", std::nullopt, std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return leases_from_list_answer(*answer);
}

Task<TunnelResult<HeartbeatReply>> LeaseClient::heartbeat(std::string lease_id, bool connected_to_edge,
                                                          bool gateway_ready, bool local_ready,
                                                          std::optional<std::string> last_error) const {
    json::Value body = json::Value::object();
    body["connected_to_edge"] = connected_to_edge;
    body["gateway_ready"] = gateway_ready;
    body["local_ready"] = local_ready;
    if (last_error) {
        const std::string valid = text::decode_utf8_lossy(*last_error);
        body["last_error"] = std::string(text::take_chars(valid, max_last_error_chars));
    } else {
        body["last_error"] = nullptr;
    }
    auto answer = co_await request("POST", fmt::format("/lease/{}/heartbeat", url::percent_encode(lease_id, url::EncodeSet::NonUnreserved)),
                                   std::move(body), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An empty answer is a success: the defaults apply.
    if (text::is_blank(*answer)) co_return HeartbeatReply{};
    auto parsed = parse_answer(*answer);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return heartbeat_from_answer(parsed->value);
}

Task<TunnelResult<void>> LeaseClient::release(std::string lease_id) const {
    auto answer = co_await request(
        "POST", fmt::format("/lease/{}/release", url::percent_encode(lease_id, url::EncodeSet::NonUnreserved)),
        std::nullopt, std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Any JSON document, or nothing at all, is a success.
    if (text::is_blank(*answer)) co_return TunnelResult<void>();
    auto parsed = parse_answer(*answer);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return TunnelResult<void>();
}

}  // namespace orvex::tunnels::lease_client
