// The text-to-number readers: the event reader's rules (no white space, the words inf,
// infinity and nan, out-of-range magnitudes as an infinity or zero) and the
// configuration reader's (white space trimmed, no words, only finite values), on one
// table of texts, with the sign of every zero checked.
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/orchestration/validation.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNumberNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

using orvex::text::NumberText;

// With words on, inf, infinity and nan are numbers, in upper or lower case and with a sign.
std::optional<double> event_float(std::string_view s) { return orvex::text::float_from_text(s, {.words = true}); }
std::optional<std::int64_t> event_integer(std::string_view s) { return orvex::text::integer_from_text(s); }
// The configuration reader takes a JSON value, so the text is wrapped as a JSON string and goes
// through its reading of strings.
std::optional<double> config_float(std::string_view s) {
    return orvex::orchestration::parse_float(orvex::json::Value(std::string(s)));
}
std::optional<std::int64_t> config_integer(std::string_view s) {
    return orvex::orchestration::parse_int(orvex::json::Value(std::string(s)));
}

// Equal as numbers, NaN equal to NaN, and a zero's sign the same.
::testing::AssertionResult same_number(const std::optional<double>& got, const std::optional<double>& want) {
    // Two refusals are equal; one refusal against a number is a failure, handled next. Both
    // optionals are therefore known to be set where they are dereferenced below.
    if (!got && !want) return ::testing::AssertionSuccess();
    if (!got || !want)
        return ::testing::AssertionFailure() << "got " << (got ? std::to_string(*got) : "none") << ", want "
                                             << (want ? std::to_string(*want) : "none");
    // NaN is unequal to itself, so it needs its own test. The comparison below likewise needs
    // signbit, because 0.0 == -0.0 holds.
    const bool both_nan = std::isnan(*got) && std::isnan(*want);
    if (both_nan || (*got == *want && std::signbit(*got) == std::signbit(*want)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << *got << " (signbit " << std::signbit(*got) << "), want "
                                         << *want << " (signbit " << std::signbit(*want) << ")";
}

// One text with what each of the four readers makes of it; none means the reader refuses the text.
struct NumberCase {
    std::string_view text;
    std::optional<double> event_float;
    std::optional<double> config_float;
    std::optional<std::int64_t> event_integer;
    std::optional<std::int64_t> config_integer;
};

constexpr std::nullopt_t none = std::nullopt;

// Magnitudes show the split best: "1e400" is an infinity to the event reader and refused by the
// configuration reader, while "-1e-400" is -0.0 to both. "2e-324" is less than half the smallest
// double, about 4.94e-324, and becomes zero. "9223372036854775808" is one above the largest 64-bit
// integer, so it reads as a float but not as an integer.
const NumberCase kNumberCases[] = {
    {"", none, none, none, none},
    {"+", none, none, none, none},
    {"-", none, none, none, none},
    {".", none, none, none, none},
    {"5.", 5.0, 5.0, none, none},
    {".5", 0.5, 0.5, none, none},
    {"+.5e-3", 0.0005, 0.0005, none, none},
    {"1e", none, none, none, none},
    {"1e+", none, none, none, none},
    {"e5", none, none, none, none},
    {" 1", none, 1.0, none, 1},
    {"1 ", none, 1.0, none, 1},
    {"\xC2\xA0" "1", none, 1.0, none, 1},  // U+00A0 is white space to the trimming reader
    {"\t-2.5\n", none, -2.5, none, none},
    {"inf", kInf, none, none, none},
    {"-Infinity", -kInf, none, none, none},
    {"+INF", kInf, none, none, none},
    {" inf", none, none, none, none},
    {"infinit", none, none, none, none},
    {"nan", kNumberNaN, none, none, none},
    {"-nan", kNumberNaN, none, none, none},
    {"NaN", kNumberNaN, none, none, none},
    {"nan(1)", none, none, none, none},
    {"1e400", kInf, none, none, none},
    {"-1e400", -kInf, none, none, none},
    {"1.5e400", kInf, none, none, none},
    {"1.7976931348623159e308", kInf, none, none, none},
    {"1.7976931348623157e308", 1.7976931348623157e308, 1.7976931348623157e308, none, none},
    {"1e-400", 0.0, 0.0, none, none},
    {"-1e-400", -0.0, -0.0, none, none},
    {"1.5e-400", 0.0, 0.0, none, none},
    {"4.9e-324", 4.9e-324, 4.9e-324, none, none},
    {"2e-324", 0.0, 0.0, none, none},
    {"-2e-324", -0.0, -0.0, none, none},
    {"1e-310", 1e-310, 1e-310, none, none},
    {"1e999999999999", kInf, none, none, none},
    {"-1e999999999999", -kInf, none, none, none},
    {"1e-999999999999", 0.0, 0.0, none, none},
    {"0e999999999", 0.0, 0.0, none, none},
    {"0.000e999999999999", 0.0, 0.0, none, none},
    {"0x10", none, none, none, none},
    {"1_0", none, none, none, none},
    {"1,5", none, none, none, none},
    {"9223372036854775807", 9223372036854775807.0, 9223372036854775807.0, kMax64, kMax64},
    {"9223372036854775808", 9223372036854775808.0, 9223372036854775808.0, none, none},
    {"-9223372036854775808", -9223372036854775808.0, -9223372036854775808.0, kMin64, kMin64},
    {"-9223372036854775809", -9223372036854775809.0, -9223372036854775809.0, none, none},
    {"99999999999999999999", 1e20, 1e20, none, none},
    {"+0", 0.0, 0.0, 0, 0},
    {"-0", -0.0, -0.0, 0, 0},
    {"007", 7.0, 7.0, 7, 7},
    {"+7", 7.0, 7.0, 7, 7},
    {"--7", none, none, none, none},
    {"1.0", 1.0, 1.0, none, none},
};

TEST(TextNumberReaders, EventAndConfigurationRules) {
    for (const auto& c : kNumberCases) {
        const std::string shown(c.text);
        // EXPECT lets the loop go on after a failure, so one run shows all failing rows; the
        // quoted text tells which row it was.
        EXPECT_TRUE(same_number(event_float(c.text), c.event_float)) << "event float of \"" << shown << '"';
        EXPECT_TRUE(same_number(config_float(c.text), c.config_float)) << "config float of \"" << shown << '"';
        EXPECT_EQ(event_integer(c.text), c.event_integer) << "event integer of \"" << shown << '"';
        EXPECT_EQ(config_integer(c.text), c.config_integer) << "config integer of \"" << shown << '"';
    }
}

// A comma-decimal locale set by the host program (as Python's locale.setlocale does)
// changes no reading: the texts are the same numbers in every locale.
TEST(TextNumberReaders, ReadTheSameInACommaDecimalLocale) {
    // A null name asks for the current locale without changing it. The answer is copied because a
    // later setlocale call may overwrite the string it points to.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* chosen = nullptr;
    // Locale names differ between systems, so several spellings are tried. The first call that
    // succeeds has already switched the locale.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    // Skipping here needs no restoring: a setlocale call that fails leaves the locale as it was.
    if (chosen == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    // The locale belongs to the whole process, so the destructor puts the old one back on leaving
    // the test, by whatever way, and later tests see no change.
    struct Restore {
        std::string name;
        ~Restore() { std::setlocale(LC_NUMERIC, name.c_str()); }
    } restore{before};
    for (const auto& c : kNumberCases) {
        const std::string shown(c.text);
        // The same table must hold with a comma as the decimal sign: "5." and ".5" still read with
        // a point, and "1,5" is still refused. The integer readers are left out, as their texts
        // have no decimal sign.
        EXPECT_TRUE(same_number(event_float(c.text), c.event_float)) << chosen << ": event float of \"" << shown << '"';
        EXPECT_TRUE(same_number(config_float(c.text), c.config_float))
            << chosen << ": config float of \"" << shown << '"';
    }
}

}  // namespace
