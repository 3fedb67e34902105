// The one wait of every blocking call made from Python.
//
// A Python-facing function that has asynchronous work converts its arguments with the
// interpreter lock held, then calls `py::block_on(work)`, which
//   1. builds the shared runtime if needed (with the lock held, so a failure to build
//      it raises PanicException like any other fault);
//   2. starts `work` on the runtime (on a strand of its own, so that it can be
//      cancelled from outside);
//   3. RELEASES the interpreter lock while the work runs: other Python threads keep
//      running, and a server that serves HTTP from a thread of the same process can
//      answer the very request that this call is waiting for;
//   4. on the main thread, wakes every `signal_poll_interval` to take the lock back
//      briefly and run the signal handlers. When a handler raises (KeyboardInterrupt
//      for Ctrl-C by default), the work is cancelled, the call waits until the
//      cancelled work has unwound (an in-flight request is abandoned, nothing keeps
//      running behind the caller's back), and the handler's exception is raised;
//   5. takes the lock back and returns the work's result (or rethrows its exception),
//      which the caller then converts to Python objects.
//
// This is the rule for every blocking call of the module, now and in every later area
// (streams, polls, the tracer, containers, tunnels): never wait on the runtime with the
// interpreter lock held. The work itself must never touch a Python object: everything
// it needs is converted to C++ values before the wait, and its result is converted
// after it.
//
// Runtime worker threads never take the interpreter lock.
#pragma once

#include "core/runtime.hpp"
#include "python/bridge/ref.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvex::py {

// How often a wait on the main thread looks for pending signals.
inline constexpr std::chrono::milliseconds signal_poll_interval{50};

// Releases the interpreter lock for its lifetime.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

namespace detail {

// Completion flag of one piece of work, set from a runtime thread.
struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void finish(std::exception_ptr e) {
        std::lock_guard lock(mu);
        error = std::move(e);
        done = true;
        cv.notify_all();  // under the lock: the waiter may free the state once it sees `done`
    }
};

// Steps 3 to 5 above for work already started: waits for `c` with the interpreter lock
// released, running the signal handlers on the main thread. When a handler raises,
// calls `cancel` (once), waits for `c` and throws error_already_set with the handler's
// exception pending. Called and returns with the lock held.
void wait_released(Completion& c, const std::function<void()>& cancel);

template <class T>
struct Outcome : Completion {
    std::optional<T> value;
    boost::asio::cancellation_signal signal;
};

template <>
struct Outcome<void> : Completion {
    boost::asio::cancellation_signal signal;
};

}  // namespace detail

// Runs `work` to completion on the shared runtime while the calling thread waits with
// the interpreter lock released (see the top of this file). A runtime that cannot be
// had throws rt::RuntimeUnavailable, which the call frame turns into PanicException.
template <class T>
T block_on(boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto strand = asio::make_strand(rt::runtime().get_executor());
    auto outcome = std::make_shared<detail::Outcome<T>>();
    auto on_done = [outcome](std::exception_ptr e, auto&&... value) {
        if constexpr (!std::is_void_v<T>) {
            if (!e) outcome->value.emplace(std::forward<decltype(value)>(value)...);
        }
        outcome->finish(std::move(e));
    };
    asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(outcome->signal.slot(), std::move(on_done)));
    // Cancellation slots are not thread-safe: the signal is emitted on the work's strand.
    detail::wait_released(*outcome, [&strand, outcome] {
        asio::post(strand, [outcome] { outcome->signal.emit(asio::cancellation_type::terminal); });
    });
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace orvex::py
