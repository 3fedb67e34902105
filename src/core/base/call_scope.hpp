// The calls of an outside caller into the core, as the locks see them.
//
// A caller enters the core through calls (every entry point of the Python module is
// one), each open for its whole run in a `CallScope` on the caller's thread. A call may
// run further calls on its thread while it is under way, each nested in the one that
// runs it: a Python signal handler run while the call waits, a finalizer or a callback
// run from inside it. A nested call can never wait for its enclosing calls: they go on
// only once it has returned. So a lock (rt::AsyncMutex) records the call that holds
// it, and a call that finds the lock held, or waited for, by a call that encloses it on
// its own thread is refused at once (`ReEntered`) instead of waiting for ever.
//
// Work that no call runs (the runtime's own threads, long-lived tasks) holds locks as
// no call (serial 0): it goes on by itself, so waiting for it is always sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace orvex::rt {

namespace detail {

struct CallFrame {
    std::uint64_t serial;  // unique in the process, never 0
    const CallFrame* outer;
};

inline thread_local const CallFrame* t_call = nullptr;

// Serials of 62 bits (a lock keeps one beside two bits of its own): the thread's own
// prefix (26 bits, taken once per thread) and its count of calls (36 bits, never 0), so
// that no two calls of the process share one and opening a call touches nothing shared.
inline constexpr int call_serial_bits = 62;

inline std::uint64_t next_call_serial() noexcept {
    constexpr int count_bits = 36;
    static std::atomic<std::uint64_t> threads{0};
    thread_local const std::uint64_t prefix =
        (threads.fetch_add(1, std::memory_order_relaxed) & ((std::uint64_t{1} << (call_serial_bits - count_bits)) - 1))
        << count_bits;
    thread_local std::uint64_t count = 0;
    if (++count >> count_bits) count = 1;
    return prefix | count;
}

}  // namespace detail

// One call, open for the scope's lifetime, nested in the thread's call under way.
class CallScope {
public:
    CallScope() noexcept : frame_{detail::next_call_serial(), detail::t_call} { detail::t_call = &frame_; }
    ~CallScope() { detail::t_call = frame_.outer; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    detail::CallFrame frame_;
};

// The serial of the calling thread's call under way; 0 when none is.
inline std::uint64_t current_call() noexcept { return detail::t_call ? detail::t_call->serial : 0; }

// True when `serial` is a call that encloses the calling thread's call under way (the
// call under way itself excluded).
inline bool encloses_current_call(std::uint64_t serial) noexcept {
    if (serial == 0 || !detail::t_call) return false;
    for (const detail::CallFrame* f = detail::t_call->outer; f; f = f->outer)
        if (f->serial == serial) return true;
    return false;
}

// True when the calling thread's call under way is nested in another call.
inline bool in_nested_call() noexcept { return detail::t_call && detail::t_call->outer; }

// Raised when a call meets a lock that a call enclosing it on its own thread holds or
// waits for; the binding layer turns it into RuntimeError with its text.
class ReEntered : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvex::rt
