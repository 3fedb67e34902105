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
// Elsewhere (the runtime's threads, threads without a watch) it is false until the
// process exits (then true everywhere), for one read; with a watch, a clock reading
// until it is time to look.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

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
// Set once the process's work has ended for its exit (runtime.hpp, the end of the
// process): every step under way, on any thread, stops at its next look, so that none
// is still inside a library when the C exit handlers tear it down.
inline std::atomic<bool> process_exiting{false};
}  // namespace detail

inline bool interrupted() {
    if (detail::process_exiting.load(std::memory_order_relaxed)) [[unlikely]]
        return true;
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

// ---------------------------------------------------------------- long steps
//
// A step that may run long without yielding or block on the file system (reading a
// file whole, parsing a large document, removing a tree) runs through `long_step`.
// Called on a thread that holds the lock of the interpreter that embeds the core (the
// Python module's calls do), the step runs with that lock released, so that other
// threads run meanwhile, and answers its caller as a wait does: `interrupted()` turns
// true once a signal handler raised, the step stops with its error, and the call ends
// with the handler's exception whatever the step returned. Elsewhere (inside a wait,
// on the runtime's threads, without the module) the step just runs. The module installs
// the runner when it is imported.
using StepRunner = void (*)(void (*step)(void*), void* context);

namespace detail {
inline std::atomic<StepRunner> g_step_runner{nullptr};
}  // namespace detail

inline void set_step_runner(StepRunner runner) noexcept { detail::g_step_runner.store(runner, std::memory_order_release); }

template <class F>
auto long_step(F&& f) -> decltype(f()) {
    using R = decltype(f());
    StepRunner run = detail::g_step_runner.load(std::memory_order_acquire);
    if (!run) return f();
    // The step's exceptions are taken across the runner (which retakes the lock on its way
    // out) and thrown again here.
    struct Context {
        F* f;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
        std::exception_ptr error;
    } context{&f, std::nullopt, nullptr};
    run(
        [](void* p) {
            auto& c = *static_cast<Context*>(p);
            try {
                if constexpr (std::is_void_v<R>) {
                    (*c.f)();
                    c.out.emplace(true);
                } else {
                    c.out.emplace((*c.f)());
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                c.error = std::current_exception();
            }
        },
        &context);
    if (context.error) std::rethrow_exception(context.error);
    if constexpr (!std::is_void_v<R>) return std::move(*context.out);
}

}  // namespace orvex::rt
