// Owning handle of a Python object reference, and the C++ exception that carries
// "a Python exception is set" up to the call frame.
#pragma once

#include <Python.h>

#include <utility>

namespace orvex::py {

// Thrown after a CPython call failed and left its exception set; the call frame
// returns null to the interpreter with that exception.
struct error_already_set {};

// Throws error_already_set when `p` is null (a failed CPython call), else returns it.
inline PyObject* check(PyObject* p) {
    if (!p) throw error_already_set{};
    return p;
}

class ref {
public:
    ref() = default;
    ~ref() { Py_XDECREF(p_); }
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

}  // namespace orvex::py
