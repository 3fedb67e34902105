// Waiting between the reads of a poll: the back-off rule, and the clock and the wait
// that a poll runs on (tests replace both, so that no test sleeps).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A number of seconds as a duration of the poll clock (nanoseconds, as steady_clock
// counts them), cut toward zero; none for a negative, not-a-number or infinite count,
// or one too large for the duration (2^63 ns, about 292 years, or more). Every
// time-out given in seconds becomes a duration through this rule, and is refused
// before anything is sent when it gives none.
std::optional<std::chrono::nanoseconds> seconds_to_duration(double seconds);

// A time-out or pause that a caller gives in seconds, as a duration by the rule above, or
// the text that refuses it, naming it (`name`: "poll timeout", "timeout_s"):
//     "{name} must be a finite, non-negative number of seconds, not {seconds}"
//     "{name} of {seconds} seconds is too large for a duration"
// (the number as fmt writes it: "-1", "nan", "inf", "1e+300"). Every call that takes
// such a value from its caller refuses it with this text before it starts or sends
// anything; a meaning that a call gives to zero or to no value at all stays its own.
std::expected<std::chrono::nanoseconds, std::string> seconds_argument(std::string_view name, double seconds);
// The same for a whole number of seconds ("{name} of 18446744073709551615 seconds is too
// large for a duration").
std::expected<std::chrono::nanoseconds, std::string> seconds_argument(std::string_view name, std::uint64_t seconds);

// The clock and the wait of a poll.
struct PollTiming {
    // Monotonic time.
    std::function<std::chrono::nanoseconds()> now;
    // Waits `delay` before the next attempt.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds delay)> wait;
    // Waits `limit`: the end of a read that a budget bounds (see Budget). Unset: a
    // steady_clock timer.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds limit)> expire;

    // steady_clock, and Asio timers on the running coroutine's executor (cancelled
    // with the coroutine).
    static PollTiming real();
};

// The time budget of one wait on a poll's clock, counted from when it is made. Each
// read inside the wait runs through `bounded`, so that no read outlasts the budget
// however its peer stalls; the pauses between reads are the wait's own.
//
//     polling::Budget budget(timing, *polling::seconds_to_duration(timeout_secs));
//     for (;;) {
//         if (budget.elapsed() > budget.length()) return timed_out();
//         auto read = co_await budget.bounded(client.get_status(id));
//         if (!read) return timed_out();  // the budget ran out during the read
//         ...
//         co_await timing.wait(pause);
//     }
class Budget {
public:
    // `timing` must outlive the budget.
    Budget(const PollTiming& timing, std::chrono::nanoseconds length);

    std::chrono::nanoseconds length() const { return length_; }
    std::chrono::nanoseconds elapsed() const;
    // What is left of the budget; zero once it is spent.
    std::chrono::nanoseconds left() const;

    // Runs `read` for at most the time left: its result, or none when the budget runs
    // out first (or is spent already: the read is then not started). A read that the
    // budget ends is cancelled: a request in flight is ended and its connection dropped.
    template <class T>
    boost::asio::awaitable<std::optional<T>> bounded(boost::asio::awaitable<T> read) const {
        std::optional<T> out;
        std::exception_ptr failure;
        const bool finished = co_await run_bounded(store(std::move(read), out, failure));
        if (!finished) co_return std::nullopt;
        if (failure) std::rethrow_exception(failure);
        co_return out;
    }

private:
    // Runs `read` into `out`; an exception is kept in `failure`, so that it ends the race
    // at once instead of leaving the timer to run out.
    template <class T>
    static boost::asio::awaitable<void> store(boost::asio::awaitable<T> read, std::optional<T>& out,
                                              std::exception_ptr& failure) {
        try {
            out.emplace(co_await std::move(read));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // True when `work` ended before the time left did.
    boost::asio::awaitable<bool> run_bounded(boost::asio::awaitable<void> work) const;

    const PollTiming* timing_;
    std::chrono::nanoseconds start_;
    std::chrono::nanoseconds length_;
};

}  // namespace orvex::polling
