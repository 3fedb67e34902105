#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

namespace orvex::json {
namespace {

// Writes the float text of finite or non-finite `v` at `out` (room for
// kFloatTextMax characters) and returns its end:
// - `signed_exponent`: the exponent carries its sign ("1e+16");
// - `always_positional`: never an exponent.
constexpr std::size_t kFloatTextMax = 400;  // "-0." and 323 zeros and 17 digits at most

char* float_text(char* out, double v, bool signed_exponent, bool always_positional) {
    if (!std::isfinite(v)) return std::copy_n("null", 4, out);
    if (std::signbit(v)) *out++ = '-';
    if (v == 0) return std::copy_n("0.0", 3, out);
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
    // The exponent: "e", a sign, two or three digits.
    const bool negative_exp = p[1] == '-';
    int exp = 0;
    for (const char* d = p + 2; d < sci_end; ++d) exp = exp * 10 + (*d - '0');
    if (negative_exp) exp = -exp;
    while (n > 1 && digits[n - 1] == '0') --n;

    if (always_positional || (mag >= 1e-5 && mag < 1e16)) {
        if (exp >= 0) {
            const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (n <= int_len) {
                out = std::copy_n(digits, n, out);
                out = std::fill_n(out, int_len - n, '0');
                return std::copy_n(".0", 2, out);
            }
            out = std::copy_n(digits, int_len, out);
            *out++ = '.';
            return std::copy_n(digits + int_len, n - int_len, out);
        }
        out = std::copy_n("0.", 2, out);
        out = std::fill_n(out, static_cast<std::size_t>(-exp - 1), '0');
        return std::copy_n(digits, n, out);
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        out = std::copy_n(digits + 1, n - 1, out);
    }
    *out++ = 'e';
    if (exp >= 0 && signed_exponent) *out++ = '+';
    return std::to_chars(out, out + 8, exp).ptr;
}

std::string format(double v, bool signed_exponent, bool always_positional = false) {
    char text[kFloatTextMax];
    return std::string(text, float_text(text, v, signed_exponent, always_positional));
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

// Whether eight bytes hold one that must be escaped: one below 0x20, '"' or '\\' (no
// false answer either way, though which byte it is must be found byte by byte).
inline bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t hit = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    return (hit & highs) != 0;
}

// Index of the first byte at or after `i` that must be escaped, or `n`. Eight bytes at a
// time, a hit located byte by byte.
std::size_t find_escaped(const char* p, std::size_t i, std::size_t n) {
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (word_needs_escape(w)) break;
    }
    for (; i < n; ++i)
        if (kEscaped[static_cast<unsigned char>(p[i])]) return i;
    return n;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    detail::Output o(out);
    detail::write_string(o, s);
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
    explicit RefusalWording(const ParseOptions& options) : bound_{options.max_depth} {}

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
        message = detail::library_error_text(e.what());
        return false;
    }

    std::string message;

private:
    bool enter() { return bound_.enter(message); }
    bool leave() {
        bound_.leave();
        return true;
    }

    detail::NestingBound bound_;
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

void Output::grow(std::size_t n) {
    const std::size_t want = std::max({len_ + n, 2 * cap_, std::size_t{256}});
    s_.resize_and_overwrite(want, [](char*, std::size_t m) { return m; });
    data_ = s_.data();
    cap_ = want;
}

void write_string(Output& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* data = s.data();
    const std::size_t size = s.size();
    // Most texts need no escape: they are copied while they are checked, sixteen bytes a
    // step, into room for the text, its quotation marks and a step's slack.
    char* to = out.room(size + 2 + 16);
    to[0] = '"';
    std::size_t i = 0;  // the bytes before it are copied and need no escape
#if defined(__SSE2__)
    if (size >= 16) {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
        // A control character is at most 0x1F as an unsigned byte.
        const auto needs_escape = [&](__m128i v) {
            return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                  _mm_cmpeq_epi8(_mm_max_epu8(v, below), below)));
        };
        bool clean = true;
        for (; i + 16 <= size; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 1 + i), v);
            if (needs_escape(v)) {
                clean = false;
                break;
            }
        }
        // The last bytes as the sixteen that end the text (those before were checked).
        if (clean && i < size) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 1 + size - 16), v);
            if (!needs_escape(v)) i = size;
        }
    } else if (size >= 8) {
        // The first and the last eight bytes (overlapping when fewer than sixteen).
        std::uint64_t head, tail;
        std::memcpy(&head, data, 8);
        std::memcpy(&tail, data + size - 8, 8);
        if (!word_needs_escape(head) && !word_needs_escape(tail)) {
            std::memcpy(to + 1, &head, 8);
            std::memcpy(to + 1 + size - 8, &tail, 8);
            i = size;
        }
    }
#endif
    for (; i < size && !kEscaped[static_cast<unsigned char>(data[i])]; ++i) to[1 + i] = data[i];
    if (i == size) {
        to[1 + size] = '"';
        out.commit(size + 2);
        return;
    }
    // From the first byte that needs an escape on.
    out.commit(1 + i);
    std::size_t run = i;  // start of the pending run of bytes copied as they are
    for (i = find_escaped(data, i, size); i < size; i = find_escaped(data, run, size)) {
        out.append(data + run, i - run);
        run = i + 1;
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(data + run, size - run);
    out.put('"');
}

void write_float(Output& out, double v) {
    char* at = out.room(kFloatTextMax);
    out.commit(static_cast<std::size_t>(float_text(at, v, false, false) - at));
}

void write_integer(Output& out, std::int64_t v) {
    char* at = out.room(24);
    out.commit(static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at));
}

void write_unsigned(Output& out, std::uint64_t v) {
    char* at = out.room(24);
    out.commit(static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at));
}

void write_indent(Output& out, int depth) {
    const std::size_t n = static_cast<std::size_t>(depth) * 2;
    char* at = out.room(n + 1);
    at[0] = '\n';
    std::memset(at + 1, ' ', n);
    out.commit(n + 1);
}

std::string library_error_text(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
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
