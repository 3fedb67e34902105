// The wait that a blocked thread lends to sockets (rt::LentWait), on socket pairs.
#include "core/base/runtime.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using orvex::rt::LentWait;

namespace {

// A connected pair of stream sockets; writing to `b` makes `a` readable.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        ::close(a);
        ::close(b);
    }
    void send_one() const { ASSERT_EQ(::write(b, "x", 1), 1); }
    void drain() const {
        char buf[64];
        [[maybe_unused]] auto n = ::recv(a, buf, sizeof buf, MSG_DONTWAIT);
    }
    int a = -1, b = -1;
};

// Records what the wait calls.
struct Recorder final : LentWait::Socket {
    void on_ready(LentWait&, short revents) override {
        ++ready;
        last = revents;
    }
    void on_return(LentWait&) override { ++returned; }
    std::atomic<int> ready{0};
    std::atomic<int> returned{0};
    short last = 0;
};

LentWait::Clock::time_point soon(std::chrono::milliseconds d = 10s) { return LentWait::Clock::now() + d; }

// True when `f` returns well before the wait's ten-second deadline would have passed.
template <class F>
bool returns_early(F f) {
    auto start = LentWait::Clock::now();
    f();
    return LentWait::Clock::now() - start < 5s;
}

TEST(RuntimeLentWait, WakesBeforeAndDuringTheSleep) {
    auto w = LentWait::make();
    ASSERT_TRUE(w);
    w->wake();  // before: the next wait returns at once
    EXPECT_TRUE(returns_early([&] { w->wait(soon()); }));
    // A timed-out wait with nothing to do just returns.
    w->wait(soon(1ms));
    // During: from another thread, while the waiter sleeps.
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        w->wake();
    });
    EXPECT_TRUE(returns_early([&] { w->wait(soon()); }));
    waker.join();
}

TEST(RuntimeLentWait, ArmedSocketsFireOncePerArm) {
    auto w = LentWait::make();
    SocketPair p;
    auto r = std::make_shared<Recorder>();
    ASSERT_TRUE(w->arm(p.a, POLLIN, r));
    p.send_one();
    EXPECT_TRUE(returns_early([&] { w->wait(soon()); }));
    EXPECT_EQ(r->ready, 1);
    EXPECT_TRUE(r->last & POLLIN);
    // Still readable, but not armed again: the wait sleeps until its deadline.
    w->wait(soon(30ms));
    EXPECT_EQ(r->ready, 1);
    ASSERT_TRUE(w->arm(p.a, POLLIN, r));
    w->wait(soon());
    EXPECT_EQ(r->ready, 2);
    // Forgotten: never called again.
    ASSERT_TRUE(w->arm(p.a, POLLIN, r));
    w->forget(p.a);
    w->wait(soon(30ms));
    EXPECT_EQ(r->ready, 2);
    EXPECT_EQ(r->returned, 0);
}

TEST(RuntimeLentWait, ArmingFromAnotherThreadWakesTheSleeper) {
    auto w = LentWait::make();
    SocketPair p;
    p.send_one();  // readable already: only the arm is missing
    auto r = std::make_shared<Recorder>();
    std::thread armer([&] {
        std::this_thread::sleep_for(20ms);
        w->arm(p.a, POLLIN, r);
    });
    // The first wait ends when the socket is armed; the next one sees it ready.
    for (int i = 0; i < 5 && r->ready == 0; ++i) w->wait(soon());
    armer.join();
    EXPECT_EQ(r->ready, 1);
}

TEST(RuntimeLentWait, ClosingHandsTheSocketsBack) {
    auto w = LentWait::make();
    SocketPair p, q;
    auto r1 = std::make_shared<Recorder>();
    auto r2 = std::make_shared<Recorder>();
    ASSERT_TRUE(w->arm(p.a, POLLIN, r1));
    ASSERT_TRUE(w->arm(q.a, POLLIN, r2));
    p.send_one();
    w->wait(soon());  // p fired: lent still, until armed again or forgotten
    w->forget(q.a);
    w->close();
    EXPECT_EQ(r1->returned, 1);
    EXPECT_EQ(r2->returned, 0);  // forgotten: not lent any more
    EXPECT_FALSE(w->arm(p.a, POLLIN, r1));
    w->close();  // once only
    EXPECT_EQ(r1->returned, 1);
}

TEST(RuntimeLentWait, OneWaitPerThreadKeptBetweenCalls) {
    std::shared_ptr<LentWait> first, second, third;
    std::thread t([&] {
        first = LentWait::open_for_this_thread();
        second = LentWait::open_for_this_thread();  // the first is still open: another one
        first->close();
        third = LentWait::open_for_this_thread();  // the first, opened again
        EXPECT_EQ(LentWait::current(), nullptr);
        {
            LentWait::Scope scope(third);
            EXPECT_EQ(LentWait::current(), third.get());
            {
                LentWait::Scope inner(second);
                EXPECT_EQ(LentWait::current(), second.get());
            }
            EXPECT_EQ(LentWait::current(), third.get());
        }
        EXPECT_EQ(LentWait::current(), nullptr);
    });
    t.join();
    ASSERT_TRUE(first && second && third);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, third);
    // Opened again, it lends once more, and a stale wake does not linger.
    SocketPair p;
    auto r = std::make_shared<Recorder>();
    EXPECT_TRUE(third->arm(p.a, POLLIN, r));
}

}  // namespace
