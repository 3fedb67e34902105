#include "core/container/override_helpers.hpp"

#include "core/base/env.hpp"
#include "core/polling.hpp"
#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "core/utils.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::container::override_helpers {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using data::context_override::ApplicationStatus;
using Clock = std::chrono::steady_clock;
using Kind = ApplicationErrorType;

using process::UniqueFd;

ItemFailure item_failure(Kind kind, std::string message) { return {kind, std::move(message)}; }

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_refused_env_name(std::string_view name) {
    // This system's own settings (whom it trusts, where it fetches from) and the dynamic
    // loader's.
    if (name.starts_with("ORVEX_") || name.starts_with("LD_")) return true;
    // Whom TLS clients trust, and the files that a shell runs at its start.
    static constexpr std::string_view exact[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
                                                 "REQUESTS_CA_BUNDLE", "BASH_ENV", "ENV"};
    for (const auto r : exact)
        if (name == r) return true;
    // Where HTTP clients send their requests: read in either case (curl reads
    // http_proxy in lower case only), so refused in any.
    static constexpr std::string_view proxies[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
    for (const auto r : proxies)
        if (text::iequals_ascii(name, r)) return true;
    return false;
}

// ---------------------------------------------------------------- variables

struct EnvCheck {
    std::optional<ItemFailure> count;        // more entries than the limit
    std::vector<ItemFailure> failures;       // in visit order
    std::vector<std::pair<std::string_view, std::string_view>> accepted;  // in visit order
};

// The variables of one override: the first `max_env_vars` checked, the rest refused.
EnvCheck check_env_vars(const std::map<std::string, std::string>& vars) {
    EnvCheck out;
    if (vars.size() > max_env_vars)
        out.count = item_failure(Kind::SizeLimit, fmt::format("Too many env vars: {} > {}", vars.size(), max_env_vars));
    std::size_t i = 0;
    for (const auto& [name, value] : vars) {
        if (i++ >= max_env_vars) break;
        if (auto problem = env_var_problem(name, value)) out.failures.push_back(std::move(*problem));
        else out.accepted.emplace_back(name, value);
    }
    return out;
}

// ---------------------------------------------------------------- paths

enum class RootKind : std::uint8_t { Workspace, Home };

// Where one file goes: below which root, through which directories, under which name.
struct Target {
    RootKind root = RootKind::Workspace;
    std::vector<std::string_view> dirs;
    std::string_view name;
};

// The segments of a path between "/", empty ones and "." dropped.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = p.find('/');
        const std::string_view seg = p.substr(0, slash);
        if (!seg.empty() && seg != ".") out.push_back(seg);
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

bool has_dot_dot_segment(std::string_view p) {
    for (;;) {
        const auto slash = p.find('/');
        if (p.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        p.remove_prefix(slash + 1);
    }
}

// True when the path names a directory: it ends with "/" or with a "." segment.
bool names_directory(std::string_view p) {
    return p.ends_with('/') || p == "." || p.ends_with("/.");
}

// The components of `path` after those of `root`, when `root` is absolute and `path`
// lies at or below it (whole components compared, nothing resolved).
std::optional<std::vector<std::string_view>> below(std::string_view path, std::string_view root) {
    if (!root.starts_with('/')) return std::nullopt;
    const auto pc = components(path);
    const auto rc = components(root);
    if (pc.size() < rc.size()) return std::nullopt;
    for (std::size_t i = 0; i < rc.size(); ++i)
        if (pc[i] != rc[i]) return std::nullopt;
    return std::vector<std::string_view>(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
}

struct Roots {
    const std::string& workspace;
    const std::optional<std::string>& home;  // HOME when set, absolute and valid UTF-8
    bool allow_global;
};

std::expected<Target, ItemFailure> resolve_target(std::string_view path, const Roots& roots) {
    if (has_dot_dot_segment(path))
        return std::unexpected(item_failure(Kind::PathTraversal, fmt::format("Path traversal not allowed: {}", path)));
    Target t;
    std::vector<std::string_view> comps;
    if (path.starts_with('~')) {
        if (!roots.allow_global)
            return std::unexpected(
                item_failure(Kind::PathTraversal, fmt::format("Global paths require explicit opt-in: {}", path)));
        // "~x/y" names the home of user x, which is never a target.
        if (path.size() > 1 && path[1] != '/')
            return std::unexpected(
                item_failure(Kind::PathTraversal, fmt::format("Paths in another user's home are not allowed: {}", path)));
        if (roots.home) {
            t.root = RootKind::Home;
            comps = components(path.substr(1));
        } else {
            comps = components(path);  // "~/x" below the workspace, as a relative path
        }
    } else if (path.starts_with('/')) {
        if (auto rest = below(path, roots.workspace)) {
            comps = std::move(*rest);
        } else if (auto in_home = roots.allow_global && roots.home ? below(path, *roots.home) : std::nullopt) {
            t.root = RootKind::Home;
            comps = std::move(*in_home);
        } else {
            return std::unexpected(item_failure(
                Kind::PathTraversal, fmt::format("Absolute paths outside workspace not allowed: {}", path)));
        }
    } else {
        comps = components(path);
    }
    if (comps.empty() || names_directory(path))
        return std::unexpected(
            item_failure(Kind::Permission, fmt::format("Failed to write file: {}", std::strerror(EISDIR))));
    t.name = comps.back();
    comps.pop_back();
    t.dirs = std::move(comps);
    return t;
}

std::string joined(std::span<const std::string_view> parts) {
    std::string out;
    for (const auto p : parts) {
        if (!out.empty()) out += '/';
        out.append(p);
    }
    return out;
}

// Writes `content` to `t` below the directory `root_fd`: each directory on the way made
// when missing and opened without following a link, the file opened without following
// one. A file with other hard links is replaced by a new one, so that a link to a file
// elsewhere is not written through either.
std::optional<ItemFailure> write_target(int root_fd, const Target& t, std::string_view content) {
    UniqueFd dir;
    int dfd = root_fd;
    for (std::size_t i = 0; i < t.dirs.size(); ++i) {
        const std::string name(t.dirs[i]);
        if (::mkdirat(dfd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            return item_failure(Kind::Permission,
                                "Failed to create directory: " +
                                    utils::IoError::from_errno_at(err, joined(std::span(t.dirs).first(i + 1))).message);
        }
        const int next = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int err = errno;
            return item_failure(Kind::Permission,
                                "Failed to create directory: " +
                                    utils::IoError::from_errno_at(err, joined(std::span(t.dirs).first(i + 1))).message);
        }
        dir.reset(next);
        dfd = next;
    }
    auto write_failure = [](int err) {
        return item_failure(Kind::Permission, fmt::format("Failed to write file: {}", std::strerror(err)));
    };
    const std::string name(t.name);
    // Non-blocking, so that a FIFO put in the way cannot hold the call.
    UniqueFd file(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file) return write_failure(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return write_failure(errno);
    if (!S_ISREG(st.st_mode)) return item_failure(Kind::Permission, "Failed to write file: not a regular file");
    if (st.st_nlink > 1) {
        file.reset();
        if (::unlinkat(dfd, name.c_str(), 0) != 0) return write_failure(errno);
        file.reset(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file) return write_failure(errno);
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(file.get(), 0) != 0) return write_failure(errno);
    if (const int err = utils::write_all(file.get(), content)) return write_failure(err);
    if (::close(file.release()) != 0) return write_failure(errno);
    return std::nullopt;
}

// The directory handles of one call: the workspace's, and the home directory's once
// a file goes there.
struct RootDirs {
    int workspace_fd;
    const std::optional<std::string>& home;
    UniqueFd home_fd;
    int home_error = 0;

    // The handle of `kind`, or the error of opening it.
    std::expected<int, int> fd(RootKind kind) {
        if (kind == RootKind::Workspace) return workspace_fd;
        if (!home_fd && !home_error) {
            home_fd.reset(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!home_fd) home_error = errno;
        }
        if (!home_fd) return std::unexpected(home_error);
        return home_fd.get();
    }
};

std::optional<ItemFailure> place_file(std::string_view key, std::string_view content, const Roots& roots,
                                      RootDirs& dirs) {
    const std::string_view path = text::trim(key);
    if (path.empty()) return item_failure(Kind::Validation, "Empty path");
    auto target = resolve_target(path, roots);
    if (!target) return std::move(target.error());
    if (content.size() > max_file_bytes)
        return item_failure(Kind::SizeLimit,
                            fmt::format("File too large: {} > {} bytes", content.size(), max_file_bytes));
    if (!text::fits_c_string(path))
        return item_failure(Kind::Permission, fmt::format("Failed to write file: {}", text::embedded_nul));
    auto root_fd = dirs.fd(target->root);
    if (!root_fd)
        return item_failure(Kind::Permission, fmt::format("Failed to create directory: {}", std::strerror(root_fd.error())));
    return write_target(*root_fd, *target, content);
}

// ---------------------------------------------------------------- the script

// Writes the script to a new file of its own in the workspace; its name, or the error.
std::expected<std::string, int> write_script(int workspace_fd, std::string_view script) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = fmt::format("{}{}.sh", preflight_script_prefix, utils::random_suffix(12));
        UniqueFd fd(::openat(workspace_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno);
        }
        if (const int err = utils::write_all(fd.get(), script)) {
            fd.reset();
            ::unlinkat(workspace_fd, name.c_str(), 0);
            return std::unexpected(err);
        }
        ::fchmod(fd.get(), 0755);  // a failure is harmless: bash reads the file
        if (::close(fd.release()) != 0) {
            const int err = errno;
            ::unlinkat(workspace_fd, name.c_str(), 0);
            return std::unexpected(err);
        }
        return name;
    }
    return std::unexpected(EEXIST);
}

// Starts `bash ./name` in the workspace (entered through its handle, so the file run is
// the one written there, whatever became of the workspace's path meanwhile), in a
// process group of its own that ends with this process, with the process environment
// plus `vars`, output to the null device, standard input inherited, every signal at its
// default; its handle or the system's text. `bash` is found now, on the absolute
// entries of PATH, outside the workspace (whose files a request writes).
asio::awaitable<std::expected<std::shared_ptr<process::ChildProcess>, std::string>> spawn_script(
    int workspace_fd, const std::string& script_name,
    std::span<const std::pair<std::string_view, std::string_view>> vars, bool process_descriptor) {
    auto bash = process::find_on_path("bash", workspace_fd);
    if (!bash) co_return std::unexpected(std::strerror(ENOENT));
    process::SpawnOptions o;
    o.program = std::move(*bash);
    o.args = {"bash", "./" + script_name};
    for (const auto& [name, value] : vars) o.env.emplace_back(name, value);
    o.stdin_mode = process::Stdio::Inherit;
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    o.working_dir = workspace_fd;
    o.new_process_group = true;
    o.all_signals_default = true;
    o.die_with_parent = true;
    o.process_descriptor = process_descriptor;
    auto spawned = co_await process::spawn(std::move(o));
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    co_return std::move(spawned->child);
}

struct OverrideRun {
    ContextOverrideStatus status;
    bool failed = false;
    bool applied = false;
    std::optional<ItemFailure> first;

    void fail(ItemFailure f) {
        failed = true;
        if (!first) first = std::move(f);
    }
};

// The script step of one override.
asio::awaitable<void> run_preflight(const std::string& script, const EnvCheck& vars, int workspace_fd,
                                    const ApplyOptions& options, OverrideRun& run) {
    auto& st = run.status;
    st.preflight_succeeded = false;
    if (!text::trim_start(script).starts_with("#!")) {
        run.fail(item_failure(Kind::Validation, "Preflight script must start with a shebang (e.g., #!/bin/bash)"));
        co_return;
    }
    if (script.size() > max_script_bytes) {
        run.fail(item_failure(Kind::SizeLimit, fmt::format("Script too large: {} bytes", script.size())));
        co_return;
    }
    auto name = write_script(workspace_fd, script);
    if (!name) {
        run.fail(item_failure(Kind::Permission, fmt::format("Failed to write script: {}", std::strerror(name.error()))));
        co_return;
    }
    auto remove_script = [&] { ::unlinkat(workspace_fd, name->c_str(), 0); };
    std::expected<std::optional<process::ExitStatus>, std::string> end;
    // The script's run, from before its start (the start's hop to the runtime and back
    // may take longer than the script's first steps).
    const auto t0 = Clock::now();
    std::shared_ptr<process::ChildProcess> child;
    try {
        auto spawned = co_await spawn_script(workspace_fd, *name, vars.accepted, options.process_descriptor);
        if (!spawned) {
            remove_script();
            run.fail(item_failure(Kind::Runtime, fmt::format("Script execution failed: {}", spawned.error())));
            co_return;
        }
        child = std::move(*spawned);
        // A time-out or a cancellation kills the script's whole group.
        end = co_await child->wait_or_kill_group(options.script_timeout);
    } catch (...) {
        // Cancelled before the wait began: the group is ended here.
        if (child) child->end_group();
        remove_script();
        throw;
    }
    st.duration_ms = elapsed_ms(t0);
    remove_script();
    if (end && !*end) {
        const double limit_s = static_cast<double>(options.script_timeout.count()) / 1000.0;
        run.fail(item_failure(Kind::Timeout, fmt::format("Script timed out after {}s", polling::seconds_text(limit_s))));
    } else if (end && !(*end)->signaled) {
        if ((*end)->value == 0) {
            st.preflight_succeeded = true;
            run.applied = true;
        } else {
            run.fail(item_failure(Kind::Runtime, fmt::format("Script exited with code {}", (*end)->value)));
        }
    } else {
        // Ended by a signal, or its status could not be read.
        run.fail(item_failure(Kind::Runtime, "Script execution failed"));
    }
}

asio::awaitable<ContextOverrideStatus> apply_one(const ContextOverride& o, std::size_t index,
                                                 const std::optional<std::string>& bundle_id, const Roots& roots,
                                                 RootDirs& dirs, const ApplyOptions& options) {
    const auto start = Clock::now();
    OverrideRun run;
    auto& st = run.status;
    if (o.override_id) st.override_id = o.override_id;
    else if (bundle_id) st.override_id = fmt::format("{}_{}", *bundle_id, index);

    // Files: the first `max_files` placed, the rest refused.
    if (!o.file_artifacts.empty()) {
        if (o.file_artifacts.size() > max_files)
            run.fail(item_failure(Kind::SizeLimit,
                                  fmt::format("Too many files: {} > {}", o.file_artifacts.size(), max_files)));
        std::size_t i = 0;
        for (const auto& [key, content] : o.file_artifacts) {
            if (i++ >= max_files) {
                st.files_failed.push_back(key);
                continue;
            }
            if (auto problem = place_file(key, content, roots, dirs)) {
                st.files_failed.push_back(key);
                run.fail(std::move(*problem));
            } else {
                st.files_applied.push_back(key);
                run.applied = true;
            }
        }
    }

    // The variables are checked first, so that the script gets only the accepted ones;
    // their failures are reported after the script's.
    const EnvCheck vars = check_env_vars(o.env_vars);

    if (o.preflight_script) co_await run_preflight(*o.preflight_script, vars, dirs.workspace_fd, options, run);

    if (!o.env_vars.empty()) {
        if (vars.count) run.fail(*vars.count);
        for (const auto& f : vars.failures) run.fail(f);
        for (const auto& [name, value] : vars.accepted) st.env_vars_applied.emplace_back(name);
        if (!vars.accepted.empty()) run.applied = true;
    }

    st.overall_status = !run.failed ? ApplicationStatus::Applied
                                    : (run.applied ? ApplicationStatus::Partial : ApplicationStatus::Failed);
    if (run.first) {
        st.error_type = run.first->kind;
        st.error_message = std::move(run.first->message);
    }
    if (!st.duration_ms) st.duration_ms = elapsed_ms(start);
    co_return std::move(st);
}

// The body of apply_context_overrides_async (its frame holds types of this file alone).
asio::awaitable<Result<std::vector<ContextOverrideStatus>>> apply_all(std::vector<ContextOverride> overrides,
                                                                      std::string workspace_dir, bool allow_global,
                                                                      std::optional<std::string> override_bundle_id,
                                                                      ApplyOptions options) {
    std::vector<ContextOverrideStatus> out;
    if (overrides.empty()) co_return out;
    if (!text::fits_c_string(workspace_dir))
        co_return std::unexpected(CoreError::invalid_input(std::string(text::embedded_nul)));
    std::error_code ec;
    fs::create_directories(workspace_dir, ec);
    if (ec) co_return std::unexpected(CoreError::invalid_input(ec.message()));
    UniqueFd workspace_fd(::open(workspace_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!workspace_fd) co_return std::unexpected(CoreError::invalid_input(std::strerror(errno)));

    // HOME, when it names a directory by an absolute path: a relative or empty one would
    // put "global" files wherever the process happens to run.
    std::optional<std::string> home = env::get("HOME");
    if (home && !home->starts_with('/')) home.reset();
    const Roots roots{workspace_dir, home, allow_global};
    RootDirs dirs{workspace_fd.get(), home, {}, 0};
    out.reserve(overrides.size());
    for (std::size_t i = 0; i < overrides.size(); ++i)
        out.push_back(co_await apply_one(overrides[i], i, override_bundle_id, roots, dirs, options));
    co_return out;
}

}  // namespace

std::optional<ItemFailure> env_var_problem(std::string_view name, std::string_view value) {
    if (name.empty() || !is_name_start(name.front()))
        return item_failure(Kind::Validation,
                            fmt::format("Invalid env var name (must start with letter or underscore): {}", name));
    for (const char c : name)
        if (!is_name_char(c))
            return item_failure(Kind::Validation,
                                fmt::format("Invalid env var name (letters, digits and underscores only): {}", name));
    if (is_refused_env_name(name))
        return item_failure(Kind::Validation, fmt::format("Env var not allowed: {}", name));
    if (value.size() > max_env_value_bytes)
        return item_failure(Kind::SizeLimit,
                            fmt::format("Value too large for {}: {} > {}", name, value.size(), max_env_value_bytes));
    if (!text::fits_c_string(value))
        return item_failure(Kind::Validation, fmt::format("Invalid env var value for {}: {}", name, text::embedded_nul));
    return std::nullopt;
}

asio::awaitable<Result<std::vector<ContextOverrideStatus>>> apply_context_overrides_async(
    std::vector<ContextOverride> overrides, std::string workspace_dir, bool allow_global,
    std::optional<std::string> override_bundle_id, ApplyOptions options) {
    return apply_all(std::move(overrides), std::move(workspace_dir), allow_global, std::move(override_bundle_id), options);
}

Result<std::vector<ContextOverrideStatus>> apply_context_overrides(std::vector<ContextOverride> overrides,
                                                                   std::string workspace_dir, bool allow_global,
                                                                   std::optional<std::string> override_bundle_id,
                                                                   ApplyOptions options) {
    // A strand: the wait's handlers run one at a time.
    auto strand = asio::make_strand(rt::runtime());
    auto done = asio::co_spawn(strand,
                               apply_context_overrides_async(std::move(overrides), std::move(workspace_dir),
                                                             allow_global, std::move(override_bundle_id), options),
                               asio::use_future);
    return done.get();
}

std::map<std::string, std::string> get_applied_env_vars(std::span<const ContextOverride> overrides) {
    std::map<std::string, std::string> out;
    for (const auto& o : overrides) {
        const EnvCheck vars = check_env_vars(o.env_vars);
        for (const auto& [name, value] : vars.accepted) out.insert_or_assign(std::string(name), std::string(value));
    }
    return out;
}

std::string get_agent_skills_path(std::string_view agent, bool global) {
    const std::string name = text::to_lower(text::trim(agent));
    return global ? fmt::format("~/.{}/skills.yaml", name) : fmt::format(".{}/skills.yaml", name);
}

}  // namespace orvex::container::override_helpers
