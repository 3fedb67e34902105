// Python faces of the tunnels: ProcessHandle and the cloudflared tunnel functions, the
// installation and port helpers, the five tunnel record classes, the lease client, the
// tunnel handle and `tunnel_open`, the relay agent and `orvex_tunnel_start`, and the mapping of TunnelError to the host package's
// `orvex_ai.core.tunnels.errors`.
//
// Every wait (a child's URL or connection, a check, a download, a child's exit, an
// eviction) runs through py::block_on: the interpreter lock is released meanwhile, and
// Ctrl-C on the main thread ends it (a tunnel child started by the call is killed on
// the way out).
#include "python/tunnels.hpp"

#include "core/base/env.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/tunnels/lease_client.hpp"
#include "core/tunnels/manager.hpp"
#include "core/tunnels/ports.hpp"
#include "core/tunnels/relay_agent.hpp"
#include "core/urls.hpp"
#include "core/tunnels/types.hpp"
#include "core/utils.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

#include <csignal>
#include <tuple>

namespace orvex::pyapi {

namespace cf = tunnels::cloudflared;
namespace ports = tunnels::ports;
namespace types = tunnels::types;
using tunnels::TunnelResult;

// ---------------------------------------------------------------- ProcessHandle (step 56)

// A handle of a process in the Python registry: its id there and the process id it had
// when it was stored.
struct ProcessHandlePy {
    // Key into the process registry. poll, wait, terminate and kill look the process up by this id
    // on each call, so the Python object itself owns no process.
    std::string id;
    // A snapshot that the `pid` getter returns without a registry lookup. It can still be read
    // after the entry is gone, so having a pid is no sign that the process still runs.
    std::uint32_t pid = 0;
};

namespace {

// Turns a handle into the live registry entry, or raises ValueError when the id is no longer
// there. The caller gets a shared pointer and should keep it in a local for as long as it uses
// `child`, because the entry may leave the registry in the meantime.
std::shared_ptr<cf::ManagedProcess> stored_or_raise(const ProcessHandlePy& h) {
    auto p = cf::find_stored(h.id);
    if (!p) py::raise(py::Exc::ValueError, "process not found");
    return p;
}

// Hands the process over to the registry and keeps only the id and pid for Python. ProcessHandlePy
// has no destructor that touches the registry, so dropping the Python object does not end the
// child; stop_tunnel, terminate or kill has to be called for that.
ProcessHandlePy stored(cf::ManagedProcess process) {
    auto s = cf::store_process(std::move(process));
    return ProcessHandlePy{std::move(s.id), s.pid};
}

}  // namespace

// A namespace-scope const has internal linkage by default in C++. `extern` gives this object, and
// the others defined the same way below, a name that other translation units can link to.
extern const py::Class<ProcessHandlePy> ProcessHandle =
    py::Class<ProcessHandlePy>("ProcessHandle")
        .getter("pid", [](const ProcessHandlePy& self) { return self.pid; })
        .method("poll", "($self)",
                [](const ProcessHandlePy& self) -> std::optional<int> {
                    auto p = stored_or_raise(self);
                    // Asks once and does not wait. The result has two layers: the outer one is
                    // missing when the check failed, the inner one is empty while the child still
                    // runs. Both must be tested before the exit status is read.
                    auto r = p->child->try_wait();
                    if (!r || !*r) return std::nullopt;  // running, or the check failed
                    return (*r)->code();
                })
        .method("wait", "($self, timeout_s=None)",
                [](const ProcessHandlePy& self, std::optional<py::Seconds> timeout_s) -> std::optional<int> {
                    // The entry is shared: the wait holds no registry lock (and no
                    // interpreter lock), and a stop_tunnel meanwhile does not pull the
                    // process from under it.
                    auto p = stored_or_raise(self);
                    // The two branches report failure differently. Without a time limit a failed
                    // wait raises ValueError, while with one it gives None, the same answer as a
                    // time-out. A caller that gets None from a timed wait cannot conclude that the
                    // child is still running.
                    if (!timeout_s) {
                        auto r = py::block_on(p->child->wait());
                        // The child's own error is wrapped as a TunnelError only to get its
                        // display text. It is raised as a plain ValueError, not as one of the host
                        // package's tunnel exceptions.
                        if (!r) py::raise(py::Exc::ValueError, tunnels::TunnelError::process(r.error()).to_string());
                        return r->code();
                    }
                    // Uses the `duration` form of the Python seconds, whereas the tunnel functions
                    // further down pass the plain number in `value`.
                    auto r = py::block_on(p->child->wait_for(timeout_s->duration));
                    if (!r || !*r) return std::nullopt;  // time-out, or the wait failed
                    return (*r)->code();
                })
        .method("terminate", "($self)",
                [](const ProcessHandlePy& self) {
                    // Raises "process not found" if the entry has left the registry, so a
                    // terminate after stop_tunnel can raise even though the child has ended.
                    auto p = stored_or_raise(self);
                    // SIGKILL cannot be caught or ignored, so the child gets no chance to clean
                    // up. The signal goes to the whole process group, and the entry is not removed
                    // from the registry here.
                    p->child->signal_group(SIGKILL);  // a child already ended is not an error
                })
        .method("kill", "($self)", [](const ProcessHandlePy& self) {
            // Takes the same steps as terminate, with the same ValueError for an unknown id.
            // Neither method waits for the child to exit; call wait afterwards to get the exit
            // status.
            auto p = stored_or_raise(self);
            p->child->signal_group(SIGKILL);  // the child and whatever it started
        });

// ---------------------------------------------------------------- tunnel functions (steps 58-66)

namespace {

// Shared ending of the two quick tunnel functions. It splits the opened tunnel into the URL for
// Python and the process for the registry, and Python sees them as a (url, handle) pair.
std::tuple<std::string, ProcessHandlePy> quick_result(cf::QuickTunnel t) {
    std::string url = std::move(t.url);
    return {std::move(url), stored(std::move(t.process))};
}

}  // namespace

extern const py::Function open_quick_tunnel{"open_quick_tunnel", "(port, wait_s=None)",
    [](std::uint16_t port, std::optional<py::Seconds> wait_s) -> TunnelResult<std::tuple<std::string, ProcessHandlePy>> {
        // The default lives here and not in the signature: None becomes 10.0 seconds, and a given
        // 2.5 is passed on as 2.5.
        auto r = py::block_on(cf::open_quick_tunnel(port, wait_s ? wait_s->value : 10.0));
        // The error has to be moved into a new result because the value types differ: a
        // QuickTunnel came in and a tuple goes out. Returning before quick_result also means that
        // a failed opening stores nothing in the registry.
        if (!r) return std::unexpected(std::move(r.error()));
        return quick_result(std::move(*r));
    }};

extern const py::Function open_quick_tunnel_with_dns_verification{"open_quick_tunnel_with_dns_verification",
    "(port, wait_s=None, verify_dns=True, api_key=None)",
    [](std::uint16_t port, std::optional<py::Seconds> wait_s, bool verify_dns,
       std::optional<py::CString> api_key) -> TunnelResult<std::tuple<std::string, ProcessHandlePy>> {
        // The wait limit has the same default of 10.0 seconds as open_quick_tunnel. The API key
        // stays optional down to the core call, so None arrives there as an empty optional and not
        // as an empty string.
        auto r = py::block_on(cf::open_quick_tunnel_with_dns_verification(port, wait_s ? wait_s->value : 10.0,
                                                                          verify_dns, std::move(api_key)));
        if (!r) return std::unexpected(std::move(r.error()));
        return quick_result(std::move(*r));
    }};

extern const py::Function open_managed_tunnel{"open_managed_tunnel", "(token)",
    [](py::CString token) -> TunnelResult<ProcessHandlePy> {
        // Takes no time limit from Python, unlike the variant with a connection wait below.
        auto r = py::block_on(cf::open_managed_tunnel(std::move(token)));
        if (!r) return std::unexpected(std::move(r.error()));
        // A managed tunnel reports no URL here, so Python gets the bare handle and not a pair.
        return stored(std::move(*r));
    }};

extern const py::Function open_managed_tunnel_with_connection_wait{"open_managed_tunnel_with_connection_wait",
    "(token, timeout_s=None)",
    [](py::CString token, std::optional<py::Seconds> timeout_s) -> TunnelResult<ProcessHandlePy> {
        // None becomes 30.0 seconds here, not the 10.0 used for quick tunnels.
        auto r = py::block_on(
            cf::open_managed_tunnel_with_connection_wait(std::move(token), timeout_s ? timeout_s->value : 30.0));
        if (!r) return std::unexpected(std::move(r.error()));
        return stored(std::move(*r));
    }};

// Passes the id straight to the registry without stored_or_raise, so this function does not raise
// the "process not found" error that the handle's own methods do.
extern const py::Function stop_tunnel{"stop_tunnel", "(handle)",
    [](const ProcessHandlePy& handle) { cf::stop_stored(handle.id); }};

extern const py::Function rotate_tunnel{"rotate_tunnel", "(api_key, port, backend_url=None)",
    [](py::CString api_key, std::uint16_t port, std::optional<py::CString> backend_url) -> TunnelResult<py::ref> {
        auto r = py::block_on(cf::rotate_tunnel(std::move(api_key), port, std::move(backend_url)));
        if (!r) return std::unexpected(std::move(r.error()));
        // Builds a Python object, so it needs the interpreter lock. It must stay after block_on,
        // which gives the lock up while it waits and holds it again on return.
        return py::record_dict(*r);
    }};

extern const py::Function create_tunnel{"create_tunnel", "(api_key, port, subdomain=None)",
    [](py::CString api_key, std::uint16_t port, std::optional<std::string> subdomain) -> TunnelResult<py::ref> {
        auto r = py::block_on(cf::create_tunnel(std::move(api_key), port, std::move(subdomain)));
        if (!r) return std::unexpected(std::move(r.error()));
        // Same rule as in rotate_tunnel: the Python object is built only once the wait is over and
        // the error case has been returned.
        return py::record_dict(*r);
    }};

extern const py::Function verify_tunnel_dns_resolution{"verify_tunnel_dns_resolution",
    "(url, timeout_s=None, api_key=None)",
    [](py::CString url, std::optional<py::Seconds> timeout_s, std::optional<py::CString> api_key) -> TunnelResult<void> {
        // There is no value to convert, so the core result passes through unchanged and an error
        // inside it reaches Python the same way as from the other functions. None means 60.0
        // seconds.
        return py::block_on(
            cf::verify_tunnel_dns_resolution(std::move(url), timeout_s ? timeout_s->value : 60.0, std::move(api_key)));
    }};

extern const py::Function wait_for_health_check{"wait_for_health_check", "(host, port, api_key=None, timeout_s=None)",
    [](py::CString host, std::uint16_t port, std::optional<py::CString> api_key,
       std::optional<py::Seconds> timeout_s) -> TunnelResult<void> {
        // Python takes `api_key` before `timeout_s`, and the core call keeps that order. None for
        // the time limit means 30.0 seconds.
        return py::block_on(
            cf::wait_for_health_check(std::move(host), port, std::move(api_key), timeout_s ? timeout_s->value : 30.0));
    }};

// ---------------------------------------------------------------- installation and ports (steps 70-76)

extern const py::Function get_cloudflared_path{"get_cloudflared_path", "(prefer_system=None)",
    [](std::optional<bool> prefer_system) -> std::optional<std::string> {
        // None counts as true, so a caller who says nothing prefers the system's copy. No path
        // found is an ordinary answer here and becomes None, not an exception.
        auto p = cf::get_cloudflared_path(prefer_system.value_or(true));
        if (!p) return std::nullopt;
        return utils::path_text(*p);
    }};

extern const py::Function ensure_cloudflared_installed{"ensure_cloudflared_installed", "(force=None)",
    [](std::optional<bool> force) -> TunnelResult<std::string> {
        // None counts as false. The call goes through block_on because it may have to wait for a
        // download.
        auto r = py::block_on(cf::ensure_cloudflared_installed(force.value_or(false)));
        if (!r) return std::unexpected(std::move(r.error()));
        return utils::path_text(*r);
    }};

extern const py::Function require_cloudflared{"require_cloudflared", "()",
    []() -> TunnelResult<std::string> {
        // Returns the path as text like ensure_cloudflared_installed, but offers no `force`
        // argument.
        auto r = py::block_on(cf::require_cloudflared());
        if (!r) return std::unexpected(std::move(r.error()));
        return utils::path_text(*r);
    }};

extern const py::Function is_port_available{"is_port_available", "(port, host=None)",
    [](std::uint16_t port, std::optional<py::CString> host) {
        return ports::is_port_available(port, host.value_or("0.0.0.0"));
    }};

extern const py::Function find_available_port{"find_available_port", "(start_port, host=None, max_attempts=None)",
    [](std::uint16_t start_port, std::optional<py::CString> host,
       std::optional<std::uint16_t> max_attempts) -> TunnelResult<std::uint16_t> {
        return ports::find_available_port(start_port, host.value_or("0.0.0.0"), max_attempts.value_or(100));
    }};

// The core result already has the right type, so both the bool and an error pass through as they
// are.
extern const py::Function kill_port{"kill_port", "(port)",
    [](std::uint16_t port) -> TunnelResult<bool> { return py::block_on(ports::kill_port(port)); }};

extern const py::Function acquire_port{"acquire_port", "(port, behavior, host=None, max_search=None)",
    [](std::uint16_t port, std::string behavior, std::optional<py::CString> host,
       std::optional<std::uint16_t> max_search) -> TunnelResult<std::uint16_t> {
        // The text is parsed before any port is touched. An unknown name is a caller's mistake and
        // raises ValueError, while failures of acquire_port itself travel as a TunnelError.
        auto b = ports::parse_conflict_behavior(behavior);
        if (!b) py::raise(py::Exc::ValueError, "unknown conflict behavior");
        return py::block_on(ports::acquire_port(port, *b, host.value_or("0.0.0.0"), max_search.value_or(100)));
    }};

// ---------------------------------------------------------------- record classes (steps 229, 231-234)

struct ConnectorStatusPy {
    // The wrapper gives the core record a C++ type of its own for the Python class to be built on.
    // The three structs below follow the same pattern, with one `record` field each.
    types::ConnectorStatus record;
};
struct GatewayStatusPy {
    types::GatewayStatus record;
};
struct DiagnosticsPy {
    types::Diagnostics record;
};
struct TunnelHandleModelPy {
    types::TunnelHandle record;
};

namespace {

// The text forms that hide a lease's token and secret.
struct LeaseInfoFaces {
    static std::string to_text(const types::LeaseInfo& r) { return types::lease_text(r); }
};
struct TunnelHandleFaces {
    static std::string to_text(const types::TunnelHandle& r) { return types::tunnel_handle_text(r); }
};

}  // namespace

// The second template argument replaces the text form. Only LeaseInfo and TunnelHandle pass one; a
// record that gains a secret field needs its own such struct, or its text form may show that
// field.
extern const py::Class<LeaseInfoPy> LeaseInfo = py::record_class<LeaseInfoPy, LeaseInfoFaces>("LeaseInfo");
extern const py::Class<ConnectorStatusPy> ConnectorStatus = py::record_class<ConnectorStatusPy>("ConnectorStatus");
extern const py::Class<GatewayStatusPy> GatewayStatus = py::record_class<GatewayStatusPy>("GatewayStatus");
extern const py::Class<DiagnosticsPy> Diagnostics = py::record_class<DiagnosticsPy>("Diagnostics");
// This is the plain data record. The object that tunnel_open returns, with its close() method, is
// the separate class TunnelHandlePy below.
extern const py::Class<TunnelHandleModelPy> TunnelHandle =
    py::record_class<TunnelHandleModelPy, TunnelHandleFaces>("TunnelHandle");

// ---------------------------------------------------------------- managed lease tunnels (steps 57, 67, 230)
//
// LeaseClient and TunnelHandlePy.close() raise ValueError with the error's display text;
// tunnel_open raises the host package's tunnel exceptions.

namespace lc = tunnels::lease_client;

struct LeaseClientPy {
    lc::LeaseClient client;
};

// What Python keeps of an opened tunnel; close() acts on the manager or the process
// registry, never on the handle, so its fields stay as they are.
struct TunnelHandlePy {
    // The number that close() passes to close_tunnel. It is not the string id that ProcessHandlePy
    // uses, and the two cannot be exchanged.
    std::optional<std::uint64_t> process_id;
    std::string url;
    std::string hostname;
    std::string backend;  // as the caller gave it
    // Set only when the opened tunnel came with a lease. Together with process_id it decides
    // whether close() has anything to do.
    std::optional<std::string> lease_id;
    std::uint16_t local_port = 0;
};

namespace {

// The match is exact and case-sensitive: "localhost" gives Localhost, while "Localhost" gives
// nothing and makes tunnel_open raise "unknown backend".
std::optional<types::TunnelBackend> backend_named(std::string_view name) {
    using B = types::TunnelBackend;
    if (name == "localhost") return B::Localhost;
    if (name == "cloudflare_quick") return B::CloudflareQuick;
    if (name == "cloudflare_managed") return B::CloudflareManaged;
    if (name == "cloudflare_managed_lease") return B::CloudflareManagedLease;
    return std::nullopt;  // "orvex_tunnel" too: the relay agent has its own entry point
}

}  // namespace

extern const py::Class<LeaseClientPy> LeaseClient =
    py::Class<LeaseClientPy>("LeaseClient")
        .constructor("(api_key, backend_url=None, timeout_s=None)",
                     [](py::CString api_key, std::optional<py::CString> backend_url,
                        std::optional<std::uint64_t> timeout_s) {
                         // The argument wins, then ORVEX_BACKEND_URL, then the built-in base. The
                         // test is whether an argument was given, not whether it has text, so an
                         // empty string from Python also counts as given and the environment is
                         // not asked.
                         std::string base = backend_url ? std::move(*backend_url)
                                                        : env::get("ORVEX_BACKEND_URL").value_or(urls::backend_url_base());
                         // Creation can fail, and then the constructor raises ValueError. The time
                         // limit is a whole number of seconds here, 30 by default, not the
                         // py::Seconds type used by the tunnel functions.
                         return LeaseClientPy{py::unwrap(
                             lc::LeaseClient::create(std::move(api_key), base, timeout_s.value_or(30)), py::Raise::display)};
                     })
        .method("create_lease",
                "($self, client_instance_id, local_port, local_host='127.0.0.1', app_name=None, "
                "requested_ttl_seconds=3600, reuse_connector=True, idempotency_key=None)",
                [](const LeaseClientPy& self, std::string client_instance_id, std::uint16_t local_port,
                   std::string local_host, std::optional<std::string> app_name, std::int64_t requested_ttl_seconds,
                   bool reuse_connector, std::optional<std::string> idempotency_key) {
                    // The call works on a local copy that lives until block_on returns, so the
                    // wait does not depend on the client inside the Python object while the
                    // interpreter lock is released. The other methods of this class do the same.
                    auto client = self.client;
                    // Mind the order: Python takes `local_port` before `local_host`, while the
                    // core call wants the host first.
                    auto lease = py::block_on(client.create_lease(std::move(client_instance_id), std::move(local_host),
                                                                  local_port, std::move(app_name), requested_ttl_seconds,
                                                                  reuse_connector, std::move(idempotency_key)));
                    return LeaseInfoPy{py::unwrap(std::move(lease), py::Raise::display)};
                })
        .method("heartbeat",
                "($self, lease_id, connected_to_edge=False, gateway_ready=False, local_ready=False, last_error=None)",
                [](const LeaseClientPy& self, std::string lease_id, bool connected_to_edge, bool gateway_ready,
                   bool local_ready, std::optional<std::string> last_error) {
                    auto client = self.client;
                    auto reply = py::unwrap(py::block_on(client.heartbeat(
                        std::move(lease_id), connected_to_edge, gateway_ready, local_ready, std::move(last_error))), py::Raise::display);
                    // Python gets (action, seconds until the next heartbeat). Nothing here repeats
                    // the heartbeat; the caller has to act on the reply and send the next one in
                    // time.
                    return std::tuple<std::string, std::int64_t>{std::move(reply.action), reply.next_heartbeat_seconds};
                })
        .method("release", "($self, lease_id)",
                [](const LeaseClientPy& self, std::string lease_id) {
                    auto client = self.client;
                    // On success the unwrapped result is dropped and Python gets None; a failure
                    // raises ValueError.
                    py::unwrap(py::block_on(client.release(std::move(lease_id))), py::Raise::display);
                })
        .method("list_leases", "($self, client_instance_id=None, include_expired=False)",
                [](const LeaseClientPy& self, std::optional<std::string> client_instance_id, bool include_expired) {
                    auto client = self.client;
                    auto leases =
                        py::unwrap(py::block_on(client.list_leases(std::move(client_instance_id), include_expired)), py::Raise::display);
                    std::vector<LeaseInfoPy> out;
                    out.reserve(leases.size());
                    // Each lease is wrapped in LeaseInfoPy so that the list items are LeaseInfo
                    // objects, whose text form hides the token and secret. No leases gives an
                    // empty list.
                    for (auto& l : leases) out.push_back(LeaseInfoPy{std::move(l)});
                    return out;
                });

extern const py::Class<TunnelHandlePy> TunnelHandlePyClass =
    py::Class<TunnelHandlePy>("TunnelHandlePy")
        .getter("url", [](const TunnelHandlePy& h) { return h.url; })
        .getter("hostname", [](const TunnelHandlePy& h) { return h.hostname; })
        .getter("local_port", [](const TunnelHandlePy& h) { return h.local_port; })
        .getter("backend", [](const TunnelHandlePy& h) { return h.backend; })
        .getter("lease_id", [](const TunnelHandlePy& h) { return h.lease_id; })
        .getter("process_id", [](const TunnelHandlePy& h) { return h.process_id; })
        .method("close", "($self)", [](const TunnelHandlePy& h) {
            // The ids are copied because the handle is const and keeps its fields. A second
            // close() therefore sends the same ids to close_tunnel again.
            auto lease_id = h.lease_id;
            auto process_id = h.process_id;
            // A localhost handle has nothing to close (and needs no runtime).
            if (!lease_id && !process_id) return;
            py::unwrap(py::block_on(tunnels::close_tunnel(std::move(lease_id), process_id)), py::Raise::display);
        });

extern const py::Function tunnel_open{"tunnel_open",
    "(backend, local_port, api_key=None, backend_url=None, verify_local=None, verify_dns=True, progress=False)",
    [](std::string backend, std::uint16_t local_port, std::optional<py::CString> api_key,
       std::optional<py::CString> backend_url, std::optional<bool> verify_local, bool verify_dns,
       bool progress) -> TunnelResult<TunnelHandlePy> {
        // The name is checked before anything is opened, so a wrong one costs no wait. It raises
        // ValueError directly, unlike a failed opening, which goes out as a TunnelError.
        auto kind = backend_named(backend);
        if (!kind) py::raise(py::Exc::ValueError, "unknown backend");
        // The arguments are positional and in another order than in Python: `verify_local` comes
        // last here, after `progress`. The std::nullopt fills a parameter that Python callers
        // cannot set. None for `verify_local` counts as false.
        auto opened = py::block_on(tunnels::open_tunnel(*kind, local_port, std::move(api_key), std::move(backend_url),
                                                        std::nullopt, verify_dns, progress, verify_local.value_or(false)));
        if (!opened) return std::unexpected(std::move(opened.error()));
        TunnelHandlePy h;
        h.process_id = opened->process_id;
        h.url = std::move(opened->url);
        h.hostname = std::move(opened->hostname);
        // Safe to move only now, since backend_named read the text through a string_view and
        // returned an enum value that does not refer to it.
        h.backend = std::move(backend);
        // Only the id is taken from the lease. Its token and secret do not reach the Python
        // handle, and the id is all that close() needs.
        if (opened->lease) h.lease_id = std::move(opened->lease->lease_id);
        // Taken from the opened tunnel and not from the argument, so the handle reports the port
        // the manager settled on.
        h.local_port = opened->local_port;
        return h;
    }};

// ---------------------------------------------------------------- relay agent (steps 68-69)
//
// orvex_tunnel_start raises the host package's tunnel exceptions; the agent's stop() and
// close() never raise. An agent whose object is dropped goes on running.

namespace relay_agent = tunnels::orvex_tunnel;

struct OrvexTunnelAgentPy {
    std::shared_ptr<relay_agent::OrvexTunnelAgentHandle> handle;
};

extern const py::Class<OrvexTunnelAgentPy> OrvexTunnelAgent =
    py::Class<OrvexTunnelAgentPy>("OrvexTunnelAgent")
        .method("stop", "($self)", "Non-async stop \u2014 safe to call from Python sync code.",
                [](const OrvexTunnelAgentPy& self) { self.handle->stop(); })
        .method("close", "($self)", "Blocking close: signal cancel and wait for the agent task to exit.",
                [](const OrvexTunnelAgentPy& self) {
                    // This second shared owner keeps the agent's handle alive through the wait,
                    // even if the Python object goes away while the interpreter lock is released.
                    auto handle = self.handle;
                    py::block_on(handle->shutdown());
                });

extern const py::Function orvex_tunnel_start{"orvex_tunnel_start",
    "(ws_url, agent_token, lease_id, local_host, local_port, public_url, worker_token, container_keys, max_inflight=16)",
    [](py::CString ws_url, py::CString agent_token, std::string lease_id, py::CString local_host, std::uint16_t local_port,
       std::string public_url, std::string worker_token, std::vector<std::string> container_keys,
       std::uint64_t max_inflight) -> TunnelResult<OrvexTunnelAgentPy> {
        // The values are matched to the fields by position, so this list must follow the order in
        // OrvexTunnelConfig. Neighbours of the same type, such as `ws_url` and `agent_token`,
        // could be swapped without a compile error.
        types::OrvexTunnelConfig config{std::move(ws_url),     std::move(agent_token),  std::move(lease_id),
                                        std::move(local_host), local_port,              std::move(public_url),
                                        std::move(worker_token), std::move(container_keys), max_inflight};
        // The configuration is moved in, so this function keeps no copy of the tokens. A failed
        // start returns its error below, and no Python agent object is made.
        auto started = py::block_on(relay_agent::start_agent(std::move(config)));
        if (!started) return std::unexpected(std::move(started.error()));
        return OrvexTunnelAgentPy{std::move(*started)};
    }};

}  // namespace orvex::pyapi
