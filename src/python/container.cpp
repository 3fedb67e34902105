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
// mapping, by the field tables of the records: keys must be str and name fields
// (others are skipped without looking at their values), a key met twice is "duplicate
// field `k`", required fields missing are "missing field `k`" (after all keys, in
// declaration order), absent fields keep their defaults. Texts of the failures:
// "unexpected type: '{type}' object cannot be converted to '{Mapping|PyString|
// Sequence}'", "dict keys must have type str", the direct conversion's message for a
// free-form value, and "{exception type}: {message}" for an error the interpreter
// raised (an integer conversion, or the mapping's own keys()/values()/len()). All of
// them become ValueError; `allow_network` given as a str is TypeError.

struct ReadFailure {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message)}; }

[[noreturn]] void cannot_convert(PyObject* obj, std::string_view target) {
    fail(fmt::format("unexpected type: '{}' object cannot be converted to '{}'", py::type_name(obj), target));
}

// The pending Python error as "{qualified type name}: {message}" (taken). One that must
// reach the caller (pending.hpp) is thrown as it is instead.
[[noreturn]] void fail_with_python_error() {
    py::Pending e = py::take_replaceable();
    std::string name = "Exception";
    if (e.type()) {
        if (py::ref q = py::ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(e.type())))) {
            Py_ssize_t n = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(q.get(), &n)) name.assign(s, static_cast<std::size_t>(n));
        }
        py::skip_or_throw();
    }
    std::string text;
    if (e.value()) {
        if (py::ref s = py::ref::steal(PyObject_Str(e.value()))) {
            Py_ssize_t n = 0;
            if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(p, static_cast<std::size_t>(n));
        }
        py::skip_or_throw();
    }
    fail(name + ": " + text);
}

// The bridge's checks of the abstract classes, their errors as read failures.
bool is_mapping(PyObject* obj) {
    try {
        return py::is_mapping(obj);
    } catch (const py::error_already_set&) {
        fail_with_python_error();
    }
}

bool is_sequence_or_set(PyObject* obj) {
    if (PyAnySet_Check(obj)) return true;
    try {
        return py::is_sequence(obj);
    } catch (const py::error_already_set&) {
        fail_with_python_error();
    }
}

std::string_view str_text(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) fail_with_python_error();
    return {p, static_cast<std::size_t>(n)};
}

// Calls fn(key, value) for each entry of a mapping: a dict's own entries, else the
// pairs of keys() and values() by position, len() of them.
template <class F>
void for_each_entry(PyObject* obj, F&& fn) {
    if (PyDict_CheckExact(obj)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            py::ref k = py::ref::borrow(key), v = py::ref::borrow(value);  // held while read
            fn(k.get(), v.get());
        }
        return;
    }
    py::ref keys = py::ref::steal(PyMapping_Keys(obj));
    if (!keys) fail_with_python_error();
    py::ref values = py::ref::steal(PyMapping_Values(obj));
    if (!values) fail_with_python_error();
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) fail_with_python_error();
    n = std::min({n, PyList_Size(keys.get()), PyList_Size(values.get())});
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::ref k = py::ref::borrow(PyList_GetItem(keys.get(), i));
        py::ref v = py::ref::borrow(PyList_GetItem(values.get(), i));
        fn(k.get(), v.get());
    }
}

// A JSON-valued field, or a value of a `config` map: a dict key inside it that is not a
// str fails as a key of the map itself does ("... cannot be converted to 'PyString'").
json::Value free_value(PyObject* obj) {
    json::Value v;
    std::string message;
    if (!py::direct_value_from_pyobject(obj, v, message, py::NonStrKey::py_string)) fail(std::move(message));
    return v;
}

template <class R>
void read_mapping(PyObject* obj, R& out);
template <class T>
void read_field(PyObject* obj, std::optional<T>& out, std::string_view key);
template <class T>
void read_field(PyObject* obj, std::vector<T>& out, std::string_view key);
template <class R>
    requires record::Record<R>
void read_field(PyObject* obj, R& out, std::string_view);

void read_field(PyObject* obj, std::string& out, std::string_view) {
    if (!PyUnicode_Check(obj)) cannot_convert(obj, "PyString");
    out = str_text(obj);
}

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void read_field(PyObject* obj, I& out, std::string_view) {
    long long v = PyLong_AsLongLong(obj);  // an int, or anything with __index__
    if (v == -1 && PyErr_Occurred()) fail_with_python_error();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        fail("OverflowError: out of range integral type conversion attempted");
    out = static_cast<I>(v);
}

// `allow_network` of a rollout request given from Python, read the same way by every
// function that takes a request: by its truth value (a bool as it is, an int non-zero,
// None, empty containers and 0.0 false), except that a str is refused with TypeError,
// so that "no" or "false" never means yes. An error raised by the truth test is a read
// failure ("{exception type}: {message}").
bool allow_network_from_py(PyObject* obj) {
    if (PyUnicode_Check(obj))
        py::raise(PyExc_TypeError,
                  fmt::format("'allow_network' must be a bool, not {} (text is not read as a truth value)",
                              py::type_name(obj)));
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) fail_with_python_error();
    return truth == 1;
}

// The one flag of the records read here.
void read_field(PyObject* obj, bool& out, std::string_view) { out = allow_network_from_py(obj); }

void read_field(PyObject* obj, json::Tree& out, std::string_view) { out = free_value(obj); }

void read_field(PyObject* obj, std::unordered_map<std::string, json::Tree>& out, std::string_view) {
    if (!is_mapping(obj)) cannot_convert(obj, "Mapping");
    std::unordered_map<std::string, json::Tree> items;
    for_each_entry(obj, [&](PyObject* k, PyObject* v) {
        if (!PyUnicode_Check(k)) cannot_convert(k, "PyString");
        items.insert_or_assign(std::string(str_text(k)), free_value(v));
    });
    out = std::move(items);
}

void read_field(PyObject* obj, std::map<std::string, std::string>& out, std::string_view) {
    if (!is_mapping(obj)) cannot_convert(obj, "Mapping");
    std::map<std::string, std::string> items;
    for_each_entry(obj, [&](PyObject* k, PyObject* v) {
        if (!PyUnicode_Check(k)) cannot_convert(k, "PyString");
        if (!PyUnicode_Check(v)) cannot_convert(v, "PyString");
        items.insert_or_assign(std::string(str_text(k)), std::string(str_text(v)));
    });
    out = std::move(items);
}

template <class T>
void read_field(PyObject* obj, std::optional<T>& out, std::string_view key) {
    if (obj == Py_None) {
        out.reset();
        return;
    }
    T value{};
    read_field(obj, value, key);
    out = std::move(value);
}

template <class T>
void read_field(PyObject* obj, std::vector<T>& out, std::string_view key) {
    if (!is_sequence_or_set(obj)) cannot_convert(obj, "Sequence");
    py::ref it = py::ref::steal(PyObject_GetIter(obj));
    if (!it) fail_with_python_error();
    std::vector<T> items;
    while (PyObject* raw = PyIter_Next(it.get())) {
        py::ref item = py::ref::steal(raw);
        T value{};
        read_field(item.get(), value, key);
        items.push_back(std::move(value));
    }
    if (PyErr_Occurred()) fail_with_python_error();
    out = std::move(items);
}

template <class R>
    requires record::Record<R>
void read_field(PyObject* obj, R& out, std::string_view) {
    read_mapping(obj, out);
}

template <class R>
void read_mapping(PyObject* obj, R& out) {
    if (!is_mapping(obj)) cannot_convert(obj, "Mapping");
    using Codec = record::RecordCodec<R>;
    const auto& keys = Codec::keys();
    std::array<bool, Codec::size> seen{};
    for_each_entry(obj, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) fail("dict keys must have type str");
        const std::size_t i = record::detail::match_field(keys, str_text(key));
        if (i == Codec::size) return;
        if (seen[i]) fail(record::duplicate_field(keys[i].key).message);
        seen[i] = true;
        record::detail::for_each_field(Codec::table().fields, [&](auto index, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (record::detail::is_named<F>::value) {
                if (index == i) read_field(value, out.*(f.member), f.key);
            }
        });
    });
    if (const std::size_t i = record::detail::first_missing(keys, seen); i < Codec::size)
        fail(record::missing_field(keys[i].key).message);
    Codec::settle_defaults(out, seen);
}

// The request of ContainerClient.rollout; ValueError with the reader's text.
ctypes::RolloutRequest request_from_mapping(PyObject* obj) {
    ctypes::RolloutRequest request;
    try {
        read_mapping(obj, request);
    } catch (const ReadFailure& f) {
        py::raise(PyExc_ValueError, f.message);
    }
    return request;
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
    if (PyList_Check(obj) || PyTuple_Check(obj)) return Shape::positional;
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return Shape::other;
    return py::is_mapping(obj) ? Shape::mapping : Shape::other;
}

// The items of a list or a tuple as they are stored (no __getitem__ of a subclass).
Py_ssize_t item_count(PyObject* obj) { return PyList_Check(obj) ? PyList_Size(obj) : PyTuple_Size(obj); }
PyObject* item_at(PyObject* obj, Py_ssize_t i) { return PyList_Check(obj) ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i); }

// The entry `key` of a mapping or the item `index` of a list or tuple; null when absent.
// A mapping whose lookup fails raises ValueError with the error's text, as converting
// it would.
py::ref entry(PyObject* obj, Shape shape, const char* key, Py_ssize_t index) {
    if (shape == Shape::positional)
        return index < item_count(obj) ? py::ref::borrow(item_at(obj, index)) : py::ref{};
    if (PyDict_Check(obj)) {
        PyObject* v = PyDict_GetItemString(obj, key);  // borrowed; a str key raises nothing
        return v ? py::ref::borrow(v) : py::ref{};
    }
    PyObject* v = PyMapping_GetItemString(obj, key);
    if (!v) {
        if (!py::skip_failure_of(PyExc_KeyError)) py::raise_pending_as_value_error();
        return {};
    }
    return py::ref::steal(v);
}

// A copy of `obj` (a new dict, or a new list for the positional form) with `value` in
// place of its entry `key` or item `index`.
py::ref replaced(PyObject* obj, Shape shape, const char* key, Py_ssize_t index, PyObject* value) {
    if (shape == Shape::positional) {
        const Py_ssize_t n = item_count(obj);
        py::ref copy = py::ref::checked(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = i == index ? value : item_at(obj, i);
            Py_INCREF(item);
            PyList_SetItem(copy.get(), i, item);  // steals the reference; cannot fail here
        }
        return copy;
    }
    py::ref copy = py::ref::checked(PyDict_Check(obj) ? PyDict_Copy(obj) : PyDict_New());
    if (!PyDict_Check(obj) && PyDict_Merge(copy.get(), obj, 1) < 0) py::raise_pending_as_value_error();
    if (PyDict_SetItemString(copy.get(), key, value) < 0) throw py::error_already_set{};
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
    } catch (const ReadFailure& f) {
        py::raise(PyExc_ValueError, f.message);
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
                         if (!c) py::raise(PyExc_ValueError, c.error().message());
                         return ContainerClientPy{std::move(*c)};
                     })
        .getter("base_url", [](const ContainerClientPy& self) -> std::string { return self.client.base_url(); })
        .method("health", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::record_to_pyobject(py::or_value_error(py::block_on(self.client.health())));
                })
        .method("info", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::record_to_pyobject(py::or_value_error(py::block_on(self.client.info())));
                })
        .method("task_info", "($self, seeds=None)",
                [](const ContainerClientPy& self, std::optional<std::vector<std::int64_t>> seeds) -> py::ref {
                    return py::record_to_pyobject(py::or_value_error(py::block_on(self.client.task_info(std::move(seeds)))));
                })
        .method("taskset_info", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.client.taskset_info())));
                })
        .method("rollout", "($self, request)",
                [](const ContainerClientPy& self, PyObject* request) -> py::ref {
                    ctypes::RolloutRequest req = cp::request_from_mapping(request);
                    auto response = py::or_value_error(py::block_on(self.client.rollout(std::move(req))));
                    return py::record_to_pyobject(response, py::NonFinite::keep);
                })
        .method("done", "($self)",
                [](const ContainerClientPy& self) -> py::ref {
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.client.done())));
                })
        .method("get", "($self, path)",
                [](const ContainerClientPy& self, py::CString path) -> py::ref {
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.client.get(std::move(path)))));
                })
        .method("post", "($self, path, body)",
                [](const ContainerClientPy& self, py::CString path, PyObject* body) -> py::ref {
                    json::Value payload = py::direct_arg(body);
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.client.post(std::move(path), std::move(payload)))));
                })
        .method("wait_for_healthy", "($self, timeout_seconds, poll_interval_seconds)",
                [](const ContainerClientPy& self, double timeout_seconds, double poll_interval_seconds) {
                    py::or_value_error(py::block_on(self.client.wait_for_healthy(timeout_seconds, poll_interval_seconds)));
                })
        .method("env", "($self)", [](const ContainerClientPy& self) -> EnvClientPy {
            return EnvClientPy{container::client::EnvClient(self.client)};
        });

extern const py::Class<EnvClientPy> EnvClient =
    py::Class<EnvClientPy>("EnvClient")
        .method("initialize", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.env.initialize(env_name, std::move(body)))));
                })
        .method("step", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.env.step(env_name, std::move(body)))));
                })
        .method("terminate", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.env.terminate(env_name, std::move(body)))));
                })
        .method("reset", "($self, env_name, payload)",
                [](const EnvClientPy& self, std::string env_name, PyObject* payload) -> py::ref {
                    json::Value body = py::direct_arg(payload);
                    return py::or_value_error(py::answer_to_pyobject(py::block_on(self.env.reset(env_name, std::move(body)))));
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
