// Tunnel errors at the Python boundary.
#pragma once

#include "core/tunnels/errors.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/errors.hpp"

namespace orvex::py {

// The exception object for a tunnel error: the class of its kind from
// `orvex_ai.core.tunnels.errors` (imported anew each time) called with the bare
// message, or ValueError with the error's display text when the module, the class or
// its call fails. Never fails; raises nothing.
ref map_tunnel_err(const tunnels::TunnelError& error);

// raise_tunnel_error(error), which raises it, is the tunnel errors' row of the error
// registry (error_registry.hpp).

}  // namespace orvex::py

