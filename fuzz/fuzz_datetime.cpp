// RFC 3339 date-times. A text either fails with one of the fixed messages or reads to
// an instant whose "Z" and offset texts read back to the same instant, and writing that
// instant again gives the same texts. The strict reading agrees, on every text, with a
// reading of RFC 3339's grammar written out here on its own (fixed positions, its own
// calendar arithmetic); each looser set of rules reads what the strict one reads, to
// the same instant (the loosest holds no leap second). Independently, the instant made
// of the input's first twelve bytes (seconds and nanoseconds), when it is one, survives
// its own texts.
#include "core/base/datetime.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using orvex::datetime::parse_rfc3339;
using orvex::datetime::Rfc3339Rules;
using orvex::datetime::UtcTime;

// ---------------------------------------------------------------- the grammar, written out

//   date-time = YYYY "-" MM "-" DD ("T" / "t" / " ") hh ":" mm ":" ss ["." 1*DIGIT]
//               ("Z" / "z" / ("+" / "-") hh ":" mm)
// month 01-12, day 01-28/29/30/31, hour 00-23, minute 00-59, second 00-60 (60 only at
// the last second of a UTC month), offset hour 00-23 and minute 00-59.

bool digit(char c) { return c >= '0' && c <= '9'; }

int number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
}

bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int month_days(std::int64_t y, int m) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days from 0000-01-01 to the first of January of `y` (0 <= y <= 10000): 365 a year and
// one more for each leap year before it (year 0 is one).
std::int64_t days_before_year(std::int64_t y) {
    return 365 * y + (y + 3) / 4 - (y + 99) / 100 + (y + 399) / 400;
}

std::int64_t days_before_month(std::int64_t y, int m) {
    std::int64_t d = 0;
    for (int i = 1; i < m; ++i) d += month_days(y, i);
    return d;
}

const std::int64_t kEpochDays = days_before_year(1970);

// The day of the month of `days` since the epoch (a date of years -1 to 10000).
int day_of_month(std::int64_t days) {
    std::int64_t d = days + kEpochDays;  // days since 0000-01-01
    std::int64_t y = 0;
    if (d < 0) {
        y = -1;
        d += 365;  // year -1 is a common year
    } else {
        while (days_before_year(y + 1) <= d) ++y;
        d -= days_before_year(y);
    }
    int m = 1;
    while (d >= month_days(y, m)) d -= month_days(y, m++);
    return static_cast<int>(d) + 1;
}

struct Instant {
    std::int64_t seconds;
    std::uint32_t nanos;
    bool leap;
};

std::optional<Instant> read_by_the_grammar(std::string_view s) {
    if (s.size() < 20) return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!digit(s[i])) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    const int y = number(s, 0, 4), mo = number(s, 5, 2), d = number(s, 8, 2);
    const int h = number(s, 11, 2), mi = number(s, 14, 2), sec = number(s, 17, 2);
    std::size_t i = 19;
    std::uint32_t nanos = 0;
    if (s[i] == '.') {
        ++i;
        const std::size_t first = i;
        while (i < s.size() && digit(s[i])) {
            if (i - first < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++i;
        }
        if (i == first) return std::nullopt;
        for (std::size_t k = std::min<std::size_t>(i - first, 9); k < 9; ++k) nanos *= 10;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        if (s.size() - i < 6 || !digit(s[i + 1]) || !digit(s[i + 2]) || s[i + 3] != ':' || !digit(s[i + 4]) ||
            !digit(s[i + 5]))
            return std::nullopt;
        const int oh = number(s, i + 1, 2), om = number(s, i + 4, 2);
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    const std::int64_t days = days_before_year(y) + days_before_month(y, mo) + (d - 1) - kEpochDays;
    const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + sec - offset;
    if (sec == 60) {
        // The instant after a leap second is midnight UTC on the first of a month.
        const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
        if (day * 86400 != seconds || day_of_month(day) != 1) return std::nullopt;
    }
    return Instant{seconds, nanos, sec == 60};
}

// ---------------------------------------------------------------- checks

bool fixed_message(std::string_view m) {
    return m == "premature end of input" || m == "input contains invalid characters" ||
           m == "input is out of range" || m == "trailing input";
}

Rfc3339Rules tunnel_record_rules() {
    Rfc3339Rules r;
    r.space_before_offset = r.space_at_end = r.utc_word = true;
    return r;
}

bool four_digit_year(const UtcTime& t) {
    return t.unix_seconds() >= -62167219200 && t.unix_seconds() <= 253402300799;  // 0000-01-01 .. 9999-12-31
}

void survives_texts(const UtcTime& t, std::string_view origin) {
    for (const std::string& text : {orvex::datetime::to_rfc3339_z(t), orvex::datetime::to_rfc3339_offset(t)}) {
        auto back = parse_rfc3339(text, Rfc3339Rules::lenient());
        FUZZ_CHECK(back.has_value(), std::string(origin) + " -> " + text);
        FUZZ_CHECK(*back == t, std::string(origin) + " -> " + text);
        if (four_digit_year(t)) {
            auto strict = parse_rfc3339(text);
            FUZZ_CHECK(strict.has_value() && *strict == t, std::string(origin) + " -> " + text);
        }
    }
    const std::string z = orvex::datetime::to_rfc3339_z(t);
    FUZZ_CHECK(orvex::datetime::to_rfc3339_z(*parse_rfc3339(z, Rfc3339Rules::lenient())) == z, z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The strict reading and the grammar agree.
    auto strict = parse_rfc3339(text);
    const auto expected = read_by_the_grammar(text);
    FUZZ_CHECK(strict.has_value() == expected.has_value(), text);
    if (strict) {
        FUZZ_CHECK(strict->unix_seconds() == expected->seconds && strict->subsec_nanos() == expected->nanos, text);
        survives_texts(*strict, text);
        // Looser rules read the same text to the same instant.
        auto tunnel = parse_rfc3339(text, tunnel_record_rules());
        FUZZ_CHECK(tunnel.has_value() && *tunnel == *strict, text);
        auto lenient = parse_rfc3339(text, Rfc3339Rules::lenient());
        if (expected->leap) FUZZ_CHECK(!lenient.has_value(), text);
        else FUZZ_CHECK(lenient.has_value() && *lenient == *strict, text);
    } else {
        FUZZ_CHECK(fixed_message(strict.error().message()), strict.error().message());
    }

    for (const Rfc3339Rules& rules : {tunnel_record_rules(), Rfc3339Rules::lenient()}) {
        auto parsed = parse_rfc3339(text, rules);
        if (parsed) {
            FUZZ_CHECK(*parsed >= UtcTime::min() && *parsed <= UtcTime::max(), text);
            FUZZ_CHECK(parsed->subsec_nanos() < 1'000'000'000u, text);
            survives_texts(*parsed, text);
        } else {
            FUZZ_CHECK(fixed_message(parsed.error().message()), parsed.error().message());
        }
    }

    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    std::memcpy(&seconds, data, std::min<std::size_t>(size, 8));
    if (size > 8) std::memcpy(&nanos, data + 8, std::min<std::size_t>(size - 8, 4));
    // Keep most draws inside the covered years, so that the texts get exercised.
    seconds %= std::int64_t{1} << 40;
    nanos %= 1'100'000'000u;
    if (auto t = UtcTime::from_unix(seconds, nanos)) {
        FUZZ_CHECK(t->unix_seconds() == seconds && t->subsec_nanos() == nanos);
        survives_texts(*t, "from_unix");
    } else {
        FUZZ_CHECK(nanos >= 1'000'000'000u || seconds < UtcTime::min().unix_seconds() ||
                   seconds > UtcTime::max().unix_seconds());
    }
    return 0;
}
