#include "core/runtime.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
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
};

std::atomic<Slot*> current_slot{nullptr};

Slot& slot() { return owned_by_this_process(current_slot); }

void count_fork_in_child() { detail::fork_count.fetch_add(1, std::memory_order_relaxed); }

// Registered when the module is loaded, before anything of a runtime exists.
[[maybe_unused]] const int fork_handler_registered = ::pthread_atfork(nullptr, nullptr, &count_fork_in_child);

}  // namespace

namespace detail {
std::atomic<std::uint64_t> fork_count{0};
}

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
            pool = new boost::asio::thread_pool(available_cores());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lock.lock();
        if (pool) {
            s.pool = pool;
            s.state = State::Ready;
        } else {
            s.failure = failure;
            s.state = State::Poisoned;
        }
        s.cv.notify_all();
        if (!pool) throw RuntimeUnavailable("the shared runtime could not be built: " + failure);
    }
}

bool runtime_started() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    return s.state == State::Ready;
}

// ---------------------------------------------------------------- LentWait

namespace {
thread_local std::shared_ptr<LentWait> current_wait;
}  // namespace

std::shared_ptr<LentWait> LentWait::make() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::shared_ptr<LentWait>(new LentWait(fd));
}

std::shared_ptr<LentWait> LentWait::open_for_this_thread() {
    thread_local std::shared_ptr<LentWait> own;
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
    for (auto& [socket, revents] : fired_) socket->on_ready(*this, revents);
    fired_.clear();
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
    for (auto& socket : back) socket->on_return(*this);
}

}  // namespace orvex::rt
