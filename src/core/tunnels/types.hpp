// The plain records and state words that all tunnel code shares: the lease of a public
// host name, the snapshots of the shared connector and of the local gateway, the result
// of opening a tunnel and a bundle of diagnostic facts.
//
// Each record is read from either JSON form (object or positional array) and written
// with every field present, an absent optional one as null. Only the fields that are
// not optional must be present when a record is read; nothing has a default.
#pragma once

#include "core/base/datetime.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::tunnels::types {

using datetime::UtcTime;

// The times of the tunnel records: RFC 3339, also with blanks before the offset and at
// the end, and with the letters UTC (in any case) for the offset.
inline constexpr datetime::Rfc3339Rules record_time_rules = [] {
    datetime::Rfc3339Rules r;
    r.space_before_offset = r.space_at_end = r.utc_word = true;
    return r;
}();
using RecordTime = record::UtcTimeBy<record_time_rules>;

// The kind of a tunnel.
enum class TunnelBackend : std::uint8_t { Localhost, CloudflareQuick, CloudflareManaged, CloudflareManagedLease, OrvexTunnel };
constexpr auto record_enum(TunnelBackend) {
    using B = TunnelBackend;
    return record::enum_words<B>({{B::Localhost, "localhost"},
                                  {B::CloudflareQuick, "cloudflare_quick"},
                                  {B::CloudflareManaged, "cloudflare_managed"},
                                  {B::CloudflareManagedLease, "cloudflare_managed_lease"},
                                  {B::OrvexTunnel, "orvex_tunnel"}});
}

// The state of a lease: "pending" when the service has just created it.
enum class LeaseState : std::uint8_t { Pending, Active, Released, Expired, Failed };
constexpr auto record_enum(LeaseState) {
    using S = LeaseState;
    return record::enum_words<S>({{S::Pending, "pending"},
                                  {S::Active, "active"},
                                  {S::Released, "released"},
                                  {S::Expired, "expired"},
                                  {S::Failed, "failed"}});
}

// The state of the shared connector process: "stopped" at first.
enum class ConnectorState : std::uint8_t { Stopped, Starting, Connected, Disconnected, Error };
constexpr auto record_enum(ConnectorState) {
    using S = ConnectorState;
    return record::enum_words<S>({{S::Stopped, "stopped"},
                                  {S::Starting, "starting"},
                                  {S::Connected, "connected"},
                                  {S::Disconnected, "disconnected"},
                                  {S::Error, "error"}});
}

// The state of the local gateway.
enum class GatewayState : std::uint8_t { Stopped, Starting, Running, Error };
constexpr auto record_enum(GatewayState) {
    using S = GatewayState;
    return record::enum_words<S>(
        {{S::Stopped, "stopped"}, {S::Starting, "starting"}, {S::Running, "running"}, {S::Error, "error"}});
}

// One route of the gateway: requests whose path begins with `prefix` go to the local
// app at `host`:`port`. Written as the array [prefix, host, port]; it has no object form.
struct RouteEntry {
    std::string prefix;
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

}  // namespace orvex::tunnels::types

namespace orvex::record {

// A route entry: the array [prefix, host, port], exactly three elements.
template <>
struct Codec<tunnels::types::RouteEntry> {
    static constexpr std::string_view expected = "a tuple of size 3";

    template <class J>
    static Status read(const J& v, tunnels::types::RouteEntry& out, const Context& ctx) {
        if (!v.is_array()) return std::unexpected(type_error(v, expected, ctx));
        const std::size_t n = v.size();
        if (n < 3) return std::unexpected(invalid_length(n, expected));
        if (n > 3) return std::unexpected(invalid_length(n, "fewer elements in array"));
        tunnels::types::RouteEntry r;
        if (auto st = Codec<std::string>::read(v[0], r.prefix, ctx); !st) return st;
        if (auto st = Codec<std::string>::read(v[1], r.host, ctx); !st) return st;
        if (auto st = Codec<std::uint16_t>::read(v[2], r.port, ctx); !st) return st;
        out = std::move(r);
        return {};
    }

    template <class J>
    static J write(const tunnels::types::RouteEntry& r) {
        J arr = J::array();
        arr.push_back(J(r.prefix));
        arr.push_back(J(r.host));
        arr.push_back(J(r.port));
        return arr;
    }
};

}  // namespace orvex::record

namespace orvex::tunnels::types {

// A snapshot of the shared connector.
struct ConnectorStatus {
    ConnectorState state = ConnectorState::Stopped;
    std::optional<std::uint32_t> pid;  // the running child's process id
    std::optional<UtcTime> connected_at;
    std::optional<std::string> error;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ConnectorStatus;
        return fields("ConnectorStatus", field("state", &R::state).required(),
                      field("pid", &R::pid).required_in_array(),
                      field<RecordTime>("connected_at", &R::connected_at).required_in_array(),
                      field("error", &R::error).required_in_array());
    }
    friend bool operator==(const ConnectorStatus&, const ConnectorStatus&) = default;
};

// A snapshot of the local gateway.
struct GatewayStatus {
    GatewayState state = GatewayState::Stopped;
    std::uint16_t port = 0;
    std::vector<RouteEntry> routes;
    std::optional<std::string> error;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = GatewayStatus;
        return fields("GatewayStatus", field("state", &R::state).required(), field("port", &R::port).required(),
                      field("routes", &R::routes).required(), field("error", &R::error).required_in_array());
    }
    friend bool operator==(const GatewayStatus&, const GatewayStatus&) = default;
};

// One lease of a public host name from the service. `tunnel_token` and
// `access_client_secret` are secrets: kept as they are here, masked where a record is
// shown as text (lease_text).
struct LeaseInfo {
    std::string lease_id;
    std::string managed_tunnel_id;
    std::string hostname;
    std::string route_prefix;
    std::string public_url;
    std::string local_host;
    std::uint16_t local_port = 0;
    UtcTime expires_at;
    std::string tunnel_token;
    std::optional<std::string> access_client_id;
    std::optional<std::string> access_client_secret;
    std::uint16_t gateway_port = 0;
    LeaseState state = LeaseState::Pending;
    std::string diagnostics_hint;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LeaseInfo;
        return fields("LeaseInfo", field("lease_id", &R::lease_id).required(),
                      field("managed_tunnel_id", &R::managed_tunnel_id).required(),
                      field("hostname", &R::hostname).required(), field("route_prefix", &R::route_prefix).required(),
                      field("public_url", &R::public_url).required(), field("local_host", &R::local_host).required(),
                      field("local_port", &R::local_port).required(), field<RecordTime>("expires_at", &R::expires_at).required(),
                      field("tunnel_token", &R::tunnel_token).required(),
                      field("access_client_id", &R::access_client_id).required_in_array(),
                      field("access_client_secret", &R::access_client_secret).required_in_array(),
                      field("gateway_port", &R::gateway_port).required(), field("state", &R::state).required(),
                      field("diagnostics_hint", &R::diagnostics_hint).required());
    }
    friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// The result of opening a tunnel.
struct TunnelHandle {
    std::string url;
    std::string hostname;
    std::uint16_t local_port = 0;
    std::optional<LeaseInfo> lease;
    std::optional<ConnectorStatus> connector;
    std::optional<GatewayStatus> gateway;
    TunnelBackend backend = TunnelBackend::Localhost;
    std::optional<std::uint64_t> process_id;  // the id under which the core process registry holds its child

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = TunnelHandle;
        return fields("TunnelHandle", field("url", &R::url).required(), field("hostname", &R::hostname).required(),
                      field("local_port", &R::local_port).required(), field("lease", &R::lease).required_in_array(),
                      field("connector", &R::connector).required_in_array(),
                      field("gateway", &R::gateway).required_in_array(), field("backend", &R::backend).required(),
                      field("process_id", &R::process_id).required_in_array());
    }
    friend bool operator==(const TunnelHandle&, const TunnelHandle&) = default;
};

// Diagnostic facts about one lease tunnel. The three states are free text.
struct Diagnostics {
    std::string lease_id;
    std::string tunnel_id;
    std::string client_instance_id;
    std::string hostname;
    std::string connector_state;
    std::string gateway_state;
    std::string lease_state;
    std::optional<std::string> last_error;
    std::vector<std::string> logs;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = Diagnostics;
        return fields("Diagnostics", field("lease_id", &R::lease_id).required(),
                      field("tunnel_id", &R::tunnel_id).required(),
                      field("client_instance_id", &R::client_instance_id).required(),
                      field("hostname", &R::hostname).required(),
                      field("connector_state", &R::connector_state).required(),
                      field("gateway_state", &R::gateway_state).required(),
                      field("lease_state", &R::lease_state).required(),
                      field("last_error", &R::last_error).required_in_array(), field("logs", &R::logs).required());
    }
    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The relay agent's configuration, copied by value into every task that needs it.
// `public_url`, `worker_token` and `container_keys` are kept and not read by the agent.
struct OrvexTunnelConfig {
    std::string ws_url;       // the relay's WebSocket URL (ws or wss)
    std::string agent_token;  // sent as "Authorization: Bearer {}" when the WebSocket opens
    std::string lease_id;     // the lease attached by ATTACH
    std::string local_host;   // the local app every relayed request goes to
    std::uint16_t local_port = 0;
    std::string public_url;
    std::string worker_token;
    std::vector<std::string> container_keys;
    // Announced in ATTACH; requests beyond it wait for a free slot (0: no limit).
    std::uint64_t max_inflight = 16;
};

// The word of a state or backend ("running", "cloudflare_quick").
template <record::RecordEnum E>
std::string_view word(E e) {
    return record::enum_word(e);
}

// The compact JSON text of a lease (or of a tunnel handle, its lease included) with a
// set `tunnel_token` and `access_client_secret` written as "***"; null stays null.
std::string lease_text(const LeaseInfo& lease);
std::string tunnel_handle_text(const TunnelHandle& handle);

}  // namespace orvex::tunnels::types
