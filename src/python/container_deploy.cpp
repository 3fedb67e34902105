// Python faces of container deployment, the task dataset registry and the shared
// asynchronous HTTP client of task-container code: container_deploy_from_dir,
// container_list_deployments, container_get_deployment, container_get_deployment_status,
// container_get_shared_http_client, container_reset_shared_http_client,
// TaskDatasetSpec and TaskDatasetRegistry.
//
// The deployment calls wait through py::block_on: the interpreter lock is released
// while the directory is packed, the upload runs and the status is polled, and Ctrl-C
// on the main thread ends the wait.
#include "core/api/client.hpp"
#include "core/api/container.hpp"
#include "core/container/datasets.hpp"
#include "core/base/record.hpp"
#include "core/base/runtime.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/errors.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace orvex::pyapi {

namespace deploy = api::container;
namespace types = api::types;
namespace datasets = container::datasets;

// ---------------------------------------------------------------- deployments (steps 140-143)
//
// The deployment calls show an authentication failure in its display form
// ("authentication failed: …"): py::Raise::auth_display.

namespace {

// The argument `name`, a mapping, converted directly (no normalisation) to a JSON
// object; ValueError "invalid {name}: " with the conversion's message or "expected a
// mapping, not {type}".
json::Value direct_object_arg(PyObject* obj, std::string_view name) {
    json::Value v;
    std::string message;
    if (!py::direct_value_from_pyobject(obj, v, message))
        py::raise(py::Exc::ValueError, fmt::format("invalid {}: {}", name, message));
    if (!v.is_object())
        py::raise(py::Exc::ValueError, fmt::format("invalid {}: expected a mapping, not {}", name, py::type_name(obj)));
    return v;
}

// env_vars: a mapping of str to str.
std::map<std::string, std::string> env_vars_arg(PyObject* obj) {
    std::map<std::string, std::string> out;
    if (obj == Py_None) return out;
    json::Value v = direct_object_arg(obj, "env_vars");
    for (auto& [key, value] : v.items()) {
        if (!value.is_string())
            py::raise(py::Exc::ValueError,
                      fmt::format("invalid env_vars: the value of '{}' must be a str, not {}", key,
                                  record::found(value)));
        out.emplace(key, value.get_ref<const std::string&>());
    }
    return out;
}

// limits: a mapping whose keys are walked in its own order; the three known keys read
// as i32 (the record reader's texts), others ignored unexamined, a key met twice
// refused, missing ones at their defaults.
types::ContainerLimits limits_arg(PyObject* obj) {
    types::ContainerLimits out;
    if (obj == Py_None) return out;
    auto fail = [](std::string_view message) {
        py::raise(py::Exc::ValueError, fmt::format("invalid limits: {}", message));
    };
    // Anything but a dict must be a Mapping (its items in its own order).
    if (!py::is_dict(obj) && !py::is_mapping(obj)) fail(fmt::format("expected a mapping, not {}", py::type_name(obj)));
    bool seen[3] = {false, false, false};
    try {
        py::for_each_entry(obj, py::MappingWalk::items, [&](PyObject* key, PyObject* item) {
            if (!py::is_str(key)) fail(fmt::format("keys must be str, not {}", py::type_name(key)));
            const std::string k = py::from_py<std::string>(key);
            std::size_t slot = k == "timeout_s" ? 0 : k == "cpu_cores" ? 1 : k == "memory_mb" ? 2 : 3;
            if (slot == 3) return;
            if (seen[slot]) fail(record::duplicate_field(k).message);
            seen[slot] = true;
            json::Value value;
            std::string message;
            if (!py::direct_value_from_pyobject(item, value, message)) fail(message);
            auto number = record::read<std::int32_t>(value);
            if (!number) fail(number.error().message);
            (slot == 0 ? out.timeout_s : slot == 1 ? out.cpu_cores : out.memory_mb) = *number;
        });
    } catch (const py::MappingItemShape&) {
        fail("mapping items must be key-value pairs");
    }
    return out;
}

// metadata: a mapping of str to JSON values, converted directly.
std::map<std::string, json::Tree> metadata_arg(PyObject* obj) {
    std::map<std::string, json::Tree> out;
    if (obj == Py_None) return out;
    json::Tree v = direct_object_arg(obj, "metadata");
    for (auto& [key, value] : v.items()) out.emplace(key, std::move(value));
    return out;
}

deploy::ContainerDeployClient deploy_client(const std::optional<py::CString>& api_key,
                                            const std::optional<py::CString>& backend_url) {
    return deploy::ContainerDeployClient(py::unwrap(api::client::resolve_orvex_client(api_key, backend_url), py::Raise::auth_display).http);
}

}  // namespace

extern const py::Function container_deploy_from_dir{"container_deploy_from_dir",
    "(name, dockerfile_path, context_dir, entrypoint, entrypoint_mode=None, description=None, env_vars=None, "
    "limits=None, backend_url=None, api_key=None, wait_for_ready=False, build_timeout_s=600.0, port=8000, "
    "metadata=None)",
    [](std::string name, std::string dockerfile_path, py::CString context_dir, std::string entrypoint,
       std::optional<std::string> entrypoint_mode, std::optional<std::string> description, PyObject* env_vars,
       PyObject* limits, std::optional<py::CString> backend_url, std::optional<py::CString> api_key,
       bool wait_for_ready, double build_timeout_s, std::int32_t port, PyObject* metadata) -> py::ref {
        types::ContainerDeploySpec spec;
        spec.env_vars = env_vars_arg(env_vars);
        spec.limits = limits_arg(limits);
        spec.metadata = metadata_arg(metadata);
        spec.name = std::move(name);
        spec.dockerfile_path = std::move(dockerfile_path);
        spec.entrypoint = std::move(entrypoint);
        spec.entrypoint_mode = entrypoint_mode.value_or("stdio");
        spec.port = port;
        spec.description = std::move(description);
        const auto client = deploy_client(api_key, backend_url);
        auto r = py::block_on(
            client.deploy_from_dir(std::move(spec), std::move(context_dir), wait_for_ready, build_timeout_s));
        return py::record_dict(py::unwrap(std::move(r), py::Raise::auth_display));
    }};

extern const py::Function container_get_deployment_status{"container_get_deployment_status",
    "(deployment_id, backend_url=None, api_key=None)",
    [](std::string deployment_id, std::optional<py::CString> backend_url,
       std::optional<py::CString> api_key) -> py::ref {
        const auto client = deploy_client(api_key, backend_url);
        return py::record_dict(py::unwrap(py::block_on(client.status(std::move(deployment_id))), py::Raise::auth_display));
    }};

extern const py::Function container_get_deployment{"container_get_deployment",
    "(deployment_id, backend_url=None, api_key=None)",
    [](std::string deployment_id, std::optional<py::CString> backend_url,
       std::optional<py::CString> api_key) -> py::ref {
        const auto client = deploy_client(api_key, backend_url);
        return py::record_dict(py::unwrap(py::block_on(client.get(std::move(deployment_id))), py::Raise::auth_display));
    }};

extern const py::Function container_list_deployments{"container_list_deployments",
    "(backend_url=None, api_key=None)",
    [](std::optional<py::CString> backend_url, std::optional<py::CString> api_key) -> py::ref {
        const auto client = deploy_client(api_key, backend_url);
        return py::record_dict(py::unwrap(py::block_on(client.list()), py::Raise::auth_display));
    }};

// ---------------------------------------------------------------- the shared HTTP client (steps 117-118)
//
// One httpx.AsyncClient for the process, built on first use (a forked child builds one
// of its own). The slot's own lock is held only for the few steps that run no Python
// code; building the client (Python code, during which the interpreter may run other
// threads) happens outside it, with the slot marked busy. A second thread that finds
// the slot busy waits for it with the interpreter lock released, so the builder can
// always finish; every caller gets the one client. The lock is never taken while the
// interpreter lock is being taken.

namespace {

// The slot of one process: a forked child builds a client of its own (the parent's
// shares its connections with the parent and is never used or closed there).
struct SharedClientSlot {
    explicit SharedClientSlot(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    std::mutex mu;
    std::condition_variable cv;
    PyObject* client = nullptr;  // a strong reference, or none
    bool busy = false;           // a thread builds the client
    std::thread::id builder;
    PyObject* closing = nullptr;  // a set of the close tasks still running (a strong reference)
};

// Never destroyed: the process may end holding a client.
std::atomic<SharedClientSlot*> current_shared_client_slot{nullptr};

SharedClientSlot& shared_client_slot() { return rt::owned_by_this_process(current_shared_client_slot); }

// Waits until no build runs (the interpreter lock released meanwhile), then runs
// `step` under the slot's lock. A thread that is itself building gets a RuntimeError
// instead of waiting for itself.
template <class F>
auto when_idle(F step) {
    SharedClientSlot& s = shared_client_slot();
    for (;;) {
        {
            std::lock_guard lk(s.mu);
            if (!s.busy) return step(s);
            if (s.builder == std::this_thread::get_id()) break;
        }
        py::GilRelease released;
        std::unique_lock lk(s.mu);
        s.cv.wait(lk, [&] { return !s.busy; });
    }
    py::raise(py::Exc::RuntimeError, "the shared HTTP client is used while it is being built");
}

py::ref build_shared_client() {
    py::ref httpx = py::import("httpx");
    py::ref limits_type = py::attr(httpx.get(), "Limits");
    py::ref timeout_type = py::attr(httpx.get(), "Timeout");
    py::ref client_type = py::attr(httpx.get(), "AsyncClient");
    py::ref limits = py::call(limits_type.get(), {},
                              {{"max_connections", py::int_value(200)},
                               {"max_keepalive_connections", py::int_value(200)},
                               {"keepalive_expiry", py::float_value(30.0)}});
    py::ref timeout = py::call(timeout_type.get(), {},
                               {{"connect", py::float_value(30.0)},
                                {"read", py::float_value(300.0)},
                                {"write", py::float_value(30.0)},
                                {"pool", py::float_value(30.0)}});
    return py::call(client_type.get(), {},
                    {{"limits", std::move(limits)},
                     {"timeout", std::move(timeout)},
                     {"follow_redirects", py::ref::borrow(Py_False)}});
}

// Closes `client`: on the running event loop as a task (kept until it has run, so
// that it cannot be collected half-way), or, when no loop runs in this thread, at once
// on a loop of its own (the thread's current loop is left as it was).
void close_shared_client(PyObject* client) {
    py::ref asyncio = py::import("asyncio");
    py::ref get_running = py::attr(asyncio.get(), "get_running_loop");
    py::ref loop;
    try {
        loop = py::call(get_running.get());
    } catch (const py::error_already_set&) {
        py::skip_or_throw(py::Exc::RuntimeError);
    }
    if (!loop) {
        py::ref make_loop = py::attr(asyncio.get(), "new_event_loop");
        py::ref own = py::call(make_loop.get());
        // A failure to close is no failure of the reset; a signal handler's exception is.
        try {
            py::ref closing = py::call_method(client, "aclose");
            py::call_method(own.get(), "run_until_complete", closing);
        } catch (const py::error_already_set&) {
            py::skip_or_throw();
        }
        try {
            py::call_method(own.get(), "close");
        } catch (const py::error_already_set&) {
            py::skip_or_throw();
        }
        return;
    }
    py::ref coroutine = py::call_method(client, "aclose");
    py::ref task = py::call_method(loop.get(), "create_task", coroutine);
    SharedClientSlot& s = shared_client_slot();
    if (!s.closing) s.closing = py::set().release();
    py::add(s.closing, task.get());
    py::ref discard = py::attr(s.closing, "discard");
    py::call_method(task.get(), "add_done_callback", discard);
}

}  // namespace

extern const py::Function container_get_shared_http_client{"container_get_shared_http_client", "()", []() -> py::ref {
    py::ref held = when_idle([](SharedClientSlot& s) -> py::ref {
        if (s.client) return py::ref::borrow(s.client);
        s.busy = true;
        s.builder = std::this_thread::get_id();
        return {};
    });
    if (held) return held;
    auto finish = [](PyObject* client) {
        SharedClientSlot& s = shared_client_slot();
        {
            std::lock_guard lk(s.mu);
            s.client = client;
            s.busy = false;
            s.builder = {};
        }
        s.cv.notify_all();
    };
    py::ref client;
    try {
        client = build_shared_client();
    } catch (...) {
        finish(nullptr);  // the slot stays empty; the next call builds again
        throw;
    }
    finish(py::ref(client).release());
    return client;
}};

extern const py::Function container_reset_shared_http_client{"container_reset_shared_http_client", "()", [] {
    PyObject* old = when_idle([](SharedClientSlot& s) { return std::exchange(s.client, nullptr); });
    if (!old) return;
    py::ref client = py::ref::steal(old);
    try {
        close_shared_client(client.get());
    } catch (const py::error_already_set&) {
        // A reset raises nothing of its own; what a signal handler raised meanwhile
        // reaches the caller.
        py::skip_or_throw();
    }
}};

// ---------------------------------------------------------------- TaskDatasetSpec (step 197)

struct TaskDatasetSpecPy {
    datasets::TaskDatasetSpec record;
};

extern const py::Class<TaskDatasetSpecPy> TaskDatasetSpec = py::record_class<TaskDatasetSpecPy>("TaskDatasetSpec");

// ---------------------------------------------------------------- TaskDatasetRegistry (step 266)

// One registration: the spec, its loader and whether what it loads is kept.
struct DatasetEntry {
    datasets::TaskDatasetSpec spec;
    py::ref loader;
    bool cache = true;
};

// (id, version, default split)
using DatasetCacheKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

namespace {

[[noreturn]] void not_registered(std::string_view id) {
    py::raise(py::Exc::ValueError, fmt::format("Dataset not registered: {}", id));
}

}  // namespace

// Used by one Python thread at a time: `register` and `get` hold the object
// exclusively for their whole run (the loader call included), `describe` and `list`
// shared; a clashing call gets the binding layer's borrow error.
struct TaskDatasetRegistryPy {
    std::map<std::string, DatasetEntry> entries;
    std::map<DatasetCacheKey, py::ref> cache;
};

extern const py::Class<TaskDatasetRegistryPy> TaskDatasetRegistry =
    py::Class<TaskDatasetRegistryPy>("TaskDatasetRegistry")
        .constructor("()", [] { return TaskDatasetRegistryPy{}; })
        // A loader is often a method of the object that keeps the registry.
        .python_refs([](const TaskDatasetRegistryPy& self, py::RefVisitor& visit) {
            for (const auto& [id, entry] : self.entries) visit(entry.loader);
            for (const auto& [key, loaded] : self.cache) visit(loaded);
        })
        .method("register", "($self, spec, loader, cache=True)",
                [](TaskDatasetRegistryPy& self, PyObject* spec, PyObject* loader, bool cache) {
                    datasets::TaskDatasetSpec read = py::record_arg<datasets::TaskDatasetSpec>(spec);
                    if (auto ok = read.validate(); !ok) py::raise_core_error(ok.error());
                    // A new registration is new data: what the earlier one loaded goes.
                    std::vector<py::ref> dropped;
                    for (auto it = self.cache.begin(); it != self.cache.end();) {
                        if (std::get<0>(it->first) == read.id) {
                            dropped.push_back(std::move(it->second));
                            it = self.cache.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    std::string id = read.id;
                    DatasetEntry entry{std::move(read), py::ref::borrow(loader), cache};
                    auto found = self.entries.find(id);
                    if (found == self.entries.end()) self.entries.emplace(std::move(id), std::move(entry));
                    else std::swap(found->second, entry);  // the replaced loader goes with `entry`
                })
        .method("get", "($self, spec)",
                [](TaskDatasetRegistryPy& self, PyObject* spec) -> py::ref {
                    const DatasetEntry* entry = nullptr;
                    datasets::TaskDatasetSpec resolved;
                    if (py::is_str(spec)) {
                        const std::string id = py::from_py<std::string>(spec);
                        auto it = self.entries.find(id);
                        if (it == self.entries.end()) not_registered(id);
                        entry = &it->second;
                        resolved = entry->spec;
                    } else {
                        datasets::TaskDatasetSpec given = py::record_arg<datasets::TaskDatasetSpec>(spec);
                        auto it = self.entries.find(given.id);
                        if (it == self.entries.end()) not_registered(given.id);
                        entry = &it->second;
                        resolved = entry->spec.merge_with(given);
                    }
                    DatasetCacheKey key{resolved.id, resolved.version, resolved.default_split};
                    const bool cache = entry->cache;
                    if (cache) {
                        if (auto hit = self.cache.find(key); hit != self.cache.end()) return hit->second;
                    }
                    py::ref loader = entry->loader;
                    py::ref arg = TaskDatasetSpec.wrap(TaskDatasetSpecPy{std::move(resolved)});
                    py::ref loaded = py::call(loader.get(), arg);
                    if (cache) self.cache.insert_or_assign(std::move(key), loaded);
                    return loaded;
                })
        .method("describe", "($self, dataset_id)",
                [](const TaskDatasetRegistryPy& self, std::string dataset_id) {
                    auto it = self.entries.find(dataset_id);
                    if (it == self.entries.end()) not_registered(dataset_id);
                    return TaskDatasetSpecPy{it->second.spec};
                })
        .method("list", "($self)",
                [](const TaskDatasetRegistryPy& self) {
                    std::vector<TaskDatasetSpecPy> out;
                    out.reserve(self.entries.size());
                    for (const auto& [id, entry] : self.entries) out.push_back(TaskDatasetSpecPy{entry.spec});
                    return out;
                })
        .static_method("ensure_split", "(spec, split=None)",
                       [](PyObject* spec, std::optional<std::string> split) -> Result<std::string> {
                           return datasets::ensure_split(py::record_arg<datasets::TaskDatasetSpec>(spec), split);
                       })
        .static_method("normalise_seed", "(seed, cardinality=None)",
                       [](std::int64_t seed, std::optional<std::int64_t> cardinality) -> std::uint64_t {
                           return datasets::normalise_seed(seed, cardinality);
                       });

}  // namespace orvex::pyapi
