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

// A function returning TunnelResult<T> raises the mapped exception on an error.
template <class T>
struct ToPy<std::expected<T, tunnels::TunnelError>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        if (!v) raise_tunnel_error(v.error());
        if constexpr (std::is_void_v<T>) return ref::borrow(Py_None);
        else return to_py(*std::forward<U>(v));
    }
};

}  // namespace orvex::py

