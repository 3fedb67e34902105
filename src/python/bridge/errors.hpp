// Core errors at the Python boundary.
#pragma once

#include "core/errors.hpp"
#include "python/bridge/ref.hpp"

#include <string_view>

namespace orvex::py {

// The exception object for a core error: a class of `orvex_ai.core.errors` chosen by
// the error's kind, or ValueError with the error's display text; MemoryError with that
// text for a failure of memory that could not be had. Never fails. Building the error
// runs Python code (the import, the class's constructor): an exception raised there that
// must reach the caller (a signal handler's KeyboardInterrupt or SystemExit, MemoryError:
// pending.hpp) is the result instead, unchanged.
ref map_core_err(const CoreError& error);

// Sets the Python exception for `error` (map_core_err, then raise it).
void set_core_error(const CoreError& error);

// Makes `exc` the pending exception: an exception instance is raised as it is, an
// exception class is raised without arguments, anything else is a TypeError
// "exceptions must derive from BaseException" (as Python's `raise` says).
void set_exception_object(PyObject* exc);

// ValueError(text) as an object (not raised); the exception raised while building it
// when even that cannot be built. For mappings whose last resort is a ValueError.
ref value_error_object(std::string_view text);
// MemoryError(text) as an object, the same way.
ref memory_error_object(std::string_view text);

}  // namespace orvex::py
