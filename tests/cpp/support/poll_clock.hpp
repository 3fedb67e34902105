// A poll clock for tests: it moves only when the poll waits, by the wait's length at
// once, and records every wait, so that no test sleeps through a poll.
#pragma once

#include "core/polling.hpp"

#include <boost/asio/awaitable.hpp>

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
        return h;
    }
};

}  // namespace orvex::testing
