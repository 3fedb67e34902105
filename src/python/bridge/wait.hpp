// The one wait of every blocking call made from Python.
//
// A Python-facing function that has asynchronous work converts its arguments with the
// interpreter lock held, then calls `py::block_on(work)`, which
//   1. builds the shared runtime if needed (with the lock held, so a failure to build
//      it raises PanicException like any other fault);
//   2. starts `work` (unless a signal handler raised earlier in the call, or raises now:
//      then nothing of it runs, and the call ends with the handler's exception): its
//      steps run on the calling thread, its I/O and timers on the shared runtime (see
//      CallerQueue below); I/O started from the calling thread may be waited for by
//      that thread itself (rt::LentWait), so that an answer wakes it directly;
//   3. RELEASES the interpreter lock while the work runs: other Python threads keep
//      running, and a server that serves HTTP from a thread of the same process can
//      answer the very request that this call is waiting for. The work's first steps
//      run at once, one after the other, on the calling thread; work that never waits
//      for anything (a store that answers at once, a lock that is free) is done there
//      and then, and the call returns without sleeping or waking anyone. As soon as the
//      work waits for something (I/O, a timer, a lock that is held), the call waits as
//      described next;
//   4. on the main thread, wakes every `signal_poll_interval` to take the lock back
//      briefly and run the signal handlers. When a handler raises (KeyboardInterrupt
//      for Ctrl-C by default), the work is cancelled, the call waits until the
//      cancelled work has unwound (an in-flight request is abandoned, nothing keeps
//      running behind the caller's back), and the handler's exception is raised.
//      The same holds while a step of the work runs long on the calling thread itself,
//      first steps included: the step looks for its caller now and then
//      (rt::interrupted, core/base/interrupt.hpp), and the wait's watch (SignalWatch) runs
//      the handlers at the same pace; one that raises stops the step, which ends with
//      an error and does nothing more, and the call ends as above;
//   5. takes the lock back and returns the work's result (or rethrows its exception),
//      which the caller then converts to Python objects.
// A step of the work that writes a line for the user (a progress line, lines.hpp) ends
// the stretch of the wait at once: the wait takes the lock back, writes the line to
// sys.stderr (or sys.stdout) on the calling thread, and goes on, so that the lines
// appear while the call runs, in the order written.
//
// This is the rule for every blocking call of the module, now and in every later area
// (streams, polls, the tracer, containers, tunnels): never wait on the runtime with the
// interpreter lock held. The work itself must never touch a Python object: everything
// it needs is converted to C++ values before the wait, and its result is converted
// after it.
//
// Runtime worker threads never take the interpreter lock. Work that must outlive the call
// (a long-lived task) is spawned on rt::runtime() itself, never on the executor of the
// waited-for work: that executor runs only while its caller waits.
#pragma once

#include "core/base/interrupt.hpp"
#include "core/base/runtime.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/ref.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex::py {

// How often a wait on the main thread looks for pending signals.
inline constexpr std::chrono::milliseconds signal_poll_interval{50};

// Releases the interpreter lock for its lifetime (and clears the thread's mark of
// holding it, frame.hpp, meanwhile).
//
// Taking the lock back is where CPython ends a thread other than the finalizing one
// once the interpreter finalizes: PyEval_RestoreThread does not return, the thread is
// unwound (abi::__forced_unwind) up to its start. The destructor lets that unwind
// through (noexcept(false)); the object layer's take_lock_back marks the thread as one
// without the interpreter (ref.hpp), so that nothing on the way out touches a Python
// object, and as one inside the module's work until it has ended (what the unwind
// destroys may be in a library that the C exit handlers tear down: runtime.hpp, the end
// of the process). A GilRelease must therefore never end while another exception
// unwinds the stack (two at once abort): keep what may throw inside its scope from
// escaping it.
class GilRelease {
public:
    GilRelease() : held_(detail::t_interpreter_held), state_(PyEval_SaveThread()) { detail::t_interpreter_held = false; }
    ~GilRelease() noexcept(false) {
        take_lock_back(state_);
        detail::t_interpreter_held = held_;
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    bool held_;
    PyThreadState* state_;
};

namespace detail {

// The failure of a call that a signal handler's fork left under way in the child.
inline constexpr std::string_view inherited_call_text =
    "the call was under way when this process was forked from its parent (by code that ran during the call, "
    "such as a signal handler), and cannot go on in this process: make the call again here";

// The run queue of a waiting thread. The waited-for work runs on the thread that waits
// for it (with the interpreter lock released): its handlers are queued here and run by
// that thread, while the I/O and timers it starts are driven by the shared runtime,
// whose threads queue the completions back here. A round trip thus costs one hand-off
// to the runtime and one back, and the work is cancelled on the thread it runs on.
// While it has nothing to run, the waiting thread sleeps in its lent wait
// (rt::LentWait, current while it runs the work): sockets that the work's I/O lends to
// it wake it directly, and their events are handled on this thread, with no hand-off.
//
// Handlers queued by the waiting thread itself while it runs the call (the work's own
// next steps) go to a list of that thread's alone: no lock, no wake. Each thread keeps
// one queue for its calls and reuses it when nothing of an earlier call still holds it
// (a late handler or an executor kept somewhere gets a queue of its own next time).
class CallerQueue : public std::enable_shared_from_this<CallerQueue> {
public:
    CallerQueue() = default;
    CallerQueue(const CallerQueue&) = delete;
    CallerQueue& operator=(const CallerQueue&) = delete;

    // The queue of one call from the calling thread, opened (its lent wait current).
    static std::shared_ptr<CallerQueue> open_for_this_thread();

    void push(std::move_only_function<void()> handler);

    // Marks the work as finished (called by the work's completion, on any thread).
    void finish(std::exception_ptr error);

    // Runs the handlers that the waiting thread queued itself, one after the other,
    // until the work has finished, none is left or a handler from another thread is
    // waiting (so that neither kind can starve the other); true when the work has
    // finished.
    bool run_own();
    // Runs queued handlers until the work has finished or `limit` has passed without
    // anything to run; true when the work has finished.
    bool run_for(std::chrono::steady_clock::duration limit);
    // Runs queued handlers until the work has finished.
    void run();
    // Runs queued handlers until the work has finished (true) or a handler has written a
    // line for the caller to hand on (false; core/base/diagnostics.hpp). run_own and run_for
    // return after such a handler too.
    bool run_until_lines();

    bool finished() const { return done_; }
    std::exception_ptr error() const { return error_; }

    // Ends the call: the sockets still lent to its wait go back to the runtime's
    // reactor, and the thread no longer runs this queue (idempotent).
    void close();

    // Drops a call that a forked child inherited (the fork came from Python code that
    // the waiting thread ran during the call: a signal handler, a finalizer): its work
    // belongs to the parent (its I/O, timers and locks are the parent's runtime's), so
    // nothing of it is run, cancelled or closed here. The queue is kept as it is, never
    // destroyed, and the thread no longer runs it; `close` does nothing after this.
    void abandon();

private:
    // On the waiting thread while it runs this queue's call.
    bool owned_here() const;
    void notify();
    bool reusable();

    std::shared_ptr<rt::LentWait> lent_;  // null when none could be made: plain sleeps then
    std::optional<rt::LentWait::Scope> scope_;  // the lent wait current while the call runs
    CallerQueue* outer_ = nullptr;              // the thread's running queue before this call
    bool open_ = false;
    // The waiting thread's own handlers: pushed and run by it alone.
    std::vector<std::move_only_function<void()>> own_;
    std::size_t own_next_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> ready_;  // from other threads, under mu_
    std::atomic<bool> foreign_{false};                   // ready_ holds a handler
    std::atomic<bool> done_{false};  // set after error_
    std::exception_ptr error_;
};

// Closes the queue's call when it goes (on the way out of `block_on` by an exception;
// `wait_released` closes it as soon as the work has ended).
struct CallerQueueClose {
    CallerQueue* queue;
    ~CallerQueueClose() { queue->close(); }
};

// The executor of work waited for by `block_on`: handlers go to the waiting thread's
// queue; the execution context (timers, sockets) is the shared runtime.
class CallerExecutor {
public:
    CallerExecutor(std::shared_ptr<CallerQueue> queue, boost::asio::execution_context& context) noexcept
        : queue_(std::move(queue)), context_(&context) {}

    template <class F>
    void execute(F&& f) const {
        queue_->push(std::move_only_function<void()>(std::forward<F>(f)));
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
        return {};
    }
    CallerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ == b.queue_; }
    friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ != b.queue_; }

private:
    std::shared_ptr<CallerQueue> queue_;
    boost::asio::execution_context* context_;
};

// True on the interpreter's main thread, the one that runs the signal handlers (with
// the interpreter lock held; runs no Python code).
bool on_signal_thread();

// Learns which thread is the interpreter's main one (at the import, on the importing
// thread), without running Python code.
void learn_main_thread() noexcept;

// The watch of a call's long steps on the main thread (core/base/interrupt.hpp). Every
// `signal_poll_interval` of a step that looks for its caller, it takes the interpreter
// lock back briefly and runs the signal handlers, as the wait does between the steps.
// A handler that raises stops the work: its exception is kept for the end of the call,
// and `cancel` (when given) is called at once, on this thread, where the work runs.
// Made with the interpreter lock held; asked while a GilRelease has released it.
class SignalWatch final : public rt::InterruptWatch {
public:
    explicit SignalWatch(const std::function<void()>* cancel = nullptr) : state_(PyThreadState_Get()), cancel_(cancel) {}
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool interrupted() override;
    bool stopped() const { return stopped_; }
    // Stopped because a handler forked and this is the child.
    bool forked() const { return forked_; }
    // With the lock held: the kept exception pending again, for error_already_set.
    void restore() { raised_.restore(); }
    // With the lock held: the kept exception, taken.
    Pending take() { return std::move(raised_); }

private:
    PyThreadState* state_;
    const std::function<void()>* cancel_;
    std::chrono::steady_clock::time_point next_{};  // the first look is one interval after the first question
    const std::uint64_t generation_ = rt::fork_generation();
    bool stopped_ = false;
    bool forked_ = false;
    Pending raised_;  // what the handler raised
};

// Steps 3 to 5 above for work already started on `queue`: runs it with the interpreter
// lock released, first its steps at hand one after the other (work that never waits
// ends there), then, once it waits, running the signal handlers on the main thread
// between its steps (and, through a SignalWatch, within its long steps). When a
// handler raises, calls `cancel` (once, on this thread, where the work runs), runs the
// work to its end and throws error_already_set with the handler's exception pending.
// When a handler forked and this is the child, the call is dropped there (`abandon`)
// and fails at once: rt::InheritedState (RuntimeError), or the handler's exception.
// Called and returns with the lock held.
void wait_released(CallerQueue& queue, const std::function<void()>& cancel);

// The runner of the core's long steps (core/base/interrupt.hpp): with the interpreter lock
// held, the step runs with it released and answering Ctrl-C as run_released does below;
// what a signal handler raised meanwhile is kept for the end of the call
// (keep_for_call_end). Installed at the import.
void run_long_step(void (*step)(void*), void* context);

// Lets asio keep the memory of the work's handlers and coroutine frames for reuse on the
// waiting thread while it waits, as it does on the runtime's own threads (a cache per
// thread, kept between calls).
class HandlerMemory : boost::asio::detail::thread_context {
public:
    HandlerMemory() : scope_(this, cache()) {}
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

private:
    static boost::asio::detail::thread_info_base& cache();
    thread_call_stack::context scope_;
};

template <class T>
struct Outcome {
    std::optional<T> value;
};

template <>
struct Outcome<void> {};

}  // namespace detail

// Runs `f`, synchronous work that touches no Python object, with the interpreter lock
// released, answering Ctrl-C within its long steps as a wait does (a step that looks
// for its caller stops once a signal handler raises, and the handler's exception is
// raised here, whatever `f` returned).
template <class F>
auto run_released(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::optional<detail::SignalWatch> watch;
    if (detail::on_signal_thread()) watch.emplace();
    std::optional<detail::Outcome<R>> out;
    {
        GilRelease released;
        rt::InterruptScope answering(watch ? &*watch : nullptr);
        if constexpr (std::is_void_v<R>) {
            f();
            out.emplace();
        } else {
            out.emplace(detail::Outcome<R>{std::optional<R>(f())});
        }
    }
    if (watch && watch->stopped()) {
        watch->restore();
        if (watch->forked() && !PyErr_Occurred()) throw rt::InheritedState(std::string(detail::inherited_call_text));
        throw error_already_set{};
    }
    if constexpr (!std::is_void_v<R>) return std::move(*out->value);
}

// Runs `work` to completion while the calling thread waits with the interpreter lock
// released (see the top of this file). A runtime that cannot be had throws
// rt::RuntimeUnavailable, which the call frame turns into PanicException.
template <class T>
T block_on(boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    end_call_if_stopped();  // a handler raised during an earlier step: nothing more starts
    detail::HandlerMemory memory;
    std::shared_ptr<detail::CallerQueue> queue = detail::CallerQueue::open_for_this_thread();
    detail::CallerQueueClose closing{queue.get()};
    detail::Outcome<T> outcome;
    asio::cancellation_signal signal;
    {
        detail::CallerExecutor executor(queue, rt::runtime());
        auto on_done = [queue, &outcome](std::exception_ptr e, auto&&... value) {
            if constexpr (!std::is_void_v<T>) {
                if (!e) outcome.value.emplace(std::forward<decltype(value)>(value)...);
            }
            queue->finish(std::move(e));
        };
        // Runs nothing of the work yet: its first step is queued for the wait below.
        asio::co_spawn(executor, std::move(work), asio::bind_cancellation_slot(signal.slot(), std::move(on_done)));
    }
    detail::wait_released(*queue, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    if (queue->error()) std::rethrow_exception(queue->error());
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace orvex::py
