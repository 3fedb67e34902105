#include "python/bridge/env_writer.hpp"

#include "core/env.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/wait.hpp"

#include <string_view>

namespace orvex::py {
namespace {

// A str for environment bytes, as os.environ decodes them (the file-system encoding
// with surrogateescape), so that the bytes reach setenv unchanged.
PyObject* env_text(std::string_view bytes) {
    return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// os.environ[name] = value, or os.environ.pop(name, None), after setenv/unsetenv made
// the change (os.environ's own putenv repeats it). Runs with the environment lock held;
// any pending exception is kept aside and put back, and a failure of the write (a name
// that os.environ refuses) is dropped. A Ctrl-C that lands while the write runs Python
// code is handed back to the interpreter as a pending interrupt rather than lost.
void write_through_os_environ(std::string_view name, const std::string_view* value) {
    if (!interpreter_lock_held()) return;
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    bool ok = false;
    if (PyObject* os = PyImport_ImportModule("os")) {
        if (PyObject* environ = PyObject_GetAttrString(os, "environ")) {
            if (PyObject* key = env_text(name)) {
                if (value) {
                    if (PyObject* text = env_text(*value)) {
                        ok = PyObject_SetItem(environ, key, text) == 0;
                        Py_DECREF(text);
                    }
                } else if (PyObject* popped = PyObject_CallMethod(environ, "pop", "(OO)", key, Py_None)) {
                    ok = true;
                    Py_DECREF(popped);
                }
                Py_DECREF(key);
            }
            Py_DECREF(environ);
        }
        Py_DECREF(os);
    }
    if (!ok && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        PyErr_Clear();
    }
    PyErr_Restore(type, exc, tb);
}

// The holder of the environment lock may be a writer above that waits for the
// interpreter lock: wait without it.
void wait_for_env_lock(void (*wait)(void*), void* arg) {
    if (interpreter_lock_held()) {
        GilRelease released;
        wait(arg);
    } else {
        wait(arg);
    }
}

}  // namespace

void install_env_writer() noexcept {
    env::set_writer(env::Writer{&write_through_os_environ, &wait_for_env_lock});
}

}  // namespace orvex::py
