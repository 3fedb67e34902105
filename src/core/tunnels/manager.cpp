// The tunnel manager: the open and close sequences of lease tunnels, their heartbeats,
// the public readiness wait, and the dispatcher of every tunnel kind.
#include "core/tunnels/manager.hpp"

#include "core/base/diagnostics.hpp"
#include "core/base/env.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/urls.hpp"
#include "core/tunnels/orvex_tunnel.hpp"
#include "core/tunnels/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace orvex::tunnels::manager {

namespace asio = boost::asio;
using lease_client::LeaseClient;
using types::LeaseInfo;
using types::TunnelHandle;

std::chrono::seconds heartbeat_pause(std::int64_t next_heartbeat_seconds) {
    // An answer of 0 or less gives 1 s, so the heartbeat loop cannot spin; 30 stays 30, and 7200
    // becomes 3600.
    return std::chrono::seconds(std::clamp<std::int64_t>(next_heartbeat_seconds, 1, 3600));
}

Task<Health> measure_health(connector::TunnelConnector& connector, gateway::TunnelGateway& gateway,
                            std::string local_host, std::uint16_t local_port) {
    Health h;
    const auto status = connector.status();
    h.connected_to_edge = status.state == types::ConnectorState::Connected;
    // The connector's error is reported only while it is not connected; a connected one leaves
    // last_error empty even if its status still carries a text.
    if (!h.connected_to_edge) h.last_error = status.error;
    h.gateway_ready = gateway.state() == types::GatewayState::Running;
    // The probe is the one step that suspends, so the two states above may be slightly older than
    // its answer.
    h.local_ready = co_await gateway.probe(std::move(local_host), local_port);
    co_return h;
}

// ---------------------------------------------------------------- public readiness

namespace {

// "https://{hostname}[:port]{prefix}/__orvex/ready", built from parts: the service's
// host name must be a host alone; the failure's text otherwise.
std::expected<std::string, std::string> readiness_url(const LeaseInfo& lease, std::string_view scheme,
                                                      std::uint16_t port) {
    auto base = url::Url::parse(fmt::format("{}://{}/", scheme, lease.hostname));
    if (!base || !base->username().empty() || !base->password().empty() || base->port() || base->path() != "/" ||
        base->query() || base->fragment() || base->hostname().empty() || !base->set_port(port))
        return std::unexpected(fmt::format("invalid public host name: {:?}", text::quote_word(lease.hostname)));
    // A route prefix that the path setter refuses makes no readiness URL, never the
    // URL of another path.
    if (auto set = base->set_path(lease.route_prefix + std::string(gateway::ready_suffix)); !set)
        return std::unexpected(fmt::format("invalid route prefix: {:?} ({})", text::quote_word(lease.route_prefix),
                                           set.error().message()));
    return base->href();
}

}  // namespace

// Both references are used across suspensions, so the caller keeps lease and options alive until
// the wait ends. open_steps does so through the shared records its own frame holds.
Task<TunnelResult<void>> verify_public_ready(const LeaseInfo& lease, std::optional<std::string> probe_key,
                                             const ManagerOptions& options) {
    const auto& timing = options.timing;
    // The deadline is looked at only before an attempt, so one begun just in time may still run
    // past it, by the request's own 10 s time-out for instance. A time-out of zero makes no
    // attempt at all, and the error then says "no attempt".
    const auto deadline = timing.now() + std::chrono::nanoseconds(options.readiness_timeout);
    const auto seconds = std::chrono::duration<double>(options.readiness_timeout).count();
    auto target = readiness_url(lease, options.public_scheme, options.public_port);
    if (!target) co_return std::unexpected(TunnelError::dns(std::move(target.error())));
    // The host is looked up through the tunnels' resolvers (their setting, else the
    // public ones, then the system's configuration), never by the transport itself; a
    // new host name is unknown for its first seconds, so a failed lookup is tried again
    // at the next attempt, as is one whose address failed.
    std::optional<std::string> pin;
    std::string last = "no attempt";
    while (timing.now() < deadline) {
        // The address is kept from one attempt to the next as long as the host answers at all,
        // whatever the status; only a failed request clears it.
        if (!pin) {
            auto resolved = co_await cloudflared::resolve_hostname_with_explicit_resolvers(lease.hostname, options.resolver);
            if (!resolved) {
                last = resolved.error().message();
                co_await timing.wait(std::chrono::seconds(1));
                continue;
            }
            pin = std::move(*resolved);
        }
        http::TransportSettings settings;
        settings.request_timeout = std::chrono::seconds(10);
        // The override is keyed by host and port, so the port has to be the one readiness_url put
        // into the target. The URL itself keeps the host name.
        settings.resolve.push_back(http::ResolveOverride{lease.hostname, options.public_port, *pin});
        // The gateway's own answer on the lease's host is what counts: a redirect is
        // an answer that is not 200, never followed to another host.
        settings.max_redirects = 0;
        if (probe_key) settings.use_proxy = false;  // the key goes to the lease's host alone
        // The settings are moved into the transport and may hold a new address each time, so every
        // attempt builds its own.
        http::HttpTransport transport(std::move(settings));
        http::Request req;
        req.method = "GET";
        req.url = *target;
        if (probe_key) req.headers.emplace_back(std::string(container_auth_header), "Bearer " + *probe_key);
        auto answer = co_await transport.send_streamed(std::move(req));
        if (!answer) {
            pin.reset();  // the address failed: looked up anew
            last = answer.error().message;
        } else if (answer->status == 200) {
            co_return TunnelResult<void>();
        } else {
            // The address did answer, so pin stays and only the status is noted: a redirect ends
            // up as "status 302" in the final error if no later attempt replaces it.
            last = fmt::format("status {}", answer->status);
        }
        co_await timing.wait(std::chrono::seconds(1));
    }
    co_return std::unexpected(TunnelError::dns(
        fmt::format("public route not ready after {}s: {} ({})", polling::seconds_text(seconds),
                    text::quote_word(*target), text::quote_body(last))));
}

// ---------------------------------------------------------------- the manager

// The manager's own records (outside the anonymous namespace: the manager's record holds them).
namespace detail {

// Written by the heartbeat coroutine and read by TunnelManager::tunnel, without a common lock,
// hence the atomics. Both sides own it through a shared_ptr, so a heartbeat that is still ending
// after its entry was erased writes to live memory.
struct HeartbeatState {
    std::atomic<bool> lost{false};
    std::atomic<std::uint64_t> sent{0};
};

// The entry of one open lease, stored under its lease id. close takes the route prefix from
// handle.lease, so the handle must keep its lease for the route to be removed.
struct LeaseTunnel {
    TunnelHandle handle;
    std::shared_ptr<HeartbeatState> heartbeat_state;
    BackgroundTask heartbeat;
};

// What an open has done so far, for its undoing.
struct OpenProgress {
    std::optional<LeaseClient> client;
    std::optional<LeaseInfo> lease;
    // This flag and the next are set only once their step has succeeded, so undo_open never
    // removes a route or registration that this open did not make.
    bool route_added = false;
    bool registered = false;
};

}  // namespace detail

using detail::HeartbeatState;
using detail::OpenProgress;

// Shared by the manager and its running operations, each of which copies the pointer. options and
// instance_id do not change after construction and are read without a lock. Of the two locks, op
// covers a whole open or close and is held across suspensions, while mu covers short accesses to
// the fields below it and is never held over a co_await.
struct TunnelManager::Impl {
    Impl(std::optional<std::string> key, std::optional<std::string> url, ManagerOptions o)
        : options(std::move(o)), api_key(std::move(key)), backend_url(std::move(url)) {
        // Both pointers are filled in here, once, so the rest of the code uses them without a null
        // check.
        if (!options.gateway) options.gateway = &gateway::get_gateway();
        if (!options.connector) options.connector = &connector::get_connector();
        instance_id = options.client_instance_id ? options.client_instance_id()
                                                 : orvex_tunnel::get_client_instance_id();
    }

    ManagerOptions options;
    std::string instance_id;
    // open and close do not take this lock themselves; taking it again inside them would wait on
    // the caller that already holds it.
    rt::AsyncMutex op{"the tunnel manager"};

    mutable std::mutex mu;  // the fields below
    std::optional<std::string> api_key;
    std::optional<std::string> backend_url;
    std::optional<LeaseClient> lease_client;
    // The transparent comparison lets tunnel() search with a string_view without building a
    // string.
    std::map<std::string, detail::LeaseTunnel, std::less<>> tunnels;
};

namespace {

using ImplPtr = std::shared_ptr<TunnelManager::Impl>;

// Undoes an open: the route, the registration, the lease (its release's outcome does
// not matter: the open failed already).
Task<void> undo_open(ImplPtr impl, std::shared_ptr<OpenProgress> p) {
    // The lease is the first thing an open obtains, so without one there is no route or
    // registration either.
    if (!p->lease) co_return;
    if (p->route_added) {
        auto& gw = *impl->options.gateway;
        // The gateway's lock ends with this block, before the connector's is taken. open_steps
        // also holds them one after the other, never together, so the two cannot block each other
        // by lock order.
        auto g = co_await gw.mutex().lock();
        gw.remove_route(p->lease->route_prefix);
    }
    if (p->registered) {
        auto& conn = *impl->options.connector;
        auto g = co_await conn.mutex().lock();
        conn.unregister_lease(p->lease->lease_id);
    }
    if (p->client) {
        auto released = co_await p->client->release(p->lease->lease_id);
        (void)released;
    }
}

// The heartbeat of one lease: a measured report, then the pause the answer asks for.
Task<void> heartbeat_loop(LeaseClient client, std::string lease_id, std::string url, std::string local_host,
                          std::uint16_t local_port, std::shared_ptr<HeartbeatState> state,
                          connector::TunnelConnector* conn, gateway::TunnelGateway* gw, polling::PollTiming timing,
                          std::chrono::seconds first_pause) {
    // The loop pauses before its first report because open_steps has just sent one; first_pause
    // comes from the answer to that one.
    std::chrono::seconds pause = first_pause;
    for (;;) {
        co_await timing.wait(std::chrono::milliseconds(pause));
        // The host is passed as a copy since the next round needs it again. conn and gw are plain
        // pointers, so both objects must outlive this task.
        Health h = co_await measure_health(*conn, *gw, local_host, local_port);
        auto reply = co_await client.heartbeat(lease_id, h.connected_to_edge, h.gateway_ready, h.local_ready,
                                               std::move(h.last_error));
        // Counts each report once the call has returned, failed ones included. The heartbeat sent
        // during the open is not counted, so a new tunnel starts at 0.
        state->sent.fetch_add(1);
        if (!reply) {
            if (reply.error().kind() == TunnelError::Kind::Lease) {
                // The service no longer knows the lease: the tunnel is gone.
                state->lost = true;
                diag::error_line(fmt::format(
                    "[TunnelManager] lease {} is gone (heartbeat answered 404): the tunnel {} is lost; its heartbeat "
                    "stops\n",
                    text::quote_word(lease_id), text::quote_word(url)));
                co_return;
            }
            // Any other failure is taken as passing: the tunnel is not marked lost, and the next
            // report follows after the default pause instead of the one last asked for.
            pause = std::chrono::seconds(lease_client::default_heartbeat_seconds);
            continue;
        }
        pause = heartbeat_pause(reply->next_heartbeat_seconds);
    }
}

// Works in two locked stretches, with the environment lookup and the creation of the client
// between them, outside mu. Callers receive a copy of the stored client.
Task<TunnelResult<LeaseClient>> get_client(ImplPtr impl) {
    std::optional<std::string> key;
    std::optional<std::string> url;
    {
        std::lock_guard g(impl->mu);
        if (impl->lease_client) co_return *impl->lease_client;
        key = impl->api_key;
        url = impl->backend_url;
    }
    if (!key) key = env::get("ORVEX_API_KEY");
    if (!key) co_return std::unexpected(TunnelError::config("ORVEX_API_KEY missing"));
    const std::string base = url ? *url : urls::backend_url_base();
    auto made = LeaseClient::create(std::move(*key), base, 30);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::lock_guard g(impl->mu);
    // Another caller may have stored a client while mu was free. The first one stored is kept and
    // the one made here is dropped, so both callers end up with the same client.
    if (!impl->lease_client) impl->lease_client = std::move(*made);
    co_return *impl->lease_client;
}

// Runs the steps of an open in order and returns at the first failure without undoing anything:
// open does that from what p recorded. Each step must therefore note itself in p before the next
// one can fail or be cancelled.
Task<TunnelResult<TunnelHandle>> open_steps(ImplPtr impl, std::shared_ptr<OpenProgress> p,
                                            std::optional<std::string> container_api_key, std::string local_host,
                                            std::uint16_t local_port, bool verify_local, bool verify_dns) {
    const ManagerOptions& o = impl->options;
    auto& gw = *o.gateway;
    auto& conn = *o.connector;

    // C1, C2: the lease.
    auto client = co_await get_client(impl);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Recorded before the lease is requested, because undo_open needs a client to release it.
    p->client = *client;
    auto created = co_await client->create_lease(impl->instance_id, local_host, local_port, std::nullopt,
                                                 lease_ttl_seconds, true, std::nullopt);
    if (!created) co_return std::unexpected(std::move(created.error()));
    p->lease = *created;
    // Refers into p, which this frame co-owns, so it stays valid across the suspensions below as
    // long as p->lease is not assigned again.
    const LeaseInfo& lease = *p->lease;

    // C3: the gateway and the route.
    {
        auto g = co_await gw.mutex().lock();
        // The gateway is shared between leases and may be running for an earlier one already. The
        // lock is held from this check to add_route, so no other holder of it can change the
        // gateway in between.
        if (gw.state() != types::GatewayState::Running) {
            auto started = co_await gw.start(true, o.timing);
            if (!started) co_return std::unexpected(std::move(started.error()));
        }
        gw.add_route(lease.route_prefix, local_host, local_port);
        p->route_added = true;
    }

    // C4: the local app's health.
    if (verify_local) {
        // Placed before the connector so that an app that never becomes healthy fails the open
        // without a connector start. The route exists by now and is removed by the undoing.
        auto healthy =
            co_await cloudflared::wait_for_health_check(local_host, local_port, container_api_key, o.health_timeout_s, o.timing);
        if (!healthy) co_return std::unexpected(std::move(healthy.error()));
    }

    // C5: the connector.
    {
        auto g = co_await conn.mutex().lock();
        // Start and registration happen under one lock, so no other holder of it sees the
        // connector started for this lease but without its registration.
        auto started = co_await conn.start(lease.tunnel_token, o.connector_timeout);
        if (!started) co_return std::unexpected(std::move(started.error()));
        conn.register_lease(lease.lease_id);
        p->registered = true;
    }

    // C6: the public route, with the container key alone (never the account's key).
    if (verify_dns) {
        // Can succeed only after the connector step, since the public address is reached through
        // the connector.
        auto ready = co_await verify_public_ready(lease, container_api_key, o);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }

    // C7: the first heartbeat, with what is measured now.
    Health h = co_await measure_health(conn, gw, local_host, local_port);
    auto first = co_await client->heartbeat(lease.lease_id, h.connected_to_edge, h.gateway_ready, h.local_ready,
                                            std::move(h.last_error));
    // An error here fails the whole open, whatever its kind, whereas heartbeat_loop carries on
    // after anything but a lost lease.
    if (!first) co_return std::unexpected(std::move(first.error()));

    // C8, C9: the handle.
    TunnelHandle handle;
    handle.url = lease.public_url;
    handle.hostname = lease.hostname;
    handle.local_port = local_port;
    handle.lease = lease;
    // The connector and gateway states in the handle are those of this moment. The stored copy is
    // not refreshed, so tunnel() later returns the same ones.
    handle.connector = conn.status();
    handle.gateway = gw.status();
    handle.backend = types::TunnelBackend::CloudflareManagedLease;

    // C10: the heartbeat task, at the pace the service asked for.
    auto state = std::make_shared<HeartbeatState>();
    // The task outlives this frame, so the client, the lease id, the URL and the host go in by
    // value. Calling the coroutine runs none of it yet; spawn starts it.
    auto loop = heartbeat_loop(*client, lease.lease_id, lease.public_url, local_host, local_port, state, &conn, &gw,
                               o.timing, heartbeat_pause(first->next_heartbeat_seconds));
    // No co_await follows in this function, so a cancellation cannot fall between starting the
    // task and recording it in the map.
    BackgroundTask task = BackgroundTask::spawn(std::move(loop));
    {
        std::lock_guard g(impl->mu);
        // Creates an empty entry for a new id, whose heartbeat_state is null until filled in
        // below. mu is held throughout, so tunnel() never meets that null.
        auto& entry = impl->tunnels[lease.lease_id];
        entry.heartbeat.abort();  // a lease id given twice: the earlier heartbeat ends
        entry.handle = handle;
        entry.heartbeat_state = std::move(state);
        entry.heartbeat = std::move(task);
    }
    co_return handle;
}

}  // namespace

TunnelManager::TunnelManager(std::optional<std::string> api_key, std::optional<std::string> backend_url,
                             ManagerOptions options)
    : impl_(std::make_shared<Impl>(std::move(api_key), std::move(backend_url), std::move(options))) {}

// A destructor cannot suspend, so it stops the heartbeats and nothing more. Removing routes and
// releasing leases takes a close of each lease beforehand.
TunnelManager::~TunnelManager() {
    std::lock_guard g(impl_->mu);
    for (auto& [id, e] : impl_->tunnels) e.heartbeat.abort();
}

rt::AsyncMutex& TunnelManager::mutex() { return impl_->op; }

// Takes mu and not op, because get_manager calls it before its caller has locked the manager.
void TunnelManager::store(std::optional<std::string> api_key, std::optional<std::string> backend_url) {
    std::lock_guard g(impl_->mu);
    if (api_key) impl_->api_key = std::move(api_key);
    if (backend_url) impl_->backend_url = std::move(backend_url);
}

const std::string& TunnelManager::client_instance_id() const { return impl_->instance_id; }

Task<TunnelResult<LeaseClient>> TunnelManager::client() { return get_client(impl_); }

// Runs open_steps and, when it fails, undoes the recorded steps before the error is returned, so
// the caller can try again without remains of this attempt. The caller holds mutex() for the whole
// call.
Task<TunnelResult<TunnelHandle>> TunnelManager::open(std::optional<std::string> container_api_key,
                                                     std::string local_host, std::uint16_t local_port,
                                                     bool verify_local, bool verify_dns, bool progress) {
    (void)progress;
    auto impl = impl_;
    auto p = std::make_shared<OpenProgress>();
    std::optional<TunnelResult<TunnelHandle>> result;
    std::exception_ptr interrupted;
    try {
        result = co_await open_steps(impl, p, std::move(container_api_key), std::move(local_host), local_port,
                                     verify_local, verify_dns);
    } catch (...) {
        // Every exception lands here, not a cancellation alone, and leads to the same undoing.
        interrupted = std::current_exception();
    }
    if (interrupted) {
        // Cancelled (the caller gave up): the undoing runs on its own.
        BackgroundTask::spawn(undo_open(impl, p));
        std::rethrow_exception(interrupted);
    }
    // The optional is filled whenever no exception was caught, so it can be dereferenced here; the
    // test is on the result inside it.
    if (!*result) co_await undo_open(impl, p);
    co_return std::move(*result);
}

Task<TunnelResult<void>> TunnelManager::close(std::string lease_id) {
    auto impl = impl_;
    std::optional<detail::LeaseTunnel> entry;
    {
        std::lock_guard g(impl->mu);
        if (auto it = impl->tunnels.find(lease_id); it != impl->tunnels.end()) {
            // Moved out and erased under mu, so tunnel() and open_leases() stop showing the lease
            // at once, while the slower steps run without the lock.
            entry = std::move(it->second);
            impl->tunnels.erase(it);
        }
    }
    if (entry) {
        // Comes before the release, since a report sent after it could be answered 404 and be
        // announced as a lost tunnel.
        entry->heartbeat.abort();
        if (entry->handle.lease) {
            auto& gw = *impl->options.gateway;
            auto g = co_await gw.mutex().lock();
            gw.remove_route(entry->handle.lease->route_prefix);
        }
    }
    // Reached for an id without an entry as well: such a lease is still released and unregistered
    // by its id, only without a heartbeat or route to remove.
    auto client = co_await get_client(impl);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto released = co_await client->release(lease_id);
    {
        auto& conn = *impl->options.connector;
        auto g = co_await conn.mutex().lock();
        conn.unregister_lease(lease_id);
    }
    co_return released;
}

std::optional<TunnelManager::TunnelInfo> TunnelManager::tunnel(std::string_view lease_id) const {
    std::lock_guard g(impl_->mu);
    auto it = impl_->tunnels.find(lease_id);
    if (it == impl_->tunnels.end()) return std::nullopt;
    TunnelInfo info;
    info.handle = it->second.handle;
    // The heartbeat changes these values without mu, so lost, heartbeats and heartbeat_running may
    // stem from slightly different moments.
    info.lost = it->second.heartbeat_state->lost.load();
    info.heartbeats = it->second.heartbeat_state->sent.load();
    info.heartbeat_running = !it->second.heartbeat.finished();
    return info;
}

std::vector<std::string> TunnelManager::open_leases() const {
    std::lock_guard g(impl_->mu);
    std::vector<std::string> out;
    // The ids come out in ascending order, as the map keeps them. A lost lease is listed too until
    // it is closed.
    for (const auto& [id, e] : impl_->tunnels) out.push_back(id);
    return out;
}

namespace {
// The manager of one process: a forked child knows none of its parent's leases (their
// heartbeats, routes and connector are the parent's) and opens its own.
std::atomic<rt::PerProcess<TunnelManager>*> current_manager{nullptr};  // never destroyed
}  // namespace

TunnelManager& get_manager(std::optional<std::string> api_key, std::optional<std::string> backend_url) {
    TunnelManager& manager = rt::owned_by_this_process(current_manager).value;
    // Skipped when neither value is given, as from close_tunnel, so a key and URL stored earlier
    // stay in use.
    if (api_key || backend_url) manager.store(std::move(api_key), std::move(backend_url));
    return manager;
}

}  // namespace orvex::tunnels::manager

// ---------------------------------------------------------------- the dispatcher

namespace orvex::tunnels {

namespace cf = cloudflared;

std::string quick_tunnel_hostname(std::string_view url) {
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

boost::asio::awaitable<TunnelResult<types::TunnelHandle>> open_tunnel(
    types::TunnelBackend backend, std::uint16_t local_port, std::optional<std::string> api_key,
    std::optional<std::string> backend_url, std::optional<std::string> container_api_key, bool verify_dns,
    bool progress, bool verify_local) {
    using B = types::TunnelBackend;
    types::TunnelHandle handle;
    handle.local_port = local_port;
    handle.backend = backend;
    switch (backend) {
        case B::Localhost:
            // The handle gets neither a lease nor a process id, so there is nothing for
            // close_tunnel to stop later.
            handle.url = fmt::format("http://localhost:{}", local_port);
            handle.hostname = "localhost";
            co_return handle;
        case B::CloudflareQuick: {
            auto t = co_await cf::open_quick_tunnel_with_dns_verification(local_port, 10.0, verify_dns,
                                                                          std::move(container_api_key));
            if (!t) co_return std::unexpected(std::move(t.error()));
            handle.url = t->url;
            handle.hostname = quick_tunnel_hostname(t->url);
            // The process itself passes to the tracker and the handle carries only its number,
            // which close_tunnel gives to stop_tracked.
            handle.process_id = cf::track_process(std::move(t->process));
            co_return handle;
        }
        case B::CloudflareManaged: {
            // This kind needs the key from the caller; the lease kind below can fall back to a
            // stored key or to ORVEX_API_KEY.
            if (!api_key) co_return std::unexpected(TunnelError::config("api_key is required"));
            auto rotated = co_await cf::rotate_tunnel(std::move(*api_key), local_port, std::move(backend_url));
            if (!rotated) co_return std::unexpected(std::move(rotated.error()));
            handle.url = fmt::format("https://{}", rotated->hostname);
            handle.hostname = rotated->hostname;
            auto process = co_await cf::open_managed_tunnel_with_connection_wait(rotated->tunnel_token, 30.0);
            if (!process) co_return std::unexpected(std::move(process.error()));
            // Tracked before the DNS check, so a failed check can stop the child by its id.
            const std::uint64_t id = cf::track_process(std::move(*process));
            handle.process_id = id;
            if (verify_dns) {
                auto verified = co_await cf::verify_tunnel_dns_resolution(handle.url, 60.0, std::move(container_api_key));
                if (!verified) {
                    // No handle reaches the caller: its tunnel does not stay behind.
                    auto stopped = co_await cf::stop_tracked(id);
                    (void)stopped;
                    co_return std::unexpected(std::move(verified.error()));
                }
            }
            co_return handle;
        }
        case B::CloudflareManagedLease: {
            auto& manager = manager::get_manager(std::move(api_key), std::move(backend_url));
            // The guard lives until the awaited open has finished, so opens and closes of leases
            // through this dispatcher run one at a time in a process.
            auto guard = co_await manager.mutex().lock();
            co_return co_await manager.open(std::move(container_api_key), "127.0.0.1", local_port, verify_local,
                                            verify_dns, progress);
        }
        case B::OrvexTunnel:
            // Leads to the error after the switch, as does a backend value that no case names.
            break;
    }
    co_return std::unexpected(
        TunnelError::config("OrvexTunnel uses orvex_tunnel::start_agent() directly; do not call open_tunnel()"));
}

boost::asio::awaitable<TunnelResult<void>> close_tunnel(std::optional<std::string> lease_id,
                                                        std::optional<std::uint64_t> process_id) {
    if (lease_id) {
        // Passing no key and no URL leaves the stored ones untouched, so the release uses what the
        // manager already has.
        auto& manager = manager::get_manager(std::nullopt, std::nullopt);
        auto guard = co_await manager.mutex().lock();
        co_return co_await manager.close(std::move(*lease_id));
    }
    if (process_id) co_return co_await cf::stop_tracked(*process_id);
    // With neither id, as for a localhost handle, closing succeeds without doing anything.
    co_return TunnelResult<void>();
}

}  // namespace orvex::tunnels
