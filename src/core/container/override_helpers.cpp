#include "core/container/override_helpers.hpp"

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex::container::override_helpers {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using data::context_override::ApplicationStatus;
using Clock = std::chrono::steady_clock;
using Kind = ApplicationErrorType;

// An owned file descriptor.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

ItemFailure item_failure(Kind kind, std::string message) { return {kind, std::move(message)}; }

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// "60" for whole seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_refused_env_name(std::string_view name) {
    static constexpr std::string_view refused[] = {"ORVEX_CONTAINER_TRUSTED_PUBKEYS", "ORVEX_CONTAINER_AUTH_ISSUER",
                                                   "ORVEX_TUNNEL_TRUSTED_HOSTS", "ORVEX_MANAGED_TUNNEL_HOSTS",
                                                   "BASH_ENV", "ENV"};
    if (name.starts_with("LD_")) return true;
    for (const auto r : refused)
        if (name == r) return true;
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

// The process environment with `vars` set over it, as "NAME=value" texts.
std::vector<std::string> child_environment(std::span<const std::pair<std::string_view, std::string_view>> vars) {
    std::vector<std::string> entries = env::snapshot();
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view e = entries[i];
        index.emplace(e.substr(0, e.find('=')), i);
    }
    std::vector<std::string> added;
    for (const auto& [name, value] : vars) {
        std::string entry = fmt::format("{}={}", name, value);
        if (auto it = index.find(name); it != index.end()) entries[it->second] = std::move(entry);
        else added.push_back(std::move(entry));
    }
    for (auto& e : added) entries.push_back(std::move(e));
    return entries;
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

int write_all_to(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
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
    OwnedFd dir;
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
    OwnedFd file(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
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
    if (const int err = write_all_to(file.get(), content)) return write_failure(err);
    if (::close(file.release()) != 0) return write_failure(errno);
    return std::nullopt;
}

// The directory handles of one call: the workspace's, and the home directory's once
// a file goes there.
struct RootDirs {
    int workspace_fd;
    const std::optional<std::string>& home;
    OwnedFd home_fd;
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
    if (path.find('\0') != std::string_view::npos)
        return item_failure(Kind::Permission, "Failed to write file: the path holds a NUL byte");
    auto root_fd = dirs.fd(target->root);
    if (!root_fd)
        return item_failure(Kind::Permission, fmt::format("Failed to create directory: {}", std::strerror(root_fd.error())));
    return write_target(*root_fd, *target, content);
}

// ---------------------------------------------------------------- the script

// Writes the script to a new file of its own in the workspace; its name, or the error.
std::expected<std::string, int> write_script(int workspace_fd, std::string_view script) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (sodium_init() < 0) return std::unexpected(EAGAIN);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name(preflight_script_prefix);
        for (int i = 0; i < 12; ++i) name += alphabet[randombytes_uniform(sizeof alphabet - 1)];
        name += ".sh";
        OwnedFd fd(::openat(workspace_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno);
        }
        if (const int err = write_all_to(fd.get(), script)) {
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

// Starts `bash script_path` in the workspace, in a process group of its own, output to
// the null device, standard input inherited, signals at their defaults; its pid or the
// error.
std::expected<pid_t, int> spawn_script(int workspace_fd, const std::string& script_path,
                                       const std::vector<std::string>& environment) {
    const std::string bash = utils::get_bin_path("bash").value_or(fs::path("/bin/bash")).native();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (const int rc = posix_spawn_file_actions_init(&actions)) return std::unexpected(rc);
    if (const int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(rc);
    }
    int rc = posix_spawn_file_actions_addfchdir_np(&actions, workspace_fd);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t mask;
    sigset_t defaults;
    sigemptyset(&mask);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &mask);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = -1;
    if (!rc) {
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script_path.c_str()), nullptr};
        rc = posix_spawn(&pid, bash.c_str(), &actions, &attr, argv, envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc) return std::unexpected(rc);
    return pid;
}

struct ScriptEnd {
    enum class Kind : std::uint8_t { Exited, Signalled, Unreadable, TimedOut } kind;
    int code = 0;
};

// Kills the script's whole group and reaps the script.
void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

ScriptEnd reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return {ScriptEnd::Kind::Unreadable};
    if (WIFEXITED(status)) return {ScriptEnd::Kind::Exited, WEXITSTATUS(status)};
    return {ScriptEnd::Kind::Signalled};
}

[[noreturn]] void throw_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Waits for the script to end, at most `timeout`; then kills its group. Cancelled: the
// group is killed and the script reaped before the cancellation goes on. The handlers
// of the wait run one at a time on the coroutine's executor.
asio::awaitable<ScriptEnd> wait_script(pid_t pid, std::chrono::milliseconds timeout, bool process_descriptor) {
    const auto started = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    const int pidfd = process_descriptor ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidfd >= 0) {
        struct State {
            asio::posix::stream_descriptor exited;
            asio::steady_timer timer;
            bool timed_out = false;
            State(const asio::any_io_executor& e, int fd) : exited(e, fd), timer(e) {}
        };
        auto st = std::make_shared<State>(ex, pidfd);
        st->timer.expires_after(timeout);
        st->timer.async_wait([st](const boost::system::error_code& ec) {
            if (ec) return;
            st->timed_out = true;
            boost::system::error_code ignored;
            st->exited.cancel(ignored);
        });
        auto [ec] = co_await st->exited.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        st->timer.cancel();
        if (!ec) co_return reap(pid);
        if (st->timed_out) {
            kill_group_and_reap(pid);
            co_return ScriptEnd{ScriptEnd::Kind::TimedOut};
        }
        if (ec == asio::error::operation_aborted) {
            kill_group_and_reap(pid);
            throw_cancelled();
        }
        // The descriptor cannot be watched: fall back to looking.
    }
    // Without a process descriptor: look every 50 milliseconds.
    const auto deadline = started + timeout;
    asio::steady_timer timer(ex);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) co_return ScriptEnd{ScriptEnd::Kind::Exited, WEXITSTATUS(status)};
            co_return ScriptEnd{ScriptEnd::Kind::Signalled};
        }
        if (r < 0 && errno != EINTR) co_return ScriptEnd{ScriptEnd::Kind::Unreadable};
        if (Clock::now() >= deadline) {
            kill_group_and_reap(pid);
            co_return ScriptEnd{ScriptEnd::Kind::TimedOut};
        }
        timer.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            kill_group_and_reap(pid);
            throw_cancelled();
        }
    }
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
asio::awaitable<void> run_preflight(const std::string& script, const EnvCheck& vars, const fs::path& workspace,
                                    int workspace_fd, const ApplyOptions& options, OverrideRun& run) {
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
    auto pid = spawn_script(workspace_fd, (workspace / *name).native(), child_environment(vars.accepted));
    if (!pid) {
        remove_script();
        run.fail(item_failure(Kind::Runtime, fmt::format("Script execution failed: {}", std::strerror(pid.error()))));
        co_return;
    }
    const auto t0 = Clock::now();
    ScriptEnd end;
    try {
        end = co_await wait_script(*pid, options.script_timeout, options.process_descriptor);
    } catch (...) {
        remove_script();
        throw;
    }
    st.duration_ms = elapsed_ms(t0);
    remove_script();
    switch (end.kind) {
        case ScriptEnd::Kind::TimedOut:
            run.fail(item_failure(Kind::Timeout,
                                  fmt::format("Script timed out after {}s", seconds_text(options.script_timeout))));
            break;
        case ScriptEnd::Kind::Exited:
            if (end.code == 0) {
                st.preflight_succeeded = true;
                run.applied = true;
            } else {
                run.fail(item_failure(Kind::Runtime, fmt::format("Script exited with code {}", end.code)));
            }
            break;
        case ScriptEnd::Kind::Signalled:
        case ScriptEnd::Kind::Unreadable:
            run.fail(item_failure(Kind::Runtime, "Script execution failed"));
            break;
    }
}

asio::awaitable<ContextOverrideStatus> apply_one(const ContextOverride& o, std::size_t index,
                                                 const std::optional<std::string>& bundle_id, const Roots& roots,
                                                 RootDirs& dirs, const fs::path& workspace,
                                                 const ApplyOptions& options) {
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

    if (o.preflight_script) co_await run_preflight(*o.preflight_script, vars, workspace, dirs.workspace_fd, options, run);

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
    if (workspace_dir.find('\0') != std::string::npos)
        co_return std::unexpected(CoreError::invalid_input("the workspace path holds a NUL byte"));
    std::error_code ec;
    fs::create_directories(workspace_dir, ec);
    if (ec) co_return std::unexpected(CoreError::invalid_input(ec.message()));
    OwnedFd workspace_fd(::open(workspace_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!workspace_fd) co_return std::unexpected(CoreError::invalid_input(std::strerror(errno)));

    // HOME, when it names a directory by an absolute path: a relative or empty one would
    // put "global" files wherever the process happens to run.
    std::optional<std::string> home = env::get("HOME");
    if (home && !home->starts_with('/')) home.reset();
    const Roots roots{workspace_dir, home, allow_global};
    RootDirs dirs{workspace_fd.get(), home, {}, 0};
    // The script's path: the workspace made absolute (not resolved), since the script runs
    // with the workspace as its working directory.
    fs::path workspace = fs::absolute(fs::path(workspace_dir), ec);
    if (ec) workspace = fs::path(workspace_dir);

    out.reserve(overrides.size());
    for (std::size_t i = 0; i < overrides.size(); ++i)
        out.push_back(co_await apply_one(overrides[i], i, override_bundle_id, roots, dirs, workspace, options));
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
    if (value.find('\0') != std::string_view::npos)
        return item_failure(Kind::Validation, fmt::format("Invalid env var value for {}: it holds a NUL byte", name));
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
