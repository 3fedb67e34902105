// An asynchronous mutual-exclusion lock for coroutines on the shared runtime.
//
// A coroutine that finds the lock taken is suspended (its thread goes on with other
// work) and resumed, on its own executor, when the lock passes to it. Waiters are served
// first come, first served; the lock passes straight from the holder to the next
// waiter, so no newcomer can overtake a waiter. A wait can be cancelled through the
// awaiting operation's cancellation slot; it then ends with operation_aborted (an
// exception for `co_await lock()`) and the waiter gets nothing.
//
//     auto guard = co_await mutex.lock();   // held until `guard` goes
//
// The lock may be released on another thread than the one that took it.
//
// In a process forked from the one whose thread held the lock at the fork, the holder
// does not exist and never lets go: a wait for the lock there fails at once instead
// (`lock` throws rt::InheritedState), and `held_before_fork` tells it beforehand. A
// holder that the child inherited (a call under way in the forking thread) lets go of
// nothing there.
//
// The lock knows the call (rt::CallScope) that holds it and the calls that wait for it.
// A call that finds it held or waited for by a call enclosing it on its own thread (a
// signal handler, a finalizer or a callback run inside a call that uses the same object)
// could only wait for ever: `lock` throws rt::ReEntered at once instead, saying that the
// object (the lock's name) is already in use in this thread, and
// `held_by_enclosing_call` tells it beforehand.
#pragma once

#include "core/base/call_scope.hpp"
#include "core/base/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvex::rt {

class AsyncMutex {
public:
    // Holds the lock until it is destroyed (or `unlock` is called).
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    // `name`: what the lock guards, as the text of a re-entry names it ("SessionTracer"
    // gives "SessionTracer is already in use in this thread").
    explicit AsyncMutex(const char* name = "this object") : name_(name), state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Takes the lock when it is free; never waits.
    bool try_lock() {
        std::uint64_t free = kFree;
        if (state_->word.load(std::memory_order_relaxed) != kFree) return false;
        // Before the lock is taken, so that whoever sees it held sees the holder's
        // process too (a held lock's generation is never overwritten: see held_before_fork).
        state_->holder_generation.store(fork_generation(), std::memory_order_relaxed);
        return state_->word.compare_exchange_strong(free, held_by(current_call(), kHeld), std::memory_order_acq_rel,
                                                    std::memory_order_relaxed);
    }

    // True when the lock is held, or waited for, by a call that encloses the calling
    // thread's call under way: a wait for it could only end with that call, which goes
    // on once this one has returned. Exact: those calls cannot move meanwhile.
    bool held_by_enclosing_call() const {
        if (!in_nested_call() || state_->word.load(std::memory_order_relaxed) == kFree) return false;
        std::lock_guard lk(state_->mu);
        const std::uint64_t word = state_->word.load(std::memory_order_relaxed);
        if (word == kFree) return false;
        if (encloses_current_call(word >> kStateBits)) return true;
        for (const Waiter& w : state_->waiters)
            if (encloses_current_call(w.call)) return true;
        return false;
    }

    // The text of a refused re-entry.
    std::string reentry_text() const { return std::string(name_) + " is already in use in this thread"; }

    // True when the lock is held by a thread of the process this one was forked from
    // (taken before the fork): nobody here will ever let go of it.
    bool held_before_fork() const {
        if (state_->word.load(std::memory_order_acquire) == kFree) return false;
        return state_->holder_generation.load(std::memory_order_relaxed) != fork_generation();
    }

    // The lock at once when it is free, else a guard that holds nothing: a caller that
    // takes it this way first waits (`lock`) only when it is held.
    //     auto guard = mutex.try_guard();
    //     if (!guard.owns_lock()) guard = co_await mutex.lock();
    Guard try_guard() { return try_lock() ? Guard(this) : Guard(); }

    // Waits for the lock.
    boost::asio::awaitable<Guard> lock();

    // Releases the lock, handing it to the first waiter when there is one. A lock taken
    // before a fork and let go in the child (by a call that the child inherited) stays
    // held there: its waiters are the parent's (held_before_fork tells callers so).
    void unlock() {
        if (state_->holder_generation.load(std::memory_order_relaxed) != fork_generation()) return;
        std::uint64_t held = state_->word.load(std::memory_order_relaxed);
        if ((held & kStateMask) == kHeld &&
            state_->word.compare_exchange_strong(held, kFree, std::memory_order_release, std::memory_order_relaxed))
            return;  // nobody waits
        std::move_only_function<void(bool)> next;
        {
            std::lock_guard lk(state_->mu);
            if (state_->waiters.empty()) {  // the waiters' waits were cancelled
                state_->word.store(kFree, std::memory_order_release);
                return;
            }
            Waiter& first = state_->waiters.front();
            next = std::move(first.resume);
            const std::uint64_t call = first.call;
            state_->waiters.pop_front();
            // Held by `next` from here; a state without waiters lets its unlock be quick.
            state_->word.store(held_by(call, state_->waiters.empty() ? kHeld : kHeldWithWaiters),
                               std::memory_order_relaxed);
        }
        next(true);
    }

    // Completes with no error once the lock is held by the caller.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { initiate(std::move(handler)); }, token);
    }

private:
    struct Waiter {
        std::uint64_t id;
        std::uint64_t call;  // the waiting call (rt::current_call), 0 for none
        std::move_only_function<void(bool granted)> resume;
    };
    // The lock's word: free, held, or held with waiters perhaps queued, and, when held,
    // the holding call's serial above those two bits (0 when no call holds it). Taking a
    // free lock and letting go of one that nobody waits for touch the word alone; a
    // waiter marks it (under `mu`, where it queues itself), and then the holder's unlock
    // hands the lock over under `mu`.
    static constexpr std::uint64_t kFree = 0;
    static constexpr std::uint64_t kHeld = 1;
    static constexpr std::uint64_t kHeldWithWaiters = 2;
    static constexpr int kStateBits = 2;
    static constexpr std::uint64_t kStateMask = (std::uint64_t{1} << kStateBits) - 1;
    static_assert(detail::call_serial_bits + kStateBits <= 64);
    static constexpr std::uint64_t held_by(std::uint64_t call, std::uint64_t state) {
        return call << kStateBits | state;
    }

    struct State {
        std::atomic<std::uint64_t> word{kFree};
        // The fork generation of the process whose thread took the lock last (written
        // before the word is taken; a lock passed to a waiter stays in its process).
        std::atomic<std::uint64_t> holder_generation{fork_generation()};
        std::mutex mu;  // guards next_id, waiters, and the word's move to kHeldWithWaiters and back
        std::uint64_t next_id = 1;
        std::deque<Waiter> waiters;
    };

    template <class Handler>
    void initiate(Handler handler) {
        namespace asio = boost::asio;
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t call = current_call();
        std::unique_lock lk(state_->mu);
        for (std::uint64_t word = state_->word.load(std::memory_order_relaxed);;) {
            if (word == kFree) {
                state_->holder_generation.store(fork_generation(), std::memory_order_relaxed);
                if (!state_->word.compare_exchange_weak(word, held_by(call, kHeld), std::memory_order_acq_rel,
                                                        std::memory_order_relaxed))
                    continue;
                lk.unlock();
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            if ((word & kStateMask) == kHeldWithWaiters ||
                state_->word.compare_exchange_weak(word, (word & ~kStateMask) | kHeldWithWaiters,
                                                   std::memory_order_relaxed))
                break;
        }
        const std::uint64_t id = state_->next_id++;
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type) {
                auto state = weak.lock();
                if (!state) return;
                std::move_only_function<void(bool)> resume;
                {
                    std::lock_guard lk(state->mu);
                    for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
                        if (it->id != id) continue;
                        resume = std::move(it->resume);
                        state->waiters.erase(it);
                        break;
                    }
                }
                if (resume) resume(false);
            });
        }
        state_->waiters.push_back({id, call, [h = std::move(handler), ex](bool granted) mutable {
                                       asio::post(ex, [h = std::move(h), granted]() mutable {
                                           std::move(h)(granted ? boost::system::error_code{}
                                                                : boost::system::error_code(asio::error::operation_aborted));
                                       });
                                   }});
    }

    const char* name_;
    std::shared_ptr<State> state_;
};

inline boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!try_lock()) {
        if (held_before_fork())
            throw InheritedState(
                "this object was in use by another thread when this process was forked from its parent, and cannot be "
                "used in this process: make it again here");
        if (held_by_enclosing_call()) throw ReEntered(reentry_text());
        co_await async_lock(boost::asio::use_awaitable);
    }
    co_return Guard(this);
}

}  // namespace orvex::rt
