// Child processes of the tunnel code: started on the shared runtime, their exit waited
// for without blocking a thread, their output pipes handed to whoever reads them.
//
// A child is started by a worker thread of the shared runtime (which lives as long as
// the process), with PR_SET_PDEATHSIG set to SIGKILL: when this process dies, however
// it dies, its children die with it. The child gets this process's environment (read
// through the environment lock) plus the caller's variables, its own standard streams
// as asked, and no other descriptor of this process.
//
// The exit is watched through a pidfd (a descriptor that becomes readable when the
// child ends), so a wait is an ordinary asynchronous wait on the runtime; the child is
// reaped here, under the child's own lock, so a signal is never sent to a process id
// that has been reaped (and perhaps reused). A child whose last handle goes away
// unreaped is reaped in the background when it ends; it is not killed.
#pragma once

#include "core/tunnels/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex::tunnels {

// An owned file descriptor (closed when it goes).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
    bool signaled = false;
    int value = 0;  // the exit code (0 to 255), or the signal's number
    bool core_dumped = false;

    static ExitStatus from_wait_status(int status);

    // As Python's subprocess reports it: the exit code, or minus the signal's number.
    int code() const { return signaled ? -value : value; }
    bool success() const { return !signaled && value == 0; }
    // "exit status: 1"; "signal: 9 (SIGKILL)", followed by " (core dumped)" when so.
    std::string to_string() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What becomes of one standard stream of the child.
enum class Stdio : std::uint8_t { Inherit, Null, Pipe };

struct SpawnOptions {
    // The program (a path, or a name looked up on PATH) and its arguments.
    std::vector<std::string> args;
    // Set in the child on top of this process's environment (a name given here wins).
    std::vector<std::pair<std::string, std::string>> env;
    Stdio stdin_mode = Stdio::Inherit;  // Pipe counts as Null
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
};

// One started child, shared by its owner and by whoever waits for it.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    ChildProcess(std::uint32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The operating-system process id; none once the child has been reaped.
    std::optional<std::uint32_t> pid() const;
    // The id it had, reaped or not.
    std::uint32_t original_pid() const { return pid_; }

    // The exit status when the child has ended (it is reaped now if it was not yet),
    // none while it runs, or the system's text when the check fails.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();

    // Sends `sig` unless the child has been reaped; false when nothing was sent.
    bool signal(int sig);
    bool kill() { return signal(SIGKILL); }

    // Waits until the child ends. Cancelling the wait (its coroutine's cancellation)
    // ends it with the text "wait cancelled"; the child is not touched.
    boost::asio::awaitable<std::expected<ExitStatus, std::string>> wait();
    // The same for at most `limit` (none: no limit); none when the time ran out.
    boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_for(
        std::optional<std::chrono::nanoseconds> limit);

private:
    // waitpid(WNOHANG) under mu_.
    std::expected<std::optional<ExitStatus>, std::string> try_wait_locked();

    const std::uint32_t pid_;
    UniqueFd pidfd_;  // -1 when the system offers none (then waits poll the status)
    mutable std::mutex mu_;
    std::optional<ExitStatus> status_;  // set once reaped
    std::optional<std::string> lost_;   // the child was reaped by someone else (ECHILD)
};

struct SpawnedChild {
    std::shared_ptr<ChildProcess> child;
    UniqueFd stdout_pipe;  // the read ends of the Pipe streams
    UniqueFd stderr_pipe;
};

// The first executable regular file named `name` in the directories of PATH (read
// through the environment lock; an empty entry is the working directory).
std::optional<std::string> find_on_path(std::string_view name);

// Starts a child on a worker thread of the shared runtime. A failure to start it
// (the program missing or not executable, no pipes) is TunnelError::Process with the
// system's text ("No such file or directory").
boost::asio::awaitable<TunnelResult<SpawnedChild>> spawn_child(SpawnOptions options);

// The output of a command run to its end.
struct CommandOutput {
    ExitStatus status;
    std::string stdout_bytes;  // only with stdout_mode Pipe; stderr is never captured here
};

// Runs a command to its end: its standard output read whole (when piped), its standard
// error as the options say (Pipe counts as Null). Errors as spawn_child, or
// TunnelError::Process with the text of a failed read or wait.
boost::asio::awaitable<TunnelResult<CommandOutput>> run_command(SpawnOptions options);

}  // namespace orvex::tunnels
