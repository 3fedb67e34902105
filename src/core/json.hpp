// The project's JSON value and its one text writer.
//
// The JSON value is nlohmann::json: objects keep their keys sorted, numbers are
// unsigned, negative signed or float. `ordered_json` keeps insertion order and
// serves records written in declaration order. Every JSON text that the system
// writes goes through `dump` / `dump_pretty` below, so numbers and strings follow
// one set of rules whatever the value type.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Float text of the writer: shortest round-trip digits; positional with at least one
// fractional digit for 1e-5 <= |v| < 1e16 ("3.0", "0.00001"), otherwise exponent form
// without plus sign or padding ("1e16", "1.5e300", "1e-6"). Non-finite values give "null".
std::string format_float(double v);

// Float text of reading errors: as `format_float`, but the exponent carries its sign
// ("1e+16", "1.5e-7").
std::string format_float_signed_exponent(double v);

// Float text that never uses an exponent ("100000000000000000000.0", "0.0000001").
std::string format_float_positional(double v);

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

// Folds `source` into `target`: when `source` is an object its entries are moved in, in
// key order, replacing the values of keys that `target` already has; any other value is
// dropped without effect.
void merge_json_map(Value::object_t& target, Value source);

// Reading JSON text. Every JSON document that the system reads goes through `parse`.
struct ParseOptions {
    // Nesting deeper than this fails ("nesting too deep"), so no input can exhaust the
    // stack of the recursive code that later walks the value.
    std::size_t max_depth = 512;
};

// A key that an object of the text gives more than once (the value keeps the last).
struct DuplicateKey {
    std::size_t depth;  // 1 for the members of the top-level object
    std::string key;
};

struct ParseFailure {
    std::string message;  // the reader's error text
};

struct Parsed {
    Value value;
    std::vector<DuplicateKey> duplicate_keys;  // in the order met
};

// Reads exactly one JSON document; only white space may follow it.
std::expected<Value, ParseFailure> parse(std::string_view text, const ParseOptions& options = {});
// The same, also reporting the keys that objects repeat.
std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const ParseOptions& options = {});
// The same for a target held as a JSON value, which must be an object (or null, which
// becomes an empty object).
void merge_json_map(Value& target, Value source);

namespace detail {
void append_float(std::string& out, double v);
void append_indent(std::string& out, int depth);

template <class J>
void write(std::string& out, const J& v, int indent_depth /* -1: compact */) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (auto it = v.cbegin(); it != v.cend(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent_depth >= 0) append_indent(out, indent_depth + 1);
                append_string(out, it.key());
                out += indent_depth >= 0 ? ": " : ":";
                write(out, it.value(), indent_depth >= 0 ? indent_depth + 1 : -1);
            }
            if (indent_depth >= 0) append_indent(out, indent_depth);
            out += '}';
            return;
        }
        case value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                if (indent_depth >= 0) append_indent(out, indent_depth + 1);
                write(out, item, indent_depth >= 0 ? indent_depth + 1 : -1);
            }
            if (indent_depth >= 0) append_indent(out, indent_depth);
            out += ']';
            return;
        }
        case value_t::string:
            append_string(out, v.template get_ref<const typename J::string_t&>());
            return;
        case value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            append_float(out, v.template get<double>());
            return;
        case value_t::null:
        case value_t::binary:
        case value_t::discarded:
        default:
            out += "null";
            return;
    }
}
}  // namespace detail

// Compact JSON text: no white space, object keys in the value's own order
// (sorted for `Value`, insertion order for `Ordered`).
template <class J>
std::string dump(const J& v) {
    std::string out;
    detail::write(out, v, -1);
    return out;
}

template <class J>
void dump_to(std::string& out, const J& v) {
    detail::write(out, v, -1);
}

// Pretty JSON text: two-space indentation, ": " between key and value.
template <class J>
std::string dump_pretty(const J& v, bool final_newline = false) {
    std::string out;
    detail::write(out, v, 0);
    if (final_newline) out += '\n';
    return out;
}

}  // namespace orvex::json
