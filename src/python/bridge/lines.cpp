#include "python/bridge/lines.hpp"

#include "python/bridge/object.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/ref.hpp"
#include "python/bridge/wait.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace orvex::py {
namespace {

// Writes one line to the stream's descriptor, with the interpreter lock released and
// Ctrl-C answered meanwhile: true when done (written or not), false with the exception
// pending that a signal handler raised during it.
bool write_to_descriptor(const diag::Line& line) {
    try {
        run_released([&] { diag::write_to_descriptor(line.stream, line.text); });
    } catch (const error_already_set&) {
        return false;
    } catch (const rt::InheritedState& e) {
        // A handler forked and this is the child: the call's wait ends it there.
        if (!PyErr_Occurred()) set_error_text(PyExc_RuntimeError, e.what());
        return false;
    }
    return true;
}

// Writes one line to its Python stream: true when it is written, dropped or went to the
// file descriptor instead, false with the exception pending that must reach the caller.
bool write_line(const diag::Line& line) {
    // A borrowed reference, held for the write: the write may replace sys.stderr.
    PyObject* found = PySys_GetObject(line.stream == diag::Stream::Out ? "stdout" : "stderr");
    if (!found || found == Py_None) return true;  // dropped, as print drops it
    ref stream = ref::borrow(found);
    ref text = ref::steal(
        PyUnicode_DecodeUTF8(line.text.data(), static_cast<Py_ssize_t>(line.text.size()), "replace"));
    if (!text) return false;  // MemoryError
    ref written = attempt::call_method(stream.get(), "write", text);
    if (!written) {
        if (!skip_failure()) return false;
        // A stream that refuses it: the line goes where it went before there was one.
        return write_to_descriptor(line);
    }
    ref flushed = attempt::call_method(stream.get(), "flush");
    // Written, not yet flushed: the stream's own affair.
    return flushed || skip_failure();
}

}  // namespace

void learn_standard_streams() noexcept {
    // Borrowed, and no Python code runs: the interpreter's own first streams.
    if (PySys_GetObject("__stdout__") == Py_None) diag::forget_descriptor(diag::Stream::Out);
    if (PySys_GetObject("__stderr__") == Py_None) diag::forget_descriptor(diag::Stream::Err);
}

bool write_call_lines() {
    diag::CallLines* sink = diag::open_here();
    if (!sink || sink->empty()) return true;
    std::vector<diag::Line> lines = sink->take();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (write_line(lines[i])) continue;
        // The lines after it stay the call's, for the end of the call.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        sink->put_back(std::move(lines));
        return false;
    }
    return true;
}

bool write_lines_at_end(bool failed) {
    diag::CallLines* sink = diag::open_here();
    if (!sink || sink->empty()) return true;
    if (!failed) {
        if (write_call_lines()) return true;
        // A write raised what ends the call: the lines after it are written as those of
        // a call that failed with it.
        (void)write_lines_at_end(true);
        return false;
    }
    Pending own = Pending::take();
    if (write_call_lines()) {
        own.restore();
        return true;
    }
    // A write raised what must reach the caller (a KeyboardInterrupt, a SystemExit): it
    // wins over an exception of the call's own that the module may replace; one that
    // must reach the caller itself stands, the interrupt kept for the next check.
    if (!own || own.replaceable()) return true;
    Pending raised = Pending::take();
    if (raised.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    own.restore();
    return true;
}

}  // namespace orvex::py
