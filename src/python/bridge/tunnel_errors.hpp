// Tunnel errors at the Python boundary.
#pragma once

#include "core/tunnels/errors.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/errors.hpp"

#include <expected>
#include <type_traits>
#include <utility>

namespace orvex::py {

// The exception object for a tunnel error: the class of its kind from
// `orvex_ai.core.tunnels.errors` (imported anew each time) called with the bare
// message, or ValueError with the error's display text when the module, the class or
// its call fails. Never fails; raises nothing.
ref map_tunnel_err(const tunnels::TunnelError& error);

// Raises map_tunnel_err(error).
[[noreturn]] void raise_tunnel_error(const tunnels::TunnelError& error);

// The registry's row for tunnel errors: the class of the error's kind (a function
// returning TunnelResult<T> raises it).
template <>
struct ErrorClass<tunnels::TunnelError> {
    static constexpr bool defined = true;
    [[noreturn]] static void raise(const tunnels::TunnelError& e) { raise_tunnel_error(e); }
};

}  // namespace orvex::py

