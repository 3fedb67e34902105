// The tunnel manager: turns a local port into a public HTTPS address by way of a lease
// from the service. It owns what belongs to each open lease tunnel: the lease, its route
// in the local gateway, its registration with the shared connector and its heartbeat
// task; and it drives the lease client, the gateway and the connector in one order.
//
// Opening: lease, gateway and route, (local health), connector, (public readiness),
// first heartbeat, heartbeat task. A failed open undoes what it did: the route is
// removed, the registration dropped, the lease released. Closing: heartbeat, route,
// release (its failure is the close's), registration.
//
// The heartbeat reports what it measured (the connector's and the gateway's states, a
// probe of the local app), every `next_heartbeat_seconds` the service asks for (30 s
// when it names none; at least 1 s, at most an hour); an answer 404 (the lease is gone)
// marks the tunnel lost, says so on standard error, and ends that heartbeat.
#pragma once

#include "core/base/async_mutex.hpp"
#include "core/polling.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/tunnels/connector.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/gateway.hpp"
#include "core/tunnels/lease_client.hpp"
#include "core/tunnels/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tunnels::manager {

template <class T>
using Task = boost::asio::awaitable<T>;

// The time to live asked for every lease.
inline constexpr std::int64_t lease_ttl_seconds = 3600;
// The header of the probe key.
inline constexpr std::string_view container_auth_header = "X-Orvex-Container-Authorization";

// The pause before the next heartbeat for the answer's `next_heartbeat_seconds`: the
// seconds asked for, at least 1 and at most 3600.
std::chrono::seconds heartbeat_pause(std::int64_t next_heartbeat_seconds);

// What the manager and its heartbeats use (the process-wide manager: the process-wide
// gateway and connector and the real clock; tests give their own).
struct ManagerOptions {
    gateway::TunnelGateway* gateway = nullptr;        // none: gateway::get_gateway()
    connector::TunnelConnector* connector = nullptr;  // none: connector::get_connector()
    // The clock and the pauses of the health and readiness waits and of the heartbeats.
    polling::PollTiming timing = polling::PollTiming::real();
    cloudflared::ResolverOptions resolver;
    // The scheme and port of the public readiness URL ("https://{host}{prefix}/__orvex/ready").
    std::string public_scheme = "https";
    std::uint16_t public_port = 443;
    std::chrono::milliseconds connector_timeout{std::chrono::seconds(60)};
    double health_timeout_s = 30.0;
    std::chrono::milliseconds readiness_timeout{std::chrono::seconds(60)};
    // The client instance id (none: orvex_tunnel::get_client_instance_id()).
    std::function<std::string()> client_instance_id;
};

// One measured health report.
struct Health {
    bool connected_to_edge = false;  // the connector's state is connected
    bool gateway_ready = false;      // the gateway's state is running
    bool local_ready = false;        // the local app answers the gateway's readiness probe
    std::optional<std::string> last_error;  // the connector's error, when it records one
};

Task<Health> measure_health(connector::TunnelConnector& connector, gateway::TunnelGateway& gateway,
                            std::string local_host, std::uint16_t local_port);

// The public readiness wait: GET "https://{hostname}{route_prefix}/__orvex/ready" (the
// host pinned to the address its name resolves to through the tunnels' resolvers, looked
// up again after a failed lookup or a failed connection), 1 s between attempts, until an
// answer 200 or the time-out: TunnelError::Dns "public route not ready after {s}s: {url}
// ({last failure})". The request follows no redirect: the lease host's own answer is
// what counts. With a probe key, it carries "X-Orvex-Container-Authorization: Bearer
// {key}" and goes through no proxy. A route prefix that a URL's path cannot take
// fails at once (TunnelError::Dns "invalid route prefix: ...").
Task<TunnelResult<void>> verify_public_ready(const types::LeaseInfo& lease, std::optional<std::string> probe_key,
                                             const ManagerOptions& options);

class TunnelManager {
public:
    explicit TunnelManager(std::optional<std::string> api_key = std::nullopt,
                           std::optional<std::string> backend_url = std::nullopt, ManagerOptions options = {});
    ~TunnelManager();
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    // The lock of whole operations: a caller holds it across open or close.
    rt::AsyncMutex& mutex();

    // Replaces the stored key and URL with those given (an absent one stays).
    void store(std::optional<std::string> api_key, std::optional<std::string> backend_url);

    const std::string& client_instance_id() const;

    // The lease client, made once (key: the stored one, else ORVEX_API_KEY; URL: the
    // stored one, else backend_url_base(); 30 s per request). TunnelError::Config
    // "ORVEX_API_KEY missing" without a key.
    Task<TunnelResult<lease_client::LeaseClient>> client();

    // Opens a lease tunnel to local_host:local_port (see the top of this file).
    // `container_api_key` is the key of the local health wait and of the public
    // readiness probe; the account's API key is never sent there. `progress` changes
    // nothing.
    Task<TunnelResult<types::TunnelHandle>> open(std::optional<std::string> container_api_key, std::string local_host,
                                                 std::uint16_t local_port, bool verify_local, bool verify_dns,
                                                 bool progress);

    // Closes a lease tunnel: its heartbeat, its route, the release of its lease (a
    // failed release is the result, after the rest is done) and its registration.
    Task<TunnelResult<void>> close(std::string lease_id);

    // What the manager knows of an open lease tunnel.
    struct TunnelInfo {
        types::TunnelHandle handle;
        bool lost = false;             // the service answered a heartbeat 404
        std::uint64_t heartbeats = 0;  // reports the heartbeat task sent
        bool heartbeat_running = false;
    };
    std::optional<TunnelInfo> tunnel(std::string_view lease_id) const;
    std::vector<std::string> open_leases() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The process-wide manager, made on first use (with neither key nor URL); the given
// key and URL, when present, replace the stored ones.
TunnelManager& get_manager(std::optional<std::string> api_key, std::optional<std::string> backend_url);

}  // namespace orvex::tunnels::manager

namespace orvex::tunnels {

// Opens a tunnel of any kind but the relay: localhost (nothing started), a quick tunnel,
// a token tunnel (the service's rotation; its child stopped again when the DNS check
// fails), or a lease tunnel through the process-wide manager (held across the open).
boost::asio::awaitable<TunnelResult<types::TunnelHandle>> open_tunnel(
    types::TunnelBackend backend, std::uint16_t local_port, std::optional<std::string> api_key,
    std::optional<std::string> backend_url, std::optional<std::string> container_api_key, bool verify_dns,
    bool progress, bool verify_local);

// The host name of a quick tunnel's URL: without every leading "https://", then every
// leading "http://", then every trailing "/".
std::string quick_tunnel_hostname(std::string_view url);

// Closes what a handle names: a lease through the process-wide manager, else a tracked
// process, else nothing.
boost::asio::awaitable<TunnelResult<void>> close_tunnel(std::optional<std::string> lease_id,
                                                        std::optional<std::uint64_t> process_id);

}  // namespace orvex::tunnels
