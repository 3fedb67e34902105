// Python functions and classes of the jobs API: the versioned route builders and the
// route versions, the back-off rule, and the service client OrvexClient.
#include "core/api/client.hpp"
#include "core/api/jobs.hpp"
#include "core/api/routes.hpp"
#include "core/api/types.hpp"
#include "core/polling.hpp"
#include "core/base/record.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/ordered.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

namespace orvex::pyapi {

namespace routes = api::routes;

namespace {

// Every route builder below that takes an api_version passes it through here, so an unknown
// version gives the same ValueError everywhere and no path is built from it. The dereference is
// reached only with a parsed value, because raise leaves the function by throwing.
routes::ApiVersion version_arg(const std::string& api_version) {
    auto v = routes::parse_api_version(api_version);
    if (!v) py::raise(py::Exc::ValueError, fmt::format("unsupported api version: {}", api_version));
    return *v;
}

// The versions of GEPA and evaluation jobs are one function under two names.
constexpr auto v2_routes_version = []() -> std::string_view { return routes::version_word(routes::eval_api_version); };
// The lambda above reads only eval_api_version, yet it also answers for GEPA. If the two constants
// came to differ, the GEPA function would report the wrong version, so the build stops here
// instead; the two names would then need a lambda each.
static_assert(routes::gepa_api_version == routes::eval_api_version);

}  // namespace

// ---------------------------------------------------------------- routes (steps 16-26)

extern const py::Function optimization_route_offline_jobs_base{"optimization_route_offline_jobs_base",
    "(api_version)",
    [](std::string api_version) { return routes::offline_jobs_base(version_arg(api_version)); }};

// Only the version is checked on this side; job_id goes to the core route builder as the caller
// gave it.
extern const py::Function optimization_route_offline_job_path{"optimization_route_offline_job_path",
    "(job_id, api_version)",
    [](std::string job_id, std::string api_version) {
        return routes::offline_job_path(job_id, version_arg(api_version));
    }};

// The signature text gives Python its parameter names, while the lambda receives the values by
// position, so both lists must keep the same order. All three parameters are strings: swapping
// job_id and suffix in one list would still compile and would build a wrong path.
extern const py::Function optimization_route_offline_job_subpath{"optimization_route_offline_job_subpath",
    "(job_id, suffix, api_version)",
    [](std::string job_id, std::string suffix, std::string api_version) {
        return routes::offline_job_subpath(job_id, suffix, version_arg(api_version));
    }};

extern const py::Function optimization_route_online_sessions_base{"optimization_route_online_sessions_base",
    "(api_version)",
    [](std::string api_version) { return routes::online_sessions_base(version_arg(api_version)); }};

extern const py::Function optimization_route_online_session_path{"optimization_route_online_session_path",
    "(session_id, api_version)",
    [](std::string session_id, std::string api_version) {
        return routes::online_session_path(session_id, version_arg(api_version));
    }};

extern const py::Function optimization_route_online_session_subpath{"optimization_route_online_session_subpath",
    "(session_id, suffix, api_version)",
    [](std::string session_id, std::string suffix, std::string api_version) {
        return routes::online_session_subpath(session_id, suffix, version_arg(api_version));
    }};

extern const py::Function optimization_route_policy_systems_base{"optimization_route_policy_systems_base",
    "(api_version)",
    [](std::string api_version) { return routes::policy_systems_base(version_arg(api_version)); }};

extern const py::Function optimization_route_policy_system_path{"optimization_route_policy_system_path",
    "(system_id, api_version)",
    [](std::string system_id, std::string api_version) {
        return routes::policy_system_path(system_id, version_arg(api_version));
    }};

extern const py::Function optimization_route_gepa_api_version{"optimization_route_gepa_api_version", "()",
                                                              v2_routes_version};

// MIPRO has its own lambda because its version is a separate constant, which nothing here ties to
// the GEPA and evaluation one.
extern const py::Function optimization_route_mipro_api_version{"optimization_route_mipro_api_version", "()",
    []() -> std::string_view { return routes::version_word(routes::mipro_api_version); }};

extern const py::Function optimization_route_eval_api_version{"optimization_route_eval_api_version", "()",
                                                              v2_routes_version};

// ---------------------------------------------------------------- back-off (step 144)

extern const py::Function calculate_backoff{"calculate_backoff", "(base_ms, max_ms, consecutive)",
    [](std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t consecutive) {
        // The rule itself lives in core polling. base_ms and max_ms have the same type, so the
        // compiler would not notice if they were exchanged here or in the signature text.
        return polling::calculate_backoff_ms(base_ms, max_ms, consecutive);
    }};

// ---------------------------------------------------------------- OrvexClient (step 255)

// The one value behind a Python OrvexClient; never changed after construction, so any
// number of threads may use one instance at once (every method borrows it shared and
// waits with the interpreter lock released).
struct OrvexClientPy {
    api::client::OrvexClient client;

    // Builds a fresh JobsClient from the shared http member on each call, so the methods keep no
    // state between them. The methods use it as a temporary, which lives until the end of the full
    // expression; keep block_on in that same expression, so that the client outlasts the operation
    // it started.
    api::jobs::JobsClient jobs() const { return api::jobs::JobsClient(client.http); }
};

namespace {

// A request dict read into a typed request record, its keys visited in the dict's order.
template <class Request>
Request request_arg(PyObject* request) {
    // Reading takes two stages: Python object to ordered JSON tree, then tree to typed record.
    // Either can fail, and both report a ValueError starting with "invalid request: ", so callers
    // see one kind of error for a bad request, raised before any job call is made.
    json::Ordered value;
    std::string message;
    if (!py::direct_ordered_from_pyobject(request, value, message))
        py::raise(py::Exc::ValueError, fmt::format("invalid request: {}", message));
    auto r = record::read<Request>(value);
    if (!r) py::raise(py::Exc::ValueError, fmt::format("invalid request: {}", r.error().message));
    return std::move(*r);
}

// The status record as a dict, keys in the record's order, written straight from the
// record (no tree in between).
py::ref status_dict(Result<api::types::PromptLearningResult> r) {
    // unwrap raises when the result holds an error, so record_dict only ever sees a real record.
    // Both get_job_status and poll_job end here and therefore return dicts of the same shape.
    return py::record_dict(py::unwrap(std::move(r), py::Raise::display));
}

}  // namespace

// The chain works on a temporary Class, which is then copied into this constant. That is sound
// because a Class holds only a pointer to its ClassInfo, which lives for the whole process. The
// Python type is created on first need, and the signature texts are checked only then. Declare one
// Class per C++ type: a second one for OrvexClientPy would be marked as an error.
extern const py::Class<OrvexClientPy> OrvexClient =
    py::Class<OrvexClientPy>("OrvexClient")
        .constructor("(api_key=None, base_url=None, timeout_secs=None)",
                     [](std::optional<py::CString> api_key, std::optional<py::CString> base_url,
                        std::optional<std::uint64_t> timeout_secs) -> OrvexClientPy {
                         namespace c = api::client;
                         // A given key goes to with_timeout, which needs a definite timeout, so
                         // the default is filled in here. Without a key, from_env_with receives
                         // the timeout still optional. For example, api_key="k" alone passes
                         // default_timeout_secs, while timeout_secs=5 alone passes 5 to
                         // from_env_with.
                         auto built = api_key ? c::OrvexClient::with_timeout(
                                                    *api_key, base_url, timeout_secs.value_or(c::default_timeout_secs))
                                              : c::OrvexClient::from_env_with(base_url, timeout_secs);
                         // A failed build raises here, before the value is wrapped, so Python
                         // never receives an instance without a working native client inside.
                         return OrvexClientPy{py::unwrap(std::move(built), py::Raise::display)};
                     })
        .getter("base_url", [](const OrvexClientPy& self) { return self.client.base_url; })
        .method("submit_gepa", "($self, request)",
                [](const OrvexClientPy& self, PyObject* request) -> std::string {
                    // The request is turned into a plain C++ record before the wait begins. This
                    // order matters: block_on runs with the interpreter lock released, when Python
                    // objects must not be touched.
                    auto typed = request_arg<api::types::GepaJobRequest>(request);
                    return py::unwrap(py::block_on(self.jobs().submit_gepa(std::move(typed))), py::Raise::display);
                })
        .method("submit_mipro", "($self, request)",
                [](const OrvexClientPy& self, PyObject* request) -> std::string {
                    auto typed = request_arg<api::types::MiproJobRequest>(request);
                    return py::unwrap(py::block_on(self.jobs().submit_mipro(std::move(typed))), py::Raise::display);
                })
        .method("submit_job_raw", "($self, request, container_worker_token=None)",
                [](const OrvexClientPy& self, PyObject* request,
                   std::optional<py::CString> container_worker_token) -> std::string {
                    // The raw variant stops at the JSON tree and reads no typed record, so this
                    // method checks only that the request converts to JSON, not which fields it
                    // has.
                    json::Value value;
                    std::string message;
                    if (!py::direct_value_from_pyobject(request, value, message))
                        py::raise(py::Exc::ValueError, fmt::format("invalid request: {}", message));
                    // The worker token travels as a separate argument and is not merged into the
                    // request; when omitted it stays an empty optional.
                    return py::unwrap(py::block_on(
                        self.jobs().submit_raw_with_worker_token(std::move(value), std::move(container_worker_token))), py::Raise::display);
                })
        .method("get_job_status", "($self, job_id)",
                [](const OrvexClientPy& self, std::string job_id) -> py::ref {
                    return status_dict(py::block_on(self.jobs().get_status(std::move(job_id))));
                })
        .method("poll_job", "($self, job_id, timeout_secs=3600.0, interval_secs=15.0)",
                [](const OrvexClientPy& self, std::string job_id, double timeout_secs,
                   double interval_secs) -> py::ref {
                    // The calling thread stays blocked until polling ends, though other Python
                    // threads can run meanwhile. With the defaults, 3600.0 / 15.0 gives 240
                    // intervals within the timeout. Neither number is range-checked here.
                    return status_dict(
                        py::block_on(self.jobs().poll_until_complete(std::move(job_id), timeout_secs, interval_secs)));
                })
        .method("cancel_job", "($self, job_id, reason=None)",
                [](const OrvexClientPy& self, std::string job_id, std::optional<std::string> reason) {
                    // unwrap is called only for its effect of raising on failure; without it a
                    // refused cancel would look like success to the caller. The lambda returns
                    // nothing, so any value carried by a success is dropped.
                    py::unwrap(py::block_on(self.jobs().cancel(std::move(job_id), std::move(reason))), py::Raise::display);
                })
        .method("pause_job", "($self, job_id, reason=None)",
                [](const OrvexClientPy& self, std::string job_id, std::optional<std::string> reason) {
                    py::unwrap(py::block_on(self.jobs().pause(std::move(job_id), std::move(reason))), py::Raise::display);
                })
        .method("resume_job", "($self, job_id, reason=None)",
                [](const OrvexClientPy& self, std::string job_id, std::optional<std::string> reason) {
                    // As with cancel and pause, a missing reason is passed on as an empty
                    // optional, not as an empty text.
                    py::unwrap(py::block_on(self.jobs().resume(std::move(job_id), std::move(reason))), py::Raise::display);
                });

}  // namespace orvex::pyapi
