/*
 * Works on UTF-8 bytes held in string views: it cuts, counts, validates, repairs, case-maps,
 * splits, trims and escapes text, and reads numbers from it. Much of it walks the bytes through
 * next_char, whose negative result marks an ill-formed sequence. decode_utf8_lossy turns those
 * sequences into U+FFFD, and excerpts and case mapping go through it so that their later steps see
 * valid text. Non-ASCII case mapping uses an ICU mapper kept per thread. Functions that return
 * views point into the caller's bytes, which must outlive the result.
 */
#include "core/base/text.hpp"

#include "core/base/thread_state.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <iterator>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace orvex::text {

namespace {

// U8_NEXT is defined over uint8_t; a plain char may be signed, and the lead byte 0xC3 would then
// read as -61.
const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Reads the character at `i` and advances `i` past it; an ill-formed subsequence
// (a maximal subpart, as ICU's U8_NEXT consumes it) gives a negative value.
UChar32 next_char(std::string_view s, std::size_t& i) {
    const std::uint8_t* p = bytes_of(s);
    const std::size_t n = s.size();
    UChar32 c;
    // The macro reads the byte at `i` before it looks at the length, so callers keep `i` below
    // s.size(). It moves `i` by at least one byte even on an error, which lets the loops over
    // next_char end.
    U8_NEXT(p, i, n, c);
    return c;
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

using CaseMapPtr = std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>;

// The root-locale case mapper, one per thread (a UCaseMap is not shareable across
// threads while in use).
const UCaseMap* root_case_map() {
    // If opening fails, the exception leaves the variable uninitialised and the next call on this
    // thread tries again.
    thread_local CaseMapPtr map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        if (U_FAILURE(status) || m == nullptr) throw std::runtime_error("ucasemap_open failed");
        return CaseMapPtr(m, &ucasemap_close);
    }();
    return map.get();
}

// Run by make_thread_state, so that the mapper is opened then and not in the middle of a later
// case mapping. An exception thrown here is swallowed there, and root_case_map tries again at its
// next use.
const rt::ThreadStateMaker make_case_map{[] { rt::use(root_case_map()); }};

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps one piece of valid UTF-8 no longer than INT32_MAX bytes.
void map_piece(Utf8CaseFn fn, std::string_view piece, std::string& out) {
    const UCaseMap* map = root_case_map();
    const auto src_len = static_cast<int32_t>(piece.size());
    // Case mapping grows text by at most a factor of three per character.
    std::string buf(piece.size() + 16, '\0');
    // The first attempt expects a result about as long as the input. On overflow ICU still reports
    // the full length, and the second attempt runs with a buffer of that size plus a terminating
    // NUL.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t cap = buf.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(buf.size());
        int32_t len = fn(map, buf.data(), cap, piece.data(), src_len, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            buf.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error("ICU case mapping failed");
        out.append(buf.data(), static_cast<std::size_t>(len));
        return;
    }
    throw std::runtime_error("ICU case mapping failed");
}

// The cutting below and ICU both expect valid UTF-8, so ill-formed text is repaired first. `lossy`
// owns the repaired copy that `s` then points at, and has to live as long as the loop.
std::string map_case(Utf8CaseFn fn, std::string_view s) {
    std::string lossy;
    if (!is_valid_utf8(s)) {
        lossy = decode_utf8_lossy(s);
        s = lossy;
    }
    std::string out;
    out.reserve(s.size());
    // ICU takes 32-bit lengths: map very long text in pieces cut at character
    // boundaries.
    constexpr std::size_t piece_max = std::size_t{1} << 30;
    while (!s.empty()) {
        // On valid text take_bytes backs up by at most three bytes, so a piece is never empty and
        // the loop ends.
        std::string_view piece = take_bytes(s, piece_max);
        map_piece(fn, piece, out);
        s.remove_prefix(piece.size());
    }
    return out;
}

// Ill-formed bytes come in as a negative value and count as text, not as white space.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Each round passes a lead byte and its continuation bytes. For "aéb" (61 C3 A9 62) and n = 2,
    // `i` is 1 after the first round and 3 after the second, which gives "aé".
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

std::string_view take_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[cut] is the first byte left out; it exists because the text is longer than the limit. With
    // 61 C3 A9 and a limit of 2 it is A9, a continuation byte, so the cut moves back to 1 and only
    // "a" is kept.
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
    return s.substr(0, cut);
}

std::string excerpt(std::string_view s, std::size_t max_bytes) {
    // A few bytes more than the excerpt tell whether the text goes on past a cut one.
    const std::string decoded = decode_utf8_lossy(s.substr(0, max_bytes + 4));
    // The limit is applied again after decoding, since one bad byte becomes the three bytes of
    // U+FFFD.
    const std::string_view cut = take_bytes(decoded, max_bytes);
    std::string out(cut);
    if (cut.size() < decoded.size() || s.size() > max_bytes + 4) out += "...";
    return out;
}

namespace {
std::string quoted(std::string_view s, std::size_t max_bytes) {
    std::string out = excerpt(s, max_bytes);
    // The count is that of the text received, not of the excerpt: a 5000-byte body ends in " (5000
    // bytes)".
    if (s.size() > max_bytes) fmt::format_to(std::back_inserter(out), " ({} bytes)", s.size());
    return out;
}
}  // namespace

std::string quote_word(std::string_view s) { return quoted(s, quoted_word_bytes); }
std::string quote_body(std::string_view s) { return quoted(s, quoted_body_bytes); }

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_char(s, i);
        ++count;
    }
    return count;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // A shortcut for ASCII; next_char would accept these bytes as well.
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (next_char(s, i) < 0) return false;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (next_char(bytes, i) < 0) {
            // U+FFFD in UTF-8. next_char has already moved past the bad bytes, so decoding goes on
            // with whatever follows them.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // A character has at most four bytes, so an unfinished one leaves at most three. The scan goes
    // back over trail bytes to the nearest byte that is not one; `k` is its distance from the end.
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[n - k]);
        if (is_continuation(b)) continue;
        if (b < 0xC2 || b > 0xF4) return 0;  // ASCII, or a byte that never starts a character
        const std::size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (needed <= k) return 0;  // complete, or too many trail bytes: decoded as it is
        // A valid prefix is consumed up to the end and found unfinished.
        std::size_t i = n - k;
        // For the tail E2 82, next_char uses both bytes and fails, so `i` reaches `n` and the
        // answer is 2. For E0 80 it stops after E0, because 80 cannot follow it, and the answer is
        // 0.
        return next_char(bytes, i) < 0 && i == n ? k : 0;
    }
    return 0;
}

namespace {

bool is_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The root locale maps ASCII letters one to one and leaves every other ASCII byte
// alone, so ASCII text needs no trip through ICU.
std::string map_ascii(std::string_view s, char first, char last, int shift) {
    std::string out(s);
    for (char& c : out)
        if (c >= first && c <= last) c = static_cast<char>(c + shift);
    return out;
}

}  // namespace

std::string to_upper(std::string_view s) {
    if (is_ascii(s)) return map_ascii(s, 'a', 'z', 'A' - 'a');
    return map_case(&ucasemap_utf8ToUpper, s);
}

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) return map_ascii(s, 'A', 'Z', 'a' - 'A');
    return map_case(&ucasemap_utf8ToLower, s);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const UChar32 c = next_char(s, i);
        // `at` is where the character just read begins and `start` where the current piece does. A
        // second white-space character in a row finds them equal, so no empty piece is stored.
        if (is_white_space(c)) {
            if (at > start) pieces.push_back(s.substr(start, at - start));
            start = i;
        }
    }
    if (s.size() > start) pieces.push_back(s.substr(start));
    return pieces;
}

std::vector<std::string_view> split_trimmed(std::string_view s, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = s.find(separator);
        const std::string_view piece = trim(s.substr(0, at));
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return pieces;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_white_space(next_char(s, next))) break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // The last character starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        std::size_t i = start;
        const UChar32 c = next_char(s.substr(0, end), i);
        // If the character read does not stop exactly at `end`, the bytes are not one whole
        // character and trimming stops. U+3000 (E3 80 80) is found two bytes back, reads up to
        // `end` and is removed.
        if (i != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

void append_escaped(std::string& out, std::string_view s, std::string_view also, NulEscape nul) {
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Limited to ASCII, so that a backslash cannot land inside a multi-byte character.
        if (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0':
                if (nul == NulEscape::short_form) {
                    out += "\\0";
                    continue;
                }
                break;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F).
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string escape_controls(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

// ---------------------------------------------------------------- numbers in text

std::optional<double> float_from_text(std::string_view s, NumberText rules) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string_view body = rules.trim ? trim(s) : s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        // from_chars takes no plus sign, so the sign is removed here and applied at the end, where
        // "-0" becomes a negative zero.
        body.remove_prefix(1);
    }
    if (rules.words) {
        if (rules.finite_only) {
            if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity") || iequals_ascii(body, "nan"))
                return std::nullopt;
        } else {
            if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
                return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
        }
    }

    // Grammar: digits [ "." digits ] [ exponent ], at least one mantissa digit.
    std::size_t i = 0;
    const std::size_t n = body.size();
    std::size_t int_digits = 0, frac_digits = 0;
    std::int64_t leading_zeros_int = 0;   // zeros before the first non-zero integer digit
    std::int64_t leading_zeros_frac = 0;  // zeros after the point before a non-zero digit
    bool seen_nonzero = false;
    while (i < n && digit(body[i])) {
        if (body[i] != '0') seen_nonzero = true;
        else if (!seen_nonzero) ++leading_zeros_int;
        ++int_digits;
        ++i;
    }
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && digit(body[i])) {
            if (body[i] != '0') seen_nonzero = true;
            else if (!seen_nonzero) ++leading_zeros_frac;
            ++frac_digits;
            ++i;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (body[i] == '+' || body[i] == '-')) {
            exp_negative = body[i] == '-';
            ++i;
        }
        const std::size_t exp_start = i;
        while (i < n && digit(body[i])) {
            // The cap keeps a long run of exponent digits from overflowing. The value can still
            // reach ten digits, far outside the range of double; further digits are only passed
            // over.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

    // from_chars reads in the "C" locale whatever the process's locale is.
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, value);
    if (ec == std::errc::result_out_of_range) {
        // The decimal magnitude decides between overflow and underflow.
        const std::int64_t significant_int = static_cast<std::int64_t>(int_digits) - leading_zeros_int;
        // For "1e400" there is one significant integer digit, so the magnitude is 401 and the
        // value overflows. For "0.001e-400" there is none and two zeros follow the point, so -402
        // means zero.
        const std::int64_t magnitude = exponent + (significant_int > 0 ? significant_int : -leading_zeros_frac);
        if (seen_nonzero && magnitude > 0) {
            if (rules.finite_only) return std::nullopt;
            value = std::numeric_limits<double>::infinity();
        } else {
            value = 0.0;
        }
    } else if (ec != std::errc() || ptr != body.data() + n) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> integer_from_text(std::string_view s, NumberText rules) {
    const std::string_view text = rules.trim ? trim(s) : s;
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // One sign is removed at most: "+-5" leaves "-5" and fails the digit test.
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes the minus sign but not the plus sign.
    const std::string_view signed_digits = text[0] == '+' ? digits : text;
    std::int64_t out = 0;
    // Reading the minus sign together with the digits lets -9223372036854775808 through, whose
    // digits alone would not fit.
    const auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
    if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return out;
}

}  // namespace orvex::text
