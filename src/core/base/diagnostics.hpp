// Lines for the user: the progress and diagnostic lines on standard error, each with its
// bracketed prefix ("[PL] ", "[orvex_ai_core] ", "[OrvexTunnel] ", "[TunnelManager] "),
// and the notices on standard output ("[task:vendor] ").
//
// Every such line goes through `write`. Where it goes depends on who runs the code that
// writes it:
//   - within a call whose caller opened a `CallLines` on this thread (every call from
//     Python does: the bridge's call frame), the line is kept, in order, in that call's
//     sink; the caller writes it where its user reads. The Python module writes it to
//     sys.stderr or sys.stdout, on the caller's thread with the interpreter lock held,
//     as soon as its wait can (and at the latest as the call returns), so that a
//     notebook, contextlib.redirect_stderr and pytest's capsys see what a call writes;
//     where that stream is None the line is dropped, as print drops it;
//   - elsewhere (the runtime's threads, where background work that no call waits for
//     runs: a relay agent, a tunnel's heartbeat) the line goes to file descriptor 2
//     (or 1) by `write_to_descriptor`, under its rules below. A thread without a sink
//     never holds the interpreter lock: every entry point of the module opens one.
// A line that a sink cannot keep (no memory for it), or that its call never hands on
// (a thread ended at interpreter exit), is dropped: its call's stream may have been None.
//
// The descriptors. File descriptor 1 or 2 is written only while it is the process's
// standard output or error, which means:
//   - it was open when this library was loaded, that is when the module was imported,
//     and the interpreter found it open when it started (the module says so at the
//     import: `forget_descriptor`). A process started with its standard error closed
//     gets no line on descriptor 2 from the module, whatever file later takes that
//     number;
//   - it is open now and inheritable. A file that a program opens for itself and that
//     takes the number of a closed standard stream is close-on-exec, as is every file
//     that Python opens; a standard stream, which the program's children inherit, is
//     not, and one put there on purpose (dup2: a log file, a test's capture) is not
//     either, and is written.
// A write never waits long: with the descriptor full (a pipe that nobody reads), it
// gives up after `descriptor_write_bound`, and once one has given up, later ones try
// once without waiting until one goes through whole. It never changes the descriptor's
// flags, which other processes share: a pipe is written through a description of its
// own that does not block, a socket with sends that do not wait, anything else after
// poll() says it takes the write.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::diag {

enum class Stream : unsigned char { Out, Err };

struct Line {
    Stream stream;
    std::string text;  // one or more whole lines, each ending in "\n"
};

// Writes `text` (whole lines, each ending in "\n") for the user, as described above,
// with the caller's API keys masked (secrets::mask_api_keys).
void write(Stream stream, std::string_view text) noexcept;

// A line on standard error: the usual case.
inline void error_line(std::string_view text) noexcept { write(Stream::Err, text); }

// How long one write to a descriptor that takes nothing waits before it gives up.
inline constexpr std::chrono::milliseconds descriptor_write_bound{100};

// Writes `text` to the stream's file descriptor (1 or 2) under the rules above: nothing
// when the descriptor is not the process's standard stream; partial and interrupted
// writes retried within the bound; what the descriptor does not take within it (full,
// closed, broken) is lost. It may wait up to the bound: never call it with the
// interpreter lock held (the Python module releases it around its one call, and a step
// that looks for its caller, rt::interrupted, stops the wait at once).
void write_to_descriptor(Stream stream, std::string_view text) noexcept;

// Never writes the stream's descriptor again in this process: the interpreter found it
// closed when it started (the module tells so at its import), so whatever holds its
// number now is some file of the program's.
void forget_descriptor(Stream stream) noexcept;

class CallLines;

namespace detail {
inline thread_local CallLines* t_open = nullptr;
}

// The sink of one call's lines: open for its lifetime on the thread that made it, nested
// in the one that was open there (a call run from inside another call, such as a signal
// handler's, keeps lines of its own). Lines still held when it closes are dropped.
class CallLines {
public:
    CallLines() noexcept : outer_(std::exchange(detail::t_open, this)) {}
    ~CallLines() { detail::t_open = outer_; }
    CallLines(const CallLines&) = delete;
    CallLines& operator=(const CallLines&) = delete;

    bool empty() const noexcept { return lines_.empty(); }
    // The lines written since the last take, in order; the sink is empty afterwards.
    std::vector<Line> take() noexcept { return std::exchange(lines_, {}); }
    // Gives back lines taken and not handed on, to come first at the next take.
    void put_back(std::vector<Line> lines) noexcept;

private:
    friend void write(Stream, std::string_view) noexcept;
    friend std::uint64_t written_here() noexcept;

    CallLines* outer_;
    std::vector<Line> lines_;
    std::uint64_t written_ = 0;
};

// How many lines the calling thread's open sink has received since it opened (0 where
// none is open). A wait that sees it change knows that a line is ready to be handed on.
inline std::uint64_t written_here() noexcept { return detail::t_open ? detail::t_open->written_ : 0; }

// The calling thread's open sink, or null.
inline CallLines* open_here() noexcept { return detail::t_open; }

}  // namespace orvex::diag
