// A poll clock for tests: it moves only when the poll waits, by the wait's length at
// once, and records every wait, so that no test sleeps through a poll. A read takes no
// time on it, so no budget ends a read.
#pragma once

#include "core/polling.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace orvex::testing {

struct FakePollClock {
    std::chrono::nanoseconds t{0};
    std::vector<std::chrono::milliseconds> waits;

    // The clock and the wait of a poll (this object must outlive the poll).
    polling::PollTiming timing() {
        polling::PollTiming h;
        h.now = [this] { return t; };
        h.wait = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            waits.push_back(d);
            t += d;
            co_return;
        };
        h.expire = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                            boost::asio::steady_timer::time_point::max());
            co_await never.async_wait(boost::asio::use_awaitable);
        };
        return h;
    }
};

}  // namespace orvex::testing
