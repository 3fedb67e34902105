// The registry of error kinds: for each error type of the core, the Python exception a
// failed result of that type is raised as. This is the one list of them: convert.hpp
// includes it, so every unit that raises an error (unwrap, raise_error, a function
// returning a result) sees the same rows, and an error type without a row does not
// compile, whichever way it is raised (Raise::display as well).
#pragma once

#include "core/errors.hpp"
#include "python/bridge/errors.hpp"
#include "python/bridge/exc.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/ref.hpp"

#include <type_traits>

// The error types of the other rows, by name alone: a row that needs more calls into the
// bridge's sources (which see the layers the type comes from) or is compiled in the face
// that raises it (which sees the whole type).
namespace orvex::http {
class HttpError;
}
namespace orvex::tunnels {
class TunnelError;
}
namespace orvex::tracing {
class TracingError;
}

namespace orvex::py {

// Raises the core error an HttpError is (http::to_core_error) as that error's class.
[[noreturn]] void raise_http_error(const http::HttpError& error);

// Raises the exception of map_tunnel_err(error) (tunnel_errors.hpp).
[[noreturn]] void raise_tunnel_error(const tunnels::TunnelError& error);

namespace detail {
template <class E>
inline constexpr bool unlisted_error = false;
}  // namespace detail

// Raises the exception of `error`'s row; throws error_already_set.
template <class E>
[[noreturn]] void raise_listed(const E& error) {
    if constexpr (std::is_same_v<E, CoreError>) {
        // The class of the error's kind from orvex_ai.core.errors (map_core_err).
        set_core_error(error);
        throw error_already_set{};
    } else if constexpr (std::is_same_v<E, http::HttpError>) {
        // The service HTTP client's errors: as the core error they are.
        raise_http_error(error);
    } else if constexpr (std::is_same_v<E, tunnels::TunnelError>) {
        // The class of the error's kind from orvex_ai.core.tunnels.errors.
        raise_tunnel_error(error);
    } else if constexpr (std::is_same_v<E, tracing::TracingError>) {
        // The trace storage's and session tracer's errors have no classes of their own:
        // ValueError with the display text.
        raise(Exc::ValueError, error.to_string());
    } else {
        static_assert(detail::unlisted_error<E>,
                      "no row in the error registry (python/bridge/error_registry.hpp) for this error type");
    }
}

}  // namespace orvex::py
