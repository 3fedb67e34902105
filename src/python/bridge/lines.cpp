#include "python/bridge/lines.hpp"

#include "python/bridge/object.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/ref.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace orvex::py {
namespace {

// Writes one line to its Python stream: true when it is written (or went to the file
// descriptor instead), false with the exception pending that must reach the caller.
bool write_line(const diag::Line& line) {
    // A borrowed reference, held for the write: the write may replace sys.stderr.
    PyObject* found = PySys_GetObject(line.stream == diag::Stream::Out ? "stdout" : "stderr");
    if (!found || found == Py_None) {
        diag::write_to_descriptor(line.stream, line.text);
        return true;
    }
    ref stream = ref::borrow(found);
    ref text = ref::steal(
        PyUnicode_DecodeUTF8(line.text.data(), static_cast<Py_ssize_t>(line.text.size()), "replace"));
    if (!text) return false;  // MemoryError
    ref written = attempt::call_method(stream.get(), "write", text);
    if (!written) {
        if (!skip_failure()) return false;
        // A stream that refuses it: the line goes where it went before there was one.
        diag::write_to_descriptor(line.stream, line.text);
        return true;
    }
    ref flushed = attempt::call_method(stream.get(), "flush");
    // Written, not yet flushed: the stream's own affair.
    return flushed || skip_failure();
}

}  // namespace

bool write_call_lines() {
    diag::CallLines* sink = diag::open_here();
    if (!sink || sink->empty()) return true;
    std::vector<diag::Line> lines = sink->take();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (write_line(lines[i])) continue;
        for (std::size_t j = i + 1; j < lines.size(); ++j) diag::write_to_descriptor(lines[j].stream, lines[j].text);
        return false;
    }
    return true;
}

bool write_lines_at_end(bool failed) {
    diag::CallLines* sink = diag::open_here();
    if (!sink || sink->empty()) return true;
    if (!failed) return write_call_lines();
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
