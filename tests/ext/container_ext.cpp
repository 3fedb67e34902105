// Context overrides applied with a script time-out of the test's choosing, so that a
// time-out is seen in a fraction of a second instead of a minute.
#include "core/container/override_helpers.hpp"
#include "core/data/context_override.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"
#include "testext.hpp"

#include <cmath>

namespace orvex::testext {

namespace {

// apply_overrides_with_timeout(overrides, workspace_dir, timeout_secs, allow_global=False,
// override_bundle_id=None): the statuses as a list of dicts.
const py::Function apply_overrides_with_timeout{"apply_overrides_with_timeout",
    "(overrides, workspace_dir, timeout_secs, allow_global=False, override_bundle_id=None)",
    [](PyObject* list, std::string workspace_dir, double timeout_secs, bool allow_global,
       std::optional<std::string> bundle_id) -> py::ref {
        if (!std::isfinite(timeout_secs) || timeout_secs < 0) py::raise(PyExc_ValueError, "timeout_secs");
        auto items = py::or_value_error(data::context_override::read_context_override_list(py::value_from_pyobject(list)));
        container::override_helpers::ApplyOptions options;
        options.script_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_secs * 1000));
        auto statuses = py::unwrap(py::block_on(container::override_helpers::apply_context_overrides_async(
            std::move(items), std::move(workspace_dir), allow_global, std::move(bundle_id), options)), py::Raise::display);
        return py::to_py(std::vector<json::Value>([&] {
            std::vector<json::Value> v;
            for (const auto& s : statuses) v.push_back(record::to_value(s));
            return v;
        }()));
    }};

}  // namespace

std::vector<py::Entry> container_entries() { return {apply_overrides_with_timeout}; }

}  // namespace orvex::testext
