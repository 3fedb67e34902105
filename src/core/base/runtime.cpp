#include "core/base/runtime.hpp"

#include "core/base/interrupt.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace orvex::rt {
namespace {

enum class State { Empty, Building, Ready, Poisoned };

// The runtime slot of one process: a forked child makes its own on first use and builds
// a runtime of its own, never touching the parent's (its threads do not exist in the
// child, its reactor's epoll set is the parent's too and its locks may be held).
struct Slot {
    explicit Slot(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    std::mutex mu;
    std::condition_variable cv;
    State state = State::Empty;
    std::string failure;
    boost::asio::thread_pool* pool = nullptr;  // never destroyed: lives until the process exits
    std::atomic<boost::asio::thread_pool*> ready{nullptr};  // `pool` once it runs, for the exit hook
    std::atomic<int> running{0};  // worker threads inside the pool's run loop
    unsigned started = 0;   // worker threads started (under `mu`)
    unsigned prepared = 0;  // of those, the ones that have made their thread's state (under `mu`)
};

std::atomic<Slot*> current_slot{nullptr};

Slot& slot() { return owned_by_this_process(current_slot); }

std::atomic<detail::StepSlot*> step_slots{nullptr};

// In a forked child only the thread that forked exists: the marks of every other
// thread are gone with it, and their slots are free for this process's threads.
void reset_step_slots_in_child();

void count_fork_in_child() {
    detail::fork_count.fetch_add(1, std::memory_order_relaxed);
    reset_step_slots_in_child();
}

// Registered when the module is loaded, before anything of a runtime exists.
[[maybe_unused]] const int fork_handler_registered = ::pthread_atfork(nullptr, nullptr, &count_fork_in_child);

// A worker thread of the pool: runs the pool's handlers until the pool stops (only at
// the process's exit), then sleeps until the process is gone. It starts with every
// signal blocked (as asio's own pool threads do): signals are the interpreter's, on its
// threads.
void start_worker(Slot& s, boost::asio::thread_pool& pool) {
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    s.running.fetch_add(1, std::memory_order_relaxed);
    try {
        std::thread([&s, &pool] {
            make_thread_state();
            {
                std::lock_guard g(s.mu);
                ++s.prepared;
            }
            s.cv.notify_all();
            pool.attach();
            s.running.fetch_sub(1, std::memory_order_release);
            detail::stop_thread_for_exit();
        }).detach();
    } catch (...) {
        s.running.fetch_sub(1, std::memory_order_relaxed);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

namespace detail {
std::atomic<std::uint64_t> fork_count{0};
std::atomic<bool> work_ended{false};

namespace {
thread_local StepSlot* t_slot = nullptr;  // the calling thread's, once it has one

// Takes a slot for the calling thread on its first mark and gives it back when the
// thread ends.
struct ThreadStepSlot {
    ThreadStepSlot() {
        for (StepSlot* s = step_slots.load(std::memory_order_acquire); s; s = s->next) {
            bool free = false;
            if (s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
                t_slot = s;
                return;
            }
        }
        auto* slot = new StepSlot;  // never freed
        slot->taken.store(true, std::memory_order_relaxed);
        slot->next = step_slots.load(std::memory_order_relaxed);
        while (!step_slots.compare_exchange_weak(slot->next, slot, std::memory_order_acq_rel)) {
        }
        t_slot = slot;
    }
    ~ThreadStepSlot() {
        t_slot->depth.store(0, std::memory_order_seq_cst);
        t_slot->taken.store(false, std::memory_order_release);
    }
};
}  // namespace

StepSlot& this_thread_step_slot() {
    if (!t_slot) {
        thread_local ThreadStepSlot holder;
    }
    return *t_slot;
}

void stop_thread_for_exit() {
    for (;;) ::pause();
}
}  // namespace detail

namespace {
void reset_step_slots_in_child() {
    // The thread that forked keeps its own.
    for (detail::StepSlot* s = step_slots.load(std::memory_order_acquire); s; s = s->next) {
        if (s == detail::t_slot) continue;
        s->depth.store(0, std::memory_order_relaxed);
        s->taken.store(false, std::memory_order_relaxed);
    }
}
}  // namespace

unsigned available_cores() {
    // The affinity mask of the calling thread, which a new thread inherits: what
    // `taskset` or a container's cpuset gives. A mask wider than the default set
    // (machines beyond CPU_SETSIZE cores) is asked for in a larger buffer.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const int r = ::sched_getaffinity(0, size, set);
        const int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (r == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
        if (err != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

boost::asio::thread_pool& runtime() {
    Slot& s = slot();
    std::unique_lock lock(s.mu);
    for (;;) {
        switch (s.state) {
            case State::Ready:
                return *s.pool;
            case State::Poisoned:
                throw RuntimeUnavailable("the shared runtime was poisoned by an earlier failure: " + s.failure);
            case State::Building:
                s.cv.wait(lock);
                continue;
            case State::Empty:
                break;
        }
        s.state = State::Building;
        lock.unlock();
        std::string failure;
        boost::asio::thread_pool* pool = nullptr;
        try {
            const unsigned n = available_cores();
            // The pool's threads are this module's own (see start_worker), so that the
            // exit hook knows when each has left the pool's handlers.
            pool = new boost::asio::thread_pool(0);
            for (unsigned i = 0; i < n; ++i) {
                start_worker(s, *pool);
                std::lock_guard g(s.mu);
                ++s.started;
            }
        } catch (const std::exception& e) {
            failure = e.what();
            if (pool) pool->stop();  // the threads started leave it; it is never destroyed
            pool = nullptr;
        }
        lock.lock();
        if (pool) {
            // The runtime is handed out once every worker has made its thread's state
            // (its blocks of each library's thread-local storage among it), while memory
            // is there: a worker that made it later, under an address-space limit its
            // caller set meanwhile, would end the process in the loader.
            s.cv.wait(lock, [&s] { return s.prepared == s.started; });
            s.pool = pool;
            s.state = State::Ready;
            s.ready.store(pool, std::memory_order_seq_cst);
            // Built while the process ends: it takes no handler either.
            if (detail::work_ended.load(std::memory_order_seq_cst)) pool->stop();
        } else {
            s.failure = failure;
            s.state = State::Poisoned;
        }
        s.cv.notify_all();
        if (!pool) throw RuntimeUnavailable("the shared runtime could not be built: " + failure);
    }
}

namespace detail {
unsigned workers_unprepared() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    return s.started - s.prepared;
}
}  // namespace detail

bool runtime_started() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    return s.state == State::Ready;
}

// ---------------------------------------------------------------- the end of the process

void end_work_for_exit(std::chrono::milliseconds bound) {
    if (detail::work_ended.exchange(true, std::memory_order_seq_cst)) return;
    // The long steps under way stop at their next look (interrupt.hpp) instead of
    // running on past the bound.
    detail::process_exiting.store(true, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Only this process's runtime: a parent's (in a forked child) has no threads here.
    Slot* s = made_by_this_process(current_slot);
    boost::asio::thread_pool* pool = s ? s->ready.load(std::memory_order_seq_cst) : nullptr;
    if (pool) pool->stop();  // its threads run their handler at hand to its end, then no more
    auto busy = [&] {
        if (pool && s->running.load(std::memory_order_acquire) > 0) return true;
        for (detail::StepSlot* slot = step_slots.load(std::memory_order_acquire); slot; slot = slot->next)
            if (slot->depth.load(std::memory_order_seq_cst) > 0) return true;
        return false;
    };
    while (busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void mark_in_step_until_thread_ends() noexcept {
    detail::StepSlot* taken = nullptr;
    try {
        taken = &detail::this_thread_step_slot();
    } catch (...) {
        return;  // no memory for the thread's first slot: the unwind goes on unmarked
    }
    detail::StepSlot& slot = *taken;
    if (slot.depth.fetch_add(1, std::memory_order_seq_cst) == 0 && detail::work_ended.load(std::memory_order_seq_cst)) {
        slot.depth.store(0, std::memory_order_seq_cst);
        detail::stop_thread_for_exit();
    }
    // Never taken off: the slot's holder clears it when the thread ends.
}

// ---------------------------------------------------------------- LentWait

namespace {
thread_local std::shared_ptr<LentWait> current_wait;
thread_local std::shared_ptr<LentWait> own_wait;  // the thread's own, kept between its calls

const ThreadStateMaker make_waits{[] {
    use(&current_wait);
    use(&own_wait);
    use(&detail::this_thread_step_slot());
}};
}  // namespace

std::shared_ptr<LentWait> LentWait::make() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::shared_ptr<LentWait>(new LentWait(fd));
}

std::shared_ptr<LentWait> LentWait::open_for_this_thread() {
    std::shared_ptr<LentWait>& own = own_wait;
    // Made before a fork: its descriptor is the parent's thread's too, and its lock may
    // have been held by one of the parent's threads.
    if (own && own->generation_ != fork_generation()) leave_inherited(std::move(own));
    if (!own) return own = make();
    {
        std::lock_guard lock(own->mu_);
        if (own->closed_) {
            own->closed_ = false;
            own->pending_ = false;
            if (own->signalled_) {
                std::uint64_t value = 0;
                [[maybe_unused]] auto r = ::read(own->event_fd_, &value, sizeof value);
                own->signalled_ = false;
            }
            return own;
        }
    }
    return make();
}

LentWait::~LentWait() { ::close(event_fd_); }

LentWait* LentWait::current() { return current_wait.get(); }
std::shared_ptr<LentWait> LentWait::current_shared() { return current_wait; }

LentWait::Scope::Scope(const std::shared_ptr<LentWait>& wait) : previous_(std::exchange(current_wait, wait)) {}
LentWait::Scope::~Scope() { current_wait = std::move(previous_); }

void LentWait::signal_locked() {
    if (signalled_) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
    signalled_ = true;
}

bool LentWait::arm(int fd, short events, std::shared_ptr<Socket> socket) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    Entry& e = entries_[fd];
    e.serial = next_serial_++;
    e.events = events;
    e.socket = std::move(socket);
    // A sleeping thread polls the sockets it had when it fell asleep: wake it.
    if (sleeping_) signal_locked();
    return true;
}

void LentWait::forget(int fd) {
    std::shared_ptr<Socket> gone;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(fd);
        if (it == entries_.end()) return;
        it->second.events = 0;
        gone = std::move(it->second.socket);
    }
    // Released here, outside the lock.
}

void LentWait::wake() {
    std::lock_guard lock(mu_);
    if (sleeping_) signal_locked();
    else pending_ = true;
}

void LentWait::wait(Clock::time_point until) {
    {
        std::lock_guard lock(mu_);
        if (pending_) {
            pending_ = false;
            return;
        }
        polled_.clear();
        serials_.clear();
        auto add = [&](int fd, short events, std::uint64_t serial) {
            polled_.push_back(pollfd{fd, events, 0});
            serials_.push_back(serial);
        };
        add(event_fd_, POLLIN, 0);
        for (const auto& [fd, e] : entries_)
            if (e.events != 0) add(fd, e.events, e.serial);
        sleeping_ = true;
    }
    pollfd* polled = polled_.data();
    const std::size_t count = polled_.size();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    int n = ::poll(polled, count, timeout);
    {
        std::lock_guard lock(mu_);
        sleeping_ = false;
        if (signalled_) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto r = ::read(event_fd_, &value, sizeof value);
            signalled_ = false;
        }
        if (n > 0) {
            for (std::size_t i = 1; i < count; ++i) {
                if (polled[i].revents == 0) continue;
                auto it = entries_.find(polled[i].fd);
                // Forgotten or armed again meanwhile: whoever armed it last decides.
                if (it == entries_.end() || it->second.serial != serials_[i] || it->second.events == 0) continue;
                it->second.events = 0;
                fired_.emplace_back(it->second.socket, polled[i].revents);
            }
        }
    }
    if (!fired_.empty()) {
        WorkStep step;  // the sockets' events run the work's I/O (TLS, the transfers)
        for (auto& [socket, revents] : fired_) socket->on_ready(*this, revents);
        fired_.clear();
    }
}

void LentWait::close() {
    std::vector<std::shared_ptr<Socket>> back;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        for (auto& [fd, e] : entries_) {
            if (e.socket) back.push_back(std::move(e.socket));
            e.events = 0;
        }
    }
    if (back.empty()) return;
    WorkStep step;  // the sockets go back to their facility's watch
    for (auto& socket : back) socket->on_return(*this);
}

}  // namespace orvex::rt
