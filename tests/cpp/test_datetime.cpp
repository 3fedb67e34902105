/*
 * Checks how RFC 3339 text becomes a UtcTime and how a UtcTime is written back as text. The
 * parsing tests are tables of a text and an expected string, run through read(), which turns both
 * outcomes of a parse into one comparable string. Lenient and strict rules have separate tables,
 * because the same text may read under one and fail under the other, and a further test switches
 * on single rules. The writing test takes known instants and sends their text back through the
 * parser. The last test covers the limits, the ordering and the clock conversions of UtcTime
 * itself.
 */
#include "core/base/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using orvex::datetime::parse_rfc3339;
using orvex::datetime::Rfc3339Rules;
using orvex::datetime::to_rfc3339_offset;
using orvex::datetime::to_rfc3339_z;
using orvex::datetime::UtcTime;

// The result of from_unix is dereferenced unchecked, so callers must pass a second within the
// UtcTime range and fewer than 1000000000 nanoseconds. The nanoseconds count forward from the
// second, before 1970 too: at(-1, 500000000) is half a second before the epoch, not one and a
// half.
UtcTime at(std::int64_t s, std::uint32_t ns = 0) { return *UtcTime::from_unix(s, ns); }

// Success gives the UTC form of the instant and failure gives "ERR " with the parser's message, so
// a table can compare either one with a plain string, and an unexpected failure shows its cause in
// the test output. The rules default to lenient here, while parse_rfc3339 called without rules
// serves further down as the strict reading, so the strict tables must pass Rfc3339Rules::strict()
// themselves.
std::string read(std::string_view text, const Rfc3339Rules& rules = Rfc3339Rules::lenient()) {
    auto r = parse_rfc3339(text, rules);
    if (!r) return std::string("ERR ") + std::string(r.error().message());
    return to_rfc3339_z(*r);
}

// The loosest reading (every relaxation).
TEST(DateTimeParse, AcceptedForms) {
    struct Case { const char* text; const char* utc; };
    // The expected text is in UTC, so a positive offset is subtracted and a negative one is added.
    // For 1999-12-31T23:59:59-23:59, adding 23 hours and 59 minutes passes midnight and gives
    // 2000-01-01T23:58:59Z. Taking one hour from 2024-03-01T00:30:00 lands on 29 February because
    // 2024 is a leap year. A fraction of .000 vanishes from the output, since it leaves no
    // nanoseconds to write.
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
    // The input is streamed into the failure message because many rows expect the same UTC string,
    // which alone would not show which row broke.
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.utc) << c.text;
}

TEST(DateTimeParse, Failures) {
    struct Case { const char* text; const char* message; };
    // The message depends on how reading stops. Text that ends while something is still due is
    // premature, even in the middle of an offset such as +01:0. A complete time with more behind
    // it is trailing input. A well-formed number too large or too small for its field is out of
    // range, as is year 99999, which lies beyond UtcTime::max(). Short fields do not extend to the
    // offset hour: in +1:00 the colon stands where a second digit is due, so it is an invalid
    // character.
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

// RFC 3339 as it stands (section 5.6 and its notes): the expectations follow the
// RFC's grammar, not this reader.
TEST(DateTimeParseStrict, AcceptedForms) {
    struct Case { const char* text; const char* utc; };
    // For second 60 the offset is applied first and the place is judged in UTC: 15:59:60-08:00 on
    // 31 December is 23:59:60 UTC, the end of the month, and so is 05:29:60+05:30 on 1 January.
    // The end of any month will do, as the row for 29 February 2024 shows, so no list of real leap
    // seconds is consulted. A fraction carries over: 23:59:60.5 becomes 00:00:00.500 of the next
    // day.
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
        {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02T03:04:05.678+02:00", "2024-01-02T01:04:05.678Z"},
        {"2024-01-02T01:04:05.6789Z", "2024-01-02T01:04:05.678900Z"},
        {"2024-01-02T01:04:05.123456789999Z", "2024-01-02T01:04:05.123456789Z"},
        {"1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58.500Z"},
        {"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z"},
        {"2024-01-01T20:04:05-06:00", "2024-01-02T02:04:05Z"},
        {"2024-03-01T00:30:00+23:59", "2024-02-29T00:31:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        // A leap second closes a UTC month and reads as the instant after it.
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        {"2015-06-30T23:59:60.5Z", "2015-07-01T00:00:00.500Z"},
        {"1990-12-31T15:59:60-08:00", "1991-01-01T00:00:00Z"},
        {"2017-01-01T05:29:60+05:30", "2017-01-01T00:00:00Z"},
        {"2024-02-29T23:59:60Z", "2024-03-01T00:00:00Z"},
    };
    // The strict rules are passed by hand, since read() would otherwise apply the lenient ones.
    for (const auto& c : cases) EXPECT_EQ(read(c.text, Rfc3339Rules::strict()), c.utc) << c.text;
}

TEST(DateTimeParseStrict, Failures) {
    struct Case { const char* text; const char* message; };
    // Where the text breaks off decides between two messages for a similar mistake. +02 ends
    // before its colon and is premature, while +0200 has a digit in the colon's place and is an
    // invalid character. A blank after Z is trailing input because the time is already complete
    // there, whereas a blank before Z interrupts it. 2016-12-31T23:59:60+01:00 looks like the end
    // of a month but is 22:59:60 in UTC, so it is out of range.
    const Case cases[] = {
        // Field widths: four digits of year, two of every other field.
        {"24-01-02T03:04:05Z", "input contains invalid characters"},
        {"20240-01-02T03:04:05Z", "input contains invalid characters"},
        {"+2024-01-02T03:04:05Z", "input contains invalid characters"},
        {"-0001-12-31T00:00:00Z", "input contains invalid characters"},
        {"2024-1-02T03:04:05Z", "input contains invalid characters"},
        {"2024-01-2T03:04:05Z", "input contains invalid characters"},
        {"2024-01-02T3:04:05Z", "input contains invalid characters"},
        {"2024-01-02T03:4:05Z", "input contains invalid characters"},
        {"2024-01-02T03:04:5Z", "input contains invalid characters"},
        {"2024-01-02T03:04:050Z", "input contains invalid characters"},
        // Separators.
        {"2024/01/02T03:04:05Z", "input contains invalid characters"},
        {"2024 -01-02T03:04:05Z", "input contains invalid characters"},
        {"2024-01-02X03:04:05Z", "input contains invalid characters"},
        {"2024-01-02  03:04:05Z", "input contains invalid characters"},
        {"2024-01-02T03 :04:05Z", "input contains invalid characters"},
        {"2024-01-02T03.04.05Z", "input contains invalid characters"},
        {" 2024-01-02T03:04:05Z", "input contains invalid characters"},
        // Fraction.
        {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05,5Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05.", "premature end of input"},
        // Offset: "Z", "z" or a sign with hh:mm, right after the time.
        {"2024-01-02T03:04:05", "premature end of input"},
        {"2024-01-02T03:04:05+0200", "input contains invalid characters"},
        {"2024-01-02T03:04:05+02", "premature end of input"},
        {"2024-01-02T03:04:05+02:0", "premature end of input"},
        {"2024-01-02T03:04:05+2:00", "input contains invalid characters"},
        {"2024-01-02T03:04:05+02 :00", "input contains invalid characters"},
        {"2024-01-02T03:04:05 UTC", "input contains invalid characters"},
        {"2024-01-02T03:04:05UTC", "input contains invalid characters"},
        {"2024-01-02T03:04:05 Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05GMT", "input contains invalid characters"},
        {"2024-01-02T03:04:05Z ", "trailing input"},
        {"2024-01-02T03:04:05Zx", "trailing input"},
        {"2024-01-02T03:04:05+01:00:00", "trailing input"},
        // Ranges.
        {"2024-13-02T03:04:05Z", "input is out of range"},
        {"2024-00-02T03:04:05Z", "input is out of range"},
        {"2024-01-00T03:04:05Z", "input is out of range"},
        {"2024-01-32T03:04:05Z", "input is out of range"},
        {"2024-04-31T03:04:05Z", "input is out of range"},
        {"2023-02-29T03:04:05Z", "input is out of range"},
        {"2024-01-02T24:00:00Z", "input is out of range"},
        {"2024-01-02T23:60:00Z", "input is out of range"},
        {"2024-01-02T23:59:61Z", "input is out of range"},
        {"2024-01-02T03:04:05+24:00", "input is out of range"},
        {"2024-01-02T03:04:05+01:60", "input is out of range"},
        // Second 60 anywhere but at the last second of a UTC month.
        {"2024-01-02T12:00:60Z", "input is out of range"},
        {"2016-12-30T23:59:60Z", "input is out of range"},
        {"2016-12-31T23:58:60Z", "input is out of range"},
        {"2016-12-31T23:59:60+01:00", "input is out of range"},
        {"", "premature end of input"},
        {"2024", "premature end of input"},
        {"2024-01-02", "premature end of input"},
        {"2024-01-02T03:04", "premature end of input"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.text, Rfc3339Rules::strict()), std::string("ERR ") + c.message) << c.text;
}

// Each relaxation alone, on a text that needs it and only it.
TEST(DateTimeParseRules, EachRelaxationAlone) {
    // The option is a pointer to member, which lets a table row name the flag that its text
    // depends on.
    struct Case { const char* text; bool Rfc3339Rules::*option; };
    // The rows describe one instant, 2024-01-02T03:04:05Z, so the loop can use a single expected
    // string. The flag loose_offset has two rows because it covers both a missing colon and blanks
    // around the colon.
    const Case cases[] = {
        {"2024-01-02T03:04:05 \tZ", &Rfc3339Rules::space_before_offset},
        {"2024-01-02T03:04:05+00:00 \t", &Rfc3339Rules::space_at_end},
        {"2024-01-02T03:04:05uTc", &Rfc3339Rules::utc_word},
        {"2024-01-02T03:04:05+0000", &Rfc3339Rules::loose_offset},
        {"2024-01-02T03:04:05+00 : 00", &Rfc3339Rules::loose_offset},
        {"2024-1-2T3:4:5Z", &Rfc3339Rules::short_fields},
        {"2024 -01 -02T03 :04 :05Z", &Rfc3339Rules::space_in_fields},
    };
    for (const auto& c : cases) {
        // A fresh object for each row keeps a flag set for one text from helping the next one.
        Rfc3339Rules rules;
        // This half proves that the text really needs its flag. Without it, a row that already
        // reads under the default rules would pass the second check and say nothing about the
        // option.
        EXPECT_NE(read(c.text, rules), "2024-01-02T03:04:05Z") << c.text;
        rules.*c.option = true;
        EXPECT_EQ(read(c.text, rules), "2024-01-02T03:04:05Z") << c.text;
    }
    // Blanks are space and tab, unless any Unicode white space is allowed.
    Rfc3339Rules rules;
    // The em space is three bytes in UTF-8 and is neither space nor tab, so permission for blanks
    // before the offset is not enough to accept it.
    rules.space_before_offset = true;
    EXPECT_EQ(read("2024-01-02T03:04:05\xe2\x80\x83Z", rules), "ERR input contains invalid characters");
    // This flag is added to space_before_offset and not put in its place: one widens what counts
    // as a blank, the other says where a blank may stand.
    rules.unicode_space = true;
    EXPECT_EQ(read("2024-01-02T03:04:05\xe2\x80\x83Z", rules), "2024-01-02T03:04:05Z");
    // The loose reading holds no leap second.
    EXPECT_EQ(read("2016-12-31T23:59:60Z"), "ERR input is out of range");
}

TEST(DateTimeWrite, Forms) {
    struct Case { UtcTime t; const char* z; const char* offset; };
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 123000000 ns gives
    // .123, 123400000 needs six digits and gives .123400, and 1 ns needs all nine. Signed 64-bit
    // nanoseconds reach only about 292 years either side of 1970, so the rows for years 1 and 9999
    // would overflow if the instant were held as a single such count.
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
        EXPECT_EQ(parse_rfc3339(c.z, Rfc3339Rules::lenient()).value(), c.t) << c.z;
        // Reading the offset form back shows that +00:00 and Z name the same instant, down to the
        // nanosecond.
        EXPECT_EQ(parse_rfc3339(c.offset, Rfc3339Rules::lenient()).value(), c.t) << c.offset;
        // Within four-digit years the strict reading agrees.
        const auto year = c.t.unix_seconds();
        // The variable year holds Unix seconds, so the bounds are seconds too: -62167219200 is
        // 0000-01-01T00:00:00Z and 253402300799 is 9999-12-31T23:59:59Z. The upper bound is
        // inclusive because a fraction within that last second still belongs to year 9999.
        if (year >= -62167219200 && year <= 253402300799) {
            EXPECT_EQ(parse_rfc3339(c.z).value(), c.t) << c.z;
            EXPECT_EQ(parse_rfc3339(c.offset).value(), c.t) << c.offset;
        } else {
            // Years outside the bounds are written with a sign, and the strict grammar wants a
            // digit there. Text from to_rfc3339_z therefore needs the lenient rules to be read
            // back over the whole UtcTime range.
            EXPECT_FALSE(parse_rfc3339(c.z)) << c.z;
        }
    }
}

TEST(DateTimeInstant, RangeAndClock) {
    // A full second of nanoseconds is refused and not carried into the seconds, which keeps one
    // representation per instant.
    EXPECT_FALSE(UtcTime::from_unix(0, 1000000000));
    // The limits are taken from max() and min() themselves, so this pair checks the second just
    // past either end, and the check after it shows that the last second is usable up to its final
    // nanosecond.
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::max().unix_seconds() + 1));
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::min().unix_seconds() - 1));
    EXPECT_TRUE(UtcTime::from_unix(UtcTime::max().unix_seconds(), 999999999));
    EXPECT_LT(at(1, 0), at(1, 1));
    // Seconds are compared before nanoseconds: the left side is one nanosecond before the epoch
    // and must sort first despite its large nanosecond part.
    EXPECT_LT(at(-1, 999999999), at(0, 0));

    // The current time cannot be compared with a constant, so now() is read between two readings
    // of the system clock and must lie between them, equality included. The order of these three
    // lines is what makes the bounds valid.
    const auto before = std::chrono::system_clock::now();
    const UtcTime now = UtcTime::now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(*UtcTime::from_sys(std::chrono::floor<std::chrono::nanoseconds>(before)), now);
    EXPECT_LE(now, *UtcTime::from_sys(std::chrono::floor<std::chrono::nanoseconds>(after)));

    // One nanosecond before the epoch must be rounded down to second -1 with 999999999 ns. Plain
    // integer division would round towards zero and give second 0 with -1 ns, which an unsigned
    // nanosecond part cannot hold.
    const auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
    EXPECT_EQ(*UtcTime::from_sys(tp), at(-1, 999999999));
}

}  // namespace
