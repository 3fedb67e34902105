#include "core/tunnels/tasks.hpp"

#include "core/runtime.hpp"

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
#include <vector>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
    std::mutex mu;  // `waiters`, and `done` becoming true
    std::vector<std::move_only_function<void()>> waiters;

    void finish() {
        std::vector<std::move_only_function<void()>> ready;
        {
            std::lock_guard g(mu);
            done = true;
            ready.swap(waiters);
        }
        for (auto& w : ready) w();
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

asio::awaitable<void> BackgroundTask::join() const {
    if (!state_ || !state_->runs_here()) co_return;
    auto st = state_;
    // Named, not a temporary of the co_await (GCC 12 may destroy such a temporary twice).
    auto initiation = [st](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lk(st->mu);
        if (st->done) {
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
        }
        st->waiters.push_back([h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

}  // namespace orvex::tunnels
