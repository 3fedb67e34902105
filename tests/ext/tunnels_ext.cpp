// Functions of the companion test extension that fail with chosen tunnel errors, so that
// the tests can see how each kind reaches Python, and the client instance id (which has
// no Python function of its own), with the interpreter lock released so that threads
// ask for it at the same time.
#include "testext.hpp"

#include "core/tunnels/errors.hpp"
#include "core/tunnels/orvex_tunnel.hpp"
#include "python/bridge/tunnel_errors.hpp"
#include "python/bridge/wait.hpp"

#include <cerrno>

#include <stdexcept>

namespace orvex::testext {
namespace {

tunnels::TunnelError::Kind tunnel_kind(std::string_view word) {
    using K = tunnels::TunnelError::Kind;
    static const std::pair<std::string_view, K> kinds[] = {
        {"config", K::Config},   {"api", K::Api},         {"lease", K::Lease},
        {"connector", K::Connector}, {"gateway", K::Gateway}, {"local_app", K::LocalApp},
        {"dns", K::Dns},         {"process", K::Process}, {"websocket", K::WebSocket},
    };
    for (const auto& [w, k] : kinds)
        if (w == word) return k;
    throw std::invalid_argument("unknown tunnel error kind: " + std::string(word));
}

// raise_tunnel_error(kind, message): the error of that kind, raised through the mapping.
const py::Function raise_tunnel_error{"raise_tunnel_error", "(kind, message)",
    [](std::string kind, std::string message) -> tunnels::TunnelResult<void> {
        return std::unexpected(tunnels::TunnelError(tunnel_kind(kind), std::move(message)));
    }};

// tunnel_error_text(kind, message): the error's display text.
const py::Function tunnel_error_text{"tunnel_error_text", "(kind, message)",
    [](std::string kind, std::string message) {
        return tunnels::TunnelError(tunnel_kind(kind), std::move(message)).to_string();
    }};

// client_instance_id(refuse_links=False): the id of the HOME directory's file; with
// refuse_links, as on a file system that has no hard links.
const py::Function client_instance_id{"client_instance_id", "(refuse_links=False)", [](bool refuse_links) {
    namespace ot = tunnels::orvex_tunnel;
    ot::IdStoreOptions options;
    if (refuse_links)
        options.link = [](const char*, const char*) {
            errno = EPERM;
            return -1;
        };
    const auto path = ot::client_instance_id_path();
    py::GilRelease unlocked;
    return ot::get_client_instance_id_at(path, options);
}};

}  // namespace

std::vector<py::Entry> tunnels_entries() { return {raise_tunnel_error, tunnel_error_text, client_instance_id}; }

}  // namespace orvex::testext
