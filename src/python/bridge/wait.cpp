#include "python/bridge/wait.hpp"

namespace orvex::py::detail {
namespace {

// The identity of the interpreter's main thread, the only thread on which signal
// handlers run. Read once, with the interpreter lock held; 0 when it cannot be read
// (then every wait looks for signals, which is harmless elsewhere: the check does
// nothing off the main thread).
unsigned long main_thread_ident() {
    static const unsigned long ident = [] {
        unsigned long id = 0;
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        PyObject* value = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        if (value && PyLong_Check(value)) id = PyLong_AsUnsignedLong(value);
        Py_XDECREF(value);
        Py_XDECREF(main);
        Py_XDECREF(threading);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            id = 0;
        }
        return id;
    }();
    return ident;
}

}  // namespace

CallerQueue::CallerQueue() : lent_(rt::LentWait::open_for_this_thread()) {}

boost::asio::detail::thread_info_base& HandlerMemory::cache() {
    thread_local boost::asio::detail::thread_info_base memory;
    return memory;
}

void CallerQueue::notify() {
    if (lent_) lent_->wake();
    else cv_.notify_one();
}

void CallerQueue::push(std::move_only_function<void()> handler) {
    {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(handler));
    }
    notify();
}

void CallerQueue::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mu_);
        error_ = std::move(error);
        done_ = true;
    }
    notify();
}

void CallerQueue::close() {
    if (lent_) lent_->close();
}

bool CallerQueue::run_for(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<rt::LentWait::Scope> scope;
    if (lent_) scope.emplace(lent_);
    std::unique_lock lock(mu_);
    for (;;) {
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
            lock.lock();
            continue;
        }
        auto handler = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        handler();
        lock.lock();
    }
}

void CallerQueue::run() {
    while (!run_for(std::chrono::hours(1))) {
    }
}

void wait_released(CallerQueue& queue, const std::function<void()>& cancel) {
    const unsigned long main_ident = main_thread_ident();
    const bool watch_signals = main_ident == 0 || PyThread_get_thread_ident() == main_ident;
    for (;;) {
        {
            GilRelease released;
            if (!watch_signals) {
                queue.run();
                queue.close();
                return;
            }
            if (queue.run_for(signal_poll_interval)) {
                queue.close();
                return;
            }
        }
        // Lock held again: run the handlers. One that raises ends the call.
        if (PyErr_CheckSignals() < 0) {
            GilRelease released;
            cancel();
            queue.run();  // the cancelled work unwinds; its own outcome is dropped
            queue.close();
            break;
        }
    }
    throw error_already_set{};
}

}  // namespace orvex::py::detail
