// The relay agent's pieces that need no relay: the cancellation token, the back-off
// wait that a cancellation ends, and the background task that can be waited for.
#include "core/base/runtime.hpp"
#include "core/tunnels/relay_agent.hpp"
#include "core/tunnels/tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvex {
namespace {

using namespace tunnels::orvex_tunnel;
using namespace std::chrono_literals;
using tunnels::BackgroundTask;

TEST(TunnelsRelayCancelToken, CallbacksRunOnceAndRegistrationsEnd) {
    CancelToken token;
    CancelToken copy = token;
    int calls = 0, dropped = 0;
    auto kept = token.on_cancel([&] { ++calls; });
    { auto gone = token.on_cancel([&] { ++dropped; }); }
    EXPECT_FALSE(copy.cancelled());
    copy.cancel();
    copy.cancel();
    EXPECT_TRUE(token.cancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped, 0);
    auto late = token.on_cancel([&] { ++calls; });  // already cancelled: at once
    EXPECT_EQ(calls, 2);
}

// Runs `work` as a background task (on a strand, as the supervisor runs) and waits.
template <class F>
void run_task(F work) {
    auto task = BackgroundTask::spawn(work());
    rt::block_on(task.join());
    EXPECT_TRUE(task.finished());
}

TEST(TunnelsRelayWaitOrCancel, EndsAtTheTimeOrAtTheCancellation) {
    CancelToken token;
    std::atomic<int> outcome{-1};
    run_task([&]() -> boost::asio::awaitable<void> { outcome = co_await wait_or_cancel(1ms, token); });
    EXPECT_EQ(outcome, 0);

    // A cancellation during a long wait ends it at once.
    // (The coroutine lambdas are named: their captures must outlive the tasks.)
    std::atomic<bool> waiting{false};
    auto long_wait = [&]() -> boost::asio::awaitable<void> {
        waiting = true;
        outcome = co_await wait_or_cancel(1h, token);
    };
    auto task = BackgroundTask::spawn(long_wait());
    while (!waiting) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    token.cancel();
    rt::block_on(task.join());
    EXPECT_EQ(outcome, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // Already cancelled: true without waiting.
    run_task([&]() -> boost::asio::awaitable<void> { outcome = co_await wait_or_cancel(1h, token); });
    EXPECT_EQ(outcome, 1);
}

TEST(TunnelsRelayBackgroundTask, JoinWaitsForTheEndAndReturnsAtOnceAfterIt) {
    std::atomic<bool> done{false};
    auto short_wait = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        done = true;
    };
    auto task = BackgroundTask::spawn(short_wait());
    rt::block_on(task.join());
    EXPECT_TRUE(done);
    rt::block_on(task.join());
    rt::block_on(BackgroundTask().join());

    // An aborted task counts as ended too.
    auto forever = []() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
        co_await t.async_wait(boost::asio::use_awaitable);
    };
    auto endless = BackgroundTask::spawn(forever());
    endless.abort();
    rt::block_on(endless.join());
    EXPECT_TRUE(endless.finished());
}

TEST(TunnelsRelayBackgroundTask, ACancelledJoinEndsAtOnceAndLeavesTheTaskRunning) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto forever = []() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
        co_await t.async_wait(boost::asio::use_awaitable);
    };
    auto endless = BackgroundTask::spawn(forever());
    // The join raced against a short timer, on a strand as the supervisor's waiters run:
    // the timer ends first and its cancellation ends the join, which says so.
    std::atomic<int> joined{-1};
    std::atomic<std::size_t> first{9};
    auto race = [&]() -> boost::asio::awaitable<void> {
        auto join = [&]() -> boost::asio::awaitable<void> { joined = (co_await endless.join()) ? 1 : 0; };
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
        auto waiting = join();
        auto timer = t.async_wait(boost::asio::use_awaitable);
        first = (co_await (std::move(waiting) || std::move(timer))).index();
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto racer = BackgroundTask::spawn(race());
    rt::block_on(racer.join());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(joined, 0);
    EXPECT_FALSE(endless.finished());

    // The task's end still wakes a later waiter; a cancellation after that finds nothing.
    endless.abort();
    EXPECT_TRUE(rt::block_on(endless.join()));
    EXPECT_TRUE(endless.finished());
}

}  // namespace
}  // namespace orvex
