// Unicode text helpers (UTF-8 text in std::string / std::string_view), on ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::text {

// The first `n` characters (Unicode scalar values) of valid UTF-8 text; the whole
// text when it is shorter.
std::string_view take_chars(std::string_view s, std::size_t n);

// At most the first `max_bytes` bytes of valid UTF-8 text, cut back to the start
// of the character that would otherwise be split.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes);

// An excerpt of a peer's text for an error message: at most the first `max_bytes`
// bytes, cut back to the start of a character that would be split, decoded lossily, and
// "..." after it when the text goes on. The work and the result are bounded by
// `max_bytes`, whatever the length of `s`.
std::string excerpt(std::string_view s, std::size_t max_bytes);

// A peer's text (an answer's body, an event's type, a status word, an id, a reason) as
// an error text or a line on standard error quotes it: whole when it is no longer than
// the quote's size, otherwise its excerpt followed by the length of the whole,
// " ({} bytes)". The work and the result are bounded by the quote's size. Every value
// of a peer that a text shows goes through one of these two.
inline constexpr std::size_t quoted_word_bytes = 200;    // a word or a value
inline constexpr std::size_t quoted_body_bytes = 4096;   // a body
std::string quote_word(std::string_view s);
std::string quote_body(std::string_view s);

// Number of characters (Unicode scalar values). Each ill-formed subsequence of
// invalid input counts as one character, as lossy decoding would give it.
std::size_t char_count(std::string_view s);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with one
// U+FFFD (the practice of the Unicode Standard and the WHATWG Encoding Standard).
// Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of bytes (0 to 3) at the end of `bytes` that start a character without
// completing it: a lead byte and the trail bytes valid so far, which lossy decoding
// would replace only because the bytes stop there. Decoding the bytes before them
// alone gives the same text as decoding them with whatever follows.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Full, locale-independent (root) case mapping: "ß" upper-cases to "SS".
// Ill-formed input is decoded lossily first. ASCII text takes a fast path.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// ASCII-only case folding, for protocol words (header names, schemes, keywords): only
// A-Z change, every other byte stays as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The pieces of `s` between runs of White_Space characters; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view s);

// The pieces of `s` between `separator`s, each trimmed of White_Space at both ends;
// pieces left empty are dropped ("a, ,b" gives "a" and "b").
std::vector<std::string_view> split_trimmed(std::string_view s, char separator);

// Removes the characters with the Unicode White_Space property at both ends,
// at the start only, or at the end only. Works on views of the input.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when nothing is left after trimming white space at both ends.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// ---------------------------------------------------------------- numbers in text

// The one reader of numbers written as text. Every reader takes an optional sign, then
// decimal digits with an optional fraction and exponent ("5.", ".5" and "+.5e-3"
// included), at least one digit before the exponent; no hexadecimal, no digit
// separators, the same in every locale. The rules beyond that are each caller's.
struct NumberText {
    bool trim = false;         // White_Space at both ends ignored (as `trim` does)
    bool words = false;        // inf, infinity and nan (any ASCII case, after the sign) are numbers
    bool finite_only = false;  // a value that is not finite (a word, a magnitude past double) is none
};

// A magnitude past the range of double is an infinity of the text's sign (none with
// `finite_only`); one below the smallest subnormal is a zero of the text's sign.
std::optional<double> float_from_text(std::string_view s, NumberText rules = {});

// An optional sign and one or more decimal digits, within the signed 64-bit range;
// only `trim` applies.
std::optional<std::int64_t> integer_from_text(std::string_view s, NumberText rules = {});

// Text that becomes a C string (a path, a URL, a header, an environment entry, a
// command argument) is read by C up to its first NUL byte: such text holding one is
// refused, never passed on cut. `fits_c_string` is the one test, and `embedded_nul` the
// words of the refusal (CPython's own, for paths).
inline constexpr std::string_view embedded_nul = "embedded null byte";
inline bool fits_c_string(std::string_view s) { return s.find('\0') == std::string_view::npos; }

// How NUL is written by append_escaped: "\u{0}" like every other control character, or
// "\0" for the one text that asks for its short escape (the DNS check's failure text).
enum class NulEscape : bool { braces, short_form };

// Appends `s` with its control characters escaped, so that the text shows on one line
// and cannot steer a terminal: "\n", "\r", "\t", and "\u{1b}" for the other C0 controls
// (NUL "\u{0}", or "\0" as `nul` says), DEL and the C1 controls (U+0080..U+009F). Each
// ASCII character of `also` is written with a backslash before it ("\\", "\"").
// Everything else is copied.
void append_escaped(std::string& out, std::string_view s, std::string_view also = {},
                    NulEscape nul = NulEscape::braces);
std::string escape_controls(std::string_view s);

}  // namespace orvex::text
