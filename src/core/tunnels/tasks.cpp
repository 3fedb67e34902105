#include "core/tunnels/tasks.hpp"

#include "core/base/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex::tunnels {

namespace asio = boost::asio;

struct BackgroundTask::State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    // The process whose runtime runs the task: in a process forked from it the task does
    // not run, and nothing of it (its strand, its lock) is touched there.
    const std::uint64_t generation = rt::fork_generation();
    bool runs_here() const { return generation == rt::fork_generation(); }
    asio::cancellation_signal signal;  // emitted on the strand only
    std::atomic<bool> done{false};
    std::mutex mu;  // `waiters`, `next_waiter`, and `done` becoming true
    // Each called once, with true when the task has ended, false when the wait was
    // cancelled.
    std::vector<std::pair<std::uint64_t, std::move_only_function<void(bool)>>> waiters;
    std::uint64_t next_waiter = 0;

    void finish() {
        std::vector<std::pair<std::uint64_t, std::move_only_function<void(bool)>>> ready;
        {
            std::lock_guard g(mu);
            done = true;
            ready.swap(waiters);
        }
        for (auto& [id, w] : ready) w(true);
    }

    // Takes the waiter `id` out, when the task's end has not taken it already.
    std::move_only_function<void(bool)> take_waiter(std::uint64_t id) {
        std::lock_guard g(mu);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->first != id) continue;
            auto w = std::move(it->second);
            waiters.erase(it);
            return w;
        }
        return nullptr;
    }
};

namespace {

asio::awaitable<void> run_task(asio::awaitable<void> work, std::shared_ptr<BackgroundTask::State> state) {
    try {
        co_await std::move(work);
    } catch (...) {
        // Aborted (the cancellation surfaces as an exception), or a fault of the work:
        // either way the task is over.
    }
    state->finish();
}

}  // namespace

BackgroundTask BackgroundTask::spawn(asio::awaitable<void> work) {
    return spawn_on(asio::make_strand(rt::runtime().get_executor()), std::move(work));
}

BackgroundTask BackgroundTask::spawn_on(asio::any_io_executor strand, asio::awaitable<void> work) {
    auto state = std::make_shared<State>(std::move(strand));
    auto body = run_task(std::move(work), state);
    // The spawned coroutine keeps its cancellation state inside `signal` until it has
    // unwound, after the work has returned and its waiters have been woken: the state is
    // therefore released by a handler posted to the strand once the coroutine is gone,
    // never by a handle dropped in between.
    auto done = [state](std::exception_ptr) mutable {
        auto strand = state->strand;
        asio::post(strand, [keep = std::move(state)] {});
    };
    asio::co_spawn(state->strand, std::move(body), asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
    return BackgroundTask(std::move(state));
}

void BackgroundTask::abort() const {
    if (!state_ || !state_->runs_here()) return;
    auto st = state_;
    asio::post(st->strand, [st] {
        if (st->done) return;
        st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool BackgroundTask::finished() const { return !state_ || !state_->runs_here() || state_->done.load(); }

asio::awaitable<bool> BackgroundTask::join() const {
    if (!state_ || !state_->runs_here()) co_return true;
    auto st = state_;
    // Named, not a temporary of the co_await (GCC 12 may destroy such a temporary twice).
    auto initiation = [st](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(st->mu);
        if (st->done) {
            lk.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
            return;
        }
        const std::uint64_t id = st->next_waiter++;
        // A cancellation of the waiter takes its entry out and wakes it (unless the
        // task's end took it first); the task runs on.
        if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<State>(st), id](asio::cancellation_type) {
                auto s = weak.lock();
                if (!s) return;
                if (auto w = s->take_waiter(id)) w(false);
            });
        // The waiter resumes on its own executor, where its cancellation is emitted too:
        // the slot is let go there, before the handler runs (so that a cancellation
        // after the end finds nothing to do).
        st->waiters.emplace_back(id, [h = std::move(handler), ex](bool ended) mutable {
            asio::post(ex, [h = std::move(h), ended]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(ended);
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation,
                                                                                      asio::use_awaitable);
}

}  // namespace orvex::tunnels
