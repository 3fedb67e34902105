// The Python side of the tunnels, shared by the files of the area: the mapping of
// TunnelError to the classes of `orvex_ai.core.tunnels.errors`, the result conversion
// that raises it, and the record class of a lease (the lease client returns leases as
// LeaseInfo objects).
#pragma once

#include "core/tunnels/errors.hpp"
#include "core/tunnels/types.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/errors.hpp"

#include <expected>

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

namespace orvex::pyapi {

// The record class LeaseInfo (to_py of a LeaseInfoPy makes a new LeaseInfo object).
struct LeaseInfoPy {
    tunnels::types::LeaseInfo record;
};

}  // namespace orvex::pyapi
