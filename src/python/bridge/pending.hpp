// The error boundary: the one place that takes the pending Python exception, and the one
// rule of what the module may do with it.
//
// Python code that the module runs on a value (a `to_dict()`, an `__index__`, an
// exception class it builds, a module it imports) may fail; the module then often goes
// on without that result (a hook that fails is skipped) or reports the failure in its
// own words (ValueError with the converter's text). Only an `Exception` may be treated
// so, and of those not MemoryError: a KeyboardInterrupt, a SystemExit, a GeneratorExit,
// any other BaseException that is no Exception (a signal handler's, PanicException) and
// MemoryError always reach the caller at once, unchanged, and end the call.
//
// Every place that would clear, fetch or replace the pending exception goes through the
// functions below; nothing else in the bridge calls PyErr_Clear or PyErr_Fetch.
#pragma once

#include "python/bridge/exc.hpp"
#include "python/bridge/ref.hpp"

#include <string>

namespace orvex::py {

// An exception taken from the interpreter (normalised), owned until it is made pending
// again (`restore`) or let go. Held and let go with the interpreter lock held.
class Pending {
public:
    Pending() = default;

    // Takes the pending exception, normalised; empty when none is pending. Normalising
    // may run the exception class's constructor: throws only the forced unwind (frame.hpp).
    static Pending take();

    explicit operator bool() const noexcept { return static_cast<bool>(type_); }
    PyObject* type() const noexcept { return type_.get(); }
    // The exception instance (never null once taken, but for an interpreter out of
    // memory while normalising).
    PyObject* value() const noexcept { return value_.get(); }

    // The module may replace or skip it: an Exception that is no MemoryError.
    bool replaceable() const noexcept;
    // An instance of `exc_type` (a class or a tuple of classes).
    bool matches(PyObject* exc_type) const noexcept;
    bool matches(Exc exc_type) const noexcept { return matches(exception_class(exc_type)); }

    // Makes it the pending exception again; empty afterwards.
    void restore() noexcept;
    // The instance with its traceback attached, for raising it later as an object
    // (set_exception_object); empty afterwards.
    ref release_value() noexcept;

private:
    ref type_, value_, traceback_;
};

// True when the pending exception may be replaced or skipped (see the top of this file);
// false when none is pending.
bool pending_replaceable() noexcept;

// Skips the pending exception of Python code that failed, where the module goes on
// without its result: cleared when it is replaceable and true (true too when none is
// pending); otherwise left pending and false.
bool skip_failure() noexcept;
// The same, for a failure of the kind `exc_type` alone (the AttributeError of a lookup);
// any other exception is left pending (false).
bool skip_failure_of(PyObject* exc_type) noexcept;
inline bool skip_failure_of(Exc exc_type) noexcept { return skip_failure_of(exception_class(exc_type)); }

// skip_failure, or throw error_already_set with the exception left pending.
void skip_or_throw();
// skip_failure_of, or throw error_already_set with the exception left pending.
void skip_or_throw(PyObject* exc_type);
inline void skip_or_throw(Exc exc_type) { skip_or_throw(exception_class(exc_type)); }

// The pending exception taken for the module to report in its own words, when it is
// replaceable; any other is left pending and thrown (error_already_set).
Pending take_replaceable();

// The pending exception taken (take_replaceable) and told as "{qualified type name}:
// {message}" for the module's own error text: "Exception" for a type whose name cannot
// be had, an empty message for one whose str() fails (those failures skipped by the
// rule above). One that must reach the caller is left pending and thrown.
std::string describe_pending();

// True when a pending exception must not be replaced by one of the module's own (a
// KeyboardInterrupt, SystemExit, MemoryError, ...): the module's raise then leaves it.
inline bool pending_stays() noexcept { return PyErr_Occurred() && !pending_replaceable(); }

// Drops whatever is pending before the module sets one of its own that must win
// (PanicException, MemoryError); only the module's last resorts call it.
void drop_pending() noexcept;

}  // namespace orvex::py
