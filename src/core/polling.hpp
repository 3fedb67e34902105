// Waiting between the reads of a poll: the back-off rule, and the clock and the wait
// that a poll runs on (tests replace both, so that no test sleeps).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvex::polling {

// The back-off settings of one poll.
struct BackoffConfig {
    std::uint64_t base_ms = 0;       // delay of attempt 0, and the unit that is doubled
    std::uint64_t max_ms = 0;        // cap of the attempts from 1 on
    std::uint32_t max_exponent = 0;  // largest power of two applied
};

// Attempt 0: `base_ms`, not capped. Attempt n >= 1: `base_ms` times 2^min(n - 1,
// max_exponent), saturating at the largest 64-bit value, capped at `max_ms`.
std::chrono::milliseconds calculate_backoff(const BackoffConfig& settings, std::uint32_t attempt);

// The same rule with the exponent capped at 4, in milliseconds.
std::uint64_t calculate_backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t consecutive);

// Seconds as whole milliseconds, cut toward zero: negative or not a number gives 0,
// 2^64 ms or more gives the largest 64-bit value.
std::uint64_t seconds_to_ms(double seconds);

// Seconds as time-out messages show them: the shortest decimal that reads back to
// `seconds`, without exponent, without a fraction when whole ("30", "0.5",
// "0.0000001"); zero as "0" (never "-0"), infinities as "inf" and "-inf".
std::string seconds_text(double seconds);

// The clock and the wait of a poll.
struct PollTiming {
    // Monotonic time.
    std::function<std::chrono::nanoseconds()> now;
    // Waits `delay` before the next attempt.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds delay)> wait;

    // steady_clock, and an Asio timer on the running coroutine's executor (cancelled
    // with the coroutine).
    static PollTiming real();
};

}  // namespace orvex::polling
