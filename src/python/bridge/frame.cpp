#include "python/bridge/frame.hpp"

#include "core/base/call_scope.hpp"
#include "core/base/runtime.hpp"
#include "core/base/secrets.hpp"
#include "python/bridge/object.hpp"

#include <exception>
#include <new>
#include <string>

namespace orvex::py {
namespace {
PyObject* g_panic_type = nullptr;  // strong reference kept for the life of the process
PyObject* g_memory_text = nullptr;  // the same, made at the first need
}

void detail::thread_ended_by_interpreter() noexcept {
    if (t_interpreter_lost) return;  // (marked by an inner call already)
    mark_interpreter_lost();
    rt::mark_in_step_until_thread_ends();
}

PyObject* panic_exception_type() {
    if (!g_panic_type) {
        g_panic_type = attempt::new_exception_class(
                           "orvex_ai_py.PanicException",
                           "An internal fault of the native core. Derived from BaseException, so that "
                           "`except Exception` does not catch it.",
                           PyExc_BaseException)
                           .release();
    }
    return g_panic_type;
}

PyObject* new_exception_text(std::string_view text) {
    std::string masked;
    try {
        masked = secrets::mask_api_keys(text);
    } catch (const std::bad_alloc&) {
        return set_no_memory();
    }
    return PyUnicode_DecodeUTF8(masked.data(), static_cast<Py_ssize_t>(masked.size()), "replace");
}

void set_panic(std::string_view text) {
    // A KeyboardInterrupt, SystemExit or MemoryError that is pending says more than the
    // fault it led to (pending.hpp): it stays.
    if (pending_stays()) return;
    drop_pending();
    if (text.empty()) text = generic_fault_text;
    PyObject* type = panic_exception_type();
    if (!type) return;  // the creation's error (MemoryError) stays set
    PyObject* msg = new_exception_text(text);
    if (!msg) return;
    set_builtin_exception(type, msg);
    Py_DECREF(msg);
}

void set_memory_error() {
    // (A pending MemoryError is replaced by one with the text.)
    if (pending_stays() && !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    drop_pending();
    if (!g_memory_text)
        g_memory_text = PyUnicode_FromStringAndSize(out_of_memory_text.data(),
                                                    static_cast<Py_ssize_t>(out_of_memory_text.size()));
    if (!g_memory_text) {
        drop_pending();
        set_no_memory();
        return;
    }
    set_builtin_exception(PyExc_MemoryError, g_memory_text);
}

bool pending_memory_error() {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    Pending e = Pending::take();
    bool has_text = false;
    if (e.value()) {
        if (ref args = attempt::attr(e.value(), "args")) {
            has_text = PyTuple_Check(args.get()) && PyTuple_Size(args.get()) > 0;
        } else {
            drop_pending();  // (the error of reading the attribute of a MemoryError)
        }
    }
    if (has_text) {
        e.restore();
        return true;
    }
    set_memory_error();
    return true;
}

void raise(PyObject* exc_type, std::string_view message) {
    // The module's own error never hides an exception that must reach the caller.
    if (pending_stays()) throw error_already_set{};
    PyObject* msg = new_exception_text(message);
    if (msg) {
        ref text = ref::steal(msg);
        set_exception(exc_type, text.get());
    }
    throw error_already_set{};
}

namespace {
// Makes what the call kept for its end the pending exception: the call's own error gives
// way, unless it is one that must reach the caller too. The frame keeps nothing after.
void restore_kept(detail::CallFrame& call) noexcept {
    if (pending_stays()) {
        call.kept = Pending();
        return;
    }
    drop_pending();
    call.kept.restore();
}

// restore_kept for the innermost call of this thread; false when it kept nothing.
bool restore_kept() noexcept {
    detail::CallFrame* call = detail::t_call;
    if (!call || !call->kept) return false;
    restore_kept(*call);
    return true;
}
}  // namespace

bool detail::signal_check_passes() {
    g_until_signal_check = kItemsPerSignalCheck;
    if (g_signal_points_off != 0) return true;
    if (restore_kept()) return false;  // a step of the call was stopped by a handler already
    return attempt::check_signals() == 0;
}

void keep_for_call_end(Pending exception) noexcept {
    if (!exception) return;
    detail::CallFrame* call = detail::t_call;
    if (!call) {
        if (!pending_stays()) {
            drop_pending();
            exception.restore();
        }
        return;
    }
    if (!call->kept) call->kept = std::move(exception);
}

void end_call_if_stopped() {
    if (restore_kept() || attempt::check_signals() < 0) throw error_already_set{};
}

void InterpreterHeld::raise_kept() noexcept { restore_kept(frame_); }

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred())
            set_error_text(PyExc_SystemError, "native code reported an error without setting an exception");
        else
            (void)pending_memory_error();
    } catch (const std::bad_alloc&) {
        set_memory_error();
    } catch (const rt::InheritedState& e) {
        if (!pending_stays()) set_error_text(PyExc_RuntimeError, e.what());
    } catch (const rt::ReEntered& e) {
        if (!pending_stays()) set_error_text(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        // rt::RuntimeUnavailable lands here too: its text says why the runtime is missing.
        set_panic(e.what());
    } catch (...) {
        set_panic({});
    }
}

}  // namespace orvex::py
