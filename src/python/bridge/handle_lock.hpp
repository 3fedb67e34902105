// The lock of a Python object that holds a core value used by one call at a time (a job
// handle, a tracker): calls on the object are served one after another, each holding
// the lock for its whole run.
//
//     struct JobState { py::HandleLock lock; core::Job job; };
//
//     state.lock.run([] { raise(PyExc_ValueError, "job lock poisoned"); },
//                    [&] { return py::block_on(state.job.work()); });
//
// A call that finds the lock taken waits for it with the interpreter lock released, so
// that a holder waiting without the interpreter lock (py::block_on) can always go on.
// A fault that escapes while the lock is held (any C++ exception but a pending Python
// exception: a conversion's error, Ctrl-C) poisons the lock: every later call gets the
// object's own refusal, and the flag is never cleared.
#pragma once

#include "python/bridge/ref.hpp"
#include "python/bridge/wait.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvex::py {

// Locks `mu` for the caller, waiting with the interpreter lock released, so that a
// thread holding `mu` while it waits without the interpreter lock can always go on.
inline std::unique_lock<std::mutex> lock_released(std::mutex& mu) {
    std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        GilRelease released;
        lock.lock();
    }
    return lock;
}

class HandleLock {
public:
    // Runs `body` under the lock. When the lock is poisoned, calls `refuse` instead,
    // which raises (a ValueError of the object's own, or a fault for PanicException).
    template <class Refuse, class Body>
    decltype(auto) run(Refuse&& refuse, Body&& body) {
        auto lock = lock_released(mu_);
        if (poisoned_) {
            std::forward<Refuse>(refuse)();
            throw std::logic_error("a poisoned lock's refusal returned");
        }
        try {
            return std::forward<Body>(body)();
        } catch (const error_already_set&) {
            throw;  // a Python exception: the lock stays sound
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mu_;
    bool poisoned_ = false;  // written and read under mu_
};

}  // namespace orvex::py
