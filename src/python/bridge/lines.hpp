// The lines that a call from Python writes for its user (core/base/diagnostics.hpp): the
// "[PL] " progress lines, the job-polling lines, the warnings on standard error and the
// notices on standard output go to Python's own sys.stderr and sys.stdout, so that a
// notebook, contextlib.redirect_stderr and pytest's capsys see them, in the order the
// call wrote them.
//
// Every call from Python opens a sink for its lines (the call frame, frame.hpp). The core
// keeps what the call writes there; the bridge writes it on the caller's thread, with the
// interpreter lock held: the wait of a blocking call (wait.hpp) as soon as a step of the
// work has written a line, the call frame as the call ends. Each line is written with
// the stream's write() and then flush(). Where the stream is missing or None the line
// is dropped, as print drops it. One whose write() raises an Exception leaves the line to
// the file descriptor (the exception is dropped: a line of progress never fails its
// call), under the descriptor's rules (core/base/diagnostics.hpp: only while it is the
// process's standard stream, never for long), with the interpreter lock released and
// Ctrl-C answered meanwhile. KeyboardInterrupt, SystemExit, MemoryError and the other
// exceptions that are no Exception reach the caller: the call ends with them as when a
// signal handler raises during its wait.
#pragma once

#include "core/base/diagnostics.hpp"

namespace orvex::py {

// At the import, with the interpreter lock held: a standard stream that the interpreter
// found closed when it started (sys.__stderr__ or sys.__stdout__ None) is never written
// on its descriptor, whatever file takes its number (diag::forget_descriptor).
void learn_standard_streams() noexcept;

// With the interpreter lock held: writes the lines that the calling thread's open sink
// holds (none open or none held: nothing). False when a write raised an exception that
// must reach the caller: it is pending, and the lines after it are the sink's again.
bool write_call_lines();

// As a call ends, with its outcome pending or not: writes the lines it still holds.
// A call that fails (`failed`: its exception is pending) keeps its exception; a write
// that raises then is dropped, but a KeyboardInterrupt comes back as a pending interrupt,
// raised at the interpreter's next check. Returns false when the call that succeeded
// must fail after all (write_call_lines).
bool write_lines_at_end(bool failed);

}  // namespace orvex::py
