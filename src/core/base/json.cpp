#include "core/base/json.hpp"

#include "core/base/interrupt.hpp"

#include <fmt/format.h>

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

const Value* find(const Value::object_t& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> int64_of(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::string_view kind_name(Value::value_t type, KindWords words) {
    const bool py = words == KindWords::python;
    switch (type) {
        case Value::value_t::boolean: return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return "number";
        case Value::value_t::string: return py ? "str" : "string";
        case Value::value_t::array: return py ? "list" : "array";
        case Value::value_t::object: return py ? "dict" : "object";
        default: return py ? "None" : "null";
    }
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
        if (!inserted) {
            dispose(it->second);  // (the value given before is replaced)
            if (duplicates_) duplicates_->push_back({open_.size(), std::string(k)});
        }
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
        return look();
    }
    bool open(Value&& v) {
        open_.push_back(place(std::move(v)));
        return look();
    }
    // Every so many values, whether the caller wants the reading to stop
    // (core/base/interrupt.hpp): a large document answers Ctrl-C while it is read.
    bool look() {
        if (--until_look_ != 0) return true;
        until_look_ = kLookEvery;
        return !rt::interrupted();
    }
    static constexpr std::uint32_t kLookEvery = 4096;
    std::uint32_t until_look_ = kLookEvery;
    bool close() {
        open_.pop_back();
        return true;
    }

    Value& root_;
    std::vector<DuplicateKey>* duplicates_;
    std::vector<Value*> open_;
    Value* slot_ = nullptr;  // the value of the member whose key came last
};

// The JSON value as ValueSink makes it, of the parts that a Shape keeps: a value that is
// dropped (or kept by its kind alone) is read past, its events ignored.
class ShapedSink {
public:
    ShapedSink(Value& root, const Shape& shape, std::vector<DuplicateKey>* duplicates)
        : root_(root), root_shape_(&shape), duplicates_(duplicates) {}

    bool null() {
        if (const Shape* s = begin_value(); s) place(Value(nullptr));
        return true;
    }
    bool boolean(bool b) {
        if (const Shape* s = begin_value(); s) place(Value(b));
        return true;
    }
    bool integer(std::int64_t v) {
        if (const Shape* s = begin_value(); s) place(Value(v));
        return true;
    }
    bool unsigned_integer(std::uint64_t v) {
        if (const Shape* s = begin_value(); s) place(Value(v));
        return true;
    }
    bool floating(double v) {
        if (const Shape* s = begin_value(); s) place(Value(v));
        return true;
    }
    bool string(std::string_view text) {
        if (const Shape* s = begin_value(); s) place(Value(Value::string_t(text)));
        return true;
    }
    bool begin_array() { return open(false); }
    bool begin_object() { return open(true); }
    bool end_array(std::size_t) { return close(); }
    bool end_object(std::size_t) { return close(); }
    bool key(std::string_view k) {
        if (skip_ > 0) return true;
        const Shape& s = *frames_.back().shape;
        member_ = nullptr;
        if (s.whole) {
            member_ = &s;
        } else {
            for (const ShapeMember& m : s.members)
                if (m.key == k) {
                    member_ = &m.shape();
                    break;
                }
            if (!member_ && s.others) member_ = &s.others();
        }
        if (!member_) return true;  // dropped
        auto& members = frames_.back().value->get_ref<Value::object_t&>();
        auto [it, inserted] = members.try_emplace(Value::string_t(k));
        if (!inserted) {
            dispose(it->second);  // (the value given before is replaced)
            if (duplicates_) duplicates_->push_back({frames_.size(), std::string(k)});
        }
        slot_ = &it->second;
        return true;
    }

private:
    struct Frame {
        Value* value;
        const Shape* shape;
        std::size_t items = 0;  // of an array, so far
    };

    // The shape of the value that begins now; null when nothing of it is kept (inside
    // a value read past, a dropped member, an item only counted: that one is kept as
    // null here).
    const Shape* begin_value() {
        if (skip_ > 0) return nullptr;
        if (frames_.empty()) return root_shape_;
        Frame& f = frames_.back();
        if (f.value->is_object()) return member_;
        const Shape& s = *f.shape;
        const std::size_t i = f.items++;
        if (s.whole) return &s;
        if (i < s.positions.size()) return &s.positions[i]();
        if (s.items) return &s.items();
        place(Value(nullptr));
        return nullptr;
    }

    bool open(bool object) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        const Shape* s = begin_value();
        if (!s) {
            skip_ = 1;
            return true;
        }
        Value* v = place(Value(object ? Value::value_t::object : Value::value_t::array));
        if (!s->whole && !(object ? s->objects : s->arrays)) {
            skip_ = 1;  // the kind alone
            return true;
        }
        frames_.push_back({v, s});
        return true;
    }
    bool close() {
        if (skip_ > 0) --skip_;
        else frames_.pop_back();
        return true;
    }

    Value* place(Value&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& top = *frames_.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<Value::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    Value& root_;
    const Shape* root_shape_;
    std::vector<DuplicateKey>* duplicates_;
    std::vector<Frame> frames_;   // the containers open and kept, innermost last
    std::size_t skip_ = 0;        // containers open inside a value read past
    const Shape* member_ = nullptr;  // of the member whose key came last; null: dropped
    Value* slot_ = nullptr;          // the value of that member
};

// The JSON value, as ValueSink makes it, with the texts of the numbers that the writer
// would not give back as read.
class NumberKeepingSink {
public:
    NumberKeepingSink(Value& root, NumberTexts& numbers) : values_(root, &repeated_), numbers_(numbers) {}

    bool null() {
        next();
        return values_.null();
    }
    bool boolean(bool b) {
        next();
        return values_.boolean(b);
    }
    bool number_text(std::string_view text) {
        text_.assign(text);
        return true;
    }
    bool integer(std::int64_t v) {
        next();
        char buf[24];
        keep(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
        return values_.integer(v);
    }
    bool unsigned_integer(std::uint64_t v) {
        next();
        char buf[24];
        keep(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
        return values_.unsigned_integer(v);
    }
    bool floating(double v) {
        next();
        keep(format_float(v));
        return values_.floating(v);
    }
    bool string(std::string_view s) {
        next();
        return values_.string(s);
    }
    bool begin_array() {
        next();
        path_.push_back({false, {}, static_cast<std::size_t>(-1)});
        return values_.begin_array();
    }
    bool begin_object() {
        next();
        path_.push_back({true, {}, 0});
        return values_.begin_object();
    }
    bool end_array(std::size_t n) {
        path_.pop_back();
        return values_.end_array(n);
    }
    bool end_object(std::size_t n) {
        path_.pop_back();
        return values_.end_object(n);
    }
    bool key(std::string_view k) {
        const std::size_t before = repeated_.size();
        if (!values_.key(k)) return false;
        path_.back().key.assign(k);
        // A repeated key: the member's earlier value is replaced, its texts with it.
        if (repeated_.size() != before)
            if (NumberTexts* object = at(path_.size() - 1, false)) object->members.erase(path_.back().key);
        return true;
    }

private:
    struct Step {
        bool object;
        std::string key;    // of the member being read
        std::size_t index;  // of the item being read
    };

    // A value begins: in an array, the next item.
    void next() {
        if (!path_.empty() && !path_.back().object) ++path_.back().index;
    }
    // The texts of the value that the first `steps` steps of the path lead to; made
    // when `make`, else none when there are none.
    NumberTexts* at(std::size_t steps, bool make) {
        NumberTexts* n = &numbers_;
        for (std::size_t i = 0; i < steps; ++i) {
            const Step& s = path_[i];
            if (s.object) {
                auto it = n->members.find(s.key);
                if (it == n->members.end()) {
                    if (!make) return nullptr;
                    it = n->members.emplace(s.key, NumberTexts{}).first;
                }
                n = &it->second;
            } else {
                auto it = n->items.find(s.index);
                if (it == n->items.end()) {
                    if (!make) return nullptr;
                    it = n->items.emplace(s.index, NumberTexts{}).first;
                }
                n = &it->second;
            }
        }
        return n;
    }
    // Keeps the number's text when the writer's differs.
    void keep(std::string_view written) {
        if (written != text_) at(path_.size(), true)->text = text_;
    }

    std::vector<DuplicateKey> repeated_;
    ValueSink values_;
    NumberTexts& numbers_;
    std::vector<Step> path_;  // from the top value to the one being read
    std::string text_;        // of the number being read
};

// A JSON value with the texts kept for its numbers, as a value source.
struct NumberKeepingSource {
    struct Node {
        const Value* value;
        const NumberTexts* numbers;  // none when nothing is kept at or below the value
    };

    bool visit(Node n, Writer<NumberKeepingSource>& w) {
        using nlohmann::detail::value_t;
        const Value& v = *n.value;
        if (n.numbers && !n.numbers->text.empty() && v.is_number()) {
            w.number_text(n.numbers->text);
            return true;
        }
        switch (v.type()) {
            case value_t::object: {
                auto o = w.object(KeyOrder::as_given);
                for (auto it = v.cbegin(); it != v.cend(); ++it) {
                    const NumberTexts* inner = nullptr;
                    if (n.numbers)
                        if (auto m = n.numbers->members.find(it.key()); m != n.numbers->members.end()) inner = &m->second;
                    o.member(it.key(), Node{&it.value(), inner});
                }
                return o.close();
            }
            case value_t::array: {
                auto a = w.array();
                std::size_t i = 0;
                for (const auto& item : v) {
                    const NumberTexts* inner = nullptr;
                    if (n.numbers)
                        if (auto m = n.numbers->items.find(i); m != n.numbers->items.end()) inner = &m->second;
                    a.item(Node{&item, inner});
                    ++i;
                }
                a.close();
                return true;
            }
            default: write_scalar(v, w); return true;
        }
    }
};

// (A reading that fails, however it fails, leaves a part of a tree: the Tree lets it
// go.)
std::expected<Parsed, ParseFailure> parse_impl(std::string_view text, const ParseOptions& options, bool track) {
    Parsed out;
    ValueSink sink(out.value, track ? &out.duplicate_keys : nullptr);
    if (auto r = read(text, sink, options); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<Parsed, ParseFailure> parse_shaped(std::string_view text, const Shape& keep, const ParseOptions& options,
                                                 bool track) {
    Parsed out;
    ShapedSink sink(out.value, keep, track ? &out.duplicate_keys : nullptr);
    if (auto r = read(text, sink, options); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace

std::expected<Tree, ParseFailure> parse(std::string_view text, const ParseOptions& options) {
    Tree out;
    ValueSink sink(out, nullptr);
    if (auto r = read(text, sink, options); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const ParseOptions& options) {
    return parse_impl(text, options, true);
}

std::expected<Tree, ParseFailure> parse(std::string_view text, const Shape& keep, const ParseOptions& options) {
    if (keep.whole) return parse(text, options);
    auto parsed = parse_shaped(text, keep, options, false);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::move(parsed->value);
}

std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const Shape& keep,
                                                              const ParseOptions& options) {
    if (keep.whole) return parse_impl(text, options, true);
    return parse_shaped(text, keep, options, true);
}

std::string_view fault_description(Fault fault) {
    switch (fault) {
        case Fault::none: return {};
        case Fault::eof_value: return "EOF while parsing a value";
        case Fault::eof_list: return "EOF while parsing a list";
        case Fault::eof_object: return "EOF while parsing an object";
        case Fault::eof_string: return "EOF while parsing a string";
        case Fault::expected_value: return "expected value";
        case Fault::invalid_literal: return "invalid literal";
        case Fault::invalid_number: return "invalid number";
        case Fault::number_out_of_range: return "number out of range";
        case Fault::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Fault::invalid_escape: return "invalid escape";
        case Fault::invalid_unicode_escape: return "invalid \\u escape";
        case Fault::lone_surrogate: return "lone surrogate in \\u escape";
        case Fault::invalid_utf8: return "invalid UTF-8 in string";
        case Fault::key_must_be_a_string: return "key must be a string";
        case Fault::expected_colon: return "expected `:`";
        case Fault::expected_comma_or_bracket: return "expected `,` or `]`";
        case Fault::expected_comma_or_brace: return "expected `,` or `}`";
        case Fault::trailing_comma: return "trailing comma";
        case Fault::trailing_characters: return "trailing characters";
        case Fault::too_deep: return "nesting too deep";
    }
    return "invalid JSON";
}

std::expected<ParsedKeepingNumbers, ParseFailure> parse_keeping_numbers(std::string_view text,
                                                                      const ParseOptions& options) {
    ParsedKeepingNumbers out;
    NumberKeepingSink sink(out.value, out.numbers);
    if (auto r = read(text, sink, options); !r) return std::unexpected(std::move(r.error()));
    return out;
}

namespace {

// A JSON value as a value source that gives up once the text passes `limit` bytes, and
// hands over at most `limit` bytes of any text (a string or a key) and of an object's
// members as many as can be written in `limit` bytes.
struct BoundedSource {
    using Node = const Value*;
    std::size_t limit;
    bool cut = false;

    std::string_view bounded(std::string_view s) {
        if (s.size() <= limit) return s;
        cut = true;
        return s.substr(0, limit);
    }

    bool visit(const Value* v, Writer<BoundedSource>& w) {
        using nlohmann::detail::value_t;
        if (w.size() > limit) {
            cut = true;
            return false;
        }
        switch (v->type()) {
            case value_t::object: {
                auto o = w.object(KeyOrder::as_given);
                std::size_t n = 0;
                for (auto it = v->cbegin(); it != v->cend(); ++it) {
                    if (++n > limit) {  // (a member takes at least four bytes)
                        cut = true;
                        break;
                    }
                    o.member(bounded(it.key()), &it.value());
                }
                return o.close() && !cut;
            }
            case value_t::array: {
                auto a = w.array();
                for (const auto& item : *v)
                    if (!a.item(&item)) return false;
                a.close();
                return true;
            }
            case value_t::string: w.string(bounded(v->get_ref<const Value::string_t&>())); return true;
            default: write_scalar(*v, w); return true;
        }
    }
};

}  // namespace

std::string dump_excerpt(const Value& v, std::size_t max_bytes) {
    std::string out;
    BoundedSource source{max_bytes + 4};
    const bool whole = write(out, source, &v) && !source.cut;
    if (whole && out.size() <= max_bytes) return out;
    std::size_t cut = std::min(max_bytes, out.size());
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
    return out;
}

std::string dump_pretty(const Value& v, const NumberTexts& numbers, bool final_newline) {
    std::string out;
    NumberKeepingSource source;
    write(out, source, NumberKeepingSource::Node{&v, &numbers}, 0);
    if (final_newline) out += '\n';
    return out;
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

ParseFailure refusal(std::string_view text, Fault fault, std::size_t offset) {
    ParseFailure f;
    f.fault = fault;
    f.offset = std::min(offset, text.size());
    // Line and column of the byte at the offset: the lines before it are counted, and
    // nothing of the text is copied.
    const char* const begin = text.data();
    const char* const at = begin + f.offset;
    std::size_t line = 1;
    const char* line_start = begin;
    for (const char* p = begin; p < at;) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(at - p));
        if (!nl) break;
        ++line;
        p = line_start = static_cast<const char*>(nl) + 1;
    }
    f.line = line;
    f.column = static_cast<std::size_t>(at - line_start) + 1;
    f.message = fmt::format("{} at line {} column {}", fault_description(fault), f.line, f.column);
    return f;
}

double out_of_range_float(const char* first, const char* last) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string token(first, last);
    return strtod_l(token.c_str(), nullptr, c_locale);
}
}  // namespace detail

}  // namespace orvex::json
