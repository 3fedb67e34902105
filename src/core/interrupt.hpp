// Steps that run long without yielding, and the caller who may want them to stop.
//
// Work waited for from Python runs its steps on the waiting thread where it can (so that
// work that never waits costs no thread switch). A step that may run long there without
// yielding (packing a build context, reading a large file, a statement of the embedded
// engine, its wait for a database lock) looks now and then whether the caller wants it
// to stop: `rt::interrupted()`. While the waiting thread runs the steps, the wait keeps
// its own watch current (py::block_on on the thread that runs Python's signal
// handlers: it runs them at the wait's pace, and a handler that raises, as Ctrl-C's
// KeyboardInterrupt does, stops the call). Once it answers true, the step ends at once
// with an error of its own (`interrupted_text`) and does nothing more: its caller gives
// up as after any failure (no upload after an interrupted packing, an interrupted
// statement rolled back), and the call ends with the handler's exception.
//
// Elsewhere (the runtime's threads, threads without a watch) it is always false, for
// one thread-local read; with a watch, a clock reading until it is time to look.
#pragma once

#include <string_view>

namespace orvex::rt {

class InterruptWatch {
public:
    // True once the caller wants the running step to stop; it stays true.
    virtual bool interrupted() = 0;

protected:
    ~InterruptWatch() = default;
};

namespace detail {
inline thread_local InterruptWatch* t_interrupt_watch = nullptr;
}  // namespace detail

inline bool interrupted() {
    InterruptWatch* watch = detail::t_interrupt_watch;
    return watch != nullptr && watch->interrupted();
}

// Makes `watch` (or none) the calling thread's for the scope's lifetime.
class InterruptScope {
public:
    explicit InterruptScope(InterruptWatch* watch) noexcept : previous_(detail::t_interrupt_watch) {
        detail::t_interrupt_watch = watch;
    }
    ~InterruptScope() { detail::t_interrupt_watch = previous_; }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptWatch* previous_;
};

// The text of a step's error when it stopped for its caller.
inline constexpr std::string_view interrupted_text = "interrupted";

}  // namespace orvex::rt
