// Core errors at the Python boundary.
#pragma once

#include "core/errors.hpp"
#include "python/bridge/ref.hpp"

namespace orvex::py {

// The exception object for a core error: a class of `orvex_ai.core.errors` chosen by
// the error's kind, or ValueError with the error's display text. Never fails.
ref map_core_err(const CoreError& error);

// Sets the Python exception for `error` (map_core_err, then raise it).
void set_core_error(const CoreError& error);

}  // namespace orvex::py
