// Python functions of credentials: the per-user configuration files, API-key lookup,
// the user environment, masking, demo keys and device login.
#include "core/auth.hpp"
#include "core/base/record.hpp"
#include "core/utils.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"
#include "python/bridge/object.hpp"

#include <fmt/format.h>

namespace orvex::pyapi {

namespace {

// A dict with str keys and JSON-shaped values (direct conversion, nothing normalised);
// ValueError otherwise, before any work is done.
auth::Settings settings_arg(PyObject* obj) {
    // Checking the type first allows a message that names what was passed, and it guarantees that
    // the converted value below is a JSON object, which get_ref requires.
    if (!py::is_dict(obj)) py::raise(py::Exc::ValueError, fmt::format("expected a dict, got {}", py::type_name(obj)));
    json::Value v = py::direct_arg(obj);
    auth::Settings out;
    // The values are moved out of the temporary tree, which is discarded afterwards; the keys are
    // copied.
    for (auto& [k, item] : v.get_ref<json::Value::object_t&>()) out.emplace(k, std::move(item));
    return out;
}

// A dict with str keys and str values.
auth::Credentials credentials_arg(PyObject* obj) {
    auth::Credentials out;
    // settings_arg does the dict check and conversion, so both helpers refuse a non-dict with the
    // same words. The loop keeps its returned map alive, which makes moving the strings out of it
    // valid.
    for (auto& [k, item] : settings_arg(obj)) {
        // One wrong value rejects the whole dict: {"A": "x", "B": 3} raises an error naming 'B',
        // and the partly filled result is dropped. The check must also come before get_ref below,
        // which needs a string.
        if (!item.is_string())
            py::raise(py::Exc::ValueError,
                      fmt::format("credential '{}': {}", k, record::type_error(item, "a string").message));
        out.emplace(k, std::move(item.get_ref<std::string&>()));
    }
    return out;
}

// The session as a dict with its keys in field order.
py::ref session_dict(const auth::DeviceAuthSession& s) {
    py::ref dict = py::dict();
    // Python dicts keep insertion order, so the order of the put calls is the order callers see.
    auto put = [&](const char* key, py::ref value) { py::set_item(dict.get(), key, value); };
    put("device_code", py::to_py(s.device_code));
    put("verification_uri", py::to_py(s.verification_uri));
    put("expires_at", py::to_py(s.expires_at));
    return dict;
}

}  // namespace

extern const py::Function get_api_key{"get_api_key", "(env_key=None)",
    [](std::optional<py::CString> env_key) { return auth::get_api_key(env_key); }};

extern const py::Function get_api_key_from_env{"get_api_key_from_env", "(env_key=None)",
    [](std::optional<py::CString> env_key) { return auth::get_api_key_from_env(env_key); }};

// An error is returned as a Result and left to the binding layer to raise, so no unwrap is needed
// here.
extern const py::Function get_or_mint_api_key{"get_or_mint_api_key", "(backend_url=None, allow_mint=True)",
    [](std::optional<py::CString> backend_url, bool allow_mint) -> Result<std::string> {
        return py::block_on(auth::get_or_mint_api_key(std::move(backend_url), allow_mint));
    }};

extern const py::Function init_device_auth{"init_device_auth", "(frontend_url=None)",
    [](std::optional<py::CString> frontend_url) -> py::ref {
        auto session = py::block_on(auth::init_device_auth(std::move(frontend_url)));
        // The session is unpacked by hand into a dict, so its error must be raised explicitly,
        // before the dereference on the next line.
        if (!session) py::raise_core_error(session.error());
        return session_dict(*session);
    }};

// device_code follows a parameter with a default, so Python's signature rules require it to have
// one too. An omitted code reaches the core as empty text and is not checked here. An omitted
// interval or timeout is passed on unset, leaving the choice to the core.
extern const py::Function poll_device_token{"poll_device_token",
    "(frontend_url=None, device_code=\"\", poll_interval_secs=None, timeout_secs=None)",
    [](std::optional<py::CString> frontend_url, std::string device_code, std::optional<std::uint64_t> poll_interval_secs,
       std::optional<std::uint64_t> timeout_secs) -> Result<auth::Credentials> {
        return py::block_on(auth::poll_device_token(std::move(frontend_url), std::move(device_code),
                                                    poll_interval_secs, timeout_secs));
    }};

extern const py::Function mint_demo_key{"mint_demo_key", "(backend_url=None, ttl_hours=None)",
    [](std::optional<py::CString> backend_url, std::optional<std::uint32_t> ttl_hours) -> Result<std::string> {
        return py::block_on(auth::mint_demo_key(std::move(backend_url), ttl_hours));
    }};

// The view borrows its text instead of owning it, which suits a call that finishes at once. The
// functions that wait through block_on take owning strings instead.
extern const py::Function mask_str{"mask_str", "(s)",
    [](std::string_view s) { return auth::mask_str(s); }};

extern const py::Function auth_config_dir{"auth_config_dir", "()",
    []() { return utils::path_text(auth::get_config_dir()); }};

extern const py::Function auth_config_path{"auth_config_path", "()",
    []() { return utils::path_text(auth::get_config_path()); }};

extern const py::Function auth_load_credentials{"auth_load_credentials", "(config_path=None)",
    [](std::optional<py::CString> config_path) { return auth::load_credentials(config_path); }};

extern const py::Function auth_store_credentials{"auth_store_credentials", "(credentials, config_path=None)",
    [](PyObject* credentials, std::optional<py::CString> config_path) {
        // credentials_arg runs while the arguments are evaluated, so a bad dict raises before
        // store_credentials is entered and the credentials file stays as it was.
        return auth::store_credentials(credentials_arg(credentials), config_path);
    }};

extern const py::Function auth_store_credentials_atomic{"auth_store_credentials_atomic",
    "(credentials, config_path=None)",
    [](PyObject* credentials, std::optional<py::CString> config_path) {
        // Accepts and refuses exactly the same dicts as auth_store_credentials; only the core
        // function that does the writing differs.
        return auth::store_credentials_atomic(credentials_arg(credentials), config_path);
    }};

extern const py::Function auth_load_user_env{"auth_load_user_env", "(override_env=True)",
    [](bool override_env) { return auth::load_user_env_with(override_env); }};

extern const py::Function auth_load_user_config{"auth_load_user_config", "()",
    []() { return auth::load_user_config(); }};

// Settings may hold any JSON-shaped value, so {"a": {"b": 1}} passes here, while the credential
// functions would refuse it because the value is not a string.
extern const py::Function auth_save_user_config{"auth_save_user_config", "(config)",
    [](PyObject* config) { return auth::save_user_config(settings_arg(config)); }};

// Takes the same kind of dict as auth_save_user_config, but hands it over as updates; how they
// combine with the existing configuration is decided in the core.
extern const py::Function auth_update_user_config{"auth_update_user_config", "(updates)",
    [](PyObject* updates) { return auth::update_user_config(settings_arg(updates)); }};

}  // namespace orvex::pyapi
