// The call frame: the fault guard around every entry point the interpreter calls,
// PanicException, and the two ways of waiting on the shared runtime.
//
// Every function, method and slot that the interpreter calls runs its body inside
// `guard` (or `guard_int`). Inside the body:
//   - a failed CPython call throws `error_already_set` (see ref.hpp: `check`, `ref::checked`)
//     and the guard returns null/-1 with that exception;
//   - `raise(PyExc_ValueError, "text")` sets an exception and throws `error_already_set`;
//   - any other C++ exception is a fault: the guard raises PanicException with its text
//     (`what()`), or a fixed generic text when it carries none. No exception ever
//     unwinds into the interpreter.
#pragma once

#include "core/runtime.hpp"
#include "python/bridge/ref.hpp"

#include <string_view>
#include <utility>

namespace orvex::py {

// The generic text of a fault that carries no text of its own.
inline constexpr std::string_view generic_fault_text = "an internal fault occurred in native code";

// The PanicException class (derived from BaseException), created on first need and
// kept for the life of the process; it is not an attribute of any module. Returns a
// borrowed reference, or null with the creation's error set.
PyObject* panic_exception_type();

// Replaces any pending exception with PanicException(text); an empty text gives the
// generic text.
void set_panic(std::string_view text) noexcept;

// Sets `exc_type(message)` and throws error_already_set.
[[noreturn]] void raise(PyObject* exc_type, std::string_view message);

// Turns the exception being handled (call only inside a catch block) into the pending
// Python exception, as described at the top of this file.
void set_error_from_current_exception() noexcept;

// Runs `body` (returning a new reference as `ref` or `PyObject*`) and returns that
// reference, or null with a Python exception set.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        if constexpr (std::is_same_v<decltype(body()), ref>) {
            ref r = std::forward<F>(body)();
            if (!r && !PyErr_Occurred()) throw error_already_set{};
            return r.release();
        } else {
            return std::forward<F>(body)();
        }
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Runs `body` (returning void or int) for slots that report failure as -1.
template <class F>
int guard_int(F&& body) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            std::forward<F>(body)();
            return 0;
        } else {
            return std::forward<F>(body)();
        }
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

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

// Runs `aw` to completion on the shared runtime while the calling thread waits with
// the interpreter lock HELD (the rule for every blocking call). Builds the runtime on
// first use; a runtime that cannot be had throws rt::RuntimeUnavailable, which the
// guard turns into PanicException.
template <class T>
T block_on(boost::asio::awaitable<T> aw) {
    return rt::block_on(std::move(aw));
}

// The one wait that RELEASES the interpreter lock meanwhile (the SSE iterator's next
// step). `aw` must not touch Python objects; the lock is taken back before returning
// or rethrowing.
template <class T>
T block_on_released(boost::asio::awaitable<T> aw) {
    rt::runtime();  // build (or fail) with the lock held, as every other call does
    GilRelease released;
    return rt::block_on(std::move(aw));
}

}  // namespace orvex::py
