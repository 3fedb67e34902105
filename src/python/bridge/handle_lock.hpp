// The lock of a Python object that holds a core value used by one call at a time (a job
// handle, a stream, a tracker): calls on the object are served one after another, each
// holding the lock for its whole run.
//
//     struct JobState { py::HandleLock lock{"PromptLearningJob"}; core::Job job; };
//
//     state.lock.run([] { raise(PyExc_ValueError, "job lock poisoned"); },
//                    [&] { return py::block_on(state.job.work()); });
//
// A call that finds the lock taken by another thread waits for it through the one wait
// (py::block_on): with the interpreter lock released, so that a holder waiting without
// it can always go on, and answering Ctrl-C on the main thread (the wait for the lock
// is cancelled, nothing of the body runs, KeyboardInterrupt is raised).
//
// A call that finds the lock taken, or waited for, by a call that its own thread is
// inside (a finalizer, a signal handler or a callback run while the thread is inside a
// call on the same object) raises RuntimeError "<Name> is already in use in this
// thread" at once, as a generator that is executing does: its wait could only end with
// itself. The lock is an rt::AsyncMutex, which knows the calls (rt::CallScope) that
// hold and wait for it, as every lock of the core does. Make Python objects after
// `run` has returned wherever possible: any Python allocation may run the garbage
// collector, and a finalizer that uses the object meanwhile gets that RuntimeError.
//
// In a process forked while another thread of its parent was inside a call on the
// object, the lock is never let go there: a call raises RuntimeError at once, saying to
// make the object again in this process.
//
// A fault that escapes while the lock is held (any C++ exception but a pending Python
// exception: a conversion's error, Ctrl-C) poisons the lock: every later call gets the
// object's own refusal, and the flag is never cleared.
#pragma once

#include "core/base/async_mutex.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/ref.hpp"
#include "python/bridge/wait.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvex::py {

class HandleLock {
public:
    // `name`: the object's class name, for the message of a call that re-enters it.
    explicit HandleLock(const char* name) : name_(name), mutex_(name) {}
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

    // Runs `body` under the lock. When the lock is poisoned, calls `refuse` instead,
    // which raises (a ValueError of the object's own, or a fault for PanicException).
    template <class Refuse, class Body>
    decltype(auto) run(Refuse&& refuse, Body&& body) {
        rt::AsyncMutex::Guard guard = mutex_.try_guard();
        if (!guard.owns_lock()) {
            if (mutex_.held_before_fork())
                raise(PyExc_RuntimeError, std::string(name_) +
                                              " was in use by another thread when this process was forked from its "
                                              "parent, and cannot be used in this process: make it again here");
            if (mutex_.held_by_enclosing_call()) raise(PyExc_RuntimeError, mutex_.reentry_text());
            guard = py::block_on(mutex_.lock());
        }
        if (poisoned_) {
            std::forward<Refuse>(refuse)();
            throw std::logic_error("a poisoned lock's refusal returned");
        }
        try {
            return std::forward<Body>(body)();
        } catch (const error_already_set&) {
            throw;  // a Python exception: the lock stays sound
        } catch (abi::__forced_unwind&) {
            throw;  // the thread ended at interpreter exit (frame.hpp)
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    const char* name_;
    rt::AsyncMutex mutex_;
    bool poisoned_ = false;  // written and read under the lock
};

}  // namespace orvex::py
