// Background tasks of the tunnels (heartbeats, idle timers): coroutines on the shared
// runtime that outlive the call that started them and end when their handle aborts
// them (at their next suspension point) or when they return. A task runs in the process
// that started it: in a process forked from that one, its handle counts it as ended
// and never touches it (aborting does nothing there).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace orvex::tunnels {

class BackgroundTask {
public:
    // No task.
    BackgroundTask() = default;

    // Starts `work` on a strand of the shared runtime (never on the executor of the
    // calling coroutine, which may run only while its caller waits).
    static BackgroundTask spawn(boost::asio::awaitable<void> work);
    // Starts `work` on `strand`, a strand of the shared runtime that the caller chose
    // (one the task shares with the work it hands its results to, so that no thread is
    // woken between them).
    static BackgroundTask spawn_on(boost::asio::any_io_executor strand, boost::asio::awaitable<void> work);

    // Cancels the task: it ends at its next suspension point (a request in flight is
    // abandoned). Nothing for a task that has ended or for no task.
    void abort() const;
    // True once the task has ended (returned, failed or been aborted).
    bool finished() const;
    // Waits until the task has ended (at once for an ended task or for no task): true.
    // A cancellation of the waiter ends the wait at once, the task left running: false.
    // The waiter resumes on its own executor.
    boost::asio::awaitable<bool> join() const;
    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    explicit BackgroundTask(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace orvex::tunnels
