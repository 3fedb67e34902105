// The record kit: one table per record gives its reader and its writers.
//
// A record is a plain struct with a static constexpr `record_fields()` that returns its
// field table, in declaration order (the table is made while compiling):
//
//     struct EventReward {
//         std::string objective_key = "reward";
//         double reward_value = 0.0;
//         std::optional<std::string> reward_type;
//         std::optional<json::Value> annotation;
//
//         static constexpr auto record_fields() {
//             using namespace orvex::record;
//             return fields("EventReward",
//                           field("objective_key", &EventReward::objective_key),
//                           field("reward_value", &EventReward::reward_value).required(),
//                           field("reward_type", &EventReward::reward_type),
//                           field("annotation", &EventReward::annotation));
//         }
//     };
//
//     record::read<EventReward>(value)    -> ReadResult<EventReward>
//     record::to_value(reward)            -> json::Value (keys sorted)
//     record::to_json_text(reward)        -> compact JSON text in declaration order
//     record::append_json_text(out, r)    -> the same, appended to `out` (no JSON value
//                                            is built; see "direct writing")
//
// The kind of a field follows from its C++ type through `Codec<M>`: std::string, bool,
// the integer types, double, json::Value, datetime::UtcTime, std::optional<K>,
// std::vector<K>, std::map / std::unordered_map from std::string to K, other records
// and string enumerations (a `record_enum(E)` function found by argument-dependent
// lookup). `field<MyCodec>(...)` gives a kind explicitly; specialising
// `orvex::record::Codec<T>` makes a type a kind everywhere.
//
// A field that is absent keeps the value the default-constructed record holds, unless
// it is `required()` or has `default_with(fn)` (called when the field is settled, for
// example to read the clock). `flatten(&R::part)` reads another record's fields from
// the same object; `rest(&R::extra)` keeps every unknown key. Either makes the record
// readable from an object only. Writers write every field unless it says
// `skip_if_absent()`, `skip_if_empty()` or `never_written()`.
//
// Reading rules: an object is read member by member in key order, exact key match,
// unknown keys skipped unexamined, a field met twice (an alias counts as its field) is
// "duplicate field `k`"; then absent fields are settled in declaration order (default,
// optional absent, or "missing field `k`"). An array is read positionally; a missing
// required element is "invalid length {position}, expected struct R with {n} elements",
// too many elements "invalid length {len}, expected fewer elements in array" (inside a
// flattened part: "{n} elements in sequence"). Any other value is
// "invalid type: {found}, expected struct R".
#pragma once

#include "core/base/datetime.hpp"
#include "core/base/json.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::record {

// ------------------------------------------------------------------ errors

// A failed read: one message text, no position.
struct ReadError {
    std::string message;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

// Nesting of records, lists and maps deeper than this fails with
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// How a reader words its errors; given to `read` / `read_from`.
struct ReadOptions {
    // False for an answer that carries a secret (a key, a token, a signed URL): a wrong
    // value is named by its kind alone ("invalid type: string, expected a map",
    // "invalid value: integer, expected u16", "unknown variant, expected ..."), never
    // quoted, so that no error text holds a value of the answer. The keys named in the
    // texts are the record's own field names.
    bool quote_values = true;
};

// The options of every reader of an answer that carries a key or a token.
inline constexpr ReadOptions secret_bearing{.quote_values = false};

// Reading state handed down to nested reads.
struct Context {
    int depth = 0;
    // Inside a flattened part: a too long positional array is reported as
    // "{n} elements in sequence".
    bool flattened = false;
    // ReadOptions::quote_values.
    bool quote_values = true;

    Context nested() const { return {depth + 1, flattened, quote_values}; }
};

// Message builders with the reader's standard texts.
ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`" / "`a` or `b`" / "`a`";
// "unknown variant `x`, there are no variants" for an empty list. Without quoting
// (Context::quote_values false) the found word is left out: "unknown variant, expected …".
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected, const Context& ctx);
ReadError recursion_limit_exceeded();

// "found" texts: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map". A text or variant word longer than 200 bytes is
// quoted by its first 200 and "...", so that no value makes a text of its own length.
std::string found_integer(std::int64_t v);
std::string found_unsigned(std::uint64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);  // Debug-style escapes inside double quotes
// The same, or the kind alone ("integer") when the context quotes no value.
std::string found_integer(std::int64_t v, const Context& ctx);
std::string found_unsigned(std::uint64_t v, const Context& ctx);

// The kind of a value alone, as the texts name it without quoting: "null", "boolean",
// "integer", "floating point", "string", "sequence", "map".
template <class J>
std::string_view found_kind(const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null: return "null";
        case value_t::boolean: return "boolean";
        case value_t::number_integer:
        case value_t::number_unsigned: return "integer";
        case value_t::number_float: return "floating point";
        case value_t::string: return "string";
        case value_t::array: return "sequence";
        case value_t::object: return "map";
        default: return "byte array";
    }
}

template <class J>
std::string found(const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null: return "null";
        case value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case value_t::number_integer: return found_integer(v.template get<std::int64_t>());
        case value_t::number_unsigned: return found_unsigned(v.template get<std::uint64_t>());
        case value_t::number_float: return found_float(v.template get<double>());
        case value_t::string: return found_string(v.template get_ref<const typename J::string_t&>());
        case value_t::array: return "sequence";
        case value_t::object: return "map";
        default: return "byte array";
    }
}

// found(v), or found_kind(v) when the context quotes no value.
template <class J>
std::string found(const J& v, const Context& ctx) {
    if (!ctx.quote_values) return std::string(found_kind(v));
    return found(v);
}

template <class J>
ReadError type_error(const J& v, std::string_view expected) {
    return invalid_type(found(v), expected);
}

// The reading's own type error: a codec reading under `ctx` reports through this one.
template <class J>
ReadError type_error(const J& v, std::string_view expected, const Context& ctx) {
    return invalid_type(found(v, ctx), expected);
}

template <class J>
concept JsonType = nlohmann::detail::is_basic_json<J>::value;

// ------------------------------------------------------------------ codecs

// The kind of a C++ type: how it is read from and written to JSON.
//   template <class J> static Status read(const J& v, T& out, const Context& ctx);
//   template <class J> static J write(const T& v);
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    template <class J>
    static Status read(const J& v, std::string& out, const Context& ctx) {
        if (!v.is_string()) return std::unexpected(type_error(v, "a string", ctx));
        out = v.template get_ref<const typename J::string_t&>();
        return {};
    }
    template <class J>
    static J write(const std::string& v) { return J(v); }
};

template <>
struct Codec<bool> {
    template <class J>
    static Status read(const J& v, bool& out, const Context& ctx) {
        if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean", ctx));
        out = v.template get<bool>();
        return {};
    }
    template <class J>
    static J write(bool v) { return J(v); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace detail

// Integers: only JSON integers; out of range is "invalid value: integer `n`, expected i32".
template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
    static constexpr std::string_view name = detail::integer_name<I>();

    template <class J>
    static Status read(const J& v, I& out, const Context& ctx) {
        using nlohmann::detail::value_t;
        if (v.type() == value_t::number_unsigned) {
            const auto u = v.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(invalid_value(found_unsigned(u, ctx), name));
            out = static_cast<I>(u);
            return {};
        }
        if (v.type() == value_t::number_integer) {
            const auto s = v.template get<std::int64_t>();
            if (s < 0) {
                if constexpr (std::is_unsigned_v<I>) {
                    return std::unexpected(invalid_value(found_integer(s, ctx), name));
                } else if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    return std::unexpected(invalid_value(found_integer(s, ctx), name));
                }
            } else if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return std::unexpected(invalid_value(found_integer(s, ctx), name));
            }
            out = static_cast<I>(s);
            return {};
        }
        return std::unexpected(type_error(v, name, ctx));
    }
    template <class J>
    static J write(I v) { return J(v); }
};

// Floats: any JSON number (integers convert); non-finite values are written as null.
template <>
struct Codec<double> {
    template <class J>
    static Status read(const J& v, double& out, const Context& ctx) {
        using nlohmann::detail::value_t;
        switch (v.type()) {
            case value_t::number_float: out = v.template get<double>(); return {};
            case value_t::number_unsigned: out = static_cast<double>(v.template get<std::uint64_t>()); return {};
            case value_t::number_integer: out = static_cast<double>(v.template get<std::int64_t>()); return {};
            default: return std::unexpected(type_error(v, "f64", ctx));
        }
    }
    template <class J>
    static J write(double v) {
        if (!std::isfinite(v)) return J(nullptr);
        return J(v);
    }
};

// A JSON value, kept as it is (another value source gives its to_value(), if it has one).
template <>
struct Codec<json::Value> {
    template <class J>
    static Status read(const J& v, json::Value& out, const Context&) {
        if constexpr (std::is_same_v<J, json::Value>) out = v;
        else if constexpr (requires { { v.to_value() } -> std::convertible_to<json::Value>; }) out = v.to_value();
        else out = json::Value(v);
        return {};
    }
    template <class J>
    static J write(const json::Value& v) {
        if constexpr (std::is_same_v<J, json::Value>) return v;
        else return J(v);
    }
};

// A JSON value held as a Tree (which lets itself go without allocating): read and
// written as a JSON value.
template <>
struct Codec<json::Tree> {
    template <class J>
    static Status read(const J& v, json::Tree& out, const Context& ctx) {
        json::Tree made;
        if (auto st = Codec<json::Value>::read(v, made, ctx); !st) return st;
        out = std::move(made);
        return {};
    }
    template <class J>
    static J write(const json::Tree& v) {
        return Codec<json::Value>::template write<J>(v);
    }
};

// UTC time: an RFC 3339 text read by `Rules` (a field names its relaxations with
// `field<UtcTimeBy<rules>>`, on a UtcTime or an optional one); written in the "Z" form.
template <datetime::Rfc3339Rules Rules>
struct UtcTimeBy {
    static const json::Shape& shape() { return json::keep_kind(); }
    template <class J>
    static Status read(const J& v, datetime::UtcTime& out, const Context& ctx) {
        if (!v.is_string())
            return std::unexpected(type_error(v, "an RFC 3339 formatted date and time string", ctx));
        auto t = datetime::parse_rfc3339(v.template get_ref<const typename J::string_t&>(), Rules);
        if (!t) return std::unexpected(ReadError{std::string(t.error().message())});
        out = *t;
        return {};
    }
    template <class J>
    static Status read(const J& v, std::optional<datetime::UtcTime>& out, const Context& ctx) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        datetime::UtcTime t;
        if (auto st = read(v, t, ctx); !st) return st;
        out = t;
        return {};
    }
    template <class J>
    static J write(const datetime::UtcTime& v) { return J(datetime::to_rfc3339_z(v)); }
    template <class J>
    static J write(const std::optional<datetime::UtcTime>& v) {
        return v ? write<J>(*v) : J(nullptr);
    }
};

// The UTC time kind: RFC 3339 as it stands.
template <>
struct Codec<datetime::UtcTime> : UtcTimeBy<datetime::Rfc3339Rules::strict()> {};

// Optional: null is absent; anything else is read as the inner kind.
template <class K>
struct Codec<std::optional<K>> {
    template <class J>
    static Status read(const J& v, std::optional<K>& out, const Context& ctx) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        K inner{};
        if (auto st = Codec<K>::read(v, inner, ctx); !st) return st;
        out = std::move(inner);
        return {};
    }
    template <class J>
    static J write(const std::optional<K>& v) {
        if (!v) return J(nullptr);
        return Codec<K>::template write<J>(*v);
    }
};

// List: an array, each element read as K; an element's error is the list's error.
template <class K, class A>
struct Codec<std::vector<K, A>> {
    template <class J>
    static Status read(const J& v, std::vector<K, A>& out, const Context& ctx) {
        if (!v.is_array()) return std::unexpected(type_error(v, "a sequence", ctx));
        if (ctx.depth >= kMaxDepth) return std::unexpected(recursion_limit_exceeded());
        const Context inner = ctx.nested();
        std::vector<K, A> items;
        items.reserve(v.size());
        for (const auto& e : v) {
            K item{};
            if (auto st = Codec<K>::read(e, item, inner); !st) return st;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    }
    template <class J>
    static J write(const std::vector<K, A>& v) {
        J arr = J::array();
        for (const auto& e : v) arr.push_back(Codec<K>::template write<J>(e));
        return arr;
    }
};

namespace detail {
template <class M>
struct MapCodec {
    using mapped = typename M::mapped_type;

    template <class J>
    static Status read(const J& v, M& out, const Context& ctx) {
        if (!v.is_object()) return std::unexpected(type_error(v, "a map", ctx));
        if (ctx.depth >= kMaxDepth) return std::unexpected(recursion_limit_exceeded());
        const Context inner = ctx.nested();
        M items;
        for (auto it = v.begin(); it != v.end(); ++it) {
            mapped item{};
            if (auto st = Codec<mapped>::read(it.value(), item, inner); !st) return st;
            items.insert_or_assign(std::string(it.key()), std::move(item));
        }
        out = std::move(items);
        return {};
    }
    // Entries in the map's own iteration order (a JSON value sorts them anyway).
    template <class J>
    static J write(const M& v) {
        J obj = J::object();
        for (const auto& [k, e] : v) obj[k] = Codec<mapped>::template write<J>(e);
        return obj;
    }
};
}  // namespace detail

// Map: an object, each member's value read as K.
template <class K, class C, class A>
struct Codec<std::map<std::string, K, C, A>> : detail::MapCodec<std::map<std::string, K, C, A>> {};
template <class K, class H, class E, class A>
struct Codec<std::unordered_map<std::string, K, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, K, H, E, A>> {};

// ------------------------------------------------------------------ enumerations

// The words of a string enumeration, in declaration order. Declared next to the enum:
//
//     enum class Direction { Maximize, Minimize };
//     constexpr auto record_enum(Direction) {
//         return orvex::record::enum_words<Direction>({{Direction::Maximize, "maximize"},
//                                                      {Direction::Minimize, "minimize"}});
//     }
template <class E, std::size_t N>
struct EnumWords {
    std::array<E, N> values;
    std::array<std::string_view, N> words;
};

template <class E, std::size_t N>
constexpr EnumWords<E, N> enum_words(const std::pair<E, std::string_view> (&entries)[N]) {
    EnumWords<E, N> w{};
    for (std::size_t i = 0; i < N; ++i) {
        w.values[i] = entries[i].first;
        w.words[i] = entries[i].second;
    }
    return w;
}

template <class E>
concept RecordEnum = std::is_enum_v<E> && requires(E e) { record_enum(e); };

template <RecordEnum E>
constexpr auto enum_table() { return record_enum(E{}); }

// The word of `e` (empty for a value missing from the table).
template <RecordEnum E>
constexpr std::string_view enum_word(E e) {
    constexpr auto t = enum_table<E>();
    for (std::size_t i = 0; i < t.values.size(); ++i)
        if (t.values[i] == e) return t.words[i];
    return {};
}

// The value whose word is exactly `word`.
template <RecordEnum E>
constexpr std::optional<E> enum_from_word(std::string_view word) {
    constexpr auto t = enum_table<E>();
    for (std::size_t i = 0; i < t.words.size(); ++i)
        if (t.words[i] == word) return t.values[i];
    return std::nullopt;
}

template <RecordEnum E>
ReadError enum_unknown_variant(std::string_view word, const Context& ctx = {}) {
    static constexpr auto t = enum_table<E>();
    return unknown_variant(word, std::span<const std::string_view>(t.words), ctx);
}

// A tag value (the discriminator of a tagged record): a string naming a word, else
// "invalid type: …, expected variant identifier".
template <RecordEnum E, class J>
ReadResult<E> read_variant_identifier(const J& v, const Context& ctx = {}) {
    if (!v.is_string()) return std::unexpected(type_error(v, "variant identifier", ctx));
    const auto& s = v.template get_ref<const typename J::string_t&>();
    if (auto e = enum_from_word<E>(s)) return *e;
    return std::unexpected(enum_unknown_variant<E>(s, ctx));
}

// Enumeration: a string naming a word, or a one-key object {word: null}.
template <RecordEnum E>
struct Codec<E> {
    template <class J>
    static Status read(const J& v, E& out, const Context& ctx) {
        if (v.is_string()) {
            const auto& s = v.template get_ref<const typename J::string_t&>();
            auto e = enum_from_word<E>(s);
            if (!e) return std::unexpected(enum_unknown_variant<E>(s, ctx));
            out = *e;
            return {};
        }
        if (v.is_object()) {
            if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
            auto it = v.begin();
            auto e = enum_from_word<E>(it.key());
            if (!e) return std::unexpected(enum_unknown_variant<E>(it.key(), ctx));
            if (!it.value().is_null()) return std::unexpected(type_error(it.value(), "unit", ctx));
            out = *e;
            return {};
        }
        return std::unexpected(type_error(v, "string or map", ctx));
    }
    template <class J>
    static J write(E v) { return J(std::string(enum_word(v))); }
};

// ------------------------------------------------------------------ field tables

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
struct can_be_empty : std::bool_constant<requires(const M& m) { m.empty(); }> {};
template <class M>
struct can_be_empty<std::optional<M>> : can_be_empty<M> {};

template <class M>
bool is_empty_value(const M& v) {
    if constexpr (is_optional<M>::value) return !v.has_value() || is_empty_value(*v);
    else return v.empty();
}

// A kind that a writer can leave out (skip_if_absent(), skip_if_empty()).
template <class M>
inline constexpr bool can_be_left_out = is_optional<M>::value || can_be_empty<M>::value;

// Whether the writers leave `m` out under its field's rules: made once per kind.
template <class M>
[[gnu::noinline]] bool left_out(const M& m, bool skip_absent, bool skip_empty) {
    if constexpr (is_optional<M>::value) {
        if (skip_absent && !m.has_value()) return true;
    }
    if constexpr (can_be_empty<M>::value) {
        if (skip_empty && is_empty_value(m)) return true;
    }
    return false;
}

// The further keys that select a field (alias()).
using Aliases = std::array<std::string_view, 4>;

// Whether the member key `k` selects the field `key` with the first `alias_count` of
// `aliases`.
constexpr bool selects(std::string_view k, std::string_view key, const Aliases& aliases, std::size_t alias_count) {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i)
        if (aliases[i] == k) return true;
    return false;
}
}  // namespace detail

template <class T>
concept Record = requires { T::record_fields(); };

// A named field: JSON key, member, kind (codec) and rules.
template <class Owner, class M, class C>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    using codec = C;

    std::string_view key;
    M Owner::*member;
    detail::Aliases aliases{};
    std::uint8_t alias_count = 0;
    bool is_required = false;
    bool is_required_in_array = false;
    bool skip_absent = false;
    bool skip_empty = false;
    bool written = true;
    M (*make_default)() = nullptr;

    // Absent: the read fails ("missing field `k`" / the length error).
    constexpr Field required() const { auto f = *this; f.is_required = true; return f; }
    // Absent from an object: as usual; left off the end of an array: the length error.
    constexpr Field required_in_array() const { auto f = *this; f.is_required_in_array = true; return f; }
    // A second key that selects this field; both given is "duplicate field `key`".
    constexpr Field alias(std::string_view a) const {
        auto f = *this;
        if (f.alias_count < f.aliases.size()) f.aliases[f.alias_count++] = a;
        return f;
    }
    // The value of an absent field, computed when the field is settled.
    constexpr Field default_with(M (*fn)()) const { auto f = *this; f.make_default = fn; return f; }
    // Writers leave an absent optional out.
    constexpr Field skip_if_absent() const {
        static_assert(detail::is_optional<M>::value, "skip_if_absent() needs an optional field");
        auto f = *this; f.skip_absent = true; return f;
    }
    // Writers leave an empty list, map or text (or an absent optional) out.
    constexpr Field skip_if_empty() const {
        static_assert(detail::can_be_empty<M>::value, "skip_if_empty() needs a list, map or text");
        auto f = *this; f.skip_empty = true; return f;
    }
    // Read but never written.
    constexpr Field never_written() const { auto f = *this; f.written = false; return f; }

    // Whether the writers leave `m`, this field's member, out (skip_if_absent(),
    // skip_if_empty()); the test by kind is made once per kind.
    bool leaves_out(const M& m) const {
        if constexpr (detail::can_be_left_out<M>) return (skip_absent || skip_empty) && detail::left_out(m, skip_absent, skip_empty);
        else return false;
    }
};

// Another record whose fields are read from, and written into, the same object.
template <class Owner, class R>
struct FlattenField {
    using owner_type = Owner;
    using member_type = R;
    R Owner::*member;
};

// A map that keeps every key naming no field (written after the fields before it).
template <class Owner, class M>
struct RestField {
    using owner_type = Owner;
    using member_type = M;
    M Owner::*member;
};

template <class C = void, class Owner, class M>
constexpr auto field(std::string_view key, M Owner::*member) {
    using codec = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<Owner, M, codec>{key, member};
}

template <class Owner, class R>
constexpr auto flatten(R Owner::*member) {
    static_assert(Record<R>, "flatten() needs a record member");
    return FlattenField<Owner, R>{member};
}

template <class Owner, class M>
constexpr auto rest(M Owner::*member) {
    static_assert(std::is_same_v<typename M::key_type, std::string>, "rest() needs a map keyed by text");
    return RestField<Owner, M>{member};
}

namespace detail {
template <class F>
struct is_named : std::false_type {};
template <class O, class M, class C>
struct is_named<Field<O, M, C>> : std::true_type {};
template <class F>
struct is_flatten : std::false_type {};
template <class O, class R>
struct is_flatten<FlattenField<O, R>> : std::true_type {};
template <class F>
struct is_rest : std::false_type {};
template <class O, class M>
struct is_rest<RestField<O, M>> : std::true_type {};
}  // namespace detail

template <class T, class... Fs>
struct Table {
    using record_type = T;
    static constexpr std::size_t size = sizeof...(Fs);
    // A flattened part or a kept-keys map: readable from an object only.
    static constexpr bool has_flatten = (detail::is_flatten<Fs>::value || ...);
    static constexpr bool has_rest = (detail::is_rest<Fs>::value || ...);
    static constexpr bool object_only = has_flatten || has_rest;

    using fields_type = std::tuple<Fs...>;

    std::string_view name;
    std::tuple<Fs...> fields;
};

template <class F0, class... Fs>
constexpr auto fields(std::string_view name, F0 f0, Fs... fs) {
    using T = typename F0::owner_type;
    static_assert((std::is_same_v<T, typename Fs::owner_type> && ...), "fields of one record only");
    return Table<T, F0, Fs...>{name, std::tuple<F0, Fs...>{f0, fs...}};
}

// ------------------------------------------------------------------ direct writing
//
// A value of any kind written straight into a writer with the entries of json::Writer
// (null, boolean, integer, unsigned_integer, floating, string, array() with
// item/close, object(order) with member/close): the one JSON text writer, or another
// builder with the same entries (the bridge builds Python objects that way). Nothing
// is built in between: a record's fields, lists and maps are handed to the writer as
// they are. The writer's Node is DirectNode<W>.

template <class W>
struct DirectNode {
    const void* value;
    bool (*emit)(const void*, W&);
};

// The value source of a writer template (json::Writer) over DirectNode.
template <template <class> class WriterT>
struct DirectSource {
    using Writer = WriterT<DirectSource>;
    using Node = DirectNode<Writer>;
    bool visit(const Node& n, Writer& w) { return n.emit(n.value, w); }
};

namespace detail {
// Writes the M at `p` into `w`, through the codec C of its field.
template <class W, class C, class M>
bool emit_with(const void* p, W& w);
}  // namespace detail

namespace detail {
// The steps of the record codec below that depend on a field's kind and not on the
// field: made once per kind (and value type, writer), not once per field of every
// record, and kept out of line so that they stay shared.
template <class C, class M, class V>
[[gnu::noinline]] Status read_member(const V& v, M& m, const Context& ctx) {
    return C::read(v, m, ctx);
}

// An absent field's computed default.
template <class M>
[[gnu::noinline]] void set_default(M& m, M (*make)()) {
    m = make();
}

template <class J>
[[gnu::noinline]] void set_member(J& obj, std::string_view key, J&& value) {
    obj[std::string(key)] = std::move(value);
}

template <class C, class M, class J>
[[gnu::noinline]] void write_member(J& obj, std::string_view key, const M& m) {
    set_member(obj, key, C::template write<J>(m));
}

template <class Obj, class N>
[[gnu::noinline]] void add_member(Obj& o, std::string_view key, const N& node) {
    o.member(key, node);
}
}  // namespace detail

// ------------------------------------------------------------------ record codec

namespace detail {

template <class Tuple, class Fn, std::size_t... I>
constexpr void for_each_indexed(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

template <class Tuple, class Fn>
constexpr void for_each_field(const Tuple& t, Fn&& fn) {
    for_each_indexed(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// One member of an object being read, and whether a field has taken it.
template <class J>
struct Entry {
    std::string_view key;
    const J* value;
    bool taken = false;
};

// The members of the object `v`, in its key order.
template <class J>
[[gnu::noinline]] std::vector<Entry<J>> object_entries(const J& v) {
    std::vector<Entry<J>> entries;
    entries.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) entries.push_back({it.key(), &it.value()});
    return entries;
}

// The keys and rules of one field, as the readers' type-independent steps see them.
struct FieldKeys {
    std::string_view key;
    Aliases aliases{};
    std::uint8_t alias_count = 0;
    bool named = false;
    bool required = false;
    bool required_in_array = false;
};

// The first named field that `k` selects (by its key or an alias), else keys.size().
std::size_t match_field(std::span<const FieldKeys> keys, std::string_view k);
// The first named field not `seen` that is required, else keys.size().
std::size_t first_missing(std::span<const FieldKeys> keys, std::span<const bool> seen);
// The first named field from position `from` on that an array must hold, else keys.size().
std::size_t first_missing_in_array(std::span<const FieldKeys> keys, std::size_t from);

std::string struct_text(std::string_view name);
std::string struct_elements_text(std::string_view name, std::size_t n);
std::string elements_in_sequence_text(std::size_t n);

}  // namespace detail

template <Record T>
struct RecordCodec {
    // The field table, made while compiling (record_fields() is constexpr): no code
    // runs to build it, and no guard is tested on each use.
    static constexpr const auto& table() { return kTable; }
    using table_type = std::remove_cvref_t<decltype(T::record_fields())>;
    static constexpr table_type kTable = T::record_fields();
    static constexpr std::size_t size = table_type::size;
    static constexpr bool object_only = table_type::object_only;

    template <class J>
    static Status read(const J& v, T& out, const Context& ctx) {
        if (ctx.depth >= kMaxDepth) return std::unexpected(recursion_limit_exceeded());
        if (v.is_object()) {
            auto entries = detail::object_entries(v);
            return read_entries(entries, out, ctx.nested());
        }
        if (v.is_array() && !object_only) return read_array(v, out, ctx.nested());
        return std::unexpected(type_error(v, detail::struct_text(table().name), ctx));
    }

    // Object form over `entries` (in key order). Members naming one of the record's
    // own fields are read and marked taken; the rest stay for flattened parts and the
    // kept-keys map, and are otherwise ignored.
    template <class J>
    static Status read_entries(std::vector<detail::Entry<J>>& entries, T& out, const Context& ctx) {
        const auto& k = keys();
        static constexpr auto readers = field_readers<J>(std::make_index_sequence<size>{});
        std::array<bool, size> seen{};
        for (auto& e : entries) {
            if (e.taken) continue;
            const std::size_t i = detail::match_field(k, e.key);
            if (i == size) continue;
            e.taken = true;
            if (seen[i]) return std::unexpected(duplicate_field(k[i].key));
            seen[i] = true;
            if (auto st = readers[i](*e.value, out, ctx); !st) return st;
        }
        // Own absent fields, in declaration order.
        if (const std::size_t i = detail::first_missing(k, seen); i < size)
            return std::unexpected(missing_field(k[i].key));
        settle_defaults(out, seen);
        if constexpr (table_type::has_flatten || table_type::has_rest)
            return read_rest(entries, out, ctx);
        else
            return {};
    }

    // The computed defaults of the named fields not `seen`, in declaration order (the
    // same for every value source).
    static void settle_defaults(T& out, const std::array<bool, size>& seen) {
        detail::for_each_field(table().fields, [&](auto index, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_named<F>::value) {
                if (!seen[index] && f.make_default) detail::set_default(out.*(f.member), f.make_default);
            }
        });
    }

    // Flattened parts, then the kept-keys map, from the members left over.
    template <class J>
    static Status read_rest(std::vector<detail::Entry<J>>& entries, T& out, const Context& ctx) {
        const auto& t = table();
        Status st;
        detail::for_each_field(t.fields, [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_flatten<F>::value) {
                if (!st) return;
                Context flat = ctx;
                flat.flattened = true;
                st = RecordCodec<typename F::member_type>::read_entries(entries, out.*(f.member), flat);
            }
        });
        if (!st) return st;
        detail::for_each_field(t.fields, [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_rest<F>::value) {
                if (!st) return;
                using M = typename F::member_type;
                M kept;
                for (auto& e : entries) {
                    if (e.taken || !st) continue;
                    e.taken = true;
                    typename M::mapped_type item{};
                    st = Codec<typename M::mapped_type>::read(*e.value, item, ctx);
                    if (st) kept.insert_or_assign(std::string(e.key), std::move(item));
                }
                if (st) out.*(f.member) = std::move(kept);
            }
        });
        return st;
    }

    // Array form: element i is field i.
    template <class J>
    static Status read_array(const J& v, T& out, const Context& ctx) {
        const auto& t = table();
        const std::size_t len = v.size();
        using E = std::remove_cvref_t<decltype(v[std::size_t{0}])>;
        static constexpr auto readers = field_readers<E>(std::make_index_sequence<size>{});
        const std::size_t n = len < size ? len : size;
        for (std::size_t i = 0; i < n; ++i) {
            if (!readers[i]) continue;
            if (auto st = readers[i](v[i], out, ctx); !st) return st;
        }
        if (len < size) {
            if (const std::size_t i = detail::first_missing_in_array(keys(), len); i < size)
                return std::unexpected(invalid_length(i, detail::struct_elements_text(t.name, size)));
            std::array<bool, size> seen{};
            for (std::size_t i = 0; i < len; ++i) seen[i] = true;
            settle_defaults(out, seen);
        }
        if (len > size) {
            return std::unexpected(invalid_length(
                len, ctx.flattened ? detail::elements_in_sequence_text(size) : std::string("fewer elements in array")));
        }
        return {};
    }

    // The keys and rules of the named fields by position (unnamed parts match nothing),
    // for the readers' type-independent steps; made while compiling, as the table.
    static constexpr std::array<detail::FieldKeys, size> make_keys() {
        std::array<detail::FieldKeys, size> out{};
        detail::for_each_field(kTable.fields, [&](auto index, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_named<F>::value)
                out[index] = {f.key, f.aliases, f.alias_count, true, f.is_required, f.is_required_in_array};
        });
        return out;
    }
    static constexpr std::array<detail::FieldKeys, size> kKeys = make_keys();
    static constexpr const std::array<detail::FieldKeys, size>& keys() { return kKeys; }

    // Reads field I (a named one) from `v` into `out`: one small function per field,
    // called through the tables below.
    template <std::size_t I, class V>
    static Status read_field(const V& v, T& out, const Context& ctx) {
        const auto& f = std::get<I>(table().fields);
        using F = std::remove_cvref_t<decltype(f)>;
        return detail::read_member<typename F::codec>(v, out.*(f.member), ctx);
    }

    template <class V>
    using FieldReader = Status (*)(const V&, T&, const Context&);

    template <class V, std::size_t... I>
    static constexpr std::array<FieldReader<V>, size> field_readers(std::index_sequence<I...>) {
        return {field_reader<I, V>()...};
    }

    template <std::size_t I, class V>
    static constexpr FieldReader<V> field_reader() {
        if constexpr (detail::is_named<std::tuple_element_t<I, typename table_type::fields_type>>::value)
            return &read_field<I, V>;
        else
            return nullptr;
    }

    template <class J>
    static J write(const T& r) {
        J obj = J::object();
        write_into(r, obj);
        return obj;
    }

    template <class J>
    static void write_into(const T& r, J& obj) {
        detail::for_each_field(table().fields, [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_named<F>::value) {
                if (!f.written) return;
                const auto& m = r.*(f.member);
                if (f.leaves_out(m)) return;
                detail::write_member<typename F::codec>(obj, f.key, m);
            } else if constexpr (detail::is_flatten<F>::value) {
                RecordCodec<typename F::member_type>::write_into(r.*(f.member), obj);
            } else if constexpr (detail::is_rest<F>::value) {
                using M = typename F::member_type;
                for (const auto& [k, e] : r.*(f.member)) {
                    if (obj.contains(k)) continue;  // a named field wins over a kept key
                    obj[k] = Codec<typename M::mapped_type>::template write<J>(e);
                }
            }
        });
    }

    // The record's members handed to an object of a direct writer (see above), with the
    // same field rules as write_into.
    template <class W, class Obj>
    static void add_members(const T& r, Obj& o) {
        detail::for_each_field(table().fields, [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_named<F>::value) {
                using M = typename F::member_type;
                if (!f.written) return;
                const auto& m = r.*(f.member);
                if (f.leaves_out(m)) return;
                detail::add_member(o, f.key, DirectNode<W>{&m, &detail::emit_with<W, typename F::codec, M>});
            } else if constexpr (detail::is_flatten<F>::value) {
                RecordCodec<typename F::member_type>::template add_members<W>(r.*(f.member), o);
            } else if constexpr (detail::is_rest<F>::value) {
                using M = typename F::member_type;
                for (const auto& [k, e] : r.*(f.member)) {
                    if (writes_key(r, k)) continue;  // a named field wins over a kept key
                    o.member(k, DirectNode<W>{&e, &detail::emit_with<W, Codec<typename M::mapped_type>,
                                                                      typename M::mapped_type>});
                }
            }
        });
    }

    // True when a named field (of the record or a flattened part) is written under `k`.
    static bool writes_key(const T& r, std::string_view k) {
        bool found = false;
        detail::for_each_field(table().fields, [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (found) return;
            if constexpr (detail::is_named<F>::value) {
                if (f.key != k || !f.written) return;
                const auto& m = r.*(f.member);
                if (f.leaves_out(m)) return;
                found = true;
            } else if constexpr (detail::is_flatten<F>::value) {
                found = RecordCodec<typename F::member_type>::writes_key(r.*(f.member), k);
            }
        });
        return found;
    }
};

template <Record T>
struct Codec<T> : RecordCodec<T> {};

// ------------------------------------------------------------------ what a reading keeps
//
// shape_of<K>() is the json::Shape of what reading a K looks at, so that the text of an
// answer is read into a tree of those parts alone (json::parse with a shape) and a
// reader holds no more of an answer than it takes from it; reading that tree gives what
// reading the whole one gives, errors included. A record keeps the members its fields
// (their aliases and flattened parts included) name, each by its field's kind, and
// every other one by its kept-keys map's kind when it has one; in array form, item i by
// field i, and a later item counted only. A list keeps its items by the item kind, a
// map its members by theirs, an optional what its kind keeps. Text, numbers, booleans
// and times keep a scalar as it is and a container by its kind alone (all that a wrong
// kind's error names). Anything else is kept whole: JSON values, enumerations and the
// kinds of codecs of their own (one may say what it keeps with a static `shape()`).

namespace detail {
template <class M>
struct is_vector : std::false_type {};
template <class K, class A>
struct is_vector<std::vector<K, A>> : std::true_type {};
template <class M>
struct is_string_map : std::false_type {};
template <class K, class C, class A>
struct is_string_map<std::map<std::string, K, C, A>> : std::true_type {};
template <class K, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, K, H, E, A>> : std::true_type {};
}  // namespace detail

template <class K>
const json::Shape& shape_of();

namespace detail {
// The shape of a field read through codec C into an M.
template <class C, class M>
const json::Shape& field_shape() {
    if constexpr (std::is_same_v<C, Codec<M>>) return shape_of<M>();
    else if constexpr (requires { { C::shape() } -> std::convertible_to<const json::Shape&>; }) return C::shape();
    else return json::keep_whole();
}

template <Record T>
struct RecordShape {
    using table_type = typename RecordCodec<T>::table_type;
    static constexpr const auto& fields() { return RecordCodec<T>::kTable.fields; }

    // The keys that select a field of T or of a flattened part, aliases included.
    static constexpr std::size_t key_count() {
        std::size_t n = 0;
        for_each_field(fields(), [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_named<F>::value) n += 1 + f.alias_count;
            else if constexpr (is_flatten<F>::value) n += RecordShape<typename F::member_type>::key_count();
        });
        return n;
    }
    static constexpr void add_members(json::ShapeMember* out, std::size_t& n) {
        for_each_field(fields(), [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_named<F>::value) {
                constexpr json::ShapeRef shape = &field_shape<typename F::codec, typename F::member_type>;
                out[n++] = {f.key, shape};
                for (std::size_t i = 0; i < f.alias_count; ++i) out[n++] = {f.aliases[i], shape};
            } else if constexpr (is_flatten<F>::value) {
                RecordShape<typename F::member_type>::add_members(out, n);
            }
        });
    }
    static constexpr std::array<json::ShapeMember, key_count()> make_members() {
        std::array<json::ShapeMember, key_count()> out{};
        std::size_t n = 0;
        add_members(out.data(), n);
        return out;
    }
    // Item i of the array form: field i (a record with a flattened part or a kept-keys
    // map has no array form).
    static constexpr std::size_t position_count() { return table_type::object_only ? 0 : table_type::size; }
    static constexpr std::array<json::ShapeRef, position_count()> make_positions() {
        std::array<json::ShapeRef, position_count()> out{};
        if constexpr (position_count() > 0)
            for_each_field(fields(), [&](auto index, const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if constexpr (is_named<F>::value)
                    out[index] = &field_shape<typename F::codec, typename F::member_type>;
            });
        return out;
    }
    // The shape of the members no field names: the kept-keys map's kind (of T or of a
    // flattened part), else none.
    static constexpr json::ShapeRef others() {
        json::ShapeRef out = nullptr;
        for_each_field(fields(), [&](auto, const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_rest<F>::value) {
                if (!out) out = &shape_of<typename F::member_type::mapped_type>;
            } else if constexpr (is_flatten<F>::value) {
                if (!out) out = RecordShape<typename F::member_type>::others();
            }
        });
        return out;
    }

    static constexpr std::array<json::ShapeMember, key_count()> kMembers = make_members();
    static constexpr std::array<json::ShapeRef, position_count()> kPositions = make_positions();
    static constexpr json::Shape kShape{.whole = false,
                                        .arrays = position_count() > 0,
                                        .positions = kPositions,
                                        .items = nullptr,
                                        .objects = true,
                                        .members = kMembers,
                                        .others = others()};
};

template <class K>
struct ListShape {
    static constexpr json::Shape kShape{.whole = false, .arrays = true, .items = &shape_of<K>, .objects = false};
};
template <class K>
struct MapShape {
    static constexpr json::Shape kShape{.whole = false, .arrays = false, .objects = true, .others = &shape_of<K>};
};
}  // namespace detail

template <class K>
const json::Shape& shape_of() {
    if constexpr (requires { { Codec<K>::shape() } -> std::convertible_to<const json::Shape&>; })
        return Codec<K>::shape();
    else if constexpr (std::is_same_v<K, std::string> || std::is_same_v<K, bool> || std::is_arithmetic_v<K> ||
                       std::is_same_v<K, datetime::UtcTime>)
        return json::keep_kind();
    else if constexpr (detail::is_optional<K>::value)
        return shape_of<typename K::value_type>();
    else if constexpr (detail::is_vector<K>::value)
        return detail::ListShape<typename K::value_type>::kShape;
    else if constexpr (detail::is_string_map<K>::value && std::is_base_of_v<detail::MapCodec<K>, Codec<K>>)
        return detail::MapShape<typename K::mapped_type>::kShape;
    else if constexpr (Record<K>) {
        // (A record whose kind has a codec of its own is read by that codec.)
        if constexpr (std::is_base_of_v<RecordCodec<K>, Codec<K>>) return detail::RecordShape<K>::kShape;
        else return json::keep_whole();
    } else
        return json::keep_whole();
}

// ------------------------------------------------------------------ direct writing (kinds)

namespace detail {

template <class W, class M>
bool emit(const void* p, W& w);

template <class W, class M>
DirectNode<W> direct_node(const M& v) {
    return {&v, &emit<W, M>};
}

// A JSON value (sorted or ordered) as it is. A writer may take a JSON value whole
// (`json_value`), which the Python builder does.
template <class W, class J>
bool emit_json(const J& v, W& w) {
    if constexpr (std::is_same_v<J, json::Value> && requires(W& x, const json::Value& j) { x.json_value(j); }) {
        w.json_value(v);
        return true;
    } else {
        using nlohmann::detail::value_t;
        switch (v.type()) {
            case value_t::object: {
                auto o = w.object(json::KeyOrder::as_given);
                for (auto it = v.cbegin(); it != v.cend(); ++it) o.member(it.key(), direct_node<W>(it.value()));
                return o.close();
            }
            case value_t::array: {
                auto a = w.array();
                for (const auto& item : v)
                    if (!a.item(direct_node<W>(item))) return false;
                a.close();
                return true;
            }
            case value_t::string: w.string(v.template get_ref<const typename J::string_t&>()); return true;
            case value_t::boolean: w.boolean(v.template get<bool>()); return true;
            case value_t::number_integer: w.integer(v.template get<std::int64_t>()); return true;
            case value_t::number_unsigned: w.unsigned_integer(v.template get<std::uint64_t>()); return true;
            case value_t::number_float: w.floating(v.template get<double>()); return true;
            default: w.null(); return true;
        }
    }
}

template <class W, class M>
bool emit(const void* p, W& w) {
    const M& v = *static_cast<const M*>(p);
    if constexpr (std::is_same_v<M, std::string>) {
        w.string(v);
        return true;
    } else if constexpr (std::is_same_v<M, bool>) {
        w.boolean(v);
        return true;
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
        w.integer(static_cast<std::int64_t>(v));
        return true;
    } else if constexpr (std::is_integral_v<M>) {
        w.unsigned_integer(static_cast<std::uint64_t>(v));
        return true;
    } else if constexpr (std::is_same_v<M, double>) {
        w.floating(v);  // the writer decides what a non-finite value becomes
        return true;
    } else if constexpr (std::is_same_v<M, json::Tree>) {
        return emit_json(static_cast<const json::Value&>(v), w);
    } else if constexpr (JsonType<M>) {
        return emit_json(v, w);
    } else if constexpr (std::is_same_v<M, datetime::UtcTime>) {
        w.string(datetime::to_rfc3339_z(v));
        return true;
    } else if constexpr (is_optional<M>::value) {
        if (!v) {
            w.null();
            return true;
        }
        return emit_with<W, Codec<typename M::value_type>, typename M::value_type>(&*v, w);
    } else if constexpr (requires { typename M::mapped_type; typename M::key_type; }) {
        auto o = w.object(json::KeyOrder::as_given);
        for (const auto& [k, e] : v)
            o.member(k, DirectNode<W>{&e, &emit_with<W, Codec<typename M::mapped_type>, typename M::mapped_type>});
        return o.close();
    } else if constexpr (requires { typename M::value_type; v.begin(); v.end(); }) {
        using K = typename M::value_type;
        auto a = w.array();
        for (const auto& e : v)
            if (!a.item(DirectNode<W>{&e, &emit_with<W, Codec<K>, K>})) return false;
        a.close();
        return true;
    } else if constexpr (RecordEnum<M>) {
        w.string(enum_word(v));
        return true;
    } else if constexpr (Record<M>) {
        auto o = w.object(json::KeyOrder::as_given);
        RecordCodec<M>::template add_members<W>(v, o);
        return o.close();
    } else if constexpr (requires { Codec<M>::emit(v, w); }) {
        return Codec<M>::emit(v, w);
    } else {
        const json::Ordered j = Codec<M>::template write<json::Ordered>(v);
        return emit_json(j, w);
    }
}

template <class W, class C, class M>
bool emit_with(const void* p, W& w) {
    if constexpr (std::is_same_v<C, Codec<M>>) {
        return emit<W, M>(p, w);
    } else if constexpr (requires(const M& m) { C::emit(m, w); }) {
        return C::emit(*static_cast<const M*>(p), w);
    } else {
        const json::Ordered j = C::template write<json::Ordered>(*static_cast<const M*>(p));
        return emit_json(j, w);
    }
}

}  // namespace detail

// Appends `v` (a record or any kind) to `out` as compact JSON text, fields in
// declaration order, without building a JSON value; a non-finite float is null.
template <class T>
void append_json_text(std::string& out, const T& v) {
    using Source = DirectSource<json::Writer>;
    Source source;
    json::write(out, source, Source::Node{&v, &detail::emit<Source::Writer, T>});
}

// ------------------------------------------------------------------ entry points

// Reads a record (or any kind) from a JSON value.
template <class T, JsonType J>
ReadResult<T> read(const J& v, const ReadOptions& options = {}) {
    T out{};
    Context ctx;
    ctx.quote_values = options.quote_values;
    if (auto st = Codec<T>::read(v, out, ctx); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// The same from a Tree (as the JSON value it is).
template <class T>
ReadResult<T> read(const json::Tree& v, const ReadOptions& options = {}) {
    return read<T, json::Value>(static_cast<const json::Value&>(v), options);
}

// A JSON value read from text keeps only the last member of a key that an object gives
// twice, so a record read from the text checks the text's repeated keys too: the first
// member of the top-level object that selects one of T's own fields (an alias counts as
// its field) and that the text gives more than once is "duplicate field `key`", with the
// field's key, as a field met twice in the value is. `parsed` is what
// json::parse_tracking_duplicates made of the text; other repeated keys pass.
template <Record T>
Status check_repeated_fields(const json::Parsed& parsed) {
    if (!parsed.value.is_object()) return {};
    const auto& keys = RecordCodec<T>::keys();
    for (const auto& dup : parsed.duplicate_keys) {
        if (dup.depth != 1) continue;
        if (const std::size_t i = detail::match_field(keys, dup.key); i < keys.size())
            return std::unexpected(duplicate_field(keys[i].key));
    }
    return {};
}

// Reads a record (or any kind) from another value source with the reading interface of
// a JSON value: type(), the is_…() tests, get<T>() for bool and the number types,
// get_ref<const string_t&>(), size(), empty(), operator[] and begin()/end() (items, or
// members with key() and value()), and to_value() for a json::Value field. The bridge
// reads plain Python objects in place that way.
template <class T, class S>
ReadResult<T> read_from(const S& source, const ReadOptions& options = {}) {
    T out{};
    Context ctx;
    ctx.quote_values = options.quote_values;
    if (auto st = Codec<T>::read(source, out, ctx); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// The record as a JSON value (object keys sorted).
template <class T>
json::Value to_value(const T& r) {
    return Codec<T>::template write<json::Value>(r);
}

// The record as an insertion-ordered JSON value (declaration order).
template <class T>
json::Ordered to_ordered(const T& r) {
    return Codec<T>::template write<json::Ordered>(r);
}

// The record as compact JSON text in declaration order (append_json_text).
template <class T>
std::string to_json_text(const T& r) {
    std::string out;
    append_json_text(out, r);
    return out;
}

}  // namespace orvex::record

// The reader of a record type made once: ORVEX_RECORD_READER_EXTERN(T), at global scope
// after T's header declares it, keeps every unit that reads a T from a JSON value from
// compiling the reader again (a large instance: the record's fields and every kind they
// hold); ORVEX_RECORD_READER_INSTANTIATE(T), in the source file of T's own readers, makes
// it.
#define ORVEX_RECORD_READER_(prefix, ...) \
    prefix template ::orvex::record::ReadResult<__VA_ARGS__>(::orvex::record::read<__VA_ARGS__, ::orvex::json::Value>)( \
        const ::orvex::json::Value&, const ::orvex::record::ReadOptions&)
#define ORVEX_RECORD_READER_EXTERN(...) ORVEX_RECORD_READER_(extern, __VA_ARGS__)
#define ORVEX_RECORD_READER_INSTANTIATE(...) ORVEX_RECORD_READER_(, __VA_ARGS__)
