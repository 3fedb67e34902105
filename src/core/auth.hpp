// Credentials and per-user configuration: the user configuration file and its two
// views (settings and credentials), API-key lookup, the user environment, masking of
// secrets, demo keys and device login.
//
// `user_config.json` in the configuration directory is one JSON object. Every member
// is a setting; the members whose values are strings are the stored credentials (the
// API key lives under `ORVEX_API_KEY`). Nothing here caches anything or takes a file
// lock: each call reads and writes the file afresh.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/polling.hpp"
#include "core/base/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::auth {

namespace fs = std::filesystem;

// The settings view: every member of the file.
using Settings = std::map<std::string, json::Value>;
// The credentials view: the string members.
using Credentials = std::map<std::string, std::string>;

// The name of the API key, as environment variable and as stored credential.
inline constexpr std::string_view kApiKeyName = "ORVEX_API_KEY";

// ---------------------------------------------------------------- configuration files

// The home directory joined with ".orvex-ai" ("./.orvex-ai" without a home directory).
fs::path get_config_dir();
// get_config_dir() / "user_config.json".
fs::path get_config_path();

// Every member of the user configuration file; an empty map when the file does not
// exist or holds no object. Errors (Config): "failed to read config: {}",
// "invalid config JSON: {}".
Result<Settings> load_user_config();

// Writes the settings as sorted pretty JSON with a final newline, atomically, mode
// 0600, in a directory made private (0700). Error: "failed to write config: {}".
Result<void> save_user_config(const Settings& settings);

// Loads, sets every given member (null included) and saves; returns the merged map.
// Every member that the updates do not name is written back exactly as it was (a number
// with the text it was read with, so an integer beyond 64 bits keeps all its digits).
Result<Settings> update_user_config(const Settings& updates);

// The string members of `config_path` (default: the user configuration file).
Result<Credentials> load_credentials(const std::optional<std::string>& config_path = std::nullopt);

// Merges `credentials` into the file's members and writes it back (pretty JSON, no
// final newline) through a temporary file renamed over the target, mode 0600 from
// creation. Members of other types are kept exactly as they were (as update_user_config
// keeps them). A file that exists but cannot be read or parsed is never replaced: the
// store fails and leaves it as it is.
//
// store_credentials leaves directory modes alone; store_credentials_atomic also sets
// the target directory's mode to 0700 and reports each step of the write on its own.
Result<void> store_credentials(const Credentials& credentials,
                               const std::optional<std::string>& config_path = std::nullopt);
Result<void> store_credentials_atomic(const Credentials& credentials,
                                      const std::optional<std::string>& config_path = std::nullopt);

// ---------------------------------------------------------------- API keys and environment

// The variable `env_key` (default ORVEX_API_KEY) when it is set, valid UTF-8 and not
// blank; the value is returned untrimmed.
std::optional<std::string> get_api_key_from_env(const std::optional<std::string>& env_key = std::nullopt);

// The environment first, then the stored credential of the same name (when not
// blank). Never fails: an unreadable configuration gives no key.
std::optional<std::string> get_api_key(const std::optional<std::string>& env_key = std::nullopt);

// The text a JSON value gives in the environment: a string's content, otherwise its
// compact JSON text; none for null.
std::optional<std::string> env_text(const json::Value& value);

// The entry of `apps` (an object of container_config.json) for the current
// directory: the member named exactly after it, else the member with the greatest
// non-empty `last_used` text (the first name wins on ties), else none.
std::optional<json::Value> select_container_entry(const json::Value& apps);

// Applies the user's settings, and the `modal` values of the container entry of the
// current directory (CONTAINER_BASE_URL, CONTAINER_NAME, CONTAINER_SECRET_NAME), to
// the process environment, all under the environment lock. With `override_env` false
// a variable that is already set (valid UTF-8) keeps its value. Returns every entry
// considered, name to text, applied or not; null values are skipped. Entries that the
// environment cannot hold (a name that is empty or holds "=" or NUL, a value holding
// NUL) are skipped too.
Result<std::map<std::string, std::string>> load_user_env_with(bool override_env);

// Eight bytes or fewer: one "*" per byte. Longer: the first 8 bytes (cut back to a
// character boundary) followed by "..." (secrets::mask, the one masking form).
std::string mask_str(std::string_view s);

// ---------------------------------------------------------------- demo keys

// POST {base}/api/demo/keys with {"ttl_hours": n} (4 by default); base is
// `backend_url` or the backend URL of the environment, trailing "/" removed. Errors
// (Authentication): "failed to mint demo key: {}", "invalid JSON: {}",
// "no api_key in response", "demo key minting failed ({}): {}".
boost::asio::awaitable<Result<std::string>> mint_demo_key(std::optional<std::string> backend_url,
                                                          std::optional<std::uint32_t> ttl_hours = std::nullopt);

// The API key of the environment or the stored credentials; without one, a freshly
// minted demo key when `allow_mint`, else Authentication
// "ORVEX_API_KEY is required but missing".
boost::asio::awaitable<Result<std::string>> get_or_mint_api_key(std::optional<std::string> backend_url,
                                                                bool allow_mint);

// ---------------------------------------------------------------- device login

struct DeviceAuthSession {
    std::string device_code;
    std::string verification_uri;
    double expires_at = 0.0;  // seconds since the Unix epoch

    // {"device_code", "verification_uri", "expires_at"} in this order.
    json::Ordered to_ordered() const;
};

// The 2xx reply of the token endpoint.
struct DeviceAuthResponse {
    std::optional<std::string> orvex_api_key;
    std::optional<std::map<std::string, std::string>> keys;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("DeviceAuthResponse", field("orvex_api_key", &DeviceAuthResponse::orvex_api_key),
                      field("keys", &DeviceAuthResponse::keys));
    }
};

// Reads the token reply from its body text: an object (each field at most once) or
// the positional array form. The error text is the reader's.
std::expected<DeviceAuthResponse, std::string> parse_device_auth_response(std::string_view body);

// {ORVEX_API_KEY: orvex_api_key} when that is non-empty, else
// {ORVEX_API_KEY: keys["orvex"]} when that is non-empty, else an empty map.
Credentials extract_credentials(DeviceAuthResponse response);

// Wall-clock seconds since the Unix epoch (0.0 before it).
double now_timestamp();

// The front-end base of device login without its trailing "/"s: the argument, or the
// configured default front-end URL (never ORVEX_FRONTEND_URL).
std::string device_auth_base(const std::optional<std::string>& frontend_url);

// POST {base}/api/auth/device/init without a body.
boost::asio::awaitable<Result<DeviceAuthSession>> init_device_auth(std::optional<std::string> frontend_url);

// The clock and the wait of the token poll; tests replace both so nothing sleeps.
using PollTiming = polling::PollTiming;

// POST {base}/api/auth/device/token with {"device_code": code} until an outcome:
// credentials on a 2xx reply that holds a key; Authentication on a 2xx reply that
// cannot be read or holds no key, and on 404/410 ("device code expired or was
// revoked"); Timeout "device auth timed out before credentials were returned" once
// `timeout_secs` (600) have passed at the check before an attempt. Transport failures
// and other statuses wait `poll_interval_secs` (3) and ask again, but for an answer that
// could not be held for want of memory: that is the transport's error at once.
boost::asio::awaitable<Result<Credentials>> poll_device_token(std::optional<std::string> frontend_url,
                                                              std::string device_code,
                                                              std::optional<std::uint64_t> poll_interval_secs,
                                                              std::optional<std::uint64_t> timeout_secs,
                                                              PollTiming timing = PollTiming::real());

}  // namespace orvex::auth
