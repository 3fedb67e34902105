// Unicode text helpers (UTF-8 text in std::string / std::string_view), on ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::text {

// The first `n` characters (Unicode scalar values) of valid UTF-8 text; the whole
// text when it is shorter.
std::string_view take_chars(std::string_view s, std::size_t n);

// At most the first `max_bytes` bytes of valid UTF-8 text, cut back to the start
// of the character that would otherwise be split.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes);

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

// Full, locale-independent (root) case mapping: "ß" upper-cases to "SS".
// Ill-formed input is decoded lossily first.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Removes the characters with the Unicode White_Space property at both ends,
// at the start only, or at the end only. Works on views of the input.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when nothing is left after trimming white space at both ends.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace orvex::text
