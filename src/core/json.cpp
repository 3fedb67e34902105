#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

namespace orvex::json {
namespace {

// Appends the float text of finite or non-finite `v`:
// - `signed_exponent`: the exponent carries its sign ("1e+16");
// - `always_positional`: never an exponent.
void append_float_text(std::string& out, double v, bool signed_exponent, bool always_positional) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits of |v| and the decimal exponent of the first digit:
    // |v| = d.ddd x 10^exp.
    const double mag = std::fabs(v);
    char sci[32];
    const char* sci_end = std::to_chars(sci, sci + sizeof sci, mag, std::chars_format::scientific).ptr;
    char digits[24];
    std::size_t n = 0;
    const char* p = sci;
    for (; p < sci_end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), sci_end, exp);
    while (n > 1 && digits[n - 1] == '0') --n;

    if (always_positional || (mag >= 1e-5 && mag < 1e16)) {
        if (exp >= 0) {
            const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (n <= int_len) {
                out.append(digits, n);
                out.append(int_len - n, '0');
                out += ".0";
            } else {
                out.append(digits, int_len);
                out += '.';
                out.append(digits + int_len, n - int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, n);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    out += 'e';
    if (exp >= 0 && signed_exponent) out += '+';
    char e[8];
    out.append(e, static_cast<std::size_t>(std::to_chars(e, e + sizeof e, exp).ptr - e));
}

std::string format(double v, bool signed_exponent, bool always_positional = false) {
    std::string out;
    append_float_text(out, v, signed_exponent, always_positional);
    return out;
}

// Bytes that a string literal cannot carry as they are: control characters, the
// quotation mark and the reverse solidus.
constexpr auto kEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

}  // namespace

std::string format_float(double v) { return format(v, false); }
std::string format_float_signed_exponent(double v) { return format(v, true); }
std::string format_float_positional(double v) { return format(v, false, true); }

namespace {

// Index of the first byte at or after `i` that must be escaped, or `n`. Eight bytes at a
// time: a word holds such a byte when one of its bytes is below 0x20 or equal to '"'
// or '\\' (the tests below have no false negatives; a hit is located byte by byte).
std::size_t find_escaped(const char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
        const std::uint64_t hit = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
        if (hit & highs) break;
    }
    for (; i < n; ++i)
        if (kEscaped[static_cast<unsigned char>(p[i])]) return i;
    return n;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* data = s.data();
    const std::size_t size = s.size();
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    for (std::size_t i = find_escaped(data, 0, size); i < size; i = find_escaped(data, run, size)) {
        out.append(data + run, i - run);
        run = i + 1;
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(data + run, size - run);
    out += '"';
}

void merge_json_map(Value::object_t& target, Value source) {
    if (!source.is_object()) return;
    for (auto& [key, value] : source.get_ref<Value::object_t&>()) target.insert_or_assign(key, std::move(value));
}

void merge_json_map(Value& target, Value source) {
    if (!source.is_object()) return;
    if (target.is_null()) target = Value::object();
    merge_json_map(target.get_ref<Value::object_t&>(), std::move(source));
}

const Value* find(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Value* find(Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

namespace {

// The JSON value as a sink of the reader. Containers are filled in place: while a
// container is open nothing is added to the one around it, so the pointers to the open
// ones stay valid.
class ValueSink {
public:
    ValueSink(Value& root, std::vector<DuplicateKey>* duplicates) : root_(root), duplicates_(duplicates) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool b) { return put(Value(b)); }
    bool integer(std::int64_t v) { return put(Value(v)); }
    bool unsigned_integer(std::uint64_t v) { return put(Value(v)); }
    bool floating(double v) { return put(Value(v)); }
    bool string(std::string_view s) { return put(Value(Value::string_t(s))); }
    bool begin_array() { return open(Value(Value::value_t::array)); }
    bool begin_object() { return open(Value(Value::value_t::object)); }
    bool end_array(std::size_t) { return close(); }
    bool end_object(std::size_t) { return close(); }
    bool key(std::string_view k) {
        auto& members = open_.back()->get_ref<Value::object_t&>();
        // Of repeated keys the last value stays, where the first took its place.
        auto [it, inserted] = members.try_emplace(Value::string_t(k));
        if (!inserted && duplicates_) duplicates_->push_back({open_.size(), std::string(k)});
        slot_ = &it->second;
        return true;
    }

private:
    Value* place(Value&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<Value::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Value&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Value&& v) {
        open_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Value& root_;
    std::vector<DuplicateKey>* duplicates_;
    std::vector<Value*> open_;
    Value* slot_ = nullptr;  // the value of the member whose key came last
};

std::expected<Parsed, ParseFailure> parse_impl(std::string_view text, const ParseOptions& options, bool track) {
    Parsed out;
    ValueSink sink(out.value, track ? &out.duplicate_keys : nullptr);
    if (auto r = read(text, sink, options); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// nlohmann's parser as a judge of refused texts: it reads the text again, bounding the
// nesting as the reader does, and words the first fault it meets.
class RefusalWording {
public:
    explicit RefusalWording(const ParseOptions& options) : max_depth_(options.max_depth) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Value::binary_t&) { return true; }
    bool key(std::string&) { return true; }
    bool start_object(std::size_t) { return enter(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ...": keep the part after the tag.
        if (!what.empty() && what.front() == '[') {
            auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        message = what;
        return false;
    }

    std::string message;

private:
    bool enter() {
        if (++depth_ > max_depth_) {
            message = "nesting too deep";
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

}  // namespace

std::expected<Value, ParseFailure> parse(std::string_view text, const ParseOptions& options) {
    Value out;
    ValueSink sink(out, nullptr);
    if (auto r = read(text, sink, options); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const ParseOptions& options) {
    return parse_impl(text, options, true);
}

namespace detail {
void append_float(std::string& out, double v) { append_float_text(out, v, false, false); }
void append_integer(std::string& out, std::int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}
void append_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}
void append_indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

std::string refusal_text(std::string_view text, const ParseOptions& options) {
    RefusalWording wording(options);
    Value::sax_parse(text, &wording);
    return wording.message.empty() ? std::string("invalid JSON") : std::move(wording.message);
}

double out_of_range_float(const char* first, const char* last) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string token(first, last);
    return strtod_l(token.c_str(), nullptr, c_locale);
}
}  // namespace detail

}  // namespace orvex::json
