#include "python/bridge/wait.hpp"

#include "core/base/diagnostics.hpp"
#include "python/bridge/lines.hpp"

#include <sys/types.h>
#include <unistd.h>

namespace orvex::py::detail {
namespace {

// The identity of the interpreter's main thread, the only thread on which signal
// handlers run, and the fork generation it was learned in. It is learned without
// running Python code (which a pending signal could break): the main thread is the
// process's first thread (its thread id is the process id) in every program that runs
// the interpreter on that thread, and in a forked child the thread that forked, which is
// the child's first thread and which the interpreter makes its main thread. It is
// learned at the import when the importing thread is that thread, else by that thread's
// first call; until then no thread knows, and each one watches for signals. Guarded by
// the interpreter lock.
unsigned long g_main_ident = 0;
std::uint64_t g_main_generation = ~std::uint64_t{0};

unsigned long main_thread_ident() {
    if (g_main_generation != rt::fork_generation()) learn_main_thread();
    return g_main_generation == rt::fork_generation() ? g_main_ident : 0;
}

}  // namespace

void learn_main_thread() noexcept {
    if (::gettid() != ::getpid()) return;
    g_main_ident = PyThread_get_thread_ident();
    g_main_generation = rt::fork_generation();
}

bool on_signal_thread() {
    const unsigned long main_ident = main_thread_ident();
    return main_ident != 0 && PyThread_get_thread_ident() == main_ident;
}

bool SignalWatch::interrupted() {
    if (stopped_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (next_ == std::chrono::steady_clock::time_point{}) {
        next_ = now + signal_poll_interval;
        return false;
    }
    if (now < next_) return false;
    // The step's thread is the main thread, which the interpreter never ends on the way
    // back to its lock (it is the one that finalizes).
    take_lock_back(state_);
    detail::t_interpreter_held = true;
    const bool raised = attempt::check_signals() < 0;
    if (raised) raised_ = Pending::take();
    detail::t_interpreter_held = false;
    state_ = PyEval_SaveThread();
    next_ = std::chrono::steady_clock::now() + signal_poll_interval;
    if (rt::fork_generation() != generation_) {
        // A handler forked and this is the child: the step is the parent's work and
        // goes no further here (its cancellation is the parent's too).
        stopped_ = true;
        forked_ = true;
    } else if (raised) {
        stopped_ = true;
        if (cancel_ && *cancel_) (*cancel_)();
    }
    return stopped_;
}

void run_long_step(void (*step)(void*), void* context) {
    if (!interpreter_lock_held()) {
        step(context);  // in a wait already (its watch answers), or on a thread of the runtime
        return;
    }
    std::optional<SignalWatch> watch;
    if (on_signal_thread()) watch.emplace();
    {
        GilRelease released;
        rt::InterruptScope answering(watch ? &*watch : nullptr);
        step(context);  // throws nothing (rt::long_step carries its exceptions across)
    }
    if (!watch || !watch->stopped()) return;
    Pending raised = watch->take();
    if (!raised && watch->forked()) {
        // A handler forked and this is the child, where the call goes no further.
        set_error_text(PyExc_RuntimeError, std::string(inherited_call_text).c_str());
        raised = Pending::take();
    }
    keep_for_call_end(std::move(raised));
}

// The queue whose call the thread runs now (null between calls).
thread_local CallerQueue* running_here = nullptr;

namespace {
// The thread's recycled handler memory, and its queue, kept between its calls.
thread_local boost::asio::detail::thread_info_base handler_memory;
thread_local std::shared_ptr<CallerQueue> kept_queue;

const rt::ThreadStateMaker make_queue{[] {
    rt::use(&handler_memory);
    rt::use(&kept_queue);
}};
}  // namespace

boost::asio::detail::thread_info_base& HandlerMemory::cache() { return handler_memory; }

bool CallerQueue::reusable() {
    std::lock_guard lock(mu_);
    return !open_ && own_.empty() && ready_.empty();
}

std::shared_ptr<CallerQueue> CallerQueue::open_for_this_thread() {
    std::shared_ptr<CallerQueue>& kept = kept_queue;
    // Held by nothing but this thread: no handler or executor of an earlier call is left.
    if (!kept || kept.use_count() != 1 || !kept->reusable()) kept = std::make_shared<CallerQueue>();
    CallerQueue& q = *kept;
    q.done_ = false;
    q.error_ = nullptr;
    q.lent_ = rt::LentWait::open_for_this_thread();
    if (q.lent_) q.scope_.emplace(q.lent_);
    q.outer_ = std::exchange(running_here, &q);
    q.open_ = true;
    return kept;
}

bool CallerQueue::owned_here() const { return running_here == this; }

void CallerQueue::notify() {
    if (lent_) lent_->wake();
    else cv_.notify_one();
}

void CallerQueue::push(std::move_only_function<void()> handler) {
    if (owned_here()) {
        own_.push_back(std::move(handler));
        return;
    }
    {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(handler));
        foreign_.store(true, std::memory_order_relaxed);
    }
    notify();
}

void CallerQueue::finish(std::exception_ptr error) {
    if (owned_here()) {
        error_ = std::move(error);
        done_ = true;
        return;
    }
    {
        std::lock_guard lock(mu_);
        error_ = std::move(error);
        done_ = true;
    }
    notify();
}

void CallerQueue::abandon() {
    if (!open_) return;
    open_ = false;
    running_here = std::exchange(outer_, nullptr);
    scope_.reset();  // the thread's lent wait before this call is current again; `lent_` keeps this one
    rt::leave_inherited(shared_from_this());
}

void CallerQueue::close() {
    if (!open_) return;
    open_ = false;
    running_here = std::exchange(outer_, nullptr);
    scope_.reset();
    if (lent_) lent_->close();
}

bool CallerQueue::run_own() {
    if (!done_ && own_next_ < own_.size()) {
        rt::WorkStep step;  // none starts once the process ends (runtime.hpp)
        const std::uint64_t lines = diag::written_here();
        while (!done_ && own_next_ < own_.size() && !foreign_.load(std::memory_order_relaxed) &&
               diag::written_here() == lines) {
            // Taken out first: the handler may queue more (and so move the list).
            auto handler = std::move(own_[own_next_++]);
            handler();
        }
    }
    if (own_next_ == own_.size()) {
        own_.clear();
        own_next_ = 0;
    }
    return done_;
}

bool CallerQueue::run_for(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::uint64_t lines = diag::written_here();
    for (;;) {
        if (run_own()) return true;
        if (diag::written_here() != lines) return false;  // a line to hand on first
        std::unique_lock lock(mu_);
        if (done_) return true;
        if (ready_.empty()) {
            if (!lent_) {
                if (!cv_.wait_until(lock, deadline, [&] { return done_ || !ready_.empty(); })) return false;
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // A wake that comes between here and the sleep makes the sleep return at once.
            lock.unlock();
            lent_->wait(deadline);  // handles the lent sockets that became ready
            continue;
        }
        auto handler = std::move(ready_.front());
        ready_.pop_front();
        if (ready_.empty()) foreign_.store(false, std::memory_order_relaxed);
        lock.unlock();
        rt::WorkStep step;
        handler();
    }
}

void CallerQueue::run() {
    while (!run_for(std::chrono::hours(1))) {
    }
}

bool CallerQueue::run_until_lines() {
    const std::uint64_t lines = diag::written_here();
    while (!run_for(std::chrono::hours(1)))
        if (diag::written_here() != lines) return false;
    return true;
}

void wait_released(CallerQueue& queue, const std::function<void()>& cancel) {
    // A fork by a signal handler that runs below leaves the call in the child too.
    const std::uint64_t generation = rt::fork_generation();
    const bool on_main = on_signal_thread();
    // A thread that cannot tell whether it is the main one yet looks for signals too.
    const bool watch_signals = on_main || main_thread_ident() == 0;
    // A thread that answers signals keeps itself free for them: a step of the work that
    // may run long runs on the runtime's threads instead (rt::StayFree), or looks for
    // its caller meanwhile (rt::interrupted) where it runs here.
    std::optional<rt::StayFree> stay_free;
    if (watch_signals) stay_free.emplace();
    std::optional<SignalWatch> watch;
    if (on_main) watch.emplace(&cancel);
    auto stopped = [&] { return watch && watch->stopped(); };
    bool first = true;
    try {
        for (;;) {
            bool done = false;
            {
                GilRelease released;
                rt::InterruptScope answering(watch ? &*watch : nullptr);
                // The work's first steps, at once: work that never waits ends here.
                const std::uint64_t lines = diag::written_here();
                if (first) {
                    first = false;
                    done = queue.run_own();
                }
                if (!done && !stopped() && diag::written_here() == lines) {
                    if (!watch_signals) {
                        done = queue.run_until_lines();
                    } else {
                        done = queue.run_for(signal_poll_interval);
                    }
                }
                if (done && !stopped()) {
                    queue.close();
                    return;
                }
            }
            // Lock held again: hand on the lines that the work wrote (lines.hpp), then
            // run the signal handlers. A write or a handler that raises ends the call, as
            // one that raised within a step of the work did already.
            const bool raised = stopped() || !write_call_lines() || attempt::check_signals() < 0;
            if (rt::fork_generation() != generation) {
                // A handler forked and this is the child: the work is the parent's.
                queue.abandon();
                if (stopped()) watch->restore();
                if (PyErr_Occurred()) throw error_already_set{};
                throw rt::InheritedState(std::string(inherited_call_text));
            }
            if (raised) {
                {
                    GilRelease released;
                    rt::InterruptScope answering(watch ? &*watch : nullptr);
                    if (!stopped()) cancel();  // else cancelled by the watch already
                    queue.run();  // the cancelled work unwinds; its own outcome is dropped
                    queue.close();
                }
                if (stopped()) watch->restore();
                break;
            }
        }
    } catch (abi::__forced_unwind&) {
        // The interpreter finalizes and ended this thread as it took the lock back. The
        // work must not outlive the call: its arguments, its result and its cancellation
        // live on this thread's stack, which goes now. It is ended here as a cancelled
        // wait ends it (the work touches no Python object: no lock is needed for that).
        if (!queue.finished()) {
            cancel();
            queue.run();
        }
        queue.close();
        throw;
    }
    throw error_already_set{};
}

}  // namespace orvex::py::detail
