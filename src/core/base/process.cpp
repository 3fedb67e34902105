#include "core/base/process.hpp"

#include "core/base/env.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <variant>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace orvex::process {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// pidfd_send_signal's scope flag for the process group whose id is the descriptor's
// process's (Linux 6.9); older systems refuse it with EINVAL.
constexpr unsigned pidfd_signal_process_group = 1U << 2;

int pidfd_send(int pidfd, int sig, unsigned flags = 0) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// ---------------------------------------------------------------- ended at exit

// The children whose groups are killed when this process exits normally. Made afresh
// by the first use in each process, so a forked child starts with none of its
// parent's (and never takes a lock its parent's threads may have held at the fork).
struct ExitSet {
    explicit ExitSet(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    std::mutex mu;
    std::unordered_map<const ChildProcess*, std::weak_ptr<ChildProcess>> live;
};

std::atomic<ExitSet*> current_exit_set{nullptr};

// The set of this process (a new one in a forked child; the old one is left as it
// is, never destroyed).
ExitSet& exit_set() { return rt::owned_by_this_process(current_exit_set); }

void end_groups_at_exit() {
    ExitSet* s = rt::made_by_this_process(current_exit_set);
    if (!s) return;  // none, or a forked child's: nothing here is its own
    std::vector<std::shared_ptr<ChildProcess>> children;
    {
        std::lock_guard g(s->mu);
        for (auto& [key, weak] : s->live)
            if (auto c = weak.lock()) children.push_back(std::move(c));
    }
    // Signalled without the set's lock: a handle dropped here leaves the set itself.
    for (auto& c : children) c->signal_group(SIGKILL);
}

void end_at_exit(const std::shared_ptr<ChildProcess>& child) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&end_groups_at_exit); });
    auto& s = exit_set();
    std::lock_guard g(s.mu);
    s.live.emplace(child.get(), child);
}

void forget_at_exit(const ChildProcess* child) {
    ExitSet* s = rt::made_by_this_process(current_exit_set);
    if (!s) return;
    std::lock_guard g(s->mu);
    s->live.erase(child);
}

}  // namespace

// ---------------------------------------------------------------- exit status

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFSIGNALED(status)) {
        s.signaled = true;
        s.value = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    } else {
        s.value = WEXITSTATUS(status);
    }
    return s;
}

std::string ExitStatus::to_string() const {
    if (!signaled) return fmt::format("exit status: {}", value);
    const char* abbrev = ::sigabbrev_np(value);
    std::string out = abbrev ? fmt::format("signal: {} (SIG{})", value, abbrev) : fmt::format("signal: {}", value);
    if (core_dumped) out += " (core dumped)";
    return out;
}

// ---------------------------------------------------------------- the child

namespace {

// Reaps a child whose last handle went away while it still ran; its group's keeper
// (if any) is ended once the child has.
asio::awaitable<void> reap_later(std::uint32_t pid, UniqueFd pidfd, std::shared_ptr<ChildProcess> keeper) {
    const auto pid_t_value = static_cast<pid_t>(pid);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_t_value, &st, WNOHANG);
        if (r != 0 && !(r < 0 && errno == EINTR)) {  // reaped, or not ours any more
            if (keeper) keeper->kill();
            co_return;
        }
        boost::system::error_code ec;
        if (pidfd) {
            asio::posix::stream_descriptor d(rt::runtime().get_executor(), ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3));
            co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            asio::steady_timer t(rt::runtime().get_executor(), std::chrono::milliseconds(100));
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::operation_aborted) co_return;
    }
}

}  // namespace

ChildProcess::ChildProcess(std::uint32_t pid, UniqueFd pidfd, bool own_group)
    : pid_(pid), own_group_(own_group), owner_(::getpid()), pidfd_(std::move(pidfd)) {}

ChildProcess::~ChildProcess() {
    if (!ours()) return;  // a forked child's copy: not its child, not its locks
    forget_at_exit(this);
    std::shared_ptr<ChildProcess> keeper;
    {
        std::lock_guard g(mu_);
        keeper = std::move(keeper_);
        if (!status_ && !lost_) {
            if (auto r = try_wait_locked(); r && !*r) {
                try {
                    asio::co_spawn(rt::runtime(), reap_later(pid_, std::move(pidfd_), std::move(keeper)),
                                   asio::detached);
                } catch (...) {
                    // No runtime: the child stays unreaped until this process ends.
                }
                return;
            }
        }
    }
    // The child has ended: its keeper goes (reaped in the background in its turn).
    if (keeper) keeper->kill();
}

bool ChildProcess::ours() const { return ::getpid() == owner_; }

std::optional<std::uint32_t> ChildProcess::pid() const {
    if (!ours()) return std::nullopt;
    std::lock_guard g(mu_);
    if (status_ || lost_) return std::nullopt;
    return pid_;
}

bool ChildProcess::unreaped() const {
    std::lock_guard g(mu_);
    return !status_ && !lost_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait_locked() {
    if (status_) return status_;
    if (lost_) return std::unexpected(*lost_);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
        if (r > 0) {
            status_ = ExitStatus::from_wait_status(st);
            if (!own_group_) pidfd_.reset();
            if (keeper_) (void)keeper_->try_wait();  // killed with the group: no zombie kept
            return status_;
        }
        if (r == 0) return std::optional<ExitStatus>();
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ECHILD) lost_ = errno_text(err);  // reaped behind our back: never signal it again
        return std::unexpected(errno_text(err));
    }
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    if (!ours()) return std::unexpected(errno_text(ECHILD));
    std::lock_guard g(mu_);
    return try_wait_locked();
}

bool ChildProcess::signal(int sig) {
    if (!ours()) return false;
    std::lock_guard g(mu_);
    if (status_ || lost_) return false;
    if (pidfd_) {
        if (pidfd_send(pidfd_.get(), sig) == 0) return true;
        if (errno != ENOSYS) return false;
    }
    return ::kill(static_cast<pid_t>(pid_), sig) == 0;
}

bool ChildProcess::signal_group_locked(int sig) {
    if (keeper_) {
        // A keeper that has ended (someone killed it) holds nothing: reaped and dropped.
        if (auto r = keeper_->try_wait(); !r || *r) keeper_.reset();
    }
    // Through the descriptor, the group of this very child is reached, reaped or not.
    if (pidfd_) {
        if (pidfd_send(pidfd_.get(), sig, pidfd_signal_process_group) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;  // ESRCH: nobody left in it
    }
    // By its id: only while a process of ours that holds the id is unreaped (the child
    // itself, or the group's keeper), so the group cannot be another's.
    if ((!status_ && !lost_) || (keeper_ && keeper_->unreaped()))
        return ::kill(-static_cast<pid_t>(pid_), sig) == 0;
    return false;
}

bool ChildProcess::signal_group(int sig) {
    if (!ours()) return false;
    {
        std::lock_guard g(mu_);
        if (own_group_) return signal_group_locked(sig);
    }
    return signal(sig);
}

void ChildProcess::end_group() {
    if (!ours()) return;
    std::lock_guard g(mu_);
    if (own_group_) signal_group_locked(SIGKILL);
    else if (!status_ && !lost_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    if (keeper_) keeper_->end_group();  // killed with the group; reaped here
    if (status_ || lost_) return;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, 0);
        if (r > 0) {
            status_ = ExitStatus::from_wait_status(st);
            if (!own_group_) pidfd_.reset();
            return;
        }
        const int err = errno;
        if (r < 0 && err == EINTR) continue;
        if (err == ECHILD) lost_ = errno_text(err);
        return;
    }
}

asio::awaitable<std::expected<ExitStatus, std::string>> ChildProcess::wait() {
    auto self = shared_from_this();
    if (!ours()) co_return std::unexpected(errno_text(ECHILD));
    for (;;) {
        int watch = -1;
        {
            std::lock_guard g(mu_);
            auto r = try_wait_locked();
            if (!r) co_return std::unexpected(r.error());
            if (*r) co_return **r;
            if (pidfd_) watch = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
        }
        boost::system::error_code ec;
        if (watch >= 0) {
            asio::posix::stream_descriptor d(rt::runtime().get_executor(), watch);
            co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            asio::steady_timer t(rt::runtime().get_executor(), std::chrono::milliseconds(10));
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::operation_aborted) co_return std::unexpected(std::string("wait cancelled"));
        if (ec) co_return std::unexpected(ec.message());
    }
}

asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> ChildProcess::wait_for(
    std::optional<std::chrono::nanoseconds> limit) {
    using Out = std::expected<std::optional<ExitStatus>, std::string>;
    if (!limit) {
        auto r = co_await wait();
        if (!r) co_return Out(std::unexpected(r.error()));
        co_return Out(std::optional<ExitStatus>(*r));
    }
    if (limit->count() <= 0) co_return try_wait();
    using namespace asio::experimental::awaitable_operators;
    // A century is as good as no limit, and keeps the timer's arithmetic in range.
    const auto capped = std::min<std::chrono::nanoseconds>(*limit, std::chrono::hours(24 * 365 * 100));
    asio::steady_timer timer(co_await asio::this_coro::executor, capped);
    // A cancellation that reaches both waits (the polling wait may see it at its next
    // timer) fails both: the wait's own failure is the one that counts.
    std::variant<std::expected<ExitStatus, std::string>, std::monostate> first;
    try {
        first = co_await (wait() || timer.async_wait(asio::use_awaitable));
    } catch (const asio::multiple_exceptions& both) {
        std::rethrow_exception(both.first_exception());
    }
    if (first.index() == 1) co_return std::optional<ExitStatus>();
    auto& r = std::get<0>(first);
    if (!r) co_return Out(std::unexpected(r.error()));
    co_return Out(std::optional<ExitStatus>(*r));
}

asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> ChildProcess::wait_or_kill_group(
    std::chrono::nanoseconds limit) {
    auto self = shared_from_this();
    std::expected<std::optional<ExitStatus>, std::string> r;
    try {
        r = co_await wait_for(limit);
    } catch (...) {
        end_group();
        throw;
    }
    // A cancelled wait ends as "wait cancelled"; the cancellation itself goes on from
    // here, once no process of the group is left behind.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        end_group();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (r && !*r) end_group();
    co_return r;
}

// ---------------------------------------------------------------- starting a child

namespace {

// Everything the child needs, made before the fork (the child may not allocate).
struct SpawnPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value"
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    std::optional<std::string> working_path;
    int working_fd = -1;
    bool new_process_group = false;
    std::optional<pid_t> join_group;
    bool all_signals_default = false;
    bool die_with_parent = true;
    int parent_death_signal = SIGKILL;  // with die_with_parent
    bool process_descriptor = true;
};

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", else found on PATH.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return find_on_path(name);
}

// True when every text that the child is started with reads whole as a C string.
bool fits_c_strings(const SpawnOptions& o) {
    auto fit = [](std::string_view s) { return text::fits_c_string(s); };
    if (!std::all_of(o.args.begin(), o.args.end(), fit)) return false;
    for (const auto& [name, value] : o.env)
        if (!fit(name) || !fit(value)) return false;
    if (o.program && !fit(*o.program)) return false;
    if (o.environment && !std::all_of(o.environment->begin(), o.environment->end(), fit)) return false;
    const auto* dir = std::get_if<std::string>(&o.working_dir);
    return !dir || fit(*dir);
}

std::expected<SpawnPlan, std::string> make_plan(SpawnOptions& o) {
    if (o.args.empty()) return std::unexpected(std::string("no program given"));
    if (!fits_c_strings(o)) return std::unexpected(std::string(text::embedded_nul));
    std::optional<std::string> program = o.program ? std::move(o.program) : find_program(o.args[0]);
    if (!program) return std::unexpected(errno_text(ENOENT));
    SpawnPlan p;
    p.program = std::move(*program);
    p.args = std::move(o.args);
    for (auto& entry : o.environment ? std::move(*o.environment) : env::snapshot()) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool replaced = std::any_of(o.env.begin(), o.env.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced) p.env.push_back(std::move(entry));
    }
    for (auto& [name, value] : o.env) p.env.push_back(name + "=" + value);
    p.stdin_mode = o.stdin_mode;
    p.stdout_mode = o.stdout_mode;
    p.stderr_mode = o.stderr_mode;
    if (auto* path = std::get_if<std::string>(&o.working_dir)) p.working_path = std::move(*path);
    if (auto* fd = std::get_if<int>(&o.working_dir)) p.working_fd = *fd;
    p.new_process_group = o.new_process_group;
    if (o.join_group) p.join_group = static_cast<pid_t>(*o.join_group);
    p.all_signals_default = o.all_signals_default;
    p.die_with_parent = o.die_with_parent;
    p.process_descriptor = o.process_descriptor;
    return p;
}

// A descriptor moved above the standard three (so that setting those up in the child
// cannot overwrite it); -1 stays -1.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(above_standard(fds[0]));
    write_end.reset(above_standard(fds[1]));
    return read_end && write_end;
}

// In the child: marks every descriptor from 3 up to be closed by exec.
void cloexec_from_3() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit rl {};
    long top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        top = std::min<long>(static_cast<long>(rl.rlim_cur), 1 << 20);
    for (long fd = 3; fd < top; ++fd) {
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// The descriptors the child starts from, made before the fork.
struct ChildFds {
    int in = -1, out = -1, err = -1;  // -1: inherited
    int report = -1;                  // where a failure before exec is written
    int gate = -1;                    // when set: one byte read from it before exec, or the child ends
};

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const SpawnPlan& plan, char* const* argv, char* const* envp, pid_t parent,
                             const ChildFds& fds) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dispositions this process ignores (Python ignores SIGPIPE) would stay ignored
    // across exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (plan.all_signals_default) {
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // some numbers are refused
    } else {
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGXFSZ, &dfl, nullptr);
    }
    if (plan.die_with_parent) {
        // Signalled when the thread that started it ends: a runtime worker, which lives
        // as long as this process.
        ::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal);
        if (::getppid() != parent) ::_exit(127);
    }
    auto report = [&](int err) {
        while (::write(fds.report, &err, sizeof err) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    if (plan.new_process_group) {
        if (::setpgid(0, 0) != 0) report(errno);
    } else if (plan.join_group && ::setpgid(0, *plan.join_group) != 0) {
        report(errno);
    }
    if (plan.working_path && ::chdir(plan.working_path->c_str()) != 0) report(errno);
    if (plan.working_fd >= 0 && ::fchdir(plan.working_fd) != 0) report(errno);
    if (fds.in >= 0 && ::dup2(fds.in, 0) < 0) report(errno);
    if (fds.out >= 0 && ::dup2(fds.out, 1) < 0) report(errno);
    if (fds.err >= 0 && ::dup2(fds.err, 2) < 0) report(errno);
    if (fds.gate >= 0) {
        // Held here until the parent has the group's keeper in place: nothing the program
        // starts may run before something outlives this process to end it.
        char go = 0;
        ssize_t got;
        while ((got = ::read(fds.gate, &go, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) ::_exit(127);
    }
    cloexec_from_3();
    ::execve(plan.program.c_str(), argv, envp);
    report(errno);
    ::_exit(127);
}

std::shared_ptr<ChildProcess> start_keeper(pid_t group);

std::expected<SpawnedChild, std::string> start_child(const SpawnPlan& plan) {
    auto failed = [](int err) { return std::unexpected(errno_text(err)); };

    UniqueFd null_fd;
    const bool needs_null = plan.stdin_mode != Stdio::Inherit || plan.stdout_mode == Stdio::Null ||
                            plan.stderr_mode == Stdio::Null;
    if (needs_null) {
        null_fd.reset(above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        if (!null_fd) return failed(errno);
    }
    UniqueFd out_read, out_write, err_read, err_write, report_read, report_write, gate_child, gate_parent;
    if (plan.stdout_mode == Stdio::Pipe && !make_pipe(out_read, out_write)) return failed(errno);
    if (plan.stderr_mode == Stdio::Pipe && !make_pipe(err_read, err_write)) return failed(errno);
    if (!make_pipe(report_read, report_write)) return failed(errno);
    // A child that leads a group and dies with this process waits before exec until its
    // group's keeper has stopped, ready to be woken: a death of this process at any moment
    // after the exec then ends the whole group. The gate is a socket pair, so that the go
    // sent to a child that has already failed raises no SIGPIPE.
    const bool keeps_group = plan.new_process_group && plan.die_with_parent;
    if (keeps_group) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed(errno);
        gate_child.reset(above_standard(pair[0]));
        gate_parent.reset(above_standard(pair[1]));
        if (!gate_child || !gate_parent) return failed(errno);
    }

    auto pick = [&](Stdio mode, const UniqueFd& piped) {
        switch (mode) {
            case Stdio::Inherit: return -1;
            case Stdio::Null: return null_fd.get();
            case Stdio::Pipe: return piped.get();
        }
        return -1;
    };
    ChildFds fds;
    fds.in = plan.stdin_mode == Stdio::Inherit ? -1 : null_fd.get();
    fds.out = pick(plan.stdout_mode, out_write);
    fds.err = pick(plan.stderr_mode, err_write);
    fds.report = report_write.get();
    fds.gate = gate_child.get();

    std::vector<char*> argv;
    for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return failed(errno);
    if (pid == 0) exec_child(plan, argv.data(), envp.data(), parent, fds);

    report_write.reset();
    out_write.reset();
    err_write.reset();
    gate_child.reset();
    std::shared_ptr<ChildProcess> keeper;
    if (keeps_group) {
        // The group exists once either side has made it (the child may not have run yet).
        (void)::setpgid(pid, pid);
        keeper = start_keeper(pid);
        const char go = 1;
        while (::send(gate_parent.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        gate_parent.reset();
    }
    // The report pipe closes on exec: once it has, the child runs the program (in its
    // own group, when asked).
    int child_err = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (keeper) keeper->kill();
        return failed(child_err);
    }
    UniqueFd pidfd(plan.process_descriptor ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    SpawnedChild out;
    out.child = std::make_shared<ChildProcess>(static_cast<std::uint32_t>(pid), std::move(pidfd), plan.new_process_group);
    if (keeps_group) {
        out.child->set_keeper(std::move(keeper));
        end_at_exit(out.child);
    }
    out.stdout_pipe = std::move(out_read);
    out.stderr_pipe = std::move(err_read);
    return out;
}

// The keeper of the new group `group`: a /bin/sh of ours in that group that stops
// itself at once and, once continued, kills its whole group. Its parent-death signal is
// SIGCONT: when this process dies, however it dies, the keeper wakes and the group goes
// with it (the group's leader has a parent-death signal of its own, but Linux clears
// that at every fork, so nothing else the leader starts would get one). It has nothing
// of this process's (no environment, no descriptor, the root as its directory). While
// it is unreaped it also holds the group's id, so the group can be signalled by that id
// even after its leader has been reaped. None when it cannot be started (the group then
// has no keeper).
std::shared_ptr<ChildProcess> start_keeper(pid_t group) {
    SpawnPlan k;
    k.program = "/bin/sh";
    // SIGHUP ignored: the group is orphaned when this process dies, and the kernel then
    // hangs up a group with a stopped member, which would end the keeper before its kill.
    k.args = {"sh", "-c", "trap '' HUP; kill -STOP $$; kill -KILL 0"};
    k.stdin_mode = Stdio::Null;
    k.stdout_mode = Stdio::Null;
    k.stderr_mode = Stdio::Null;
    k.working_path = "/";
    k.join_group = group;
    k.all_signals_default = true;
    k.parent_death_signal = SIGCONT;
    auto started = start_child(k);
    if (!started) return nullptr;
    // Ready once stopped (or, failing that, ended: then it keeps nothing). Nothing is
    // reaped here: the handle reaps it.
    const auto kpid = static_cast<pid_t>(*started->child->pid());
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(kpid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return std::move(started->child);
}

asio::awaitable<std::expected<SpawnedChild, std::string>> start_on_worker(std::shared_ptr<const SpawnPlan> plan) {
    co_return start_child(*plan);
}

}  // namespace

namespace {

// True when the file at `path` (every link resolved) lies in the directory `dir` or
// below it; a path that cannot be resolved counts as inside.
bool lies_below(const std::string& path, int dir) {
    struct stat d {};
    if (::fstat(dir, &d) != 0) return true;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return true;
    std::string at(real);
    std::free(real);
    for (;;) {
        const auto slash = at.rfind('/');
        at.resize(slash == 0 ? 1 : slash);  // the parent directory; "/" stays "/"
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) return true;
        if (st.st_dev == d.st_dev && st.st_ino == d.st_ino) return true;
        if (at == "/") return false;
    }
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name, int refused_dir) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string path = env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::string_view rest = path;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty or relative entry names a place relative to the working directory,
        // which may be anyone's: never searched.
        if (dir.starts_with('/')) {
            std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + std::string(name);
            if (is_executable_file(candidate) && (refused_dir < 0 || !lies_below(candidate, refused_dir)))
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

asio::awaitable<std::expected<SpawnedChild, std::string>> spawn(SpawnOptions options) {
    auto plan = make_plan(options);  // reads the environment here, under its lock
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    // Started from a runtime worker: PR_SET_PDEATHSIG follows the thread that forks,
    // and a caller's thread may end long before the child should. The start is not
    // cancellable (it takes no time): a child once started always reaches the caller,
    // whose next wait then sees the cancellation.
    auto shared = std::make_shared<const SpawnPlan>(std::move(*plan));
    co_return co_await asio::co_spawn(rt::runtime(), start_on_worker(std::move(shared)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<std::expected<CommandOutput, std::string>> run(SpawnOptions options) {
    if (options.stdin_mode == Stdio::Pipe) options.stdin_mode = Stdio::Null;
    if (options.stderr_mode == Stdio::Pipe) options.stderr_mode = Stdio::Null;
    auto spawned = co_await spawn(std::move(options));
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    CommandOutput out;
    if (spawned->stdout_pipe) {
        asio::posix::stream_descriptor pipe(rt::runtime().get_executor(), spawned->stdout_pipe.release());
        boost::system::error_code ec;
        co_await asio::async_read(pipe, asio::dynamic_buffer(out.stdout_bytes),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::eof) {
            spawned->child->kill();
            (void)co_await spawned->child->wait();
            co_return std::unexpected(ec.message());
        }
    }
    auto status = co_await spawned->child->wait();
    if (!status) co_return std::unexpected(std::move(status.error()));
    out.status = *status;
    co_return out;
}

// ---------------------------------------------------------------- other processes

std::expected<ProcessRef, int> ProcessRef::open(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::unexpected(ESRCH);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) return ProcessRef(pid, UniqueFd(fd));
    const int err = errno;
    if (err != ENOSYS) return std::unexpected(err);
    // No process descriptors on this system: the id alone, if a process holds it now.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::unexpected(errno);
    return ProcessRef(pid, UniqueFd());
}

std::optional<uid_t> ProcessRef::owner() const {
    struct stat st {};
    if (::stat(fmt::format("/proc/{}", pid_).c_str(), &st) != 0) return std::nullopt;
    // Still there after the look: the entry read was this process's (its id cannot
    // have passed to another while it is there).
    if (exited()) return std::nullopt;
    return st.st_uid;
}

bool ProcessRef::exited() const {
    if (!fd_) return ::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH;
    struct pollfd p {};
    p.fd = fd_.get();
    p.events = POLLIN;
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r != 0;  // readable once it has ended (an error counts as ended)
}

bool ProcessRef::signal(int sig) const {
    if (!fd_) return ::kill(static_cast<pid_t>(pid_), sig) == 0;
    return pidfd_send(fd_.get(), sig) == 0;
}

}  // namespace orvex::process
