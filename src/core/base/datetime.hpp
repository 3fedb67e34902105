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

// What a reading of RFC 3339 text accepts beyond the RFC's own grammar. With every
// option off the reading is the RFC's (section 5.6) with the freedoms its notes give:
//   date-time = YYYY "-" MM "-" DD ("T" / "t" / " ") hh ":" mm ":" ss ["." 1*DIGIT]
//               ("Z" / "z" / ("+" / "-") hh ":" mm)
// exactly four digits of year and two of every other field, nothing before the date,
// nothing after the offset. Fraction digits beyond the nanosecond are read and
// ignored. A leap second, second 60, is read only at the last second of a UTC month
// (23:59:60Z, or that instant at another offset, as the RFC restricts it) and stands
// for the instant that follows it: 2016-12-31T23:59:60Z reads as 2017-01-01T00:00:00Z.
struct Rfc3339Rules {
    // Blanks (space or tab) after the seconds or fraction, before the offset.
    bool space_before_offset = false;
    // Blanks after the offset.
    bool space_at_end = false;
    // The letters "UTC", in any case, in place of the offset.
    bool utc_word = false;
    // An offset's hours and minutes separated by nothing, colons or white space
    // ("+0130", "+01 30", "+01 : 30") instead of one colon.
    bool loose_offset = false;
    // One or two digits of month, day, hour, minute and second; one to four digits of
    // year, or a sign and any number of digits.
    bool short_fields = false;
    // White space before each "-" of the date and each ":" of the time.
    bool space_in_fields = false;
    // The white space of the options above is any Unicode White_Space character
    // instead of blanks.
    bool unicode_space = false;
    // Second 60 read as above; off: it is out of range.
    bool leap_second = true;

    friend constexpr bool operator==(const Rfc3339Rules&, const Rfc3339Rules&) = default;

    // RFC 3339 as it stands.
    static constexpr Rfc3339Rules strict() { return {}; }
    // The loosest reading: every option above, Unicode white space, no leap second.
    static constexpr Rfc3339Rules lenient() {
        Rfc3339Rules r;
        r.space_before_offset = r.space_at_end = r.utc_word = r.loose_offset = r.short_fields =
            r.space_in_fields = r.unicode_space = true;
        r.leap_second = false;
        return r;
    }
};

// Reads a date-time text by `rules`, converting it to UTC.
std::expected<UtcTime, ParseError> parse_rfc3339(std::string_view text, const Rfc3339Rules& rules = {});

// "2024-01-02T03:04:05Z" / "2024-01-02T03:04:05+00:00"; a fraction of 3, 6 or 9
// digits only when the sub-second part is not zero. Years outside 0..9999 carry a
// sign and at least four digits ("+10000", "-0001").
std::string to_rfc3339_z(const UtcTime& t);
std::string to_rfc3339_offset(const UtcTime& t);

}  // namespace orvex::datetime
