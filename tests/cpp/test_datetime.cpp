#include "core/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using orvex::datetime::parse_rfc3339;
using orvex::datetime::to_rfc3339_offset;
using orvex::datetime::to_rfc3339_z;
using orvex::datetime::UtcTime;

UtcTime at(std::int64_t s, std::uint32_t ns = 0) { return *UtcTime::from_unix(s, ns); }

std::string read(const char* text) {
    auto r = parse_rfc3339(text);
    if (!r) return std::string("ERR ") + std::string(r.error().message());
    return to_rfc3339_z(*r);
}

TEST(DateTimeParse, AcceptedForms) {
    struct Case { const char* text; const char* utc; };
    const Case cases[] = {
        // One instant in the three separators and with offsets.
        {"2024-01-02T03:04:05+01:00", "2024-01-02T02:04:05Z"},
        {"2024-01-02 03:04:05+01:00", "2024-01-02T02:04:05Z"},
        {"2024-01-02t02:04:05 UTC", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05utc", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05uTc", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05Z", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05z", "2024-01-02T02:04:05Z"},
        {"2024-01-02T03:34:05+0130", "2024-01-02T02:04:05Z"},
        {"2024-01-02T03:34:05+01 30", "2024-01-02T02:04:05Z"},
        {"2024-01-02T03:34:05+01 : 30", "2024-01-02T02:04:05Z"},
        {"2024-01-01T20:04:05-06:00", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05+00:00", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05-00:00", "2024-01-02T02:04:05Z"},
        // White space where the grammar allows it.
        {"2024 -01 -02T02 :04 :05 Z ", "2024-01-02T02:04:05Z"},
        {"2024-01-02T02:04:05.5 \t+00:00\n", "2024-01-02T02:04:05.500Z"},
        {"2024-01-02T02:04:05\xe2\x80\x83Z", "2024-01-02T02:04:05Z"},  // EM SPACE
        // Short fields.
        {"2024-1-2T3:4:5Z", "2024-01-02T03:04:05Z"},
        // Fractions: nanoseconds, extra digits ignored, written as 3, 6 or 9 digits.
        {"2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.100Z"},
        {"2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123456Z"},
        {"2024-01-02T03:04:05.1234567Z", "2024-01-02T03:04:05.123456700Z"},
        {"2024-01-02T03:04:05.123456789999Z", "2024-01-02T03:04:05.123456789Z"},
        {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
        // Crossing days, months and years through the offset.
        {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
        {"1999-12-31T23:59:59-23:59", "2000-01-01T23:58:59Z"},
        {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        // Years outside four digits take a sign.
        {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
        {"-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"2400-02-29T00:00:00Z", "2400-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.utc) << c.text;
}

TEST(DateTimeParse, Failures) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"", "premature end of input"},
        {"2024", "premature end of input"},
        {"2024-01-02", "premature end of input"},
        {"2024-01-02T03:04", "premature end of input"},
        {"2024-01-02T03:04:05", "premature end of input"},
        {"2024-01-02T03:04:05.", "premature end of input"},
        {"2024-01-02T03:04:05+01", "premature end of input"},
        {"2024-01-02T03:04:05+01:0", "premature end of input"},
        {"2024-01-02T03:04:05+", "premature end of input"},
        {"2024-01-02T03:04:05Zx", "trailing input"},
        {"2024-01-02T03:04:05Z  x", "trailing input"},
        {"2024-01-02T03:04:05+01:00:00", "trailing input"},
        {"2024-13-02T03:04:05Z", "input is out of range"},
        {"2024-00-02T03:04:05Z", "input is out of range"},
        {"2024-01-32T03:04:05Z", "input is out of range"},
        {"2024-04-31T03:04:05Z", "input is out of range"},
        {"2023-02-29T03:04:05Z", "input is out of range"},
        {"2024-01-02T24:00:00Z", "input is out of range"},
        {"2024-01-02T23:60:00Z", "input is out of range"},
        {"2024-01-02T23:59:61Z", "input is out of range"},
        {"2024-01-02T23:59:60Z", "input is out of range"},  // leap seconds are not held
        {"2024-01-02T03:04:05+01:60", "input is out of range"},
        {"2024-01-02T03:04:05+24:00", "input is out of range"},
        {"+99999-01-01T00:00:00Z", "input is out of range"},
        {"2024-01-02X03:04:05Z", "input contains invalid characters"},
        {"2024/01/02T03:04:05Z", "input contains invalid characters"},
        {"20240-01-02T03:04:05Z", "input contains invalid characters"},
        {"2024-01-02TT03:04:05Z", "input contains invalid characters"},
        {" 2024-01-02T03:04:05Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05.xZ", "input contains invalid characters"},
        {"2024-01-02T03:04:05 GMT", "input contains invalid characters"},
        {"2024-01-02T03:04:05U", "input contains invalid characters"},
        {"2024-01-02T03:04:05+1:00", "input contains invalid characters"},
        {"2024-01-02T03:04:05+01:a0", "input contains invalid characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), std::string("ERR ") + c.message) << c.text;
}

TEST(DateTimeWrite, Forms) {
    struct Case { UtcTime t; const char* z; const char* offset; };
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
        {at(1704164645, 123000000), "2024-01-02T03:04:05.123Z", "2024-01-02T03:04:05.123+00:00"},
        {at(1704164645, 123400000), "2024-01-02T03:04:05.123400Z", "2024-01-02T03:04:05.123400+00:00"},
        {at(1704164645, 1), "2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001+00:00"},
        {at(1704164645, 1000), "2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05.000001+00:00"},
        {at(-1, 500000000), "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500+00:00"},
        // Beyond the 64-bit nanosecond range.
        {at(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
        {at(-62135596800), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
        {UtcTime::max(), "+32767-12-31T23:59:59.999999999Z", "+32767-12-31T23:59:59.999999999+00:00"},
        {UtcTime::min(), "-32767-01-01T00:00:00Z", "-32767-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_rfc3339_z(c.t), c.z);
        EXPECT_EQ(to_rfc3339_offset(c.t), c.offset);
        // Both forms read back to the same instant.
        EXPECT_EQ(parse_rfc3339(c.z).value(), c.t) << c.z;
        EXPECT_EQ(parse_rfc3339(c.offset).value(), c.t) << c.offset;
    }
}

TEST(DateTimeInstant, RangeAndClock) {
    EXPECT_FALSE(UtcTime::from_unix(0, 1000000000));
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::max().unix_seconds() + 1));
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::min().unix_seconds() - 1));
    EXPECT_TRUE(UtcTime::from_unix(UtcTime::max().unix_seconds(), 999999999));
    EXPECT_LT(at(1, 0), at(1, 1));
    EXPECT_LT(at(-1, 999999999), at(0, 0));

    const auto before = std::chrono::system_clock::now();
    const UtcTime now = UtcTime::now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(*UtcTime::from_sys(std::chrono::floor<std::chrono::nanoseconds>(before)), now);
    EXPECT_LE(now, *UtcTime::from_sys(std::chrono::floor<std::chrono::nanoseconds>(after)));

    const auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
    EXPECT_EQ(*UtcTime::from_sys(tp), at(-1, 999999999));
}

}  // namespace
