/*
 * Reads RFC 3339 date-time text into a UTC instant and writes instants back as text. A cursor
 * walks the text once, left to right, with the caller's rules deciding how loose each step is; the
 * first failing step ends the parse with its error kind. The fields are then checked as a whole,
 * turned into Unix seconds with the offset subtracted, and range-checked by the same factory that
 * clock readings go through. Formatting splits the seconds into day and time of day again,
 * rounding down so that instants before 1970 come out right.
 */
#include "core/base/datetime.hpp"

#include "core/base/text.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace orvex::datetime {
namespace {

constexpr int kMinYear = -32767;
constexpr int kMaxYear = 32767;
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01, negative before it. The date is not checked, so callers must pass one
// that exists.
constexpr std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    const date::sys_days days{date::year{y} / date::month{m} / date::day{d}};
    return days.time_since_epoch().count();
}

constexpr std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
// The last covered second is 23:59:59 of the last day, hence a whole day added and one second
// taken off.
constexpr std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Division rounding towards minus infinity, where C++ rounds towards zero. One second before 1970
// must fall on the day before: -1 / 86400 gives 0 with a remainder, the signs differ, so the
// result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

using Kind = ParseError::Kind;

// A small cursor over the text with the scanning steps of the date-time grammar.
class Scanner {
public:
    Scanner(std::string_view s, bool unicode_space) : s_(s), unicode_space_(unicode_space) {}

    bool empty() const { return s_.empty(); }
    // Needs a non-empty rest, as `front` of an empty view is undefined; callers test `empty`
    // first.
    char peek() const { return s_.front(); }
    std::string_view rest() const { return s_; }
    void advance(std::size_t n) { s_.remove_prefix(n); }

    // Skips white space: blanks (space, tab), or any Unicode White_Space character.
    void skip_space() {
        if (unicode_space_) {
            s_ = text::trim_start(s_);
            return;
        }
        while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
    }
    // Skips colons and white space (between offset hours and minutes).
    void skip_colons_and_space() {
        for (;;) {
            skip_space();
            if (s_.empty() || s_.front() != ':') return;
            s_.remove_prefix(1);
        }
    }

    // The end of the text and a wrong character give different kinds, so a caller can tell cut-off
    // input from malformed input. The cursor moves only on a match.
    std::expected<void, Kind> literal(char c) {
        if (s_.empty()) return std::unexpected(Kind::TooShort);
        if (s_.front() != c) return std::unexpected(Kind::Invalid);
        s_.remove_prefix(1);
        return {};
    }

    // Between `min` and `max` ASCII digits as a number.
    std::expected<std::int64_t, Kind> number(std::size_t min, std::size_t max) {
        // The length is tested before any character, so "x" with a minimum of 2 is TooShort, while
        // "1x" is Invalid. Digits beyond `max` stay unread for the next step to judge.
        if (s_.size() < min) return std::unexpected(Kind::TooShort);
        std::int64_t n = 0;
        std::size_t i = 0;
        for (; i < s_.size() && i < max; ++i) {
            const char c = s_[i];
            if (c < '0' || c > '9') {
                if (i < min) return std::unexpected(Kind::Invalid);
                break;
            }
            // Tested before multiplying, since signed overflow is undefined. It matters for signed
            // years, whose digit count has no limit.
            if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
                return std::unexpected(Kind::OutOfRange);
            n = n * 10 + (c - '0');
        }
        s_.remove_prefix(i);
        return n;
    }

private:
    std::string_view s_;
    bool unicode_space_;
};

// Returns the error kind from the enclosing function when a step fails. The do/while makes it one
// statement, so it can stand as the body of an unbraced `else`.
#define ORVEX_TRY(expr)                                              \
    do {                                                             \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

#define ORVEX_TRY_ASSIGN(var, expr)                             \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(r_.error());            \
        var = *r_;                                              \
    } while (0)

// Applies the bounds, both inclusive, to a number that was read; an error from reading it passes
// through unchanged.
std::expected<std::int64_t, Kind> ranged(std::expected<std::int64_t, Kind> v, std::int64_t lo,
                                         std::int64_t hi) {
    if (v && (*v < lo || *v > hi)) return std::unexpected(Kind::OutOfRange);
    return v;
}

bool is_first_of_month(std::int64_t days) {
    const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
    return static_cast<unsigned>(ymd.day()) == 1;
}

// Reads the fields in text order, so the first fault from the left is normally the one reported.
// Checks that need several fields (a day within its month, the leap second, the covered years)
// wait until the whole text has been read.
std::expected<UtcTime, Kind> parse(std::string_view text, const Rfc3339Rules& rules) {
    Scanner sc(text, rules.unicode_space);
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    std::int64_t offset = 0;
    const std::size_t field_min = rules.short_fields ? 1 : 2;
    // Allows space only in front of a separator: a space after one still fails, because `number`
    // does not skip any.
    auto before_separator = [&] {
        if (rules.space_in_fields) sc.skip_space();
    };

    // Date. Read loosely, a year with an explicit sign may have any number of digits.
    if (rules.short_fields && !sc.empty() && (sc.peek() == '+' || sc.peek() == '-')) {
        const bool negative = sc.peek() == '-';
        sc.advance(1);
        ORVEX_TRY_ASSIGN(year, sc.number(1, std::numeric_limits<std::size_t>::max()));
        if (negative) year = -year;
    } else {
        ORVEX_TRY_ASSIGN(year, sc.number(rules.short_fields ? 1 : 4, 4));
    }
    // Keeps the later cast to int lossless and the seconds arithmetic far from overflow. A year
    // such as 40000 passes here and is refused only after the rest has been read.
    if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(Kind::OutOfRange);
    before_separator();
    ORVEX_TRY(sc.literal('-'));
    ORVEX_TRY_ASSIGN(month, ranged(sc.number(field_min, 2), 1, 12));
    before_separator();
    ORVEX_TRY(sc.literal('-'));
    ORVEX_TRY_ASSIGN(day, ranged(sc.number(field_min, 2), 1, 31));

    // Separator.
    if (sc.empty()) return std::unexpected(Kind::TooShort);
    if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return std::unexpected(Kind::Invalid);
    sc.advance(1);

    // Time.
    ORVEX_TRY_ASSIGN(hour, ranged(sc.number(field_min, 2), 0, 23));
    before_separator();
    ORVEX_TRY(sc.literal(':'));
    ORVEX_TRY_ASSIGN(minute, ranged(sc.number(field_min, 2), 0, 59));
    before_separator();
    ORVEX_TRY(sc.literal(':'));
    // 60 is let through for leap seconds; whether it is allowed here can only be decided once the
    // UTC instant is known.
    ORVEX_TRY_ASSIGN(second, ranged(sc.number(field_min, 2), 0, 60));
    if (!sc.empty() && sc.peek() == '.') {
        sc.advance(1);
        // The digits consumed are the difference in the remaining length, and they pick the scale:
        // ".25" reads 25 from two digits, and 25 * 10000000 is 250000000 ns. Digits after the
        // ninth are dropped, not rounded.
        const std::size_t before = sc.rest().size();
        std::int64_t digits = 0;
        ORVEX_TRY_ASSIGN(digits, sc.number(1, 9));
        static constexpr std::int64_t kScale[10] = {0,      100000000, 10000000, 1000000, 100000,
                                                    10000,  1000,      100,      10,      1};
        nanos = digits * kScale[before - sc.rest().size()];
        while (!sc.empty() && sc.peek() >= '0' && sc.peek() <= '9') sc.advance(1);
    }
    if (rules.space_before_offset) sc.skip_space();

    // Offset.
    const std::string_view r = sc.rest();
    // Setting bit 0x20 turns an ASCII capital into its small letter, so the word matches in any
    // mix of case.
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    if (rules.utc_word && r.size() >= 3 && lower(r[0]) == 'u' && lower(r[1]) == 't' && lower(r[2]) == 'c') {
        sc.advance(3);
    } else if (!r.empty() && (r[0] == 'Z' || r[0] == 'z')) {
        sc.advance(1);
    } else {
        if (r.empty()) return std::unexpected(Kind::TooShort);
        if (r[0] != '+' && r[0] != '-') return std::unexpected(Kind::Invalid);
        const bool negative = r[0] == '-';
        sc.advance(1);
        // Looks at the next two characters without consuming them, so that the caller can judge
        // each one before advancing.
        auto two = [&]() -> std::expected<std::pair<char, char>, Kind> {
            const std::string_view t = sc.rest();
            if (t.size() < 2) return std::unexpected(Kind::TooShort);
            return std::pair{t[0], t[1]};
        };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        std::pair<char, char> h{};
        ORVEX_TRY_ASSIGN(h, two());
        if (!digit(h.first) || !digit(h.second)) return std::unexpected(Kind::Invalid);
        sc.advance(2);
        // The loose form also takes no separator at all: "+0530", "+05:30" and "+05 : 30" give the
        // same offset.
        if (rules.loose_offset) sc.skip_colons_and_space();
        else ORVEX_TRY(sc.literal(':'));
        std::pair<char, char> m{};
        ORVEX_TRY_ASSIGN(m, two());
        if (!digit(m.second)) return std::unexpected(Kind::Invalid);
        // A tens digit of 6 to 9 is a number too large for minutes, so it is reported as out of
        // range, not as an invalid character.
        if (m.first >= '6' && m.first <= '9') return std::unexpected(Kind::OutOfRange);
        if (m.first < '0' || m.first > '5') return std::unexpected(Kind::Invalid);
        sc.advance(2);
        // For "+05:30" this is 5 * 3600 + 3 * 600 = 19800. Hours up to 99 get this far; the check
        // on the whole value then refuses offsets of a day or more.
        const std::int64_t secs = (h.first - '0') * 36000 + (h.second - '0') * 3600 +
                                  (m.first - '0') * 600 + (m.second - '0') * 60;
        offset = negative ? -secs : secs;
    }

    if (rules.space_at_end) sc.skip_space();
    if (!sc.empty()) return std::unexpected(Kind::TooLong);

    // Whole value.
    if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) return std::unexpected(Kind::OutOfRange);
    if (year < kMinYear || year > kMaxYear) return std::unexpected(Kind::OutOfRange);
    const date::year_month_day ymd{date::year{static_cast<int>(year)},
                                   date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // Catches days that pass 1 to 31 but do not exist in their month, such as 30 February.
    if (!ymd.ok()) return std::unexpected(Kind::OutOfRange);
    const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    // Local time is UTC plus the offset, so subtracting it gives UTC. A second of 60 carries over
    // into the next minute by plain addition.
    std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    // 2016-12-31T23:59:60Z adds up to 1483228800, exactly 17167 days, which is 2017-01-01, so it
    // passes. Because the offset is already removed, 2017-01-01T08:59:60+09:00 passes too. The
    // result is the first instant of the new month, with any fraction kept.
    if (second == 60) {
        // A leap second closes a UTC month: the instant after it begins the next one.
        const std::int64_t next_day = floor_div(seconds, kSecondsPerDay);
        if (!rules.leap_second || next_day * kSecondsPerDay != seconds || !is_first_of_month(next_day))
            return std::unexpected(Kind::OutOfRange);
    }
    // Can still fail at the edges of the covered years, where an offset or a leap second pushes
    // the instant past them.
    auto t = UtcTime::from_unix(seconds, static_cast<std::uint32_t>(nanos));
    if (!t) return std::unexpected(Kind::OutOfRange);
    return *t;
}

#undef ORVEX_TRY
#undef ORVEX_TRY_ASSIGN

// `zone` is only appended: the fields are always those of UTC, so it must be a spelling of the
// zero offset.
std::string format(const UtcTime& t, std::string_view zone) {
    const std::int64_t days = floor_div(t.unix_seconds(), kSecondsPerDay);
    const std::int64_t sod = t.unix_seconds() - days * kSecondsPerDay;
    const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
    const int y = static_cast<int>(ymd.year());
    // Years outside 0 to 9999 get a sign and at least four digits, as in "-0001" or "+12345". Such
    // text parses again only under `short_fields`.
    std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}",
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                   sod / 60 % 60, sod % 60);
    const std::uint32_t ns = t.subsec_nanos();
    if (ns != 0) {
        // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1000
        // gives ".000001" and 1500 gives ".000001500". A whole second gets no fraction at all.
        if (ns % 1000000 == 0)
            fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1000000);
        else if (ns % 1000 == 0)
            fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1000);
        else
            fmt::format_to(std::back_inserter(out), ".{:09}", ns);
    }
    out += zone;
    return out;
}

}  // namespace

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
    // The nanoseconds always count forward from the second, also before 1970, so they must stay
    // below one full second.
    if (nanos >= 1000000000u || seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
    return UtcTime(seconds, nanos);
}

std::optional<UtcTime> UtcTime::from_sys(std::chrono::system_clock::time_point tp) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    // Rounding down keeps the remainder non-negative: 1 ns before 1970 becomes second -1 with
    // 999999999 ns.
    const std::int64_t secs = floor_div(ns, 1000000000);
    return from_unix(secs, static_cast<std::uint32_t>(ns - secs * 1000000000));
}

UtcTime UtcTime::now() {
    // The system clock's range (64-bit nanoseconds) lies well inside the covered years.
    return *from_sys(std::chrono::system_clock::now());
}

double unix_timestamp_now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as zero, so callers never get a negative timestamp.
    if (since.count() < 0) return 0.0;
    const auto secs = duration_cast<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs);
    // Whole seconds and the rest are converted apart and then added. For present-day values a
    // double resolves about a quarter of a microsecond, so the last nanosecond digits are lost.
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

const UtcTime& UtcTime::min() {
    static const UtcTime t(kMinSeconds, 0);
    return t;
}

const UtcTime& UtcTime::max() {
    static const UtcTime t(kMaxSeconds, 999999999u);
    return t;
}

std::string_view ParseError::message() const {
    switch (kind) {
        case Kind::TooShort: return "premature end of input";
        case Kind::Invalid: return "input contains invalid characters";
        case Kind::OutOfRange: return "input is out of range";
        case Kind::TooLong: return "trailing input";
    }
    // Reached only if `kind` holds a value outside the enumerators; it keeps every path returning
    // a text.
    return "input contains invalid characters";
}

std::expected<UtcTime, ParseError> parse_rfc3339(std::string_view text, const Rfc3339Rules& rules) {
    auto r = parse(text, rules);
    if (!r) return std::unexpected(ParseError{r.error()});
    return *r;
}

std::string to_rfc3339_z(const UtcTime& t) { return format(t, "Z"); }
std::string to_rfc3339_offset(const UtcTime& t) { return format(t, "+00:00"); }

}  // namespace orvex::datetime
