/*
 * Builds the error texts of the record readers and the searches over a record's key table that
 * need no knowledge of field types. The templates in the header call in here with plain strings
 * and spans, so this code is compiled once rather than per record. The builders only return a
 * ReadError; the caller wraps it as a failed read. The searches return a position, with the
 * table's size meaning that nothing was found.
 */
#include "core/base/record.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

namespace orvex::record {

namespace {
// The longest part of a value that a reader's text quotes: a value of any length gives
// a text of bounded length ("..." after a value cut short).
constexpr std::size_t kMaxQuoted = text::quoted_word_bytes;
}  // namespace

ReadError invalid_type(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found, expected)};
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected)};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

ReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected, const Context& ctx) {
    if (ctx.quote_values) return unknown_variant(variant, expected);
    // The found word left out; the words expected are the reader's own.
    std::string text = unknown_variant("", expected).message;
    // With one expected word `a`, the quoting overload gave "unknown variant ``, expected `a`";
    // cutting its first 18 characters down to the bare phrase leaves "unknown variant, expected
    // `a`". The prefix here must stay in step with that overload's format.
    text.replace(0, std::string_view("unknown variant ``").size(), "unknown variant");
    return {std::move(text)};
}

ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    // Must come first: the branches below index into the list.
    if (expected.empty())
        return {fmt::format("unknown variant `{}`, there are no variants", text::excerpt(variant, kMaxQuoted))};
    std::string list;
    if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            fmt::format_to(std::back_inserter(list), "`{}`", expected[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, expected {}", text::excerpt(variant, kMaxQuoted), list)};
}

ReadError recursion_limit_exceeded() { return {"recursion limit exceeded"}; }

std::string found_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_integer(std::int64_t v, const Context& ctx) { return ctx.quote_values ? found_integer(v) : "integer"; }
std::string found_unsigned(std::uint64_t v, const Context& ctx) { return ctx.quote_values ? found_unsigned(v) : "integer"; }
std::string found_float(double v) { return fmt::format("floating point `{}`", json::format_float_signed_exponent(v)); }

std::string found_string(std::string_view s) {
    std::string out = "string \"";
    // Cut before escaping, so the limit counts the value's own bytes and no escape is split; the
    // escaped text may be longer. The named string keeps the cut text alive for the view taken of
    // it.
    const std::string cut = s.size() > kMaxQuoted ? text::excerpt(s, kMaxQuoted) : std::string();
    text::append_escaped(out, s.size() > kMaxQuoted ? std::string_view(cut) : s, "\"\\");
    out += '"';
    return out;
}

namespace detail {

std::size_t match_field(std::span<const FieldKeys> keys, std::string_view k) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const FieldKeys& f = keys[i];
        // Flattened parts and kept-keys maps have an empty key here, so without the `named` test a
        // member keyed "" would select one of them.
        if (f.named && selects(k, f.key, f.aliases, f.alias_count)) return i;
    }
    return keys.size();
}

// `seen` must be at least as long as `keys`. A required field counts as missing even if it has a
// computed default.
std::size_t first_missing(std::span<const FieldKeys> keys, std::span<const bool> seen) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].named && !seen[i] && keys[i].required) return i;
    return keys.size();
}

// `from` is the array's length. The position found, not that length, goes into the error: two
// elements given and field 3 the first one required reports "invalid length 3".
std::size_t first_missing_in_array(std::span<const FieldKeys> keys, std::size_t from) {
    for (std::size_t i = from; i < keys.size(); ++i)
        if (keys[i].named && (keys[i].required || keys[i].required_in_array)) return i;
    return keys.size();
}

std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_elements_text(std::string_view name, std::size_t n) {
    if (n == 1) return fmt::format("struct {} with 1 element", name);
    return fmt::format("struct {} with {} elements", name, n);
}

std::string elements_in_sequence_text(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace detail

}  // namespace orvex::record
