// UTC instants and their RFC 3339 texts.
//
// `UtcTime` is whole seconds since the Unix epoch plus nanoseconds, so it is not
// bound to the ±292-year window of 64-bit nanosecond counts; it covers the years
// -32767 to 32767.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::datetime {

class UtcTime {
public:
    // 1970-01-01T00:00:00Z.
    constexpr UtcTime() = default;

    // The instant `seconds` + `nanos` / 1e9 after the epoch; none when `nanos` is
    // not below one second or the instant lies outside the covered years.
    static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
    static std::optional<UtcTime> from_sys(std::chrono::system_clock::time_point tp);
    // The current UTC time of the system clock.
    static UtcTime now();

    static const UtcTime& min();  // -32767-01-01T00:00:00Z
    static const UtcTime& max();  // 32767-12-31T23:59:59.999999999Z

    constexpr std::int64_t unix_seconds() const { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }

    friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
    friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;

private:
    constexpr UtcTime(std::int64_t s, std::uint32_t ns) : seconds_(s), nanos_(ns) {}

    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// The wall clock as seconds since the Unix epoch: whole seconds plus nanoseconds
// divided by 1e9 (full sub-second precision); 0.0 while the clock reads earlier than
// the epoch.
double unix_timestamp_now();

// Why a date-time text did not parse; `message()` gives the fixed texts
// "premature end of input", "input contains invalid characters",
// "input is out of range" and "trailing input".
struct ParseError {
    enum class Kind : std::uint8_t { TooShort, Invalid, OutOfRange, TooLong };
    Kind kind;
    std::string_view message() const;
};

// Reads a date-time text: date "Y-M-D" (white space allowed before each "-"),
// separator "T", "t" or a blank, time "h:m:s" (white space allowed before each ":")
// with an optional "." fraction (nanosecond resolution, further digits ignored),
// optional white space, an offset ("Z", "z", "UTC" in any case, or "+"/"-" with hh
// and mm separated by nothing, colons or white space) and optional white space.
// The value is converted to UTC.
std::expected<UtcTime, ParseError> parse_rfc3339(std::string_view text);

// "2024-01-02T03:04:05Z" / "2024-01-02T03:04:05+00:00"; a fraction of 3, 6 or 9
// digits only when the sub-second part is not zero. Years outside 0..9999 carry a
// sign and at least four digits ("+10000", "-0001").
std::string to_rfc3339_z(const UtcTime& t);
std::string to_rfc3339_offset(const UtcTime& t);

}  // namespace orvex::datetime
