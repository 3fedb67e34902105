#include "core/runtime.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace orvex::rt {
namespace {

enum class State { Empty, Building, Ready, Poisoned };

struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    State state = State::Empty;
    std::string failure;
    boost::asio::thread_pool* pool = nullptr;  // never destroyed: lives until the process exits
};

Slot& slot() {
    static Slot* s = new Slot();
    return *s;
}

}  // namespace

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
            unsigned n = std::thread::hardware_concurrency();
            pool = new boost::asio::thread_pool(n == 0 ? 1 : n);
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

}  // namespace orvex::rt
