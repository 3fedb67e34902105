// Owning handle of a Python object reference, and the C++ exception that carries
// "a Python exception is set" up to the call frame.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

namespace orvex::py {

// Thrown after a CPython call failed and left its exception set; the call frame
// returns null to the interpreter with that exception.
struct error_already_set {};

namespace detail {
// A thread that CPython ends while it takes the interpreter lock back during interpreter
// finalization (a forced unwind: in the module's own waits, wait.hpp, or in Python code
// that the module called, object.hpp) is unwound without the lock: the references it
// still holds on the way out are left alone (the objects are leaked, as are those of the
// thread's Python frames), never released by a thread without the lock. The first such
// thread sets the global flag, so that a live thread pays one relaxed load for the check.
inline std::atomic<bool> g_interpreter_lost{false};
inline thread_local bool t_interpreter_lost = false;
inline void mark_interpreter_lost() noexcept {
    t_interpreter_lost = true;
    g_interpreter_lost.store(true, std::memory_order_relaxed);
}
inline bool interpreter_lost_here() noexcept {
    return g_interpreter_lost.load(std::memory_order_relaxed) && t_interpreter_lost;
}
// What the object layer does when CPython ends the thread inside a call into Python code
// (object.hpp, detail::python_code): the mark above, and the thread counted as inside
// the module's work until it has ended (runtime.hpp). Defined in frame.cpp.
[[gnu::cold]] void thread_ended_by_interpreter() noexcept;
// Releases a reference held as a bare pointer (a conversion's own lists of what it made):
// as ~ref does, never on a thread that the interpreter has ended.
inline void let_go(PyObject* p) noexcept {
    if (p && !interpreter_lost_here()) Py_DECREF(p);
}
}  // namespace detail

// Throws error_already_set when `p` is null (a failed CPython call), else returns it.
inline PyObject* check(PyObject* p) {
    if (!p) throw error_already_set{};
    return p;
}

class ref;
// Throws error_already_set when `r` is empty (a failed call), else returns it.
inline ref check_ref(ref r);

class ref {
public:
    ref() = default;
    ~ref() {
        if (p_ && !detail::interpreter_lost_here()) Py_DECREF(p_);
    }
    ref(const ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ref& operator=(ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a new reference (may be null).
    static ref steal(PyObject* p) { return ref(p); }
    // Takes over a new reference; throws error_already_set when it is null.
    static ref checked(PyObject* p) { return ref(check(p)); }
    // Adds a reference to a borrowed one.
    static ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return ref(p);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

inline ref check_ref(ref r) {
    if (!r) throw error_already_set{};
    return r;
}

}  // namespace orvex::py
