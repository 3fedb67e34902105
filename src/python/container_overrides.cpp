// Python faces of the container checks: URL classes and input limits, container tokens
// and sealed boxes, and the application of context overrides.
#include "core/container/auth.hpp"
#include "core/container/override_helpers.hpp"
#include "core/container/validation.hpp"
#include "core/data/artifacts.hpp"
#include "core/data/context_override.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"
#include "python/data_records.hpp"

#include <limits>

namespace orvex::pyapi {

namespace {

namespace container_validation = container::validation;
namespace container_overrides = container::override_helpers;

// A list of context overrides: a JSON null is the empty list.
std::vector<data::context_override::ContextOverride> override_list_arg(PyObject* obj) {
    // The argument is converted to JSON before the null test, so Python None ends as an empty list
    // and never reaches the list reader. Any other value must satisfy the reader, whose error is
    // raised as a ValueError. Both the apply function and the environment variable lookup below
    // read their lists here and so treat None alike.
    json::Value value = py::value_from_pyobject(obj);
    if (value.is_null()) return {};
    return py::or_value_error(data::context_override::read_context_override_list(value));
}

}  // namespace

// ---------------------------------------------------------------- URL classes (steps 27-30)

extern const py::Function container_is_local_http_url{"container_is_local_http_url", "(url)",
    [](std::string_view url) { return container_validation::is_local_http_container_url(url); }};

// The extern matters: a const object at namespace scope is otherwise local to its source file, and
// nothing outside could refer to it.
extern const py::Function container_is_orvextunnel_url{"container_is_orvextunnel_url", "(url)",
    [](std::string_view url) { return container_validation::is_orvextunnel_url(url); }};

extern const py::Function container_is_orvex_managed_ngrok_url{"container_is_orvex_managed_ngrok_url", "(url)",
    [](std::string_view url) { return container_validation::is_orvex_managed_ngrok_url(url); }};

extern const py::Function container_validate_gepa_auth{"container_validate_gepa_auth", "(url, has_signing_key)",
    [](std::string_view url, bool has_signing_key) -> std::optional<std::string_view> {
        // The outcome is returned, not raised: None when the URL and key go together, otherwise a
        // text for the caller to show or raise. The texts are literals, so returning a view of
        // them is sound after the call ends.
        switch (container_validation::validate_gepa_container_auth(url, has_signing_key)) {
            case container_validation::GepaAuth::Ok: return std::nullopt;
            case container_validation::GepaAuth::RelayNeedsKey: return "OrvexTunnel URL requires a container token signing key";
            case container_validation::GepaAuth::RemoteNeedsKey: return "Remote container URL requires a container token signing key";
        }
        // Reached only if the check yields a value outside the three cases; it gives the lambda a
        // return on every path.
        return std::nullopt;
    }};

// ---------------------------------------------------------------- tokens and sealed boxes (steps 96-97)

extern const py::Function encrypt_for_backend{"encrypt_for_backend", "(pubkey_b64, secret)",
    [](std::string_view pubkey_b64, std::string_view secret) {
        // A failure is raised at this point by unwrap, in the display form, so the lambda returns
        // the bare value and not a Result.
        return py::unwrap(container::auth::encrypt_for_backend(pubkey_b64, secret), py::Raise::display);
    }};

extern const py::Function container_verify_paseto_header{"container_verify_paseto_header",
    "(header_value, required_scope=None)",
    [](std::string_view header_value, std::optional<std::string_view> required_scope) -> Result<void> {
        // An omitted scope arrives as an empty optional, which is distinct from an empty string
        // given by the caller. There is no value to hand back: a failed check travels out as the
        // error of the Result.
        return container::auth::verify_container_paseto_header(header_value, required_scope);
    }};

// ---------------------------------------------------------------- input limits (steps 108-111)

extern const py::Function container_validate_artifact_size{"container_validate_artifact_size",
    "(artifact, max_bytes=None)",
    [](PyObject* artifact, std::optional<std::uint64_t> max_bytes) -> Result<void> {
        // The check's maximum is signed: a limit from 2^63 up is refused like a negative
        // one, rather than read as a negative limit (or as no limit at all).
        const std::uint64_t limit = max_bytes.value_or(65536);
        // The comparison is made in unsigned form, before any cast. For example
        // 9223372036854775807 passes and 9223372036854775808 is refused. It also comes before the
        // artifact is read, so a bad limit is reported even when the artifact is bad too. The
        // default of 65536 passes.
        if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            py::raise_int_range_error("max_bytes", "int64");
        // The cast keeps the value, since the test above left nothing larger than the int64
        // maximum.
        const auto max = static_cast<std::int64_t>(limit);
        auto a = py::record_arg<data::artifacts::Artifact>(artifact);
        return container_validation::validate_artifact_size(a, max);
    }};

extern const py::Function container_validate_artifacts_list{"container_validate_artifacts_list", "(artifacts)",
    [](json::Value artifacts) -> Result<void> {
        // Two stages with two error paths: a list that can't be read as artifacts raises
        // ValueError here, while a readable list that breaks a limit fails through the Result of
        // the next call.
        auto list = py::or_value_error(data::artifacts::read_artifact_list(artifacts));
        return container_validation::validate_artifacts_list(list);
    }};

extern const py::Function container_validate_context_overrides{"container_validate_context_overrides",
    "(overrides)", [](json::Value value) -> Result<void> {
        // The value goes straight to the reader, without the null shortcut of override_list_arg,
        // so what None means here is up to the reader.
        auto list = py::or_value_error(data::context_override::read_context_override_list(value));
        return container_validation::validate_context_overrides(list);
    }};

// The snapshot stays a JSON value and isn't read into a record first; the check itself sees
// whatever shape was given.
extern const py::Function container_validate_context_snapshot{"container_validate_context_snapshot",
    "(snapshot)", [](json::Value snapshot) -> Result<void> { return container_validation::validate_context_snapshot(snapshot); }};

// ---------------------------------------------------------------- JSON-shaped values (step 112)

extern const py::Function container_to_jsonable{"container_to_jsonable", "(value)", [](PyObject* value) {
    // The set is made anew for each call and handed to the conversion together with a starting
    // depth of 0, so nothing met in one call affects the next.
    py::SeenSet seen;
    return py::to_jsonable_inner(value, seen, 0);
}};

// ---------------------------------------------------------------- context overrides (steps 123-125)

extern const py::Function container_get_agent_skills_path{"container_get_agent_skills_path", "(agent, global=False)",
    [](std::string_view agent, bool global) { return container_overrides::get_agent_skills_path(agent, global); }};

// The script's wait releases the interpreter lock and answers Ctrl-C (the script's
// process group is then killed).
extern const py::Function container_apply_context_overrides{"container_apply_context_overrides",
    "(overrides, workspace_dir, allow_global=False, override_bundle_id=None)",
    [](PyObject* list, py::CString workspace_dir, bool allow_global,
       std::optional<std::string> override_bundle_id) -> Result<std::vector<ContextOverrideStatusPy>> {
        // The whole list is read before anything is applied, so an unreadable entry raises while
        // the workspace is still untouched by this call.
        auto items = override_list_arg(list);
        // An empty list, or None, returns here without starting the asynchronous work or waiting
        // on it.
        if (items.empty()) return std::vector<ContextOverrideStatusPy>{};
        // The list, directory and bundle id are moved into the call, so they must not be used
        // after this statement.
        auto statuses = py::block_on(container_overrides::apply_context_overrides_async(
            std::move(items), std::move(workspace_dir), allow_global, std::move(override_bundle_id)));
        // An error of the run as a whole replaces the list; no partial list of statuses is
        // returned with it.
        if (!statuses) return std::unexpected(std::move(statuses.error()));
        std::vector<ContextOverrideStatusPy> out;
        out.reserve(statuses->size());
        // Each core status is moved into the wrapper type that the Python class
        // ContextOverrideStatus is built on, in the order the run gave them.
        for (auto& s : *statuses) out.push_back(ContextOverrideStatusPy{std::move(s)});
        return out;
    }};

// Because the list comes through override_list_arg, None gives the same answer as an empty list.
extern const py::Function container_get_applied_env_vars{"container_get_applied_env_vars", "(overrides)",
    [](PyObject* list) { return container_overrides::get_applied_env_vars(override_list_arg(list)); }};

}  // namespace orvex::pyapi
