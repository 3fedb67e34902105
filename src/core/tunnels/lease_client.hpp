// The client of the service's tunnel-lease API: create a lease, list the leases of a
// client instance, report a heartbeat, release a lease. One HTTP exchange per
// operation, no retries, no caching; every failure a TunnelError.
//
// A LeaseClient is immutable and cheap to copy; copies share one connection pool.
#pragma once

#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::tunnels::lease_client {

template <class T>
using Task = boost::asio::awaitable<T>;

// The answer to a lease creation.
struct LeasePayload {
    std::string lease_id;
    std::string managed_tunnel_id;
    std::string hostname;
    std::string route_prefix;
    std::string public_url;
    std::string expires_at;
    std::string tunnel_token;
    std::optional<std::string> access_client_id;
    std::optional<std::string> access_client_secret;
    std::optional<std::uint16_t> gateway_port;
    std::optional<std::string> diagnostics_hint;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LeasePayload;
        return fields("LeasePayload", field("lease_id", &R::lease_id).required(),
                      field("managed_tunnel_id", &R::managed_tunnel_id).required(),
                      field("hostname", &R::hostname).required(), field("route_prefix", &R::route_prefix).required(),
                      field("public_url", &R::public_url).required(), field("expires_at", &R::expires_at).required(),
                      field("tunnel_token", &R::tunnel_token).required(),
                      field("access_client_id", &R::access_client_id),
                      field("access_client_secret", &R::access_client_secret),
                      field("gateway_port", &R::gateway_port), field("diagnostics_hint", &R::diagnostics_hint));
    }
};

// One lease of the list answer.
struct LeaseListItem {
    std::string lease_id;
    std::string managed_tunnel_id;
    std::string hostname;
    std::string route_prefix;
    std::string public_url;
    std::string expires_at;
    std::optional<std::uint16_t> gateway_port;
    std::optional<std::string> diagnostics_hint;
    std::optional<std::string> state;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LeaseListItem;
        return fields("LeaseListItem", field("lease_id", &R::lease_id).required(),
                      field("managed_tunnel_id", &R::managed_tunnel_id).required(),
                      field("hostname", &R::hostname).required(), field("route_prefix", &R::route_prefix).required(),
                      field("public_url", &R::public_url).required(), field("expires_at", &R::expires_at).required(),
                      field("gateway_port", &R::gateway_port), field("diagnostics_hint", &R::diagnostics_hint),
                      field("state", &R::state));
    }
};

// The gateway port of a lease that names none.
inline constexpr std::uint16_t default_gateway_port = 8016;
// The pause before the next heartbeat when the answer names none.
inline constexpr std::int64_t default_heartbeat_seconds = 30;
// The longest `last_error` sent, in characters.
inline constexpr std::size_t max_last_error_chars = 1000;

// What a heartbeat answer asks for: "action" ("none" when the answer gives no text) and
// "next_heartbeat_seconds" (30 when it gives no integer that fits 64 signed bits).
struct HeartbeatReply {
    std::string action = "none";
    std::int64_t next_heartbeat_seconds = default_heartbeat_seconds;
    friend bool operator==(const HeartbeatReply&, const HeartbeatReply&) = default;
};

// ---------------------------------------------------------------- the answers' readers
//
// Each takes the body of a successful answer. Failures are TunnelError::Api with the
// texts of the operations below.

// A created lease: "invalid lease payload: {}" (a field twice, missing, of the wrong
// type, a gateway port beyond 65535), "invalid expires_at: {}"; the body must be one
// JSON document (the reader's text otherwise).
TunnelResult<types::LeaseInfo> lease_from_create_answer(std::string_view body, std::string_view local_host,
                                                        std::uint16_t local_port);
// The listed leases, in the answer's order: "invalid lease list payload" (no array),
// "invalid lease list entry: {}", "invalid expires_at: {}".
TunnelResult<std::vector<types::LeaseInfo>> leases_from_list_answer(std::string_view body);
// A heartbeat answer's value (null: an empty body) read with its defaults; never fails.
HeartbeatReply heartbeat_from_answer(const json::Value& answer);

// The state word of a listed lease: "pending", "released", "expired", "failed" exactly;
// anything else, or none, is active.
types::LeaseState lease_state_from_word(const std::optional<std::string>& word);

// The base URL without trailing "/", then without a trailing "/v1", then without a
// trailing "/api" (each followed by the trailing "/" removed again).
std::string normalize_base_url(std::string_view base);

class LeaseClient {
public:
    // The client of `backend_url` (normalised) with the bearer key and a whole-request
    // time-out of `timeout_s` seconds (connect 30 s, 20 idle connections, user agent
    // "orvex-core/0.1"). Nothing is sent. A time-out that no duration can hold is refused
    // (Config, polling::seconds_argument).
    static TunnelResult<LeaseClient> create(std::string api_key, std::string_view backend_url, std::uint64_t timeout_s);

    const std::string& api_key() const { return s_->api_key; }
    const std::string& base_url() const { return s_->base_url; }
    // True when both are copies of one client (one connection pool).
    bool same_pool(const LeaseClient& other) const { return s_->transport.same_pool(other.s_->transport); }

    // POST /lease. The lease carries the caller's local host and port, state pending,
    // gateway port 8016 unless the answer names one.
    Task<TunnelResult<types::LeaseInfo>> create_lease(std::string client_instance_id, std::string local_host,
                                                      std::uint16_t local_port, std::optional<std::string> app_name,
                                                      std::int64_t requested_ttl_seconds, bool reuse_connector,
                                                      std::optional<std::string> idempotency_key) const;
    // GET /lease (query: client_instance_id when given, include_expired=true when true).
    Task<TunnelResult<std::vector<types::LeaseInfo>>> list_leases(std::optional<std::string> client_instance_id,
                                                                  bool include_expired) const;
    // POST /lease/{id}/heartbeat; `last_error` cut to its first 1000 characters. An
    // empty 2xx body is a success with the defaults.
    Task<TunnelResult<HeartbeatReply>> heartbeat(std::string lease_id, bool connected_to_edge, bool gateway_ready,
                                                 bool local_ready, std::optional<std::string> last_error) const;
    // POST /lease/{id}/release. Any 2xx answer, an empty one too, is a success.
    Task<TunnelResult<void>> release(std::string lease_id) const;

    // One exchange with "{base}/api/v1/tunnels{path}" (the body sent as compact JSON,
    // the query pairs form-encoded): 404 is TunnelError::Lease "lease not found";
    // another status from 400 to 599 is TunnelError::Api "backend error status={status
    // text} body={body}"; any other answer gives its body, for the operation to read.
    // Transport failures are TunnelError::Api with the transport's text.
    Task<TunnelResult<std::string>> request(std::string method, std::string path, std::optional<json::Value> body,
                                            std::optional<std::vector<std::pair<std::string, std::string>>> query) const;

private:
    struct State {
        std::string api_key;
        std::string base_url;
        http::HttpTransport transport;
    };
    explicit LeaseClient(std::shared_ptr<const State> s) : s_(std::move(s)) {}
    std::shared_ptr<const State> s_;
};

}  // namespace orvex::tunnels::lease_client
