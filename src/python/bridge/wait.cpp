#include "python/bridge/wait.hpp"

namespace orvex::py::detail {
namespace {

// The identity of the interpreter's main thread, the only thread on which signal
// handlers run. Read once, with the interpreter lock held; 0 when it cannot be read
// (then every wait looks for signals, which is harmless elsewhere: the check does
// nothing off the main thread).
unsigned long main_thread_ident() {
    static const unsigned long ident = [] {
        unsigned long id = 0;
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        PyObject* value = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        if (value && PyLong_Check(value)) id = PyLong_AsUnsignedLong(value);
        Py_XDECREF(value);
        Py_XDECREF(main);
        Py_XDECREF(threading);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            id = 0;
        }
        return id;
    }();
    return ident;
}

}  // namespace

void wait_released(Completion& c, const std::function<void()>& cancel) {
    const unsigned long main_ident = main_thread_ident();
    const bool watch_signals = main_ident == 0 || PyThread_get_thread_ident() == main_ident;
    bool cancelled = false;
    for (;;) {
        {
            GilRelease released;
            std::unique_lock lock(c.mu);
            if (!watch_signals || cancelled) {
                c.cv.wait(lock, [&] { return c.done; });
            } else {
                c.cv.wait_for(lock, signal_poll_interval, [&] { return c.done; });
            }
            if (c.done) break;
        }
        // Lock held again: run the handlers. One that raises ends the call.
        if (PyErr_CheckSignals() < 0) {
            cancelled = true;
            cancel();
        }
    }
    // The interpreter lock is held here. A handler's exception is pending when the call
    // was interrupted; the work's own outcome is then dropped.
    if (cancelled) throw error_already_set{};
}

}  // namespace orvex::py::detail
