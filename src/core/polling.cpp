/*
 * Turns attempt counts and seconds into delays and durations, and ends reads that outlast a time
 * budget. The conversions check or clamp a value before each narrowing cast, since an out-of-range
 * double to integer cast is undefined. A caller's seconds pass through seconds_argument into a
 * Budget, whose bounded template hands the wrapped read to run_bounded, which races it against a
 * timer. A Budget holds only a pointer to its PollTiming, so clock and timer are looked up there
 * on each call.
 */
#include "core/polling.hpp"

#include "core/base/json.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <variant>

namespace orvex::polling {

namespace asio = boost::asio;

std::string seconds_text(double seconds) {
    if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
    if (seconds == 0) seconds = 0;  // no "-0"
    std::string text = json::format_float_positional(seconds);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The delay of `attempt` in milliseconds (the rule of calculate_backoff).
std::uint64_t backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t max_exponent,
                         std::uint32_t attempt) {
    if (attempt == 0) return base_ms;
    // Attempt 0 has returned, so the subtraction cannot wrap. With base 500, max_exponent 4 and
    // max 6000, attempt 4 gives 500 * 2^3 = 4000, and attempt 6 gives 500 * 2^4 = 8000, cut to
    // 6000.
    const std::uint32_t exponent = std::min(attempt - 1, max_exponent);
    // Shifting a 64-bit value by 64 or more is undefined, so kMax stands in; a zero base still
    // yields 0.
    const std::uint64_t factor = exponent >= 64 ? kMax : (std::uint64_t{1} << exponent);
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(base_ms, factor, &product)) product = kMax;
    return std::min(product, max_ms);
}
}  // namespace

std::chrono::milliseconds calculate_backoff(const BackoffConfig& settings, std::uint32_t attempt) {
    const std::uint64_t ms = backoff_ms(settings.base_ms, settings.max_ms, settings.max_exponent, attempt);
    // A count beyond the range of the duration type is held at its largest value.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    // The count type is signed, so a larger value would turn negative. Attempt 0 can get here with
    // a huge base_ms, as max_ms does not cap it.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, limit)));
}

std::uint64_t calculate_backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t consecutive) {
    // The factor stops at 16 from the fifth consecutive attempt on: base 1000 gives 1000, 1000,
    // 2000, 4000, 8000, 16000 for 0 to 5, if max_ms allows.
    return backoff_ms(base_ms, max_ms, 4, consecutive);
}

std::uint64_t seconds_to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (std::isnan(ms) || ms <= 0) return 0;
    if (ms >= 18446744073709551616.0) return kMax;  // 2^64
    return static_cast<std::uint64_t>(ms);
}

std::optional<std::chrono::nanoseconds> seconds_to_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double ns = seconds * 1e9;
    // A finite input can still become infinite when multiplied, as 1e300 does; that fails this
    // test too.
    if (!(ns < 9223372036854775808.0)) return std::nullopt;  // 2^63
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

std::expected<std::chrono::nanoseconds, std::string> seconds_argument(std::string_view name, double seconds) {
    // Tested here as well as in seconds_to_duration, so that an empty result below can only mean
    // too large.
    if (!std::isfinite(seconds) || seconds < 0)
        return std::unexpected(
            fmt::format("{} must be a finite, non-negative number of seconds, not {}", name, seconds));
    if (auto d = seconds_to_duration(seconds)) return *d;
    return std::unexpected(fmt::format("{} of {} seconds is too large for a duration", name, seconds));
}

std::expected<std::chrono::nanoseconds, std::string> seconds_argument(std::string_view name, std::uint64_t seconds) {
    // Whole seconds that fit in 64-bit nanoseconds: 9223372036. The check keeps the conversion on
    // return from overflowing.
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
    if (seconds > static_cast<std::uint64_t>(most))
        return std::unexpected(fmt::format("{} of {} seconds is too large for a duration", name, seconds));
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

namespace {
// A timer of `limit` on the running coroutine's executor. Past a century the timer is
// held at a century, which keeps the clock's arithmetic in range.
asio::awaitable<void> steady_wait(std::chrono::nanoseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 366 * 100)));
    co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace

PollTiming PollTiming::real() {
    PollTiming t;
    t.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    // Captures nothing: a suspended coroutine would reach captures through the lambda object,
    // which may be gone by then.
    t.wait = [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
    };
    t.expire = steady_wait;
    return t;
}

Budget::Budget(const PollTiming& timing, std::chrono::nanoseconds length)
    : timing_(&timing), start_(timing.now()), length_(length) {}

std::chrono::nanoseconds Budget::elapsed() const { return timing_->now() - start_; }

std::chrono::nanoseconds Budget::left() const {
    // A read or pause may overrun the length, which makes the difference negative.
    return std::max(length_ - elapsed(), std::chrono::nanoseconds(0));
}

asio::awaitable<bool> Budget::run_bounded(asio::awaitable<void> work) const {
    const auto limit = left();
    if (limit <= std::chrono::nanoseconds(0)) co_return false;
    using namespace asio::experimental::awaitable_operators;
    // The fallback runs on real time even if `now` is a replaced clock.
    auto expiry = timing_->expire ? timing_->expire(limit) : steady_wait(limit);
    std::variant<std::monostate, std::monostate> first;
    try {
        // The first to succeed cancels the other, and both have ended before this resumes, so the
        // references that store holds into bounded's frame stay valid.
        first = co_await (std::move(work) || std::move(expiry));
    } catch (const asio::multiple_exceptions& both) {
        // The work keeps its own exceptions, so this is the timer's alone.
        std::rethrow_exception(both.first_exception());
    }
    // Index 0 is the work. If the timer won, bounded returns none without looking at the exception
    // a cancelled read may have left.
    co_return first.index() == 0;
}

}  // namespace orvex::polling
