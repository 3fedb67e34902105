// The call frame: the fault guard around every entry point the interpreter calls, and
// PanicException. The wait of blocking calls is in wait.hpp.
//
// Every function, method and slot that the interpreter calls runs its body inside
// `guard` (or `guard_int`). Inside the body:
//   - a failed CPython call throws `error_already_set` (see ref.hpp: `check`, `ref::checked`)
//     and the guard returns null/-1 with that exception;
//   - `raise(PyExc_ValueError, "text")` sets an exception and throws `error_already_set`;
//   - rt::InheritedState (a forked child meeting its parent's state in use) and
//     rt::ReEntered (a lock held by a call that encloses this one on its thread) raise
//     RuntimeError with their texts;
//   - std::bad_alloc (memory that cannot be had) raises MemoryError with a text, and so
//     does a MemoryError of the interpreter's, which carries none: a call that runs out
//     of memory fails, it never ends the process, and its error always says why;
//   - any other C++ exception is a fault: the guard raises PanicException with its text
//     (`what()`), or a fixed generic text when it carries none. No exception ever
//     unwinds into the interpreter.
//
// One unwind passes through: the forced unwind (abi::__forced_unwind) by which CPython
// ends a thread that takes the interpreter lock back while the interpreter finalizes
// (pthread_exit). It must reach the thread's start, so no frame of ours between taking
// the lock back and the interpreter is noexcept, and every catch-all on that way
// rethrows it (`catch (abi::__forced_unwind&) { throw; }` first). Swallowing it, or
// meeting a noexcept frame, aborts the process. The lock is taken back in the module's
// own waits and inside every call into Python code (object.hpp), so a function that may
// make such a call is never noexcept, even where it throws nothing else (those below
// that say "throws only the forced unwind").
#pragma once

#include "core/base/call_scope.hpp"
#include "core/base/thread_state.hpp"
#include "python/bridge/lines.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/ref.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace orvex::py {

// The text of every exception the module raises with a text of its own (raise, the
// core's and the tunnels' errors, PanicException, every argument of an error class):
// `text` with the caller's API keys masked (secrets::mask_api_keys: a server may echo a
// key, and texts quote servers), decoded as UTF-8 with invalid bytes replaced. A new
// reference, or null with MemoryError set. Throws only the forced unwind.
PyObject* new_exception_text(std::string_view text);

// The generic text of a fault that carries no text of its own.
inline constexpr std::string_view generic_fault_text = "an internal fault occurred in native code";

// The PanicException class (derived from BaseException), created on first need and
// kept for the life of the process; it is not an attribute of any module. Returns a
// borrowed reference, or null with the creation's error set.
PyObject* panic_exception_type();

// Replaces any pending exception with PanicException(text); an empty text gives the
// generic text. Throws only the forced unwind (so do the two below).
void set_panic(std::string_view text);

// The text of the MemoryError of a call that ran out of memory.
inline constexpr std::string_view out_of_memory_text = "out of memory";

// Replaces any pending exception with MemoryError(out_of_memory_text) (the
// interpreter's own MemoryError when even that text cannot be made).
void set_memory_error();

// True when the pending exception is a MemoryError; one without a text is given
// out_of_memory_text. Throws only the forced unwind.
bool pending_memory_error();

// Sets `exc_type(message)` and throws error_already_set.
[[noreturn]] void raise(PyObject* exc_type, std::string_view message);
[[noreturn]] inline void raise(Exc exc_type, std::string_view message) { raise(exception_class(exc_type), message); }

// Turns the exception being handled (call only inside a catch block) into the pending
// Python exception, as described at the top of this file. Throws only the forced unwind.
void set_error_from_current_exception();

// Whether the calling thread runs Python-facing code of the module with the
// interpreter lock held: true inside every entry point the interpreter calls (the
// guards below), false again while a GilRelease releases the lock, and false on every
// other thread (the runtime's workers). The environment writer (env_writer.hpp) asks it.
namespace detail {
inline thread_local bool t_interpreter_held = false;
inline thread_local bool t_thread_state_made = false;  // (see InterpreterHeld)

// One call of an entry point on its thread, innermost first: what a step of it kept for
// its end (keep_for_call_end).
struct CallFrame {
    Pending kept;
    CallFrame* outer = nullptr;
};
inline thread_local CallFrame* t_call = nullptr;
}  // namespace detail
inline bool interpreter_lock_held() noexcept { return detail::t_interpreter_held; }

// Keeps an exception that must reach the caller (a signal handler's, raised while a
// long step ran with the lock released; one that Python code raised where nothing could
// carry it on) for the end of the innermost call of this thread: the call then raises
// it, whatever it returns and whatever else it raises but a KeyboardInterrupt, SystemExit
// or MemoryError of its own. Of two kept, the first stays. Outside every call it is made
// pending at once. With the interpreter lock held.
void keep_for_call_end(Pending exception) noexcept;

// A call that kept such an exception, or whose signal handler raises now, does nothing
// more: this throws error_already_set with that exception pending (the call ends with
// it at once), and returns otherwise. The one wait asks it before it starts any work,
// so that no request goes out after a Ctrl-C that came during the call's earlier steps.
void end_call_if_stopped();

// Marks the calling thread as holding the interpreter lock for its lifetime (an entry
// point); the previous mark comes back at its end. It is also the call's frame: what the
// call's steps kept for its end is raised by `finish`.
class InterpreterHeld {
public:
    InterpreterHeld() noexcept : previous_(detail::t_interpreter_held) {
        detail::t_interpreter_held = true;
        // The thread's own state (the C++ runtime's for exceptions among it), made at its
        // first call while memory is there: see rt::make_thread_state.
        if (!detail::t_thread_state_made) {
            rt::make_thread_state();
            detail::t_thread_state_made = true;
        }
        frame_.outer = std::exchange(detail::t_call, &frame_);
    }
    ~InterpreterHeld() {
        detail::t_call = frame_.outer;
        detail::t_interpreter_held = previous_;
    }
    InterpreterHeld(const InterpreterHeld&) = delete;
    InterpreterHeld& operator=(const InterpreterHeld&) = delete;

    // The call's result (a new reference, or null with the exception set), or null with
    // the exception that a step kept for the end (the result let go).
    PyObject* finish(PyObject* result) noexcept {
        if (!frame_.kept) return result;
        Py_XDECREF(result);
        raise_kept();
        return nullptr;
    }
    int finish(int status) noexcept {
        if (!frame_.kept) return status;
        raise_kept();
        return -1;
    }

private:
    void raise_kept() noexcept;

    bool previous_;
    detail::CallFrame frame_;
};

// Signal points of long conversions that hold the interpreter lock (Python objects to
// JSON values and back, records to objects, normalisation): every few thousand items
// they run the signal handlers, so that Ctrl-C (or a SIGTERM handler's SystemExit) ends
// the conversion within a moment instead of at its end. `signal_point()` throws
// error_already_set with the handler's exception pending; `signals_pass()` returns
// false with it pending. A conversion calls them only where Python code may run: what
// it walks is held by reference and no container it makes is half filled. Where a walk
// relies on no Python code running (borrowed views of plain values), a NoSignalPoints
// scope turns them off. The countdown is guarded by the interpreter lock. The handlers
// (and, on newer interpreters, a collection that is due) are Python code, so neither
// is noexcept: `signals_pass()` throws only the forced unwind.
namespace detail {
inline constexpr std::uint32_t kItemsPerSignalCheck = 4096;
inline std::uint32_t g_until_signal_check = kItemsPerSignalCheck;
inline std::uint32_t g_signal_points_off = 0;
bool signal_check_passes();
}  // namespace detail

inline bool signals_pass() {
    if (--detail::g_until_signal_check != 0) [[likely]]
        return true;
    return detail::signal_check_passes();
}

inline void signal_point() {
    if (!signals_pass()) throw error_already_set{};
}

class NoSignalPoints {
public:
    NoSignalPoints() noexcept { ++detail::g_signal_points_off; }
    ~NoSignalPoints() { --detail::g_signal_points_off; }
    NoSignalPoints(const NoSignalPoints&) = delete;
    NoSignalPoints& operator=(const NoSignalPoints&) = delete;
};

// Runs `body` (returning a new reference as `ref` or `PyObject*`) and returns that
// reference, or null with a Python exception set. Only the forced unwind of a thread
// ended at interpreter exit leaves it (see the top of this file). The body is one call
// into the core (rt::CallScope): what it locks, it holds as that call; what it writes for
// its user, it writes through Python's sys.stderr and sys.stdout (lines.hpp).
template <class F>
PyObject* guard(F&& body) {
    InterpreterHeld held;
    rt::CallScope call;
    diag::CallLines lines;  // what the call writes for its user (lines.hpp)
    try {
        if constexpr (std::is_same_v<decltype(body()), ref>) {
            ref r = std::forward<F>(body)();
            if (!r && !PyErr_Occurred()) throw error_already_set{};
            if (!write_lines_at_end(!r)) return held.finish(static_cast<PyObject*>(nullptr));
            return held.finish(r.release());
        } else {
            ref r = ref::steal(std::forward<F>(body)());
            if (!r) (void)pending_memory_error();
            if (!write_lines_at_end(!r)) return held.finish(static_cast<PyObject*>(nullptr));
            return held.finish(r.release());
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
    }
    (void)write_lines_at_end(true);
    return held.finish(static_cast<PyObject*>(nullptr));
}

// Runs `body` (returning void or int) for slots that report failure as -1.
template <class F>
int guard_int(F&& body) {
    InterpreterHeld held;
    rt::CallScope call;
    diag::CallLines lines;  // what the call writes for its user (lines.hpp)
    try {
        int r = 0;
        if constexpr (std::is_void_v<decltype(body())>) {
            std::forward<F>(body)();
        } else {
            r = std::forward<F>(body)();
        }
        return held.finish(write_lines_at_end(r < 0) ? r : -1);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
    }
    (void)write_lines_at_end(true);
    return held.finish(-1);
}

}  // namespace orvex::py
