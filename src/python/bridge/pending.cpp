/*
 * Settles what becomes of a pending Python exception: cleared, moved into a Pending, or left set
 * while error_already_set unwinds. One type test governs the skipping helpers and
 * take_replaceable, and the throwing forms are built on the bool ones. Pending::take and
 * drop_pending act without that test.
 */
#include "python/bridge/pending.hpp"

#include "python/bridge/object.hpp"

#include <utility>

namespace orvex::py {
namespace {

// The kind of exception the module may replace or skip (see pending.hpp).
bool replaceable_type(PyObject* type) noexcept {
    // MemoryError derives from Exception, so it needs a test of its own to be kept out.
    return type && PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
}

}  // namespace

Pending Pending::take() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    Pending out;
    if (!type) return out;
    // (A thread ended inside the normalisation leaves the three alone: ref.hpp.)
    normalize_exception(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    // Ownership is taken only now because normalising may swap the three pointers for others.
    out.type_ = ref::steal(type);
    out.value_ = ref::steal(value);
    out.traceback_ = ref::steal(tb);
    return out;
}

bool Pending::replaceable() const noexcept { return replaceable_type(type_.get()); }

bool Pending::matches(PyObject* exc_type) const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exc_type);
}

void Pending::restore() noexcept {
    // PyErr_Restore with a null type would clear whatever is pending now, so an empty Pending does
    // nothing.
    if (!type_) return;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

ref Pending::release_value() noexcept {
    ref value = std::move(value_);
    type_ = ref();
    traceback_ = ref();
    return value;
}

bool pending_replaceable() noexcept {
    PyObject* type = PyErr_Occurred();
    return type && replaceable_type(type);
}

bool skip_failure() noexcept {
    if (!PyErr_Occurred()) return true;
    if (!pending_replaceable()) return false;
    PyErr_Clear();
    return true;
}

bool skip_failure_of(PyObject* exc_type) noexcept {
    if (!PyErr_Occurred()) return true;
    // The general rule still applies: even with BaseException as `exc_type`, a KeyboardInterrupt
    // stays pending.
    if (!pending_replaceable() || !PyErr_ExceptionMatches(exc_type)) return false;
    PyErr_Clear();
    return true;
}

void skip_or_throw() {
    if (!skip_failure()) throw error_already_set{};
}

void skip_or_throw(PyObject* exc_type) {
    if (!skip_failure_of(exc_type)) throw error_already_set{};
}

Pending take_replaceable() {
    if (!pending_replaceable()) throw error_already_set{};
    return Pending::take();
}

std::string describe_pending() {
    Pending e = take_replaceable();
    std::string name = "Exception";
    if (e.type()) {
        if (ref q = ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(e.type())))) {
            Py_ssize_t n = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(q.get(), &n)) name.assign(s, static_cast<std::size_t>(n));
        }
        // A failed name lookup leaves its own exception set, which must be gone before str() runs
        // below. If it can't be skipped, it is thrown and the exception held in `e` is let go.
        skip_or_throw();
    }
    std::string text;
    if (e.value()) {
        if (ref s = attempt::str(e.value())) {
            Py_ssize_t n = 0;
            if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(p, static_cast<std::size_t>(n));
        }
        skip_or_throw();
    }
    // ValueError("bad x") gives "ValueError: bad x".
    return name + ": " + text;
}

void drop_pending() noexcept { PyErr_Clear(); }

}  // namespace orvex::py
