// Python faces of task containers: the classes ContainerClient and EnvClient, the
// container probe and the rollout-response and tracing-setting functions.
//
// ContainerClient and EnvClient raise every core error as ValueError with its display
// text; the functions go through the error mapping. Every call that waits for a
// container waits through py::block_on (the interpreter lock released, Ctrl-C answered).
#include "core/container/client.hpp"
#include "core/container/health.hpp"
#include "core/container/rollout_helpers.hpp"
#include "core/container/tracing_utils.hpp"
#include "core/container/types.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/json_answer.hpp"
#include "python/bridge/direct.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/mapping_record.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::pyapi {

namespace ctypes = container::types;

struct ContainerClientPy {
    container::client::ContainerClient client;
};

struct EnvClientPy {
    container::client::EnvClient env;
};

namespace container_py {

// ---------------------------------------------------------------- records read from Python mappings
//
// A rollout request given to ContainerClient.rollout is read straight from the Python
// mapping by the bridge's mapping reader (bridge/mapping_record.hpp); its failures
// become ValueError, `allow_network` given as a str is TypeError.

// `allow_network` of a rollout request given from Python, read the same way by every
// function that takes a request (the mapping reader's flag rule).
bool allow_network_from_py(PyObject* obj) { return py::mapping_read::truth_value_field(obj, "allow_network"); }

// The request of ContainerClient.rollout; ValueError with the reader's text.
ctypes::RolloutRequest request_from_mapping(PyObject* obj) {
    try {
        return py::read_mapping_record<ctypes::RolloutRequest>(obj);
    } catch (const py::MappingReadFailure& f) {
        py::raise(py::Exc::ValueError, f.message);
    }
}

// ---------------------------------------------------------------- requests read through JSON
//
// container_build_rollout_response reads its request as a JSON value (object or
// positional form; objects of other kinds normalised first), except `allow_network`,
// which is read from the Python value by allow_network_from_py like every request from
// Python: the request is handed to the JSON reader as a copy holding the bool read.

enum class Shape { mapping, positional, other };

// A mapping (a dict or a collections.abc.Mapping) or the positional form (a list or a
// tuple) as the JSON conversion takes them; text is neither.
Shape shape_of(PyObject* obj) {
    if (py::is_list(obj) || py::is_tuple(obj)) return Shape::positional;
    if (py::is_str(obj) || py::is_bytes(obj) || py::is_bytearray(obj)) return Shape::other;
    return py::is_mapping(obj) ? Shape::mapping : Shape::other;
}

// The entry `key` of a mapping or the item `index` of a list or tuple (as stored: no
// __getitem__ of a subclass); null when absent. A mapping whose lookup fails raises
// ValueError with the error's text, as converting it would.
py::ref entry(PyObject* obj, Shape shape, const char* key, Py_ssize_t index) {
    if (shape == Shape::positional)
        return index < py::stored_size(obj) ? py::ref::borrow(py::stored_item(obj, index)) : py::ref{};
    std::optional<py::ref> found;
    try {
        found = py::find_item(obj, key);
    } catch (const py::error_already_set&) {
        py::raise_pending_as_value_error();
    }
    return found ? std::move(*found) : py::ref{};
}

// A copy of `obj` (a new dict, or a new list for the positional form) with `value` in
// place of its entry `key` or item `index`.
py::ref replaced(PyObject* obj, Shape shape, const char* key, Py_ssize_t index, PyObject* value) {
    if (shape == Shape::positional) {
        const Py_ssize_t n = py::stored_size(obj);
        py::ref copy = py::list(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            py::set_list_item(copy.get(), i, py::ref::borrow(i == index ? value : py::stored_item(obj, i)));
        return copy;
    }
    py::ref copy = py::is_dict(obj) ? py::dict_copy(obj) : py::dict();
    if (!py::is_dict(obj)) {
        try {
            py::merge(copy.get(), obj);
        } catch (const py::error_already_set&) {
            py::raise_pending_as_value_error();
        }
    }
    py::set_item(copy.get(), key, value);
    return copy;
}

// `request` with its allow_network replaced by the bool read from it, or `request`
// itself when it holds none (the reader then gives the default, or its own error).
py::ref with_allow_network_read(PyObject* request, bool normalised = false) {
    const auto normalise = [&]() -> py::ref {
        if (normalised) return py::ref::borrow(request);
        py::ref n = py::normalize_python_json(request);
        return with_allow_network_read(n.get(), true);
    };
    const Shape rs = shape_of(request);
    if (rs == Shape::other) return normalise();
    py::ref safety = entry(request, rs, "safety", 4);
    if (!safety || safety.get() == Py_None) return py::ref::borrow(request);
    const Shape ss = shape_of(safety.get());
    if (ss == Shape::other) return normalise();
    py::ref flag = entry(safety.get(), ss, "allow_network", 2);
    if (!flag) return py::ref::borrow(request);
    PyObject* read = allow_network_from_py(flag.get()) ? Py_True : Py_False;
    py::ref new_safety = replaced(safety.get(), ss, "allow_network", 2, read);
    return replaced(request, rs, "safety", 4, new_safety.get());
}

// The request of container_build_rollout_response; ValueError with the reader's text.
ctypes::RolloutRequest request_through_json(PyObject* obj) {
    py::ref request;
    try {
        request = with_allow_network_read(obj);
    } catch (const py::MappingReadFailure& f) {
        py::raise(py::Exc::ValueError, f.message);
    }
    return py::plain_record_arg<ctypes::RolloutRequest>(request.get(), &ctypes::read_rollout_request);
}

}  // namespace container_py

namespace cp = container_py;

// ---------------------------------------------------------------- classes

extern const py::Class<ContainerClientPy> ContainerClient =
    py::Class<ContainerClientPy>("ContainerClient")
        .constructor("(base_url, api_key=None, timeout_secs=None)",
                     [](py::CString base_url, std::optional<py::CString> api_key,
                        std::optional<std::uint64_t> timeout_secs) -> ContainerClientPy {
                         auto c = container::client::ContainerClient::create(
                             base_url, api_key, timeout_secs.value_or(container::client::ContainerClient::default_timeout_secs));
                         if (!c) py::raise(py::Exc::ValueError, c.error().message());
                         return ContainerClientPy{std::move(*c)};
                     })
        .getter("base_url", [](const ContainerClientPy& self) -> std::string { return self.client.base_url(); })
        .method("health", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::record_to_pyobject(py::unwrap(py::block_on(self.client.health()), py::Raise::display));
                })
        .method("info", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::record_to_pyobject(py::unwrap(py::block_on(self.client.info()), py::Raise::display));
                })
        .method("task_info", "($self, seeds=None)",
                [](const ContainerClientPy& self, std::optional<std::vector<std::int64_t>> seeds) -> py::ref {
                    return py::record_to_pyobject(py::unwrap(py::block_on(self.client.task_info(std::move(seeds))), py::Raise::display));
                })
        .method("taskset_info", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.client.taskset_info())), py::Raise::display);
                })
        .method("rollout", "($self, request)",
                [](const ContainerClientPy& self, PyObject* request) -> py::ref {
                    ctypes::RolloutRequest req = cp::request_from_mapping(request);
                    auto response = py::unwrap(py::block_on(self.client.rollout(std::move(req))), py::Raise::display);
                    return py::record_to_pyobject(response, py::NonFinite::keep);
                })
        .method("done", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.client.done())), py::Raise::display);
                })
        .method("get", "($self, path)",
                [](const ContainerClientPy& self, py::CString path) -> py::ref {
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.client.get(std::move(path)))), py::Raise::display);
                })
        .method("post", "($self, path, body)",
                [](const ContainerClientPy& self, py::CString path, PyObject* body) -> py::ref {
                    json::Value payload = py::direct_arg(body);
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.client.post(std::move(path), std::move(payload)))), py::Raise::display);
                })
        .method("wait_for_healthy", "($self, timeout_seconds, poll_interval_seconds)",
                [](const ContainerClientPy& self, double timeout_seconds, double poll_interval_seconds) {
                    py::unwrap(py::block_on(self.client.wait_for_healthy(timeout_seconds, poll_interval_seconds)), py::Raise::display);
                })
        .method("env", "($self)", [](const ContainerClientPy& self) -> EnvClientPy {
            return EnvClientPy{container::client::EnvClient(self.client)};
        });

extern const py::Class<EnvClientPy> EnvClient =
    py::Class<EnvClientPy>("EnvClient")
        .method("initialize", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.env.initialize(env_name, std::move(body)))), py::Raise::display);
                })
        .method("step", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.env.step(env_name, std::move(body)))), py::Raise::display);
                })
        .method("terminate", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.env.terminate(env_name, std::move(body)))), py::Raise::display);
                })
        .method("reset", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::unwrap(py::answer_to_pyobject(py::block_on(self.env.reset(env_name, std::move(body)))), py::Raise::display);
                });

// ---------------------------------------------------------------- functions

extern const py::Function container_health_check{
    "container_health_check", "(container_url)", [](py::CString container_url) -> Result<json::Value> {
        return py::block_on(container::health::container_health(std::move(container_url)));
    }};

extern const py::Function container_tracing_env_enabled{
    "container_tracing_env_enabled", "(default=False)",
    [](bool default_value) -> bool { return container::tracing_utils::tracing_env_enabled(default_value); }};

extern const py::Function container_resolve_tracing_db_url{
    "container_resolve_tracing_db_url", "()",
    []() -> std::optional<std::string> { return container::tracing_utils::resolve_tracing_db_url(); }};

extern const py::Function container_resolve_sft_output_dir{
    "container_resolve_sft_output_dir", "()",
    []() -> std::optional<std::string> { return container::tracing_utils::resolve_sft_output_dir(); }};

extern const py::Function container_unique_sft_path{
    "container_unique_sft_path", "(base_dir, run_id)",
    [](std::string base_dir, std::string run_id) -> std::optional<std::string> {
        return container::tracing_utils::unique_sft_path(base_dir, run_id);
    }};

extern const py::Function container_build_rollout_response{
    "container_build_rollout_response",
    "(request, outcome_reward, inference_url=None, trace=None, policy_config=None, artifact=None, "
    "success_status=None, status_detail=None, reward_info=None)",
    [](PyObject* request, double outcome_reward, std::optional<std::string> inference_url, PyObject* trace,
       PyObject* policy_config, PyObject* artifact, PyObject* success_status, std::optional<std::string> status_detail,
       PyObject* reward_info) -> Result<json::Value> {
        const auto req = cp::request_through_json(request);
        auto trace_value = py::optional_value_arg(trace);
        auto policy = py::optional_value_arg(policy_config);
        auto reward = py::optional_value_arg(reward_info);
        std::optional<std::vector<data::artifacts::Artifact>> artifacts;
        if (artifact != Py_None)
            artifacts = py::record_arg<std::vector<data::artifacts::Artifact>>(artifact, &data::artifacts::read_artifact_list);
        std::optional<data::enums::SuccessStatus> status;
        if (success_status != Py_None) status = py::record_arg<data::enums::SuccessStatus>(success_status);
        auto response = container::rollout_helpers::build_rollout_response(
            req, outcome_reward, std::move(inference_url), std::move(trace_value), policy, std::move(artifacts), status,
            std::move(status_detail), reward);
        if (!response) return std::unexpected(std::move(response.error()));
        return ctypes::to_value(*response);
    }};

}  // namespace orvex::pyapi
