#include "python/bridge/frame.hpp"

#include "core/call_scope.hpp"
#include "core/runtime.hpp"

#include <exception>
#include <new>
#include <string>

namespace orvex::py {
namespace {
PyObject* g_panic_type = nullptr;  // strong reference kept for the life of the process
PyObject* g_memory_text = nullptr;  // the same, made at the first need
}

PyObject* panic_exception_type() {
    if (!g_panic_type) {
        g_panic_type = PyErr_NewExceptionWithDoc(
            "orvex_ai_py.PanicException",
            "An internal fault of the native core. Derived from BaseException, so that "
            "`except Exception` does not catch it.",
            PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

void set_panic(std::string_view text) noexcept {
    PyErr_Clear();
    if (text.empty()) text = generic_fault_text;
    PyObject* type = panic_exception_type();
    if (!type) return;  // the creation's error (MemoryError) stays set
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!msg) return;
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

void set_memory_error() noexcept {
    PyErr_Clear();
    if (!g_memory_text)
        g_memory_text = PyUnicode_FromStringAndSize(out_of_memory_text.data(),
                                                    static_cast<Py_ssize_t>(out_of_memory_text.size()));
    if (!g_memory_text) {
        PyErr_Clear();
        PyErr_NoMemory();
        return;
    }
    PyErr_SetObject(PyExc_MemoryError, g_memory_text);
}

bool pending_memory_error() noexcept {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool has_text = false;
    if (value) {
        if (PyObject* args = PyObject_GetAttrString(value, "args")) {
            has_text = PyTuple_Check(args) && PyTuple_Size(args) > 0;
            Py_DECREF(args);
        }
    }
    if (has_text) {
        PyErr_Restore(type, value, tb);
        return true;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    set_memory_error();
    return true;
}

void raise(PyObject* exc_type, std::string_view message) {
    PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (msg) {
        PyErr_SetObject(exc_type, msg);
        Py_DECREF(msg);
    }
    throw error_already_set{};
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native code reported an error without setting an exception");
        else
            (void)pending_memory_error();
    } catch (const std::bad_alloc&) {
        set_memory_error();
    } catch (const rt::InheritedState& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const rt::ReEntered& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        // rt::RuntimeUnavailable lands here too: its text says why the runtime is missing.
        set_panic(e.what());
    } catch (...) {
        set_panic({});
    }
}

}  // namespace orvex::py
