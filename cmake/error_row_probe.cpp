// Compiled by the checks (cmake/checks.cmake) against the bridge, never linked or run:
// a failed result raised as a Python exception, both ways a face does it (a function's
// result, and unwrap for the display form). With ORVEX_PROBE_UNLISTED the error type has
// no row in the error registry and the compile must stop at the registry's refusal;
// without, it is CoreError and the unit must build, which shows the refusal is the
// registry's and not a fault of this file.
#include "python/bridge/convert.hpp"

#include <expected>
#include <string>
#include <utility>

namespace orvex::probe {

// Everything the display form asks of an error (a text, a memory flag), and no row.
struct UnlistedError {
    std::string to_string() const { return "unlisted"; }
    bool out_of_memory() const { return false; }
};

#ifdef ORVEX_PROBE_UNLISTED
using Probed = UnlistedError;
#else
using Probed = CoreError;
#endif

int shown(const std::expected<int, Probed>& r) { return py::unwrap(r, py::Raise::display); }

py::ref mapped(std::expected<int, Probed> r) { return py::to_py(std::move(r)); }

}  // namespace orvex::probe
