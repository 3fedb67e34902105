// Child processes: started on the shared runtime, their exit waited for without
// blocking a thread, their output pipes handed to whoever reads them.
//
// A child is started by a worker thread of the shared runtime (which lives as long as
// the process), by default with PR_SET_PDEATHSIG set to SIGKILL: when this process
// dies, however it dies, its children die with it. The child gets this process's
// environment (read through the environment lock), or one given whole, plus the
// caller's variables; its own standard streams as asked; an empty signal mask; and no
// other descriptor of this process.
//
// A child belongs to the process that started it. In a process forked from that one
// (os.fork() in Python) the handle is inert: it never signals, waits for or reaps the
// child and takes none of its locks, so a forked worker that ends never touches its
// parent's children.
//
// A child started in a process group of its own leads that group, and ending it ends
// the group: every process the child started and kept in it. The group is signalled
// through the child's pidfd where the system can (PIDFD_SIGNAL_PROCESS_GROUP, which
// also reaches the group after the child itself has been reaped), else by the group's
// id while the group's id is held by a process of ours that has not been reaped.
// Such a child that dies with this process gets a keeper: a stopped /bin/sh of ours in
// its group, whose parent-death signal (SIGCONT) wakes it to kill the whole group. So
// when this process dies, however it dies, the child gets its own parent-death signal
// (SIGKILL) and the rest of its group is killed by the keeper: Linux clears the
// parent-death signal at every fork, so nothing the child starts would get one of its
// own. A group member that leaves the group (a new group or session of its own) is out
// of reach. When this process exits normally, the group of every such child whose
// handle is still held is killed (SIGKILL), by this process only. A dropped handle of a
// child that has ended takes the keeper with it (what the child left in its group runs
// on, as the child itself would).
//
// The exit is watched through a pidfd (a descriptor that becomes readable when the
// child ends), so a wait is an ordinary asynchronous wait on the runtime; without one
// the status is looked at every 10 milliseconds. The child is reaped here, under the
// child's own lock, so a signal is never sent to a process id (or a process group)
// that has been reaped (and perhaps reused). A child whose last handle goes away
// unreaped is reaped in the background when it ends; it is not killed.
//
// Processes that are not children (the listeners that free a port) are held by a
// ProcessRef: a process descriptor opened at once, through which the owner is checked
// and every signal goes, so a process id reused meanwhile is never hit.
//
// Errors are the system's texts ("No such file or directory"); callers wrap them in
// errors of their own.
#pragma once

#include "core/base/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace orvex::process {

using orvex::UniqueFd;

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
    // Set in the child on top of its environment (a name given here wins).
    std::vector<std::pair<std::string, std::string>> env;
    Stdio stdin_mode = Stdio::Inherit;  // Pipe counts as Null
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;

    // The file run, when it is not args[0] (which is then only the name the program
    // sees); taken as it is, not looked up on PATH.
    std::optional<std::string> program;
    // The child's whole environment ("NAME=value" texts) instead of this process's;
    // `env` is still set over it.
    std::optional<std::vector<std::string>> environment;
    // The child's working directory: this process's, a path, or the descriptor of an
    // open directory (which must stay open until the spawn has returned).
    std::variant<std::monostate, std::string, int> working_dir;
    // A process group of its own (its id the child's pid), so that signal_group and
    // wait_or_kill_group reach every process the child starts and keeps in it. With
    // die_with_parent, the group gets its keeper and is killed when this process exits.
    bool new_process_group = false;
    // Joins the existing process group of this id instead (ignored with
    // new_process_group).
    std::optional<std::uint32_t> join_group;
    // Every signal at its default disposition; otherwise SIGPIPE and SIGXFSZ only (the
    // ones this process may ignore, as Python does SIGPIPE; an ignored disposition
    // would survive exec).
    bool all_signals_default = false;
    // Killed (SIGKILL) when this process dies.
    bool die_with_parent = true;
    // Whether the exit is watched through a pidfd; false looks every 10 milliseconds
    // (as on a system without pidfds).
    bool process_descriptor = true;
};

// One started child, shared by its owner and by whoever waits for it.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    ChildProcess(std::uint32_t pid, UniqueFd pidfd, bool own_group = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The operating-system process id; none once the child has been reaped.
    std::optional<std::uint32_t> pid() const;
    // The id it had, reaped or not.
    std::uint32_t original_pid() const { return pid_; }
    // True in the process that started it; false in a process forked from that one,
    // where every operation below does nothing (a wait fails, nothing is sent).
    bool ours() const;

    // The exit status when the child has ended (it is reaped now if it was not yet),
    // none while it runs, or the system's text when the check fails.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();

    // Sends `sig` unless the child has been reaped; false when nothing was sent.
    bool signal(int sig);
    bool kill() { return signal(SIGKILL); }
    // Sends `sig` to the child's process group (the child alone when it was not started
    // in a group of its own, and then not once it has been reaped); false when nothing
    // was sent. The group is reached after the child has been reaped too, as long as it
    // can be reached safely (see above).
    bool signal_group(int sig);

    // Waits until the child ends. Cancelling the wait (its coroutine's cancellation)
    // ends it with the text "wait cancelled"; the child is not touched.
    boost::asio::awaitable<std::expected<ExitStatus, std::string>> wait();
    // The same for at most `limit` (none: no limit); none when the time ran out.
    boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_for(
        std::optional<std::chrono::nanoseconds> limit);
    // Waits for at most `limit`; when the time runs out, the child's process group is
    // killed (SIGKILL) and the child reaped before this returns none. Cancelled, it does
    // the same and then lets the cancellation go on (operation_aborted is thrown).
    // Awaited by a coroutine that is cancelled already, it throws before it starts (as
    // every co_await then does): such a caller ends the group itself (end_group).
    boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_or_kill_group(
        std::chrono::nanoseconds limit);
    // Kills the child's process group (the child alone when it has none of its own) and
    // reaps the child, blocking this thread for the moment a killed child takes to end.
    // For the ways out on which no asynchronous wait can run any more.
    void end_group();

    // The group's keeper (start_child sets it, once, before the child is handed out).
    void set_keeper(std::shared_ptr<ChildProcess> keeper) { keeper_ = std::move(keeper); }

private:
    // waitpid(WNOHANG) under mu_.
    std::expected<std::optional<ExitStatus>, std::string> try_wait_locked();
    // Signals the group under mu_ (own_group_ only).
    bool signal_group_locked(int sig);
    // True while the child is running or a zombie of ours (its id cannot be reused).
    bool unreaped() const;

    const std::uint32_t pid_;
    const bool own_group_;
    const pid_t owner_;  // the process that started it
    // -1 when the system offers none (then waits poll the status). A group's leader
    // keeps it after it has been reaped, for signals to the group.
    UniqueFd pidfd_;
    std::shared_ptr<ChildProcess> keeper_;  // a group's stopped keeper, or none
    mutable std::mutex mu_;
    std::optional<ExitStatus> status_;  // set once reaped
    std::optional<std::string> lost_;   // the child was reaped by someone else (ECHILD)
};

struct SpawnedChild {
    std::shared_ptr<ChildProcess> child;
    UniqueFd stdout_pipe;  // the read ends of the Pipe streams
    UniqueFd stderr_pipe;
};

// The absolute path of the first executable regular file named `name` (links
// followed) in the directories of PATH, read through the environment lock at the call
// (/usr/local/bin:/usr/bin:/bin when PATH is unset). Only absolute entries count: an
// empty or relative one (the working directory, which may be anyone's) is skipped. With
// `refused_dir` (an open directory's descriptor), a file that lies in that directory or
// below it, once every link is resolved, is passed over as well.
std::optional<std::string> find_on_path(std::string_view name, int refused_dir = -1);

// Starts a child on a worker thread of the shared runtime. A failure to start it (the
// program missing or not executable, the working directory unusable, no pipes) is the
// system's text ("No such file or directory").
boost::asio::awaitable<std::expected<SpawnedChild, std::string>> spawn(SpawnOptions options);

// The output of a command run to its end.
struct CommandOutput {
    ExitStatus status;
    std::string stdout_bytes;  // only with stdout_mode Pipe; stderr is never captured here
};

// Runs a command to its end: its standard output read whole (when piped), its standard
// error as the options say (Pipe counts as Null). Errors as spawn, or the text of a
// failed read or wait.
boost::asio::awaitable<std::expected<CommandOutput, std::string>> run(SpawnOptions options);

// Another process (not necessarily a child), held by a process descriptor opened at
// once: signals go through it, so they reach that process or nothing, never a later
// holder of its id. Where the system has no process descriptors (before Linux 5.3),
// the process is held by its id alone.
class ProcessRef {
public:
    // The descriptor of the process `pid` now; the system's error number when there is
    // none (ESRCH: no such process).
    static std::expected<ProcessRef, int> open(std::uint32_t pid);

    std::uint32_t pid() const { return pid_; }
    // The user that owns it (the owner of its /proc entry), read while the descriptor
    // shows the process still there, so that the entry read was its own; none once it
    // has ended.
    std::optional<uid_t> owner() const;
    // True once it has ended.
    bool exited() const;
    // Sends `sig`; false when nothing was sent (it has ended, or may not be signalled).
    bool signal(int sig) const;

private:
    ProcessRef(std::uint32_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
    std::uint32_t pid_;
    UniqueFd fd_;  // -1: held by its id alone
};

}  // namespace orvex::process
