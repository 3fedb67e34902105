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
//   - elsewhere (the runtime's threads, where background work that no call waits for
//     runs: a relay agent, a tunnel's heartbeat) the line goes to file descriptor 2
//     (or 1), whole, in one write.
// A line is never lost: one that cannot be kept (no memory for it), or that its call
// never hands on, is written to its descriptor.
#pragma once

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

// Writes `text` (whole lines, each ending in "\n") for the user, as described above.
void write(Stream stream, std::string_view text) noexcept;

// A line on standard error: the usual case.
inline void error_line(std::string_view text) noexcept { write(Stream::Err, text); }

// Writes `text` to the stream's file descriptor (1 or 2) as it is, retrying partial and
// interrupted writes; a descriptor that refuses it (closed, full) loses it.
void write_to_descriptor(Stream stream, std::string_view text) noexcept;

class CallLines;

namespace detail {
inline thread_local CallLines* t_open = nullptr;
}

// The sink of one call's lines: open for its lifetime on the thread that made it, nested
// in the one that was open there (a call run from inside another call, such as a signal
// handler's, keeps lines of its own). Lines still held when it closes go to their
// descriptors.
class CallLines {
public:
    CallLines() noexcept : outer_(std::exchange(detail::t_open, this)) {}
    ~CallLines();
    CallLines(const CallLines&) = delete;
    CallLines& operator=(const CallLines&) = delete;

    bool empty() const noexcept { return lines_.empty(); }
    // The lines written since the last take, in order; the sink is empty afterwards.
    std::vector<Line> take() noexcept { return std::exchange(lines_, {}); }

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
