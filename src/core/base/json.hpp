// The project's JSON value, its one text writer and its one reader.
//
// The JSON value is nlohmann::json: objects keep their keys sorted, numbers are
// unsigned, negative signed or float. `ordered_json` keeps insertion order and
// serves records written in declaration order. Every JSON text that the system
// writes goes through `Writer` below (`dump` / `dump_pretty` for JSON values, other
// value sources such as Python objects in the bridge), so numbers, strings and key order
// follow one set of rules whatever the values come from.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The two JSON value types are instantiated once, in json_instances.cpp. Unoptimised
// translation units (the tests, the sanitizer build) use those and compile in about two
// thirds of the time; optimised ones instantiate what they use as usual, so that the
// compiler keeps inlining as it likes.
#ifndef __OPTIMIZE__
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#endif

// A value compared with a text literal (`v == "ok"`, `v != "error"`): nlohmann's own
// comparison with a pointer makes a JSON string of it inside a function that may not
// throw, so that memory running out there ends the process. These compare in place,
// allocating nothing, and are chosen before it (a function before a template).
NLOHMANN_JSON_NAMESPACE_BEGIN
inline bool operator==(const json& v, const char* text) noexcept {
    return text != nullptr && v.is_string() && v.get_ref<const json::string_t&>() == text;
}
inline bool operator==(const ordered_json& v, const char* text) noexcept {
    return text != nullptr && v.is_string() && v.get_ref<const ordered_json::string_t&>() == text;
}
NLOHMANN_JSON_NAMESPACE_END

namespace orvex::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// ---------------------------------------------------------------- letting a tree go
//
// nlohmann's destructor of a non-empty array or object first moves the items onto a
// stack that it allocates (so that deep trees take no recursion): destroying such a
// value needs memory. Where there is none (an allocation failure being unwound, a
// process at its address-space limit) that destructor, which may not throw, ends the
// process. `dispose` empties a tree without allocating anything: containers are emptied
// from their last item on, innermost first, so that every destructor it runs meets a
// scalar or an empty container. A tree is held as a `Tree` (below), whose destructor
// is `dispose`: the one reader hands out its trees that way and records hold their
// JSON values that way, so that no holder has to remember it. Code that builds a plain
// Value while memory may run out (the reader's sinks, the conversions of the Python
// bridge) lets it go through `dispose` or a DisposeGuard.

namespace detail {
template <class J>
bool has_items(const J& v) noexcept {
    return (v.is_array() || v.is_object()) && !v.empty();
}
// The last item of a container that has items.
template <class J>
J& last_item(J& v) noexcept {
    if (v.is_array()) return v.template get_ref<typename J::array_t&>().back();
    auto& members = v.template get_ref<typename J::object_t&>();
    return std::prev(members.end())->second;
}
// Destroys the last item of a container that has items; the item is a scalar or an
// empty container, so its destructor allocates nothing.
template <class J>
void drop_last_item(J& v) noexcept {
    if (v.is_array()) {
        v.template get_ref<typename J::array_t&>().pop_back();
        return;
    }
    auto& members = v.template get_ref<typename J::object_t&>();
    if constexpr (requires { members.pop_back(); }) members.pop_back();  // an ordered map is a vector
    else members.erase(std::prev(members.end()));
}
}  // namespace detail

namespace detail {
template <class J>
void dispose_tree(J& root) noexcept;
}  // namespace detail

// Empties `root` (it is left an empty container or the scalar it was) without
// allocating, whatever its depth: the walk goes down the chain of last items, which is
// the only place it changes anything, so a path it had to forget past its fixed length
// is found again from the root.
template <class J>
void dispose(J& root) noexcept {
    if constexpr (std::derived_from<J, Value> && !std::same_as<J, Value>) {
        dispose(static_cast<Value&>(root));  // (a Tree)
        return;
    } else {
        detail::dispose_tree(root);
    }
}

namespace detail {
template <class J>
void dispose_tree(J& root) noexcept {
    constexpr std::size_t kPath = 64;
    J* path[kPath];  // path[i + 1] is the last item of path[i]
    std::size_t n = 0;
    bool from_root = true;  // path[0] is `root`
    path[n++] = &root;
    while (n > 0) {
        J& top = *path[n - 1];
        if (!detail::has_items(top)) {
            if (--n > 0) {
                detail::drop_last_item(*path[n - 1]);
            } else if (!from_root) {
                // The container above is forgotten: start again at the root.
                path[n++] = &root;
                from_root = true;
            }
            continue;
        }
        J& last = detail::last_item(top);
        if (!detail::has_items(last)) {
            detail::drop_last_item(top);
            continue;
        }
        if (n == kPath) {
            // Keep the deeper half of the path.
            std::copy(path + kPath / 2, path + kPath, path);
            n = kPath / 2;
            from_root = false;
        }
        path[n++] = &last;
    }
}
}  // namespace detail

// Disposes the tree it watches when it goes, whichever way its scope is left; a tree
// moved away before leaves nothing to do.
template <class J>
class DisposeGuard {
public:
    explicit DisposeGuard(J& v) noexcept : v_(v) {}
    ~DisposeGuard() { dispose(v_); }
    DisposeGuard(const DisposeGuard&) = delete;
    DisposeGuard& operator=(const DisposeGuard&) = delete;

private:
    J& v_;
};

class Tree;

}  // namespace orvex::json

// A Value made of a Tree is a copy or a move of the Value it is; without this nlohmann
// would take a Tree for a list of its items.
template <>
struct nlohmann::adl_serializer<orvex::json::Tree, void> {
    static void to_json(orvex::json::Value& j, const orvex::json::Tree& t);
    static void to_json(orvex::json::Value& j, orvex::json::Tree&& t) noexcept;
};

namespace orvex::json {

// A JSON value that lets itself go without allocating, whoever holds it and however
// its scope is left: its destructor is `dispose`, and so is every assignment's letting
// go of the value it held. In every other way it is a Value: it binds to `Value&` and
// `const Value&`, a Value is made of it by copy or by move (and a Tree of a Value), and
// its members and items are plain Values of the one tree it holds.
class Tree : public Value {
public:
    using Value::Value;
    Tree() noexcept = default;
    Tree(const Value& v) : Value(v) {}
    Tree(Value&& v) noexcept : Value(std::move(v)) {}
    Tree(const Tree& t) : Value(static_cast<const Value&>(t)) {}
    Tree(Tree&& t) noexcept : Value(static_cast<Value&&>(t)) {}
    ~Tree() { dispose(static_cast<Value&>(*this)); }

    Tree& operator=(Value&& v) noexcept {
        dispose(static_cast<Value&>(*this));
        Value::operator=(std::move(v));
        return *this;
    }
    Tree& operator=(const Value& v) {
        Tree copy(v);  // (made before the value held is let go)
        return *this = static_cast<Value&&>(copy);
    }
    Tree& operator=(Tree&& t) noexcept { return *this = static_cast<Value&&>(t); }
    Tree& operator=(const Tree& t) { return *this = static_cast<const Value&>(t); }
    Tree& operator=(initializer_list_t init) { return *this = Value(init); }
    // Any other value a Value is made of (text, numbers, null, a list of members).
    template <class T>
        requires(!std::derived_from<std::remove_cvref_t<T>, Value> && std::constructible_from<Value, T &&>)
    Tree& operator=(T&& v) {
        return *this = Value(std::forward<T>(v));
    }
};

}  // namespace orvex::json

inline void nlohmann::adl_serializer<orvex::json::Tree, void>::to_json(orvex::json::Value& j,
                                                                       const orvex::json::Tree& t) {
    j = static_cast<const orvex::json::Value&>(t);
}
inline void nlohmann::adl_serializer<orvex::json::Tree, void>::to_json(orvex::json::Value& j,
                                                                       orvex::json::Tree&& t) noexcept {
    j = static_cast<orvex::json::Value&&>(t);
}

namespace orvex::json {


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

// Reading JSON text. Every JSON document that the system reads goes through the one
// reader below (`read`), whatever the values become: `parse` makes JSON values, the
// bridge makes Python objects.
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

// What the reader found wrong with a text it refused.
enum class Fault : std::uint8_t {
    none,                       // (the sink refused a value)
    eof_value,                  // the text ends where a value should start
    eof_list,                   // the text ends inside an array
    eof_object,                 // the text ends inside an object
    eof_string,                 // the text ends inside a string
    expected_value,             // a byte that starts no value
    invalid_literal,            // "t", "f" or "n" not followed by the rest of true, false or null
    invalid_number,             // a number that breaks the grammar ("1.", "1e", "-")
    number_out_of_range,        // a number beyond the float range
    control_character,          // a control character inside a string
    invalid_escape,             // a reverse solidus followed by a letter that JSON has not
    invalid_unicode_escape,     // "\u" without four hexadecimal digits
    lone_surrogate,             // "\u" of a surrogate without its other half
    invalid_utf8,               // bytes of a string that are not UTF-8
    key_must_be_a_string,       // a member that does not start with a string
    expected_colon,             // a key without ':' after it
    expected_comma_or_bracket,  // an item of an array followed by neither ',' nor ']'
    expected_comma_or_brace,    // a member followed by neither ',' nor '}'
    trailing_comma,             // ',' right before ']' or '}'
    trailing_characters,        // anything but white space after the value
    too_deep,                   // nesting beyond ParseOptions::max_depth
};

// The description of a fault ("trailing characters"); empty for none.
std::string_view fault_description(Fault fault);

struct ParseFailure {
    // The reader's error text: the fault's description and where it stands, as
    // "expected `,` or `]` at line 1 column 8". It quotes nothing of the text, so a
    // secret in a refused document never reaches an error message, and its length does
    // not grow with the text's. Empty when the sink refused.
    std::string message;
    // The sink refused a value (its own error, e.g. an interpreter's, is pending); the
    // message is empty then.
    bool by_sink = false;
    Fault fault = Fault::none;
    // Where the reader stood: the offending byte, or the end of the text for a text that
    // ends too early. Line and column count from 1, the column in bytes.
    std::size_t offset = 0, line = 0, column = 0;
};

struct Parsed {
    Tree value;
    std::vector<DuplicateKey> duplicate_keys;  // in the order met
};

// Reads exactly one JSON document; only white space may follow it.
std::expected<Tree, ParseFailure> parse(std::string_view text, const ParseOptions& options = {});
// The same, also reporting the keys that objects repeat.
std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------- keeping what a reader reads
//
// A reader that looks at some parts of a document has a tree made of those parts alone:
// the text is read whole, by the same rules and with the same failures, but what the
// reader will never look at is not kept, so that an answer costs what its reader takes
// from it, not what it holds. A Shape tells, for a value, what of it is kept; shapes
// refer to the shapes of the values inside by functions (ShapeRef), so that they are made
// while compiling and may refer to each other.
struct Shape;
using ShapeRef = const Shape& (*)();

struct ShapeMember {
    std::string_view key;
    ShapeRef shape;
};

struct Shape {
    // The value as it stands, whatever it is; nothing below counts.
    bool whole = true;
    // An array keeps its items when `arrays` is set, else its kind alone (it is kept
    // empty). The item at position i is kept by positions[i], a later one by `items`;
    // with no `items`, a later item is only counted: it is kept as null.
    bool arrays = true;
    std::span<const ShapeRef> positions{};
    ShapeRef items = nullptr;
    // An object keeps its members when `objects` is set, else its kind alone (it is kept
    // empty). A member whose key `members` names is kept by the first such entry's
    // shape, any other by `others`; with no `others`, it is dropped.
    bool objects = true;
    std::span<const ShapeMember> members{};
    ShapeRef others = nullptr;
};

// Every value whole.
inline constexpr Shape kWholeShape{};
inline const Shape& keep_whole() noexcept { return kWholeShape; }
// A scalar as it stands; an array or object by its kind alone.
inline constexpr Shape kKindShape{.whole = false, .arrays = false, .objects = false};
inline const Shape& keep_kind() noexcept { return kKindShape; }

// Reads exactly one JSON document as `parse` does, keeping what `keep` says. Only the
// kept members of objects count for repeated keys (and the last of them stays).
std::expected<Tree, ParseFailure> parse(std::string_view text, const Shape& keep, const ParseOptions& options = {});
std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const Shape& keep,
                                                              const ParseOptions& options = {});
// ---------------------------------------------------------------- the reader
//
// One reader for every JSON text, whatever the values become. The reader owns the text
// rules (grammar, string escapes and UTF-8, number kinds, nesting bound, error texts); a
// *sink* owns what is made of the values, in the order they appear:
//     bool null(); bool boolean(bool b);
//     bool integer(std::int64_t v);           a negative integer within 64 bits, or "-0"
//     bool unsigned_integer(std::uint64_t v); a non-negative integer within 64 bits
//     bool floating(double v);                any other number (finite)
//     bool string(std::string_view text);     decoded text, valid UTF-8
//     bool begin_array();  ... items ...  bool end_array(std::size_t items);
//     bool begin_object(); for each member: bool key(std::string_view text); its value;
//                          bool end_object(std::size_t members);
// Members come as given: an object may repeat a key, and it is the sink's to keep the
// last. A text view handed to the sink is valid only during the call. A sink returns
// false when it cannot take the value; the reading stops (ParseFailure::by_sink).
// A sink may take string values as code points instead, decoded straight from the text
// (escapes and UTF-8 alike) with nothing in between; it then has
//     bool code_points(std::u32string_view text);  a string value with an escape or a
//                                                  character beyond ASCII
// and `string` is handed only the values of ASCII characters without escapes. Keys come
// as UTF-8 whatever the sink.
//
// A sink may also want the text of each number as it stands in the document; it then has
//     bool number_text(std::string_view text);  called just before the number's value
//
// A document is RFC 8259 JSON, optionally after a UTF-8 byte order mark, followed by
// white space only: any other byte after the value, a NUL byte included, is refused as
// trailing characters. Integers beyond the 64-bit ranges are read as floats; a number
// beyond the float range is refused. A refused document gives a ParseFailure of the
// reader's own words (see there).

namespace detail {
// The ParseFailure of a text that `read` refused with `fault` at `offset`.
ParseFailure refusal(std::string_view text, Fault fault, std::size_t offset);
// The value of a float token that std::from_chars gives as out of range (as strtod
// gives it: an infinity or a zero).
double out_of_range_float(const char* first, const char* last);

// Position of the first byte in [p, end) that is '"', '\\', a control character or not
// ASCII; `end` when there is none.
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, the non-ASCII ones are negative and so below 0x20 too.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    return end;
}

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF) that starts with the non-ASCII byte at `p`; 0
// when there is none.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The value of each byte as a hexadecimal digit; -1 for a byte that is none.
inline constexpr auto kHexDigit = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = -1;
    for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
        t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}();

// The character that each one-letter escape stands for ("\n" for n); 0 for a letter that
// is none ("u" included).
inline constexpr auto kShortEscape = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

inline int hex_digit(char c) { return kHexDigit[static_cast<unsigned char>(c)]; }

// The four hexadecimal digits at `q` (before `end`) as a number; false when they are not.
inline bool hex4(const char* q, const char* end, std::uint32_t& out) {
    if (end - q < 4) return false;
    const auto d = [q](int i) { return static_cast<std::int32_t>(kHexDigit[static_cast<unsigned char>(q[i])]); };
    const std::int32_t a = d(0), b = d(1), c = d(2), e = d(3);
    if ((a | b | c | e) < 0) return false;
    out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | e);
    return true;
}

// The escape at `q` (a reverse solidus) of a string literal that the text has up to
// `end`: the code point it stands for, and `q` moved past it. A surrogate pair is one
// escape of twelve characters; a lone or unpaired surrogate, like any other escape that
// JSON has not, is refused (false).
inline bool read_escape(const char*& q, const char* end, std::uint32_t& cp) {
    if (end - q < 2) return false;
    if (q[1] != 'u') {
        const char c = kShortEscape[static_cast<unsigned char>(q[1])];
        if (c == 0) return false;
        cp = static_cast<unsigned char>(c);
        q += 2;
        return true;
    }
    if (!hex4(q + 2, end, cp)) return false;
    if (cp < 0xD800 || cp > 0xDFFF) {
        q += 6;
        return true;
    }
    std::uint32_t low = 0;
    if (cp >= 0xDC00 || end - q < 12 || q[6] != '\\' || q[7] != 'u' || !hex4(q + 8, end, low) || low < 0xDC00 ||
        low > 0xDFFF)
        return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    q += 12;
    return true;
}

// What is wrong with the escape at `q` that read_escape refused, and where: `at` is set
// to the byte at fault (`end` for a text that ends inside it).
inline Fault escape_fault(const char* q, const char* end, const char*& at) {
    at = end;
    if (end - q < 2) return Fault::eof_string;
    if (q[1] != 'u') {
        at = q;
        return Fault::invalid_escape;
    }
    for (const char* d = q + 2; d < q + 6; ++d) {
        if (d == end) return Fault::eof_string;
        if (hex_digit(*d) < 0) {
            at = d;
            return Fault::invalid_unicode_escape;
        }
    }
    // A surrogate whose other half is wrong, or cut off by the end of the text.
    std::uint32_t cp = 0;
    (void)hex4(q + 2, end, cp);
    if (cp < 0xDC00) {
        const char* low = q + 6;
        const std::size_t n = std::min<std::size_t>(6, static_cast<std::size_t>(end - low));
        bool cut = n < 6;
        for (std::size_t i = 0; i < n && cut; ++i)
            cut = i == 0 ? low[i] == '\\' : i == 1 ? low[i] == 'u' : hex_digit(low[i]) >= 0;
        if (cut) return Fault::eof_string;
    }
    at = q;
    return Fault::lone_surrogate;
}

// Whether the bytes [p, end) (fewer than a whole character) begin a well-formed UTF-8
// sequence that the end cuts off; `p` is a non-ASCII byte that utf8_sequence refused.
inline bool utf8_cut_off(const unsigned char* p, const unsigned char* end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 4) return false;
    // The bytes there, completed with the smallest continuation bytes the lead allows.
    unsigned char whole[4] = {p[0], p[0] == 0xE0 ? std::uint8_t{0xA0} : p[0] == 0xF0 ? std::uint8_t{0x90} : std::uint8_t{0x80},
                              0x80, 0x80};
    for (std::size_t i = 1; i < left; ++i) whole[i] = p[i];
    return utf8_sequence(whole, whole + 4) > left;
}

// The code point of the well-formed UTF-8 sequence (see utf8_sequence) that starts with
// the non-ASCII byte at `p`, and its length; 0 when there is none.
inline std::size_t utf8_decode(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
    const std::size_t n = utf8_sequence(p, end);
    if (n == 2) cp = (static_cast<std::uint32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3Fu);
    else if (n == 3)
        cp = (static_cast<std::uint32_t>(p[0] & 0x0F) << 12) | (static_cast<std::uint32_t>(p[1] & 0x3F) << 6) |
             (p[2] & 0x3Fu);
    else if (n == 4)
        cp = (static_cast<std::uint32_t>(p[0] & 0x07) << 18) | (static_cast<std::uint32_t>(p[1] & 0x3F) << 12) |
             (static_cast<std::uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3Fu);
    return n;
}

// A growing array of code units, kept by a reader from one string to the next (and by a
// sink from one reading to the next): `room(n)` gives space for n more units at the end,
// `commit(n)` counts those written there.
template <class T>
class UnitBuffer {
public:
    UnitBuffer() = default;
    UnitBuffer(const UnitBuffer&) = delete;
    UnitBuffer& operator=(const UnitBuffer&) = delete;
    ~UnitBuffer() { delete[] data_; }

    void clear() { size_ = 0; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    T* room(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    void push(T unit) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = unit;
    }
    void append(const T* p, std::size_t n) {
        if (n == 0) return;  // (no array may be held yet)
        std::memcpy(room(n), p, n * sizeof(T));
        size_ += n;
    }
    // Gives back a large array once it is no longer in use.
    void shrink(std::size_t keep) {
        if (capacity_ <= keep) return;
        delete[] data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    void grow(std::size_t n) {
        const std::size_t want = std::max({size_ + n, capacity_ * 2, std::size_t{64}});
        T* grown = new T[want];
        if (size_) std::memcpy(grown, data_, size_ * sizeof(T));
        delete[] data_;
        data_ = grown;
        capacity_ = want;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// Appends the UTF-8 form of code point `c` (not a surrogate, at most U+10FFFF).
inline void append_code_point(UnitBuffer<char>& out, std::uint32_t c) {
    char* b = out.room(4);
    if (c < 0x80) {
        b[0] = static_cast<char>(c);
        out.commit(1);
    } else if (c < 0x800) {
        b[0] = static_cast<char>(0xC0 | (c >> 6));
        b[1] = static_cast<char>(0x80 | (c & 0x3F));
        out.commit(2);
    } else if (c < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (c >> 12));
        b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (c & 0x3F));
        out.commit(3);
    } else {
        b[0] = static_cast<char>(0xF0 | (c >> 18));
        b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (c & 0x3F));
        out.commit(4);
    }
}

#if defined(__SSE2__)
// Writes the sixteen bytes at `p`, each widened, as sixteen code points at `to`; the mask
// of those beyond ASCII (bit k for byte k), which the caller must not take as written.
inline int widen16(const char* p, char32_t* to) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4), _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 12), _mm_unpackhi_epi16(hi, zero));
    return _mm_movemask_epi8(v);
}
#endif

// Appends the ASCII bytes [p, end) as code points.
inline void append_ascii(UnitBuffer<char32_t>& out, const char* p, const char* end) {
    const std::size_t n = static_cast<std::size_t>(end - p);
    if (n == 0) return;
    char32_t* to = out.room(n + 16);
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) (void)widen16(p + i, to + i);
#endif
    for (; i < n; ++i) to[i] = static_cast<unsigned char>(p[i]);
    out.commit(n);
}

// Whether a sink takes string values as code points (see Reader).
template <class Sink>
concept TakesCodePoints = requires(Sink& s, std::u32string_view text) {
    { s.code_points(text) } -> std::convertible_to<bool>;
};

// Whether a sink takes the text of each number (see Reader).
template <class Sink>
concept TakesNumberTexts = requires(Sink& s, std::string_view text) {
    { s.number_text(text) } -> std::convertible_to<bool>;
};

template <class Sink>
class Reader {
public:
    Reader(std::string_view text, Sink& sink, const ParseOptions& options)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sink_(sink),
          max_depth_(options.max_depth) {}

    ~Reader() {
        if (frames_ != inline_frames_) delete[] frames_;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // 1: read; 0: refused by the text (fault() tells why, fault_offset() where); -1:
    // refused by the sink.
    int run() {
        if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return fail(Fault::expected_value, p_);
            p_ += 3;
        }
        skip_space();
        for (;;) {
            // A value.
            if (p_ == end_) return fail(depth_ == 0 ? Fault::eof_value : open_eof(), p_);
            switch (*p_) {
                case '{':
                case '[': {
                    const bool object = *p_++ == '{';
                    if (!push(object)) return fail(Fault::too_deep, p_ - 1);
                    if (!(object ? sink_.begin_object() : sink_.begin_array())) return -1;
                    skip_space();
                    if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                        ++p_;
                        --depth_;
                        if (!(object ? sink_.end_object(0) : sink_.end_array(0))) return -1;
                        break;
                    }
                    if (object) {
                        if (int r = member_key(); r <= 0) return r;
                    }
                    continue;
                }
                case '"': {
                    if constexpr (TakesCodePoints<Sink>) {
                        std::string_view ascii;
                        const int r = code_point_string(ascii);
                        if (r == 0) return 0;  // (the fault is noted)
                        if (!(r == 1 ? sink_.string(ascii)
                                     : sink_.code_points(std::u32string_view(wide_.data(), wide_.size()))))
                            return -1;
                    } else {
                        std::string_view s;
                        if (!string(s)) return 0;
                        if (!sink_.string(s)) return -1;
                    }
                    break;
                }
                case 't':
                    if (!literal("true")) return 0;
                    if (!sink_.boolean(true)) return -1;
                    break;
                case 'f':
                    if (!literal("false")) return 0;
                    if (!sink_.boolean(false)) return -1;
                    break;
                case 'n':
                    if (!literal("null")) return 0;
                    if (!sink_.null()) return -1;
                    break;
                default:
                    if (int r = number(); r <= 0) return r;
                    break;
            }
            // After a value: the next item or member, or the end of containers.
            for (;;) {
                skip_space();
                // Whatever follows the value, a NUL byte too, is not white space.
                if (depth_ == 0) return p_ == end_ ? 1 : fail(Fault::trailing_characters, p_);
                if (p_ == end_) return fail(open_eof(), p_);
                Frame& f = frames_[depth_ - 1];
                ++f.count;
                const char c = *p_++;
                if (c == ',') {
                    skip_space();
                    if (f.object) {
                        if (int r = member_key(); r <= 0) return r;
                    } else if (p_ < end_ && *p_ == ']') {
                        return fail(Fault::trailing_comma, p_);
                    }
                    break;
                }
                if (c == (f.object ? '}' : ']')) {
                    const std::size_t n = f.count;
                    --depth_;
                    if (!(f.object ? sink_.end_object(n) : sink_.end_array(n))) return -1;
                    continue;
                }
                return fail(f.object ? Fault::expected_comma_or_brace : Fault::expected_comma_or_bracket, p_ - 1);
            }
        }
    }

    Fault fault() const { return fault_; }
    std::size_t fault_offset() const { return static_cast<std::size_t>(fault_at_ - begin_); }

private:
    struct Frame {
        std::size_t count;
        bool object;
    };

    // Notes why and where the text is refused; 0, for `run` to return. The paths of a
    // refusal are kept out of the reading loops.
    [[gnu::cold]] int fail(Fault fault, const char* at) {
        fault_ = fault;
        fault_at_ = at;
        return 0;
    }
    // The fault of a text that ends inside the innermost open container.
    Fault open_eof() const { return frames_[depth_ - 1].object ? Fault::eof_object : Fault::eof_list; }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool push(bool object) {
        if (depth_ + 1 > max_depth_) return false;
        if (depth_ == capacity_) {
            const std::size_t grown = capacity_ * 4;
            Frame* frames = new Frame[grown];
            std::copy(frames_, frames_ + depth_, frames);
            if (frames_ != inline_frames_) delete[] frames_;
            frames_ = frames;
            capacity_ = grown;
        }
        frames_[depth_++] = {0, object};
        return true;
    }

    // A member's key and its colon, up to the value.
    int member_key() {
        if (p_ == end_) return fail(Fault::eof_object, p_);
        // ('}' comes here only after a comma.)
        if (*p_ != '"') return fail(*p_ == '}' ? Fault::trailing_comma : Fault::key_must_be_a_string, p_);
        std::string_view k;
        if (!string(k)) return 0;
        if (!sink_.key(k)) return -1;
        skip_space();
        if (p_ == end_) return fail(Fault::eof_object, p_);
        if (*p_ != ':') return fail(Fault::expected_colon, p_);
        ++p_;
        skip_space();
        return 1;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return literal_fault(word);
        p_ += word.size();
        return true;
    }

    // Notes the fault of a literal that is not `word`: at the first byte that differs, or
    // at the end of a text that stops inside the word.
    [[gnu::cold, gnu::noinline]] bool literal_fault(std::string_view word) {
        const char* q = p_;
        for (std::size_t i = 0; q < end_ && i < word.size() && *q == word[i]; ++i) ++q;
        fail(q == end_ ? Fault::eof_value : Fault::invalid_literal, q);
        return false;
    }

    // Notes the fault of a string that the end of the text, or the byte at `q`, breaks.
    [[gnu::cold, gnu::noinline]] bool string_fault(const char* q) {
        if (q == end_) {
            fail(Fault::eof_string, q);
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '\\') {
            const char* at = q;
            const Fault f = escape_fault(q, end_, at);
            fail(f, at);
        } else if (c >= 0x80) {
            if (utf8_cut_off(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_)))
                fail(Fault::eof_string, end_);
            else
                fail(Fault::invalid_utf8, q);
        } else {
            fail(Fault::control_character, q);
        }
        return false;
    }

    // A string literal (at its opening quotation mark), as UTF-8: a view of the text itself
    // when it holds no escape, else of the decoded text in buffer_.
    bool string(std::string_view& out) {
        const char* run = ++p_;
        const char* q = p_;
        bool copied = false;
        for (;;) {
            q = find_string_special(q, end_);
            if (q == end_) return string_fault(q);
            const unsigned char c = static_cast<unsigned char>(*q);
            if (c == '"') {
                if (copied) {
                    buffer_.append(run, static_cast<std::size_t>(q - run));
                    out = std::string_view(buffer_.data(), buffer_.size());
                } else {
                    out = std::string_view(run, static_cast<std::size_t>(q - run));
                }
                p_ = q + 1;
                return true;
            }
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                                    reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) return string_fault(q);
                q += n;
                continue;
            }
            if (c != '\\') return string_fault(q);  // a control character
            if (!copied) {
                buffer_.clear();
                copied = true;
            }
            buffer_.append(run, static_cast<std::size_t>(q - run));
            do {  // escapes often come one after the other
                std::uint32_t cp = 0;
                if (!read_escape(q, end_, cp)) return string_fault(q);
                append_code_point(buffer_, cp);
            } while (q < end_ && *q == '\\');
            run = q;
        }
    }

    // A string value (at its opening quotation mark) for a sink that takes code points:
    // 1 with `ascii` its text when it holds neither an escape nor a character beyond
    // ASCII, 2 with its code points in wide_, 0 when the text is refused. The rules are
    // those of `string`.
    int code_point_string(std::string_view& ascii) {
        const char* run = ++p_;
        const char* q = find_string_special(run, end_);
        if (q == end_) return string_fault(q);
        if (*q == '"') {
            ascii = std::string_view(run, static_cast<std::size_t>(q - run));
            p_ = q + 1;
            return 1;
        }
        wide_.clear();
        for (;;) {
            const unsigned char c = static_cast<unsigned char>(*q);
            // A control character refuses the text at once, before the run ahead of it is
            // widened.
            if (c < 0x20) return string_fault(q);
            append_ascii(wide_, run, q);
            if (c == '"') {
                p_ = q + 1;
                return 2;
            }
            if (c == '\\') {
                do {
                    std::uint32_t cp = 0;
                    if (!read_escape(q, end_, cp)) return string_fault(q);
                    wide_.push(static_cast<char32_t>(cp));
                } while (q < end_ && *q == '\\');
            } else if (c >= 0x80) {
                do {
                    std::uint32_t cp = 0;
                    const std::size_t n = utf8_decode(reinterpret_cast<const unsigned char*>(q),
                                                      reinterpret_cast<const unsigned char*>(end_), cp);
                    if (n == 0) return string_fault(q);
                    wide_.push(static_cast<char32_t>(cp));
                    q += n;
                } while (q < end_ && static_cast<unsigned char>(*q) >= 0x80);
            }
            run = q;
            q = find_string_special(q, end_);
            if (q == end_) return string_fault(q);
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The end of the run of decimal digits at `p` (before `end`): eight bytes a step,
    // as the digits of a float's fraction are many.
    static const char* skip_digits(const char* p, const char* end) {
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
            while (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                // A byte is a digit when its high half is 3 before and after adding 6 to
                // it. A byte beyond 0xF9 carries into the next one, but only bytes before
                // the first that is no digit are looked at.
                const std::uint64_t other = ((w & high) ^ threes) | (((w + 0x0606060606060606ull) & high) ^ threes);
                if (other) return p + (__builtin_ctzll(other) >> 3);
                p += 8;
            }
        }
        while (p < end && digit(*p)) ++p;
        return p;
    }

    int number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return fail(negative ? Fault::invalid_number : Fault::expected_value, p_);
        std::uint64_t magnitude = 0;
        bool fits = true;  // the integer digits fit in 64 bits
        if (*p_ == '0') {
            ++p_;
        } else {
            const char* digits = p_;
            p_ = skip_digits(p_, end_);
            const std::size_t n = static_cast<std::size_t>(p_ - digits);
            if (n <= 19) {
                for (const char* d = digits; d < p_; ++d) magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');
            } else if (n == 20) {
                for (const char* d = digits; d < p_ && fits; ++d)
                    fits = !__builtin_mul_overflow(magnitude, 10u, &magnitude) &&
                           !__builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude);
            } else {
                fits = false;
            }
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return fail(Fault::invalid_number, p_);
            p_ = skip_digits(p_, end_);
            integral = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return fail(Fault::invalid_number, p_);
            while (p_ < end_ && digit(*p_)) ++p_;
            integral = false;
        }
        if constexpr (TakesNumberTexts<Sink>) {
            if (!sink_.number_text(std::string_view(start, static_cast<std::size_t>(p_ - start)))) return -1;
        }
        if (integral && fits) {
            if (!negative) return sink_.unsigned_integer(magnitude) ? 1 : -1;
            if (magnitude <= 0x8000000000000000ull)
                return sink_.integer(magnitude == 0x8000000000000000ull ? std::numeric_limits<std::int64_t>::min()
                                                                         : -static_cast<std::int64_t>(magnitude))
                           ? 1
                           : -1;
        }
        double v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc::result_out_of_range) v = out_of_range_float(start, p_);
        if (!std::isfinite(v)) return fail(Fault::number_out_of_range, start);
        return sink_.floating(v) ? 1 : -1;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Sink& sink_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    Frame inline_frames_[32];
    Frame* frames_ = inline_frames_;
    std::size_t capacity_ = 32;
    UnitBuffer<char> buffer_;        // the decoded text of a string with escapes
    UnitBuffer<char32_t> wide_;      // the code points of a string value, for a sink that takes them
    Fault fault_ = Fault::none;
    const char* fault_at_ = nullptr;
};
}  // namespace detail

// Reads exactly one JSON document from `text` into `sink`.
template <class Sink>
std::expected<void, ParseFailure> read(std::string_view text, Sink& sink, const ParseOptions& options = {}) {
    detail::Reader<Sink> reader(text, sink, options);
    const int r = reader.run();
    if (r > 0) return {};
    if (r < 0) return std::unexpected(ParseFailure{std::string(), true});
    return std::unexpected(detail::refusal(text, reader.fault(), reader.fault_offset()));
}

// The same for a target held as a JSON value, which must be an object (or null, which
// becomes an empty object).
void merge_json_map(Value& target, Value source);

// The member `key` of `obj`; null when `obj` is not an object or has no such member.
const Value* find(const Value& obj, std::string_view key);
Value* find(Value& obj, std::string_view key);
const Value* find(const Value::object_t& obj, std::string_view key);

// An integer within the signed 64-bit range; none for null, any other kind of value and
// an unsigned integer beyond that range.
std::optional<std::int64_t> int64_of(const Value* v);

// The words a message uses for the kind of a value: `python` names it as Python does
// ("None", "bool", "number", "str", "list", "dict"), `json` as JSON does ("null", "bool",
// "number", "string", "array", "object"). Any other kind (a discarded or binary value)
// takes the null word.
enum class KindWords : std::uint8_t { python, json };
std::string_view kind_name(Value::value_t type, KindWords words);
inline std::string_view kind_name(const Value& v, KindWords words) { return kind_name(v.type(), words); }

// ---------------------------------------------------------------- the writer
//
// One writer for every JSON text, whatever tree the values come from. The writer owns
// the text rules (separators, indentation, number and string forms, key order); a
// *value source* owns the tree. A source `S` has a handle type `S::Node` (cheap to copy)
// and a member
//     bool visit(S::Node n, Writer<S>& w);
// which tells the writer what `n` is through exactly one of the writer's value entries:
//     w.null(); w.boolean(b); w.integer(i); w.unsigned_integer(u); w.floating(d);
//     w.string(text);
//     auto a = w.array();        for each item:   if (!a.item(child)) return false;
//                                 then a.close();
//     auto o = w.object(order);  for each member: o.member(key, child);
//                                 then return o.close();
// and returns true, or false when it cannot give that value (the writing stops; the text
// written so far is incomplete). Keys handed to `member` must stay valid until `close`.
// `w.depth()` is the number of containers open around the value being visited (0 for
// the top value).

// Key order of an object's members.
enum class KeyOrder {
    // Sorted by the writer: ascending code points, which is the byte order of the keys'
    // UTF-8 text; of members whose keys are equal, the one given last is written.
    sort,
    // Written as given (the source's keys are unique and already in the order wanted).
    as_given,
};

// The writer's key order: code points, i.e. UTF-8 bytes compared as unsigned values
// (which is also the order of `Value`'s sorted map). Negative, zero or positive.
inline int key_compare(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a.front() != b.front())
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1 : 1;
    return a.compare(b);
}

namespace detail {
// The text a Writer writes: appended to a string, which is kept as long as the room
// reserved so far while the writing goes on (so that a character costs no check of the
// string's own), and cut to the text when the output is done with.
class Output {
public:
    explicit Output(std::string& s) : s_(s), data_(s.data()), len_(s.size()), cap_(s.size()) {}
    ~Output() { s_.resize(len_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void put(char c) {
        if (len_ == cap_) grow(1);
        data_[len_++] = c;
    }
    void append(const char* p, std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        std::memcpy(data_ + len_, p, n);
        len_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    // Room for `n` more characters; `commit` tells how many were written there.
    char* room(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return data_ + len_;
    }
    void commit(std::size_t n) { len_ += n; }
    // The length of the text so far (the output string's, whatever it held before).
    std::size_t size() const { return len_; }

private:
    void grow(std::size_t n);
    std::string& s_;
    char* data_;
    std::size_t len_, cap_;
};

void write_string(Output& out, std::string_view s);
void write_float(Output& out, double v);
void write_integer(Output& out, std::int64_t v);
void write_unsigned(Output& out, std::uint64_t v);
void write_indent(Output& out, int depth);
}  // namespace detail

template <class Source>
class Writer {
public:
    using Node = typename Source::Node;

private:
    struct Member {
        std::string_view key;
        Node node;
        std::size_t seq;  // position among the object's members as given
    };

public:
    // indent < 0: compact text; otherwise pretty text with two spaces per level.
    Writer(std::string& out, Source& source, int indent = -1) : out_(out), source_(source), pretty_(indent >= 0) {}

    // Writes one value; false when the source gave up on it or on a value inside it.
    bool value(const Node& n) { return source_.visit(n, *this); }

    int depth() const { return depth_; }
    // The length of the output text so far (what it held before the writer started
    // included): a source may note where a value's text lies.
    std::size_t size() const { return out_.size(); }

    void null() { out_.append("null", 4); }
    void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
    void integer(std::int64_t v) { detail::write_integer(out_, v); }
    void unsigned_integer(std::uint64_t v) { detail::write_unsigned(out_, v); }
    void floating(double v) { detail::write_float(out_, v); }
    void string(std::string_view s) { detail::write_string(out_, s); }
    // A number given by its text, which must be one JSON number (as the reader took it).
    void number_text(std::string_view text) { out_.append(text); }

    class Array {
    public:
        // Writes the next item.
        bool item(const Node& n) {
            if (count_++ > 0) w_.out_.put(',');
            if (w_.pretty_) detail::write_indent(w_.out_, w_.depth_);
            return w_.value(n);
        }
        void close() {
            --w_.depth_;
            if (count_ > 0 && w_.pretty_) detail::write_indent(w_.out_, w_.depth_);
            w_.out_.put(']');
        }

    private:
        friend class Writer;
        explicit Array(Writer& w) : w_(w) {}
        Writer& w_;
        std::size_t count_ = 0;
    };

    class Object {
    public:
        // Adds a member; nothing is written before `close`.
        void member(std::string_view key, const Node& n) {
            w_.members_.push_back({key, n, w_.members_.size() - start_});
        }
        // Writes the members in the object's key order.
        bool close() {
            auto& members = w_.members_;
            std::size_t end = members.size();
            if (order_ == KeyOrder::sort && end - start_ > 1 && sort(members.data() + start_, end - start_)) {
                // Of equal keys only the last given stays.
                std::size_t keep = start_;
                for (std::size_t i = start_; i < end; ++i) {
                    if (i + 1 < end && members[i + 1].key == members[i].key) continue;
                    members[keep++] = members[i];
                }
                members.resize(keep);
                end = keep;
            }
            w_.out_.put('{');
            bool ok = true;
            for (std::size_t i = start_; i < end; ++i) {
                if (i > start_) w_.out_.put(',');
                if (w_.pretty_) detail::write_indent(w_.out_, w_.depth_);
                detail::write_string(w_.out_, members[i].key);
                w_.pretty_ ? w_.out_.append(": ", 2) : w_.out_.put(':');
                // `members` may grow (and move) while the value is written.
                Node child = members[i].node;
                if (!w_.value(child)) {
                    ok = false;
                    break;
                }
            }
            --w_.depth_;
            if (ok && end > start_ && w_.pretty_) detail::write_indent(w_.out_, w_.depth_);
            members.resize(start_);
            if (ok) w_.out_.put('}');
            return ok;
        }

    private:
        friend class Writer;

        // Sorts by key, members of equal keys in the order given; true when two keys are
        // equal.
        static bool sort(Member* m, std::size_t n) {
            bool equal = false;
            if (n <= 16) {
                for (std::size_t i = 1; i < n; ++i) {
                    Member x = m[i];
                    std::size_t j = i;
                    for (; j > 0; --j) {
                        const int c = key_compare(m[j - 1].key, x.key);
                        if (c <= 0) {
                            equal |= c == 0;
                            break;
                        }
                        m[j] = m[j - 1];
                    }
                    m[j] = x;
                }
                return equal;
            }
            std::sort(m, m + n, [](const Member& a, const Member& b) {
                const int c = key_compare(a.key, b.key);
                return c != 0 ? c < 0 : a.seq < b.seq;
            });
            for (std::size_t i = 1; i < n && !equal; ++i) equal = m[i].key == m[i - 1].key;
            return equal;
        }

        Object(Writer& w, KeyOrder order) : w_(w), order_(order), start_(w.members_.size()) {}
        Writer& w_;
        KeyOrder order_;
        std::size_t start_;
    };

    Array array() {
        out_.put('[');
        ++depth_;
        return Array(*this);
    }
    Object object(KeyOrder order) {
        ++depth_;
        return Object(*this, order);
    }

private:
    detail::Output out_;
    Source& source_;
    bool pretty_;
    int depth_ = 0;
    // The members of every object being written, innermost last.
    std::vector<Member> members_;
};

// Writes `root` of `source` to `out`; false when the source gave up (then `out` holds an
// incomplete text).
template <class Source>
bool write(std::string& out, Source& source, const typename Source::Node& root, int indent = -1) {
    Writer<Source> w(out, source, indent);
    return w.value(root);
}

// An nlohmann value that is no object or array, handed to the writer as it is (binary
// and discarded values as null): for the value sources over nlohmann values.
template <class J, class S>
void write_scalar(const J& v, Writer<S>& w) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::string: w.string(v.template get_ref<const typename J::string_t&>()); return;
        case value_t::boolean: w.boolean(v.template get<bool>()); return;
        case value_t::number_integer: w.integer(v.template get<std::int64_t>()); return;
        case value_t::number_unsigned: w.unsigned_integer(v.template get<std::uint64_t>()); return;
        case value_t::number_float: w.floating(v.template get<double>()); return;
        default: w.null(); return;
    }
}

// The nlohmann values (`Value`, `Ordered`) as a value source: keys in the value's own
// order (sorted for `Value`, insertion order for `Ordered`).
template <class J>
struct NlohmannSource {
    using Node = const J*;

    bool visit(const J* v, Writer<NlohmannSource>& w) {
        using nlohmann::detail::value_t;
        switch (v->type()) {
            case value_t::object: {
                auto o = w.object(KeyOrder::as_given);
                for (auto it = v->cbegin(); it != v->cend(); ++it) o.member(it.key(), &it.value());
                return o.close();
            }
            case value_t::array: {
                auto a = w.array();
                for (const auto& item : *v) a.item(&item);
                a.close();
                return true;
            }
            default: write_scalar(*v, w); return true;
        }
    }
};

// Compact JSON text: no white space, object keys in the value's own order
// (sorted for `Value`, insertion order for `Ordered`).
template <class J>
void dump_to(std::string& out, const J& v) {
    if constexpr (std::is_same_v<J, Tree>) {
        dump_to<Value>(out, v);
    } else {
        NlohmannSource<J> source;
        write(out, source, &v);
    }
}

template <class J>
std::string dump(const J& v) {
    std::string out;
    dump_to(out, v);
    return out;
}

// At most the first `max_bytes` bytes of the compact text of `v` (cut back to the start of
// a character that would be split), and "..." after them when the text goes on: for a
// message that quotes a peer's value. Only about `max_bytes` of the text are ever
// written, whatever the size of `v`.
std::string dump_excerpt(const Value& v, std::size_t max_bytes);

// Pretty JSON text: two-space indentation, ": " between key and value.
template <class J>
std::string dump_pretty(const J& v, bool final_newline = false) {
    if constexpr (std::is_same_v<J, Tree>) {
        return dump_pretty<Value>(v, final_newline);
    } else {
        std::string out;
        NlohmannSource<J> source;
        write(out, source, &v, 0);
        if (final_newline) out += '\n';
        return out;
    }
}

// ---------------------------------------------------------------- numbers kept as read
//
// A document read to be written again, as a file that the system rewrites: a number
// whose text the writer would not give back as it was read keeps that text, by where it
// stands, so that writing the document again gives the number exactly as it was. That is
// an integer beyond 64 bits (its value a float, which would lose digits), a float of
// more digits than a double holds, and forms such as "1E2", "1.50" or "-0".

struct NumberTexts {
    std::string text;  // the number's text as read, when the value here is one
    std::map<std::string, NumberTexts, std::less<>> members;
    std::map<std::size_t, NumberTexts> items;
};

struct ParsedKeepingNumbers {
    Tree value;
    NumberTexts numbers;  // of `value`
};

// Reads exactly one JSON document, as `parse` does, keeping the texts of its numbers
// that the writer would not give back as read. Of repeated keys the last member stays,
// its numbers' texts too.
std::expected<ParsedKeepingNumbers, ParseFailure> parse_keeping_numbers(std::string_view text,
                                                                      const ParseOptions& options = {});

// Pretty JSON text as dump_pretty gives it, each number for which `numbers` holds a text
// at the same place written with that text. A caller that changes a value of the
// document drops the texts kept for that place.
std::string dump_pretty(const Value& v, const NumberTexts& numbers, bool final_newline = false);

// ---------------------------------------------------------------- reading a few members
//
// Rules that read a few members of a document (the event poll's readers, the job
// streamer's filters and messages) are written once, over an *access*, whatever holds
// the document: `ValueAccess` below for a JSON value, the bridge's for the Python
// objects that a document was read straight into. An access `A` has a handle `A::Node`
// to one value of the document (cheap to copy; a null handle stands for no value) and
//     static Node member(Node n, std::string_view key);  null unless n is an object
//                                                        with that member
//     static std::optional<std::string_view> text(Node n);   a string (valid UTF-8)
//     static std::optional<std::int64_t> int64(Node n);      an integer within signed
//                                                            64 bits (no float, no bool)
//     static std::optional<bool> boolean(Node n);
//     static bool is_array(Node n);
//     static std::size_t size(Node n);            the items of an array
//     static Node item(Node n, std::size_t i);    item i of an array
//     static void append_compact(Node n, std::string& out);  the value's compact text
//                                                            as `dump` writes it
//     static Value value(Node n);                 the value as a JSON value
// A text view is valid as long as the document is.

struct ValueAccess {
    using Node = const Value*;

    static Node member(Node n, std::string_view key) { return n ? find(*n, key) : nullptr; }
    static std::optional<std::string_view> text(Node n) {
        if (!n || !n->is_string()) return std::nullopt;
        return std::string_view(n->get_ref<const Value::string_t&>());
    }
    static std::optional<std::int64_t> int64(Node n) { return int64_of(n); }
    static std::optional<bool> boolean(Node n) {
        if (!n || !n->is_boolean()) return std::nullopt;
        return n->get<bool>();
    }
    static bool is_array(Node n) { return n && n->is_array(); }
    static std::size_t size(Node n) { return is_array(n) ? n->size() : 0; }
    static Node item(Node n, std::size_t i) { return &(*n)[i]; }
    static void append_compact(Node n, std::string& out) { dump_to(out, *n); }
    static Value value(Node n) { return *n; }
};

// The member `key` of `n` when it is a string, as a handle (null otherwise).
template <class A>
typename A::Node string_member(typename A::Node n, std::string_view key) {
    const typename A::Node m = A::member(n, key);
    return A::text(m) ? m : typename A::Node{};
}

}  // namespace orvex::json
