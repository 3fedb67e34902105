// Functions of the companion test extension that fail with chosen tunnel errors, so that
// the tests can see how each kind reaches Python.
#include "testext.hpp"

#include "core/tunnels/errors.hpp"
#include "python/bridge/tunnel_errors.hpp"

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

}  // namespace

std::vector<py::Entry> tunnels_entries() { return {raise_tunnel_error, tunnel_error_text}; }

}  // namespace orvex::testext
