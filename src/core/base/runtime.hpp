// The one asynchronous runtime of the process.
//
// Built lazily by the first caller that needs it (one worker thread per core) and
// never shut down. A failed build poisons the slot: every later caller gets the same
// failure and no new attempt is made.
#pragma once

#include "core/base/thread_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>  // the pollfd that the wait loop keeps

namespace orvex::rt {

// ---------------------------------------------------------------- forks
//
// A process forked from this one (os.fork(), multiprocessing's fork start method) is a
// process of its own. It has only the thread that forked, and every descriptor it
// inherited (the connections, the reactor's epoll set, event descriptors) is shared with
// the parent, whose threads go on using them; the locks of the parent's objects may
// have been held by a thread that does not exist there. So nothing made in the parent
// that holds a thread, a descriptor or a lock of the runtime is used, shut down or
// destroyed in the child: such state records the fork generation it was made in, and
// finding another one, it is left as it is (never freed) and a new one of this process
// is made instead, or the call that needs it fails at once saying so.
//
// The generation counts forks: a forked child's is one more than its parent's was at
// the fork (a pthread_atfork handler, which only counts and forgets the step marks of
// the threads that the child does not have, writing memory alone, so that it is
// harmless in a child that is about to exec). Reading it is one atomic load.
namespace detail {
extern std::atomic<std::uint64_t> fork_count;
}
inline std::uint64_t fork_generation() noexcept { return detail::fork_count.load(std::memory_order_relaxed); }

// The instance of T that belongs to this process, made on first use and kept in
// `current`: a process forked from one that has it makes one of its own, and never
// touches (or destroys, or locks) its parent's. T is made from the fork generation and
// keeps it as `generation`.
template <class T>
T& owned_by_this_process(std::atomic<T*>& current) {
    const std::uint64_t here = fork_generation();
    T* s = current.load(std::memory_order_acquire);
    while (!s || s->generation != here) {
        auto* fresh = new T(here);
        if (current.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;  // another thread of this process made one first: `s` is it now
    }
    return *s;
}

// A T of one process, for owned_by_this_process: the T made anew (default-constructed)
// in each process that asks for it.
//
//     std::atomic<rt::PerProcess<Manager>*> current{nullptr};  // never destroyed
//     Manager& manager() { return rt::owned_by_this_process(current).value; }
template <class T>
struct PerProcess {
    explicit PerProcess(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    T value;
};

// The instance that owned_by_this_process made in this process, or null: none made yet,
// or only a parent's (in a forked child), which is never touched.
template <class T>
T* made_by_this_process(const std::atomic<T*>& current) {
    T* s = current.load(std::memory_order_acquire);
    return s && s->generation == fork_generation() ? s : nullptr;
}

// Keeps `p` alive for the rest of the process without ever touching it again: what a
// forked child inherited and must neither use nor destroy.
template <class P>
void leave_inherited(P&& p) {
    (void)new std::remove_cvref_t<P>(std::forward<P>(p));
}

// Raised when a call in a forked child meets state that a thread of its parent was in
// the middle of using at the fork (a lock that nobody here will let go of); the binding
// layer turns it into RuntimeError.
class InheritedState : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when the runtime cannot be had; the binding layer turns it into a panic.
class RuntimeUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The number of processor cores this process may run on (its CPU affinity), at least 1:
// the runtime's worker count, and the bound of anything else sized by the cores. A
// process limited to 2 cores of a 64-core machine counts 2.
unsigned available_cores();

// The shared runtime of this process, built on first use (in a forked child, a new one:
// the parent's is left as it is, its threads do not exist there). Throws
// RuntimeUnavailable when the build failed, now or earlier.
boost::asio::thread_pool& runtime();

// True once the runtime's worker threads exist.
bool runtime_started();

// ---------------------------------------------------------------- the end of the process
//
// Once the interpreter has finalized, the C library's exit handlers run: OpenSSL's
// clean-up, the static destructors of every library loaded. Threads of the process may
// still be inside the module's work then (daemon threads caught in a call, the
// runtime's own threads), and none of them may be inside one of those libraries while
// they are torn down. So the module's exit hook (registered at import, run when the
// interpreter has finalized, before the C exit handlers) calls `end_work_for_exit`:
// from then on no thread starts a step of the module's work, and the hook waits, within
// a bound, for the steps under way to end. A thread stopped this way sleeps until the
// process is gone; the process ends with its own exit status.
//
// Steps are what the runtime's threads run (its handlers: they take no new one once the
// work has ended) and what a waiting caller's thread runs for its call, each marked by
// a `WorkStep` (the call's handlers, the I/O lent to it, its clean-up).

// Ends the work for the process's exit (see above): no step starts any more, and the
// steps under way get up to `bound` to end. Called once, from the exit hook.
void end_work_for_exit(std::chrono::milliseconds bound);

namespace detail {
// One per thread that marks steps; kept in one list for the life of the process. Each
// on a cache line of its own: threads mark their steps at once without sharing one.
struct alignas(64) StepSlot {
    std::atomic<unsigned> depth{0};  // marks held now
    std::atomic<bool> taken{false};  // in use by a thread
    StepSlot* next = nullptr;        // the list of every slot made (none is ever freed)
};
extern std::atomic<bool> work_ended;
StepSlot& this_thread_step_slot();
// The calling thread sleeps until the process is gone.
[[noreturn]] void stop_thread_for_exit();
// How many workers of this process's runtime have not yet made their thread's state.
unsigned workers_unprepared();
}  // namespace detail

// Marks the calling thread as running a step of the module's work for its lifetime
// (marks nest; the outermost one counts). When the work has ended for the process's
// exit, the outermost mark never returns: the thread sleeps until the process is gone.
class WorkStep {
public:
    WorkStep() : slot_(detail::this_thread_step_slot()) {
        // Seen either by end_work_for_exit, which then waits for this step, or it sees
        // that the work has ended (both sides order their write before their read).
        if (slot_.depth.fetch_add(1, std::memory_order_seq_cst) == 0 &&
            detail::work_ended.load(std::memory_order_seq_cst)) {
            slot_.depth.store(0, std::memory_order_seq_cst);
            detail::stop_thread_for_exit();
        }
    }
    ~WorkStep() { slot_.depth.fetch_sub(1, std::memory_order_release); }
    WorkStep(const WorkStep&) = delete;
    WorkStep& operator=(const WorkStep&) = delete;

private:
    detail::StepSlot& slot_;
};

// For a thread that the interpreter ends by an unwind at its exit: what the unwind
// destroys is the module's work too, so the thread is marked as in a step until it has
// ended (or, when the work has ended already, it sleeps until the process is gone).
void mark_in_step_until_thread_ends() noexcept;

// Runs `aw` to completion on the runtime and waits for it on the calling thread.
// An exception escaping the coroutine is rethrown here.
template <class T>
T block_on(boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(runtime(), std::move(aw), boost::asio::use_future);
    return fut.get();
}

// ---------------------------------------------------------------- threads that stay free
//
// A thread that waits for work of its own may have to stay free while the work runs:
// py::block_on on the Python main thread, which answers Ctrl-C between the work's
// steps, runs them inside a `StayFree` scope. A step that may run long without yielding
// (the caller's SQL on the embedded engine) asks `must_stay_free()` on the thread that
// runs it and, when it is true, runs on the runtime's threads instead, where the work's
// cancellation can interrupt it.

namespace detail {
inline thread_local bool t_stay_free = false;
}  // namespace detail

inline bool must_stay_free() noexcept { return detail::t_stay_free; }

class StayFree {
public:
    StayFree() noexcept : previous_(std::exchange(detail::t_stay_free, true)) {}
    ~StayFree() { detail::t_stay_free = previous_; }
    StayFree(const StayFree&) = delete;
    StayFree& operator=(const StayFree&) = delete;

private:
    bool previous_;
};

// ---------------------------------------------------------------- waits lent to sockets
//
// A thread that blocks until work of its own is done (py::block_on's caller) has
// nothing else to do meanwhile. Rather than sleep until a runtime thread, woken by the
// reactor, hands it each completion, it can wait on the work's sockets itself: an
// answer then wakes the waiting thread directly, one thread switch per step instead of
// two.
//
// The waiting thread makes a `LentWait` current while it runs the work's steps. An I/O
// facility (the HTTP transport) that starts I/O from such a thread may watch its
// sockets through it (`arm`) instead of through the runtime's reactor; the waiting
// thread, when it has nothing to run, calls `wait`, which sleeps until one of those
// sockets is ready, `wake` is called (new work for the thread) or the time is up, and
// hands the ready sockets their events. When the thread stops waiting (`close`), every
// socket still lent to it is handed back to its facility, which watches it through the
// reactor again.
class LentWait {
public:
    using Clock = std::chrono::steady_clock;

    // What a facility lends: called on the waiting thread.
    class Socket {
    public:
        virtual ~Socket() = default;
        // The socket is ready (`revents` as poll gives them); it is not watched again
        // until the next `arm`.
        virtual void on_ready(LentWait& from, short revents) = 0;
        // `from` was closed while the socket was lent to it.
        virtual void on_return(LentWait& from) = 0;
    };

    // Null when the wait cannot be made (no event descriptor).
    static std::shared_ptr<LentWait> make();
    // The calling thread's own wait, opened again for one more waiting call (it is
    // kept between calls, so that a call costs no new descriptor); a new one when the
    // thread's own is open (in use). Null when none can be made. A forked child's
    // thread makes a new one: the one it inherited shares its event descriptor with
    // the parent's thread.
    static std::shared_ptr<LentWait> open_for_this_thread();
    ~LentWait();
    LentWait(const LentWait&) = delete;
    LentWait& operator=(const LentWait&) = delete;

    // The lent wait of the calling thread while it runs its work; null elsewhere.
    static LentWait* current();
    static std::shared_ptr<LentWait> current_shared();

    // Makes `wait` the calling thread's current one for the scope's lifetime.
    class Scope {
    public:
        explicit Scope(const std::shared_ptr<LentWait>& wait);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<LentWait> previous_;
    };

    // ---- for I/O facilities (any thread)

    // Watches `fd` once for `events` (POLLIN and/or POLLOUT) on behalf of `socket`,
    // replacing what an earlier `arm` of `fd` gave. False once the wait is closed: the
    // facility watches `fd` itself.
    bool arm(int fd, short events, std::shared_ptr<Socket> socket);
    // No longer watches `fd` (nothing more is called for it).
    void forget(int fd);

    // ---- for the waiting thread

    // Sleeps until a lent socket is ready, `wake` is called or `until` has passed, then
    // calls `on_ready` of the ready sockets. A `wake` that came while the thread was not
    // sleeping makes the next call return at once.
    void wait(Clock::time_point until);
    // Ends the current or next `wait` (any thread).
    void wake();
    // Stops lending: the sockets still lent get `on_return`.
    void close();

private:
    explicit LentWait(int event_fd) : event_fd_(event_fd) {}
    void signal_locked();

    struct Entry {
        std::uint64_t serial = 0;
        short events = 0;  // 0: fired (until the next `arm`) or forgotten
        std::shared_ptr<Socket> socket;
    };

    std::mutex mu_;
    int event_fd_;
    const std::uint64_t generation_ = fork_generation();
    bool closed_ = false;
    bool sleeping_ = false;
    bool signalled_ = false;  // the event descriptor was written since the last drain
    bool pending_ = false;    // a wake while not sleeping
    std::uint64_t next_serial_ = 1;
    std::unordered_map<int, Entry> entries_;  // forgotten ones stay, empty, for reuse

    // The waiting thread's own (kept for their capacity).
    std::vector<::pollfd> polled_;
    std::vector<std::uint64_t> serials_;
    std::vector<std::pair<std::shared_ptr<Socket>, short>> fired_;
};

}  // namespace orvex::rt
