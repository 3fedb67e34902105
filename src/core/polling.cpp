#include "core/polling.hpp"

#include "core/json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
    const std::uint32_t exponent = std::min(attempt - 1, max_exponent);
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
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, limit)));
}

std::uint64_t calculate_backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t consecutive) {
    return backoff_ms(base_ms, max_ms, 4, consecutive);
}

std::uint64_t seconds_to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (std::isnan(ms) || ms <= 0) return 0;
    if (ms >= 18446744073709551616.0) return kMax;  // 2^64
    return static_cast<std::uint64_t>(ms);
}

PollTiming PollTiming::real() {
    PollTiming t;
    t.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    t.wait = [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
    };
    return t;
}

}  // namespace orvex::polling
