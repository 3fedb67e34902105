// The tunnel-lease API client: the four operations, their one exchange, and the
// readers of their answers.
#include "core/tunnels/lease_client.hpp"

#include "core/endpoints.hpp"
#include "core/net/http_status.hpp"
#include "core/polling.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>


namespace orvex::tunnels::lease_client {
namespace {

// Used for transport failures, error statuses and bodies that do not parse. A 404 and a refused
// lease id become TunnelError::lease instead, so callers can tell a problem with the lease from
// one with the exchange.
TunnelError api_failure(std::string m) { return TunnelError::api(std::move(m)); }

// The path of one lease: "/lease/{id}/{action}", the id as one segment. An id that
// cannot stand as one (empty, "." or "..") is refused before anything is sent.
TunnelResult<std::string> lease_path(std::string_view lease_id, std::string_view action) {
    // The id is a single segment between "/lease/" and the action. URL normalisation folds dot
    // segments, so an id of ".." could turn "/lease/../release" into "/release", which names no
    // lease.
    if (auto refusal = url::path_segment_id_refusal("lease id", lease_id))
        return std::unexpected(TunnelError::lease(std::move(*refusal)));
    return endpoints::lease_action(lease_id, action);
}

// The body as one JSON document, of it what `keep` keeps.
TunnelResult<json::Tree> parse_body(std::string_view body, const json::Shape& keep) {
    auto parsed = json::parse(body, keep);
    if (!parsed) return std::unexpected(api_failure(std::move(parsed.error().message)));
    return std::move(*parsed);
}

// What a heartbeat's answer is read for.
constexpr json::ShapeMember kHeartbeatMembers[] = {{"action", &json::keep_kind},
                                                   {"next_heartbeat_seconds", &json::keep_kind}};
// Lists just the two members that heartbeat_from_answer looks up. A further member read there has
// to be added here as well, or the parse may drop it before the reader sees it.
constexpr json::Shape kHeartbeatAnswer{.whole = false, .arrays = false, .objects = true, .members = kHeartbeatMembers};

}  // namespace

// Copied into its own string because the client keeps it after the caller's view is gone. A base
// ending in "/api/v1/" and one without it come out alike, so request can put the tunnels path
// behind either.
std::string normalize_base_url(std::string_view base) { return std::string(urls::strip_api_suffixes(base)); }

// ---------------------------------------------------------------- the client

TunnelResult<LeaseClient> LeaseClient::create(std::string api_key, std::string_view backend_url,
                                              std::uint64_t timeout_s) {
    // Checked before anything is built: a huge count of seconds could overflow the conversion to
    // the transport's unit below.
    const auto timeout = polling::seconds_argument("timeout_s", timeout_s);
    if (!timeout) return std::unexpected(TunnelError::config(timeout.error()));
    http::TransportSettings settings;
    settings.request_timeout = std::chrono::duration_cast<http::Millis>(*timeout);
    settings.connect_timeout = std::chrono::seconds(30);
    settings.max_idle_connections = 20;
    settings.default_headers.emplace_back("User-Agent", "orvex-core/0.1");
    // The braces fill State by position, so their order must follow its members. The key and the
    // base URL are both strings, and swapping them would still compile. The URL is normalised once
    // here, not again for each request.
    auto state = std::make_shared<State>(State{std::move(api_key), normalize_base_url(backend_url),
                                               http::HttpTransport(std::move(settings))});
    // From here on the state is reachable only as const. Copies of the client share this one
    // object, and with it the transport and its connection pool.
    return LeaseClient(std::move(state));
}

// The one way out for all four operations. The parameters are taken by value because the body
// suspends at the send, and references to a caller's temporaries could be dead when it resumes.
Task<TunnelResult<std::string>> LeaseClient::request(
    std::string method, std::string path, std::optional<json::Value> body,
    std::optional<std::vector<std::pair<std::string, std::string>>> query) const {
    // Everything below goes through `self`, not `s_`, which would dangle if the client were
    // destroyed during the exchange. The operations that call request hold no such copy, so they
    // must not touch members after their co_await.
    auto self = s_;  // the coroutine keeps the client alive
    http::Request req;
    req.method = std::move(method);
    // No separator is put in, so `path` must begin with "/", as in "/lease/L1/heartbeat".
    req.url = fmt::format("{}{}{}", self->base_url, endpoints::tunnels, path);
    // An empty list counts as no query, which lets list_leases pass its pairs unfiltered and keeps
    // a bare "?" off the URL.
    if (query && !query->empty()) req.url += "?" + url::form_urlencode(*query);
    req.headers = {{"Authorization", "Bearer " + self->api_key}, {"Content-Type", "application/json"}};
    if (body) req.body = json::dump(*body);
    auto answer = co_await self->transport.send(std::move(req));
    // The transport's error is attached as the cause as well as lending its text, so its detail is
    // not lost in the conversion.
    if (!answer) co_return std::unexpected(api_failure(answer.error().message).caused_by(answer.error()));
    const std::uint16_t status = answer->status;
    // Must come before the range test below, which also covers 404 and would turn a missing lease
    // into an Api failure.
    if (status == 404) co_return std::unexpected(TunnelError::lease("lease not found"));
    // A status outside this range, 304 for example, falls through with its body, and it is then up
    // to the operation's reader to accept or refuse that body.
    if (status >= 400 && status <= 599)
        co_return std::unexpected(api_failure(fmt::format("backend error status={} body={}", http::status_text(status),
                                                  text::quote_body(answer->body))));
    co_return std::move(answer->body);
}

Task<TunnelResult<types::LeaseInfo>> LeaseClient::create_lease(std::string client_instance_id, std::string local_host,
                                                               std::uint16_t local_port,
                                                               std::optional<std::string> app_name,
                                                               std::int64_t requested_ttl_seconds, bool reuse_connector,
                                                               std::optional<std::string> idempotency_key) const {
    json::Value body = json::Value::object();
    body["client_instance_id"] = std::move(client_instance_id);
    // Copied, not moved like the texts around it: the reader needs local_host again after the
    // exchange to fill in the lease.
    body["local_host"] = local_host;
    body["local_port"] = local_port;
    // A missing name is sent as an explicit null, not left out, and idempotency_key is treated the
    // same way. Both branches are spelled as json::Value to give the conditional one type.
    body["app_name"] = app_name ? json::Value(std::move(*app_name)) : json::Value(nullptr);
    body["requested_ttl_seconds"] = requested_ttl_seconds;
    body["reuse_connector"] = reuse_connector;
    body["idempotency_key"] = idempotency_key ? json::Value(std::move(*idempotency_key)) : json::Value(nullptr);
    auto answer = co_await request("POST", std::string(endpoints::leases), std::move(body), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return lease_from_create_answer(*answer, local_host, local_port);
}

Task<TunnelResult<std::vector<types::LeaseInfo>>> LeaseClient::list_leases(std::optional<std::string> client_instance_id,
                                                                           bool include_expired) const {
    std::vector<std::pair<std::string, std::string>> query;
    if (client_instance_id) query.emplace_back("client_instance_id", std::move(*client_instance_id));
    // False is expressed by leaving the pair out, never by "include_expired=false".
    if (include_expired) query.emplace_back("include_expired", "true");
    auto answer = co_await request("GET", std::string(endpoints::leases), std::nullopt, std::move(query));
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
        // Repaired first, then cut: JSON text has to be valid Unicode, and the limit counts
        // characters, not bytes. A text of 1500 two-byte characters is sent as 1000 characters,
        // 2000 bytes, with none split.
        const std::string valid = text::decode_utf8_lossy(*last_error);
        body["last_error"] = std::string(text::take_chars(valid, max_last_error_chars));
    } else {
        body["last_error"] = nullptr;
    }
    // The id is checked before request is called, so a refused one costs no exchange.
    auto path = lease_path(lease_id, "heartbeat");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto answer = co_await request("POST", std::move(*path), std::move(body), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An empty answer is a success: the defaults apply.
    if (text::is_blank(*answer)) co_return HeartbeatReply{};
    // A body that is not JSON fails here, while a parsed value that is no object, or lacks the
    // members, still succeeds with the defaults.
    auto parsed = parse_body(*answer, kHeartbeatAnswer);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return heartbeat_from_answer(*parsed);
}

// A lease the service no longer knows is reported as the Lease failure from request, not as a
// success, so a caller that releases twice has to expect it.
Task<TunnelResult<void>> LeaseClient::release(std::string lease_id) const {
    auto path = lease_path(lease_id, "release");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto answer = co_await request("POST", std::move(*path), std::nullopt, std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Any JSON document, or nothing at all, is a success.
    if (text::is_blank(*answer)) co_return TunnelResult<void>();
    // Parsed only to prove that the body is JSON; the value is dropped. A 200 that carries an HTML
    // page therefore fails. The blank test has to come first, since an empty body is not a JSON
    // document.
    auto parsed = parse_body(*answer, json::keep_kind());
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return TunnelResult<void>();
}

}  // namespace orvex::tunnels::lease_client
