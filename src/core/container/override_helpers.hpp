// Application of context overrides to a workspace: files written below the workspace
// (or the home directory, when allowed), a preflight script run under bash, and
// environment variables checked and reported (never set here); one status per override.
//
// Files are written through directory handles opened one component at a time without
// following symbolic links, so no link on the way, old or made by a script, can send a
// write elsewhere. Limits are enforced: items past a limit are refused and reported. The
// script runs in a process group of its own, under a file name of its own (two calls
// never share it), with the process environment plus the override's accepted
// variables; a time-out kills the whole group.
#pragma once

#include "core/data/context_override.hpp"
#include "core/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::override_helpers {

using data::context_override::ApplicationErrorType;
using data::context_override::ContextOverride;
using data::context_override::ContextOverrideStatus;

inline constexpr std::size_t max_files = 20;
inline constexpr std::size_t max_file_bytes = 1048576;
inline constexpr std::size_t max_script_bytes = 1048576;
inline constexpr std::size_t max_env_vars = 50;
inline constexpr std::size_t max_env_value_bytes = 10240;
inline constexpr std::chrono::milliseconds script_time_limit{60000};

// The script's file in the workspace: this prefix, a random part and ".sh".
inline constexpr std::string_view preflight_script_prefix = ".orvex_preflight.";

struct ApplyOptions {
    // How long a preflight script may run before its process group is killed.
    std::chrono::milliseconds script_timeout = script_time_limit;
    // The script's end is seen through a process descriptor, woken at once; without one
    // (or when this is false) the script is looked at every 10 milliseconds.
    bool process_descriptor = true;
};

// One refused item: its kind and message.
struct ItemFailure {
    ApplicationErrorType kind;
    std::string message;
};

// Why a variable is refused, or nothing when it is accepted: a name of letters, digits
// and "_" not starting with a digit; not one that changes this system's settings, whom
// it trusts, where it fetches from or how programs start: ORVEX_* (all of this system's
// own settings), SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE, REQUESTS_CA_BUNDLE,
// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY in any letter case, LD_*, BASH_ENV,
// ENV ("Env var not allowed: {name}", kind validation); a value of at most 10240 bytes
// without a NUL byte.
std::optional<ItemFailure> env_var_problem(std::string_view name, std::string_view value);

// Applies `overrides` in order. Fails only when the workspace cannot be created (an
// empty list creates nothing); every other failure is reported in the override's
// status. A script's start and the wait for it are the only suspensions; the executor
// must run one handler at a time (a strand, or the caller's own queue as py::block_on
// gives it). Cancelled while a script runs: the script's group is killed and reaped, its
// file removed, and the cancellation propagates.
boost::asio::awaitable<Result<std::vector<ContextOverrideStatus>>> apply_context_overrides_async(
    std::vector<ContextOverride> overrides, std::string workspace_dir, bool allow_global,
    std::optional<std::string> override_bundle_id, ApplyOptions options = {});

// The same, run to its end on the shared runtime while the caller waits.
Result<std::vector<ContextOverrideStatus>> apply_context_overrides(std::vector<ContextOverride> overrides,
                                                                   std::string workspace_dir, bool allow_global,
                                                                   std::optional<std::string> override_bundle_id,
                                                                   ApplyOptions options = {});

// The variables of all overrides that application accepts (the same checks and limit),
// merged; of a name in several overrides the later value wins. The process environment
// is not touched.
std::map<std::string, std::string> get_applied_env_vars(std::span<const ContextOverride> overrides);

// ".{agent}/skills.yaml", or "~/.{agent}/skills.yaml" when `global`; the agent name
// trimmed and lower-cased. The "~" is text, not expanded.
std::string get_agent_skills_path(std::string_view agent, bool global);

}  // namespace orvex::container::override_helpers
