/*
 * Checks the JSON reader and writer from both sides: written text against tables, a byte-by-byte
 * model and random trees, and read text against a reference reader. A source feeds the writer
 * through visit, and a sink receives one event per value from the reader; the small types here
 * play both parts. Most reader tests go through expect_agrees, which runs one text through a UTF-8
 * sink, a code point sink and the duplicate-tracking parser and compares the outcomes. Later tests
 * cover numbers kept as read, trees released without allocating, and shapes that keep part of a
 * document. Where allocations are counted or cut off, large inputs are built beforehand.
 */
#include "core/base/json.hpp"
#include "support/allocations.hpp"
#include "support/json_reference.hpp"
#include "support/json_text.hpp"
#include "support/stop_after.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

using orvex::json::dump;
using orvex::json::dump_pretty;
using orvex::json::format_float;
using orvex::json::format_float_positional;
using orvex::json::format_float_signed_exponent;
using orvex::json::Ordered;
using orvex::json::Value;


TEST(JsonFloat, PlacementTable) {
    // The two columns part only at positive exponents: 1e16 gives "1e16" and "1e+16", while 1e-6
    // is the same in both.
    struct Case { double v; const char* writer; const char* signed_exp; };
    const Case cases[] = {
        {3.0, "3.0", "3.0"},
        {0.5, "0.5", "0.5"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1e16, "1e16", "1e+16"},
        {1.5e300, "1.5e300", "1.5e+300"},
        {1e-5, "0.00001", "0.00001"},
        {1e-6, "1e-6", "1e-6"},
        {1.5e-7, "1.5e-7", "1.5e-7"},
        {0.0, "0.0", "0.0"},
        {-2.5, "-2.5", "-2.5"},
        {-1e20, "-1e20", "-1e+20"},
        {123456.789, "123456.789", "123456.789"},
        {0.1, "0.1", "0.1"},
        {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
        {5e-324, "5e-324", "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
        {std::nextafter(1e-5, 0.0), "9.999999999999999e-6", "9.999999999999999e-6"},
        {std::nextafter(1e-5, 1.0), "0.000010000000000000003", "0.000010000000000000003"},
        {1.5e16, "1.5e16", "1.5e+16"},
        {1e22, "1e22", "1e+22"},
        {1.23e-18, "1.23e-18", "1.23e-18"},
        {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308"},
        {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.v), c.writer) << c.v;
        EXPECT_EQ(format_float_signed_exponent(c.v), c.signed_exp) << c.v;
        // The digits must be enough to name the same double again. A text that is short but one
        // unit off in the last place would fail here even if the table had the same mistake.
        EXPECT_EQ(std::strtod(format_float(c.v).c_str(), nullptr), c.v) << "round trip " << c.v;
    }
}

// JSON has no spelling for NaN or infinity, so they become null. The positional form spells out
// every digit, and the ".0" it puts after a whole number such as 1e20 keeps the text a float for
// whoever reads it back.
TEST(JsonFloat, NonFiniteIsNullAndPositionalNeverUsesExponent) {
    EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(format_float_positional(1e20), "100000000000000000000.0");
    EXPECT_EQ(format_float_positional(1e-7), "0.0000001");
    EXPECT_EQ(format_float_positional(2.5), "2.5");
}

// Keys are ordered by byte, so "B" (0x42) comes before "a" (0x61). The 2.0 keeps its point and so
// its kind, and 18446744073709551615 is 2^64 - 1, which only an unsigned 64-bit integer holds
// exactly.
TEST(JsonWriter, CompactSortedNoWhitespace) {
    Value v = orvex::test::parse(R"({"b":[1,2.0,-3,18446744073709551615],"a":null,"B":true})");
    EXPECT_EQ(dump(v), R"({"B":true,"a":null,"b":[1,2.0,-3,18446744073709551615]})");
}

// The order comes from the type of the value and not from an option of dump: the same three
// members in a Value would come out as a, m, z.
TEST(JsonWriter, OrderedKeepsInsertionOrder) {
    Ordered o;
    o["z"] = 1;
    o["a"] = Ordered::array();
    o["m"] = Ordered::object();
    EXPECT_EQ(dump(o), R"({"z":1,"a":[],"m":{}})");
}

TEST(JsonWriter, StringEscapes) {
    std::string s = "q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9";
    EXPECT_EQ(dump(Value(s)), "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9\"");
}

namespace {

// A string literal as the writer's rules have it, byte by byte.
std::string reference_literal(std::string_view s) {
    std::string out = "\"";
    // The byte must be unsigned: 0xC3 is then 195 and is copied as it is. As a negative char it
    // would fall below 0x20 and be escaped as a control character.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    // Seven is exact: a backslash, the u, four digits and the terminating NUL.
                    char u[7];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

TEST(JsonWriter, StringsOfEveryLengthWithAnyByteAnywhere) {
    // Texts are copied sixteen bytes a step while they are checked: every length around
    // the steps, with each kind of byte at each place (and two of them), compared with
    // the rules applied byte by byte. Bytes beyond ASCII and U+007F are written as they are.
    const char kinds[] = {'"', '\\', '\0', '\x1f', '\x20', '\x7f', '\x80', '\xc3', '\xff', '\n', '/'};
    // Forty is two full steps of sixteen and half of another, so lengths just below, at and just
    // above 16 and 32 are covered, as is a text with no full step at all.
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string plain(n, 'a');
        EXPECT_EQ(dump(Value(plain)), reference_literal(plain));
        for (std::size_t at = 0; at < n; ++at)
            for (char k : kinds) {
                std::string s = plain;
                s[at] = k;
                EXPECT_EQ(dump(Value(s)), reference_literal(s)) << n << " " << at << " " << int(k);
                // Puts a second special byte at the mirrored place: with n = 20 and at = 0 the
                // quote goes to position 19. In the middle of an odd length both places are the
                // same and the quote replaces k.
                s[n - 1 - at] = '"';
                EXPECT_EQ(dump(Value(s)), reference_literal(s)) << n << " " << at << " " << int(k);
            }
    }
    // Appended after text already written (the output's room is found from its end).
    std::string out = "[";
    // One hundred is six steps of sixteen and four over, so the quote lies in the remainder, and
    // the output has to grow while it already holds the bracket.
    orvex::json::append_string(out, std::string(100, 'x') + "\"");
    EXPECT_EQ(out, "[" + reference_literal(std::string(100, 'x') + "\""));
}

// Two spaces a level, with empty containers kept on one line. The closing newline is written only
// when the second argument asks for it, as the bare "{}" shows.
TEST(JsonWriter, Pretty) {
    Value v = orvex::test::parse(R"({"b":{"c":[1,{}]},"a":[]})");
    EXPECT_EQ(dump_pretty(v, true), "{\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1,\n      {}\n    ]\n  }\n}\n");
    EXPECT_EQ(dump_pretty(Value::object()), "{}");
}

TEST(JsonParse, DocumentsAndErrors) {
    auto ok = orvex::json::parse(" {\"b\":1,\"a\":[true,null,2.5,-3]} \n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(dump(*ok), R"({"a":[true,null,2.5,-3],"b":1})");
    for (const char* bad : {"", "   ", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\x\""}) {
        auto r = orvex::json::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_FALSE(r.error().message.empty());
        // The messages of nlohmann's own exceptions begin with a bracketed tag, so a leading '['
        // would mean that the library's text had leaked through in place of the reader's.
        EXPECT_NE(r.error().message.front(), '[') << r.error().message;
    }
}

// The bound is 512 open containers. Column 513 in the message shows that the reading stops at the
// first bracket beyond it and does not run on through the other 99,487.
TEST(JsonParse, NestingIsBounded) {
    std::string deep(100000, '[');
    auto r = orvex::json::parse(deep + std::string(100000, ']'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "nesting too deep at line 1 column 513");
    EXPECT_EQ(r.error().fault, orvex::json::Fault::too_deep);
    std::string ok_depth = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(orvex::json::parse(ok_depth));
    EXPECT_FALSE(orvex::json::parse("[" + ok_depth + "]"));
    EXPECT_FALSE(orvex::json::parse(std::string(600, '{')));
}

TEST(JsonParse, ReadingStopsWhenItsCallerWantsItTo) {
    // Every 4096 values the reader looks whether its caller wants it to stop.
    std::string doc = "[";
    for (int i = 0; i < 20000; ++i) doc += (i ? ",{\"a\":" : "{\"a\":") + std::to_string(i) + "}";
    doc += "]";
    // A limit that this document cannot reach, so the object only counts how often it was asked.
    orvex::testing::StopAfter never(1 << 30);
    {
        // The scope ends with the braces, so the counting observer is no longer installed when the
        // stopping one takes its place.
        orvex::rt::InterruptScope scope(&never);
        ASSERT_TRUE(orvex::json::parse(doc));
    }
    // One array, 20,000 objects and 20,000 numbers make 40,001 values, and 40001 / 4096 is 9 in
    // whole numbers.
    EXPECT_EQ(never.asked, 40001 / 4096);  // the array, 20,000 objects and their members
    orvex::testing::StopAfter stop(2);
    orvex::rt::InterruptScope scope(&stop);
    auto r = orvex::json::parse(doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().by_sink);
    // The first two questions are answered with "go on" and the third with "stop", after some
    // 12,288 values. The failure is marked by_sink because the text itself has no fault.
    EXPECT_EQ(stop.asked, 3);
}

// Repeats are listed in the order in which they are met: the second x stands before the second a
// in the text, so it is reported first although it lies deeper. Members of the outermost object
// have depth 1.
TEST(JsonParse, DuplicateKeysAreReportedWithTheirDepth) {
    auto r = orvex::json::parse_tracking_duplicates(R"({"a":1,"b":{"x":1,"x":2},"a":3,"c":[{"y":0,"y":1}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->duplicate_keys.size(), 3u);
    EXPECT_EQ(r->duplicate_keys[0].key, "x");
    EXPECT_EQ(r->duplicate_keys[0].depth, 2u);
    EXPECT_EQ(r->duplicate_keys[1].key, "a");
    EXPECT_EQ(r->duplicate_keys[1].depth, 1u);
    EXPECT_EQ(r->duplicate_keys[2].key, "y");
    EXPECT_EQ(r->value["a"], 3);
    // The same key in two sibling objects is no repeat; keys are compared within one object.
    EXPECT_TRUE(orvex::json::parse_tracking_duplicates(R"({"a":{"k":1},"b":{"k":2}})")->duplicate_keys.empty());
}

// A number too large for a double is refused where nlohmann's value type could otherwise only hold
// an infinity, and the place given is its first character. The largest double is still accepted,
// and so is 2^64 - 1 as an unsigned integer.
TEST(JsonParse, NumbersBeyondTheFloatRangeAreRefused) {
    auto r = orvex::json::parse("[1e400]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "number out of range at line 1 column 2");
    EXPECT_FALSE(orvex::json::parse("-1e309"));
    EXPECT_TRUE(orvex::json::parse("1.7976931348623157e308"));
    EXPECT_EQ(orvex::json::parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ull);
}

// ---------------------------------------------------------------- other value sources

namespace {

// A tree of its own as a value source: objects keep their members as given, repeated
// keys included, and leave the order to the writer.
struct Tree {
    // Declared ahead because a Member holds a Tree by value while a Tree holds a vector of
    // Members. A vector may be named with an incomplete element type as long as the type is
    // complete before the vector is used.
    struct Member;
    using Items = std::vector<Tree>;
    using Members = std::vector<Member>;
    // The order of the alternatives is relied on: visit and to_value both switch on the index, 0
    // for null up to 7 for members, so moving one here means changing both.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Items, Members> v;
};
struct Tree::Member {
    std::string key;
    Tree value;
};

struct TreeSource {
    using Node = const Tree*;
    // Handles one node with one call on the writer. Children are passed as pointers and come back
    // through visit, so the writer drives the recursion; a false from a child is passed on and
    // ends the writing.
    bool visit(const Tree* t, orvex::json::Writer<TreeSource>& w) {
        switch (t->v.index()) {
            case 0: w.null(); return true;
            case 1: w.boolean(std::get<1>(t->v)); return true;
            case 2: w.integer(std::get<2>(t->v)); return true;
            case 3: w.unsigned_integer(std::get<3>(t->v)); return true;
            case 4: w.floating(std::get<4>(t->v)); return true;
            case 5: w.string(std::get<5>(t->v)); return true;
            case 6: {
                auto a = w.array();
                for (const auto& item : std::get<6>(t->v))
                    if (!a.item(&item)) return false;
                a.close();
                return true;
            }
            default: {
                auto o = w.object(orvex::json::KeyOrder::sort);
                // Sorting needs all the members before the first can be written, so what the
                // children return is known only from close(). The pointers given here must stay
                // valid until then; they point into the tree, which outlives the writing.
                for (const auto& m : std::get<7>(t->v)) o.member(m.key, &m.value);
                return o.close();
            }
        }
    }
};

// The same tree as a JSON value: members inserted in the order given, so a repeated key
// keeps its last value.
Value to_value(const Tree& t) {
    switch (t.v.index()) {
        case 0: return nullptr;
        case 1: return std::get<1>(t.v);
        case 2: return std::get<2>(t.v);
        case 3: return std::get<3>(t.v);
        case 4: return std::get<4>(t.v);
        case 5: return std::get<5>(t.v);
        case 6: {
            // Starts as an array and not as a default Value, since an empty list would otherwise
            // stay null and be written as null instead of [].
            Value a = Value::array();
            for (const auto& item : std::get<6>(t.v)) a.push_back(to_value(item));
            return a;
        }
        default: {
            // Made an object for the same reason: a node without members must come out as {}.
            Value o = Value::object();
            for (const auto& m : std::get<7>(t.v)) o[m.key] = to_value(m.value);
            return o;
        }
    }
}

// The indent of -1 gives the compact text; 0 is not "no indentation" but the outermost level of
// the pretty text, which a later test compares with dump_pretty. EXPECT is used because a fatal
// assertion cannot return from a function with a value.
std::string write_tree(const Tree& t, int indent = -1) {
    TreeSource source;
    std::string out;
    EXPECT_TRUE(orvex::json::write(out, source, &t, indent));
    return out;
}

// Keeps repeated keys and the given order. Built through a Value, a repeat would be gone before
// the writer had a chance to settle it.
Tree obj(std::vector<std::pair<std::string, Tree>> members) {
    Tree::Members m;
    for (auto& [k, v] : members) m.push_back({k, std::move(v)});
    return Tree{std::move(m)};
}

// Random trees whose keys collide often and whose texts and numbers sit on the edges
// of the writer's rules.
class TreeMaker {
public:
    explicit TreeMaker(unsigned seed) : rng_(seed) {}

    Tree make(int depth) {
        // Below depth 5 there are nine choices, of which 7 and 8 are containers. From depth 5 on
        // only the seven scalar ones remain, so the recursion ends. Floats have two of the numbers
        // and come up twice as often as other scalars.
        switch (pick(depth < 5 ? 9 : 7)) {
            case 0: return Tree{nullptr};
            case 1: return Tree{pick(2) == 0};
            case 2: return Tree{integer()};
            case 3: return Tree{unsigned_integer()};
            case 4:
            case 5: return Tree{floating()};
            case 6: return Tree{text(12)};
            case 7: {
                Tree::Items items;
                // Counting down evaluates pick(5) once, giving 0 to 4 items. In the condition of
                // an upward loop it would be drawn again at each turn.
                for (int i = pick(5); i > 0; --i) items.push_back(make(depth + 1));
                return Tree{std::move(items)};
            }
            default: {
                // One object in four gets 17 to 36 members, the others 0 to 6. Inside the braces
                // of push_back the key is drawn before the value, an order the language guarantees
                // for braces, so one seed gives one sequence.
                Tree::Members members;
                // Sometimes more than the writer sorts by insertion.
                for (int i = pick(4) == 0 ? 17 + pick(20) : pick(7); i > 0; --i)
                    members.push_back({key(), make(depth + 1)});
                return Tree{std::move(members)};
            }
        }
    }

private:
    // Both ends of the distribution are included, hence n - 1, and n must be at least 1. The
    // standard does not fix how the distribution maps the generator's output, so another standard
    // library may build other trees from the same seed.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Gives negative numbers only; zero and above come from unsigned_integer. The edge
    // -9007199254740993 is -(2^53 + 1), which would lose its last digit on any detour through a
    // double.
    std::int64_t integer() {
        static const std::int64_t edges[] = {-1, -2, std::numeric_limits<std::int64_t>::min(), -9007199254740993};
        if (pick(2) == 0) return edges[pick(4)];
        return std::uniform_int_distribution<std::int64_t>(std::numeric_limits<std::int64_t>::min(), -1)(rng_);
    }
    std::uint64_t unsigned_integer() {
        // The value 1ull << 63 is 9223372036854775808, one more than the largest signed 64-bit
        // integer, so a writer that passed it through a signed type would print a minus sign.
        static const std::uint64_t edges[] = {0, 1, std::numeric_limits<std::uint64_t>::max(), 1ull << 63};
        if (pick(2) == 0) return edges[pick(4)];
        return rng_();
    }
    double floating() {
        // Both neighbours of the places where the writer changes to an exponent are here, 1e16 and
        // 1e-5, along with negative zero, the smallest and largest magnitudes, and values that
        // must become null.
        static const double edges[] = {0.0, -0.0, 1e16, std::nextafter(1e16, 0.0), 1e-5, std::nextafter(1e-5, 0.0),
            5e-324, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(), 0.1, -1e300, 3.0, 2.5e-7};
        if (pick(2) == 0) return edges[pick(static_cast<int>(std::size(edges)))];
        std::uint64_t bits = rng_();
        double d;
        // Copying the bytes is the defined way to reuse the bits as a double; reading the integer
        // through a double pointer would break the aliasing rules.
        std::memcpy(&d, &bits, sizeof d);
        return d;  // any bit pattern: NaNs and infinities included
    }
    // The limit counts pieces and not bytes: twelve of the four-byte character make 48 bytes. Each
    // piece is a whole UTF-8 character, so the text stays valid and the reader can take it back.
    std::string text(int max_len) {
        static const char* const pieces[] = {"a", "B", "z", " ", "\"", "\\", "/", "\n", "\t", "\b", "\f", "\r",
            "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xe4\xb8\xad"};
        std::string s;
        for (int i = pick(max_len + 1); i > 0; --i) {
            // Draws one index more than the table has; the extra one means the NUL byte.
            const int k = pick(static_cast<int>(std::size(pieces)) + 1);
            if (k == static_cast<int>(std::size(pieces)))
                s += '\0';  // the NUL byte, which no C string literal above can hold
            else
                s += pieces[k];
        }
        return s;
    }
    // Two keys in three come from a list of eleven, so objects often repeat one. The list holds
    // prefixes such as "a", "ab" and "a\x7f", and bytes above 0x7F, which sort last only when
    // bytes are compared as unsigned.
    std::string key() {
        static const char* const keys[] = {"", "a", "ab", "abc", "B", "b", "\xc3\xa9", "\x7f", "a\x7f", "\xf0\x9f\x98\x80",
            "Z"};
        if (pick(3) == 0) return text(4);
        return keys[pick(static_cast<int>(std::size(keys)))];
    }

    std::mt19937_64 rng_;
};

}  // namespace

TEST(JsonWriter, SortedSourceKeysAreOrderedByBytesAndTheLastOfEqualKeysWins) {
    const struct {
        Tree tree;
        const char* text;
    } cases[] = {
        {obj({{"b", Tree{1ull}}, {"a", Tree{2ull}}, {"a", Tree{3ull}}}), R"({"a":3,"b":1})"},
        {obj({{"ab", Tree{nullptr}}, {"\xc3\xa9", Tree{nullptr}}, {"a", Tree{nullptr}}, {"B", Tree{nullptr}},
              {"", Tree{nullptr}}, {"\x7f", Tree{nullptr}}}),
         "{\"\":null,\"B\":null,\"a\":null,\"ab\":null,\"\x7f\":null,\"\xc3\xa9\":null}"},
        {obj({{"k", obj({{"y", Tree{true}}, {"x", Tree{Tree::Items{}}}, {"y", Tree{false}}})}, {"k", Tree{0.5}}}),
         R"({"k":0.5})"},
        {obj({}), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_tree(c.tree), c.text);

    // Beyond the insertion-sorted sizes: 40 members, every key given twice.
    Tree::Members many;
    // Both rounds insert the letters from t down to a, first with 0 and then with 1. The expected
    // text has each letter once, ascending and with 1, so a sort that lost the given order of
    // equal keys would show.
    for (int round = 0; round < 2; ++round)
        for (int i = 19; i >= 0; --i) many.push_back({std::string(1, static_cast<char>('a' + i)), Tree{std::uint64_t(round)}});
    std::string expected = "{";
    for (int i = 0; i < 20; ++i) expected += std::string(i ? "," : "") + "\"" + static_cast<char>('a' + i) + "\":1";
    EXPECT_EQ(write_tree(Tree{std::move(many)}), expected + "}");
}

TEST(JsonWriter, AnySourceGivesTheTextOfTheEqualJsonValue) {
    // The seed is fixed, so a failing tree number can be run again. The assertions below are
    // fatal, and so the first tree that differs ends the loop.
    TreeMaker maker(20240601);
    for (int i = 0; i < 3000; ++i) {
        Tree t = maker.make(0);
        Value v = to_value(t);
        ASSERT_EQ(write_tree(t), dump(v)) << "tree " << i;
        // The pretty text is a separate check because its line breaks and indentation depend on
        // the depth, which the compact text does not show.
        ASSERT_EQ(write_tree(t, 0), dump_pretty(v)) << "tree " << i;
        // The text reads back as the same value (NaN and infinities as null).
        auto back = orvex::json::parse(dump(v));
        ASSERT_TRUE(back) << dump(v);
        // Texts are compared and not values: a NaN in v was written as null, so the value read
        // back differs from v although both give the same text.
        ASSERT_EQ(dump(*back), dump(v));
    }
}

namespace {

// Gives up on every string, and records how deep the values it saw were.
struct PickySource {
    using Node = const Value*;
    std::vector<int> depths;
    bool visit(const Value* v, orvex::json::Writer<PickySource>& w) {
        // Recorded before the verdict, so the refused string is counted as well.
        depths.push_back(w.depth());
        if (v->is_string()) return false;
        if (v->is_array()) {
            auto a = w.array();
            for (const auto& item : *v)
                if (!a.item(&item)) return false;
            a.close();
            return true;
        }
        if (v->is_object()) {
            auto o = w.object(orvex::json::KeyOrder::sort);
            for (auto it = v->cbegin(); it != v->cend(); ++it) o.member(it.key(), &it.value());
            return o.close();
        }
        // Whatever is not a string, array or object is taken for an integer, so the documents used
        // with this source must hold no null, for which get would throw, and no float, which would
        // be cut.
        w.integer(v->get<std::int64_t>());
        return true;
    }
};

}  // namespace

TEST(JsonWriter, ASourceThatGivesUpStopsTheWriting) {
    Value v = orvex::test::parse(R"({"a":[1,{"b":[2]}],"c":3})");
    PickySource ok;
    std::string out;
    EXPECT_TRUE(orvex::json::write(out, ok, &v));
    EXPECT_EQ(out, R"({"a":[1,{"b":[2]}],"c":3})");
    // In the order of the visits: the object at 0, the array "a" at 1, its number and its inner
    // object at 2, the array "b" at 3, the 2 in it at 4, and back at 1 the number of "c".
    EXPECT_EQ(ok.depths, (std::vector<int>{0, 1, 2, 2, 3, 4, 1}));

    Value bad = orvex::test::parse(R"({"a":[1,{"b":["x"]}],"c":3})");
    PickySource picky;
    out.clear();
    EXPECT_FALSE(orvex::json::write(out, picky, &bad));
    // The object, "a", the 1, the inner object, "b" and the string "x" make six; "c" would have
    // been the seventh.
    EXPECT_EQ(picky.depths.size(), 6u);  // nothing after the string was visited
}

// ---------------------------------------------------------------- the reader and its sinks

namespace {

using orvex::test::reference_read;
using orvex::test::same_json;

// Writes down what the reader hands over, in order.
struct RecordingSink {
    // A letter before each value keeps the kinds apart: the number 1 is noted as "u1", the string
    // "1" as "s1" and a key "1" as "k1". A closing note carries the count that the reader
    // reported.
    std::vector<std::string> events;
    // The default is the largest size_t, which the number of events does not reach, so a plain
    // sink refuses nothing.
    std::size_t refuse_at = static_cast<std::size_t>(-1);  // the event that the sink refuses

    // The refusal is tested before the event is stored, so after a refusal at 3 the list holds
    // exactly events 0, 1 and 2.
    bool note(std::string e) {
        if (events.size() == refuse_at) return false;
        events.push_back(std::move(e));
        return true;
    }
    bool null() { return note("null"); }
    bool boolean(bool b) { return note(b ? "true" : "false"); }
    bool integer(std::int64_t v) { return note("i" + std::to_string(v)); }
    bool unsigned_integer(std::uint64_t v) { return note("u" + std::to_string(v)); }
    bool floating(double v) { return note("f" + format_float(v)); }
    bool string(std::string_view s) { return note("s" + std::string(s)); }
    bool begin_array() { return note("["); }
    bool end_array(std::size_t n) { return note("]" + std::to_string(n)); }
    bool begin_object() { return note("{"); }
    bool key(std::string_view k) { return note("k" + std::string(k)); }
    bool end_object(std::size_t n) { return note("}" + std::to_string(n)); }
};

// The same, taking string values as code points: it writes them down as UTF-8 (so that
// the two sinks' notes compare), and notes a value handed to `string` that is not plain
// ASCII, which a sink that takes code points is never given.
struct CodePointRecordingSink : RecordingSink {
    // This hides the base's string and does not override it, so the sink has to be passed as its
    // own type. A backslash is noted as wrong too: it can be part of a value only through an
    // escape, and such a value belongs to code_points.
    bool string(std::string_view s) {
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return note("NOT ASCII " + std::string(s));
        return note("s" + std::string(s));
    }
    bool code_points(std::u32string_view s) {
        orvex::json::detail::UnitBuffer<char> utf8;
        for (char32_t c : s) {
            if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return note("BAD CODE POINT");
            orvex::json::detail::append_code_point(utf8, c);
        }
        return note("s" + std::string(utf8.data(), utf8.size()));
    }
};
// The two assertions make sure that the sinks really take different routes through the reader. If
// both were treated alike, the comparison below would check one route against itself.
static_assert(orvex::json::detail::TakesCodePoints<CodePointRecordingSink>);
static_assert(!orvex::json::detail::TakesCodePoints<RecordingSink>);

// A sink that takes code points is handed the same values as one that takes UTF-8, and
// the text is accepted or refused alike.
void expect_code_points_agree(std::string_view text) {
    RecordingSink utf8;
    CodePointRecordingSink wide;
    const auto by_utf8 = orvex::json::read(text, utf8);
    const auto by_wide = orvex::json::read(text, wide);
    // A fatal assertion leaves this helper alone; expect_agrees carries on with its own checks, so
    // one text can report more than one failure.
    ASSERT_EQ(by_wide.has_value(), by_utf8.has_value()) << text;
    if (by_utf8) EXPECT_EQ(wide.events, utf8.events) << text;
    else EXPECT_EQ(by_wide.error().message, by_utf8.error().message) << text;
}

// The error of a refused text is the reader's own: a fault and where it stands (line and
// column of the offset), and nothing else.
void expect_own_words(std::string_view text, const orvex::json::ParseFailure& e) {
    ASSERT_NE(e.fault, orvex::json::Fault::none) << text;
    // The offset may equal the length of the text: that is where a text that ends too early is
    // refused.
    ASSERT_LE(e.offset, text.size()) << text;
    const std::string_view before = text.substr(0, e.offset);
    // Works the place out again from the offset. In "{\"a\":1,\n}" the fault is at offset 8; one
    // newline lies before it, so the line is 2, that line starts at 8, and the column is 1.
    // Columns count bytes, so an accented letter before the fault counts as two.
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    EXPECT_EQ(e.line, line) << text;
    EXPECT_EQ(e.column, e.offset - line_start + 1) << text;
    EXPECT_EQ(e.message, fmt::format("{} at line {} column {}", orvex::json::fault_description(e.fault), line,
                                     e.column))
        << text;
}

// The reader's JSON value agrees with nlohmann's own reader of the same text: accepted or
// refused alike, the same value (number kinds and float bits too), the same repeated
// keys; a refused text has the reader's own error.
void expect_agrees(std::string_view text) {
    expect_code_points_agree(text);
    const auto want = reference_read(text);
    const auto got = orvex::json::parse_tracking_duplicates(text);
    // Fatal, because from here on either got's error or its value is read, and the wrong one would
    // be undefined.
    ASSERT_EQ(got.has_value(), want.ok) << text << " / " << want.message;
    if (!got) {
        expect_own_words(text, got.error());
        EXPECT_FALSE(got.error().by_sink);
        return;
    }
    // A stricter test than the library's ==, for which 1 and 1.0 are equal; the reader must also
    // choose the same kind of number.
    EXPECT_TRUE(same_json(got->value, want.value)) << text << " / " << got->value.dump() << " / " << want.value.dump();
    ASSERT_EQ(got->duplicate_keys.size(), want.duplicates.size()) << text;
    for (std::size_t i = 0; i < want.duplicates.size(); ++i) {
        EXPECT_EQ(got->duplicate_keys[i].key, want.duplicates[i].key) << text;
        EXPECT_EQ(got->duplicate_keys[i].depth, want.duplicates[i].depth) << text;
    }
}

// The edge cases of the grammar, of strings and of numbers.
const char* const kReaderCases[] = {
    // documents and white space
    "", " ", "\t\r\n", "null", " null ", "nul", "nulll", "true", "false", "tru", "True", "[]", "{}", "[ ]", "{ }",
    "[1] [2]", "[1]x", "1 2", "{\"a\":1}}", "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}",
    "{,}", "{1:2}", "{'a':1}", "[", "]", "{", "}", "[[[]]", "[[]]]", "\x00", "[1]\x00", "/* c */ 1", "1 // c",
    // a byte order mark
    "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB", "\xEF", "\xEF\xBB\xBE[]", " \xEF\xBB\xBF{}", "\xEF\xBB\xBF\xEF\xBB\xBF" "1",
    // strings: escapes, control characters, UTF-8
    "\"\"", "\"abc", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\x\"", "\"\\", "\"\\u\"", "\"\\u12\"", "\"\\u12G4\"",
    "\"\\u0000\"", "\"\\u00e9\\u20AC\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"",
    "\"\\ude00\"", "\"\\ud83d\\ud83d\"", "\"\\uDBFF\\uDFFF\"", "\"a\x01\"", "\"a\x1f\"", "\"a\x7f\"", "\"\t\"", "\"\n\"",
    "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3\x28\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"",
    "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"",
    "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"", "\"\xE2\x98\x83 \"",
    "\"r\xC3\xA9sum\xC3\xA9 \xE2\x98\x83 \\\"q\\\" 0123456789abcdef0123456789\"", "\"\xE2\x98\"", "\"\xF0\x9F\x98\"",
    // escapes, UTF-8 and ASCII runs next to each other, and what may end each
    "\"\\u00e9\\u00e9", "\"\\u00e9\\", "\"\\u00e9\xC3\xA9\\n\xC3\xA9\\u0041x\"", "\"\\n\x01\"", "\"\xC3\xA9\x01\"",
    "\"\\t0123456789abcdef0123456789abcdef\\u00e9\"", "\"\xC3\xA9\xCE\xBB\xE6\xA8\xA1\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xC3\"",
    "\"\\ud83d\\ude00\\ud83d\\ude00\\u0000\\/\"", "\"\\ud83d\\ude00\\ud83d\"", "[\"\\u00e9\",\"a\",\"\xC3\xA9\",\"\"]",
    // numbers: kinds, bounds, forms
    "0", "-0", "-0.0", "0.0", "00", "01", "-", "-a", "+1", ".5", "5.", "1.e5", "1e", "1e+", "1E-2", "1e05", "-1.5e-3",
    "0e0", "1.0", "123456789", "9007199254740993", "18446744073709551615", "18446744073709551616", "99999999999999999999",
    "-9223372036854775808", "-9223372036854775809", "9223372036854775807", "9223372036854775808",
    "184467440737095516150", "-18446744073709551616", "1e308", "1.7976931348623157e308", "1.7976931348623159e308",
    "1e309", "-1e309", "1e400", "[1e400]", "1e-400", "-1e-400", "4.9e-324", "2.4e-324", "2.5e-324", "1e-5", "3.7e-08",
    "0.1", "0.30000000000000004", "123.456e-789", "1" "000000000000000000000000000000000000000000000000000000000000",
    "[-]", "[1.]", "[.1]", "[01]", "[-01]", "[1e]", "{\"a\":-}", "1.5x", "2a",
    // digit runs of every length around the reader's eight-byte steps, and what may end them
    "1234567", "12345678", "123456789", "1234567/", "12345678:", "[12345678\xFA]", "[1234567\xFF]", "[123456789012345;]",
    "[1.2345678,12345678.5,1.23456789012345678e5,0.1234567890123456789]", "1.0000000\x39", "-123456789012345678e-3",
    // objects: repeated keys, order, nesting
    "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":1,\"b\":{\"a\":1,\"a\":{}},\"a\":3}",
    "[{\"k\":1,\"k\":2},{\"k\":3,\"k\":4}]", "{\"\":0,\"\":1}", "{\"\\u0061\":1,\"a\":2}", "{\"\xC3\xA9\":1,\"z\":2,\"e\":3}",
    "{\"a\":[1,{\"b\":[true,false,null,\"s\",-2,2.5]}]}",
};

}  // namespace

TEST(JsonReader, AgreesWithTheLibraryOnEveryCase) {
    // Each entry becomes a string_view by its length up to the first NUL, so "\x00" is read as an
    // empty text. Texts that hold a NUL inside are given below with their length.
    for (const char* text : kReaderCases) expect_agrees(text);
    // Texts with a NUL byte inside.
    expect_agrees(std::string_view("\"a\0b\"", 5));
    expect_agrees(std::string_view("[1,\0]", 5));
    expect_agrees(std::string_view("true\0ull]", 9));  // a NUL byte is no end of the text
    expect_agrees(std::string_view("{} \0 x", 6));
    expect_agrees(std::string_view("\0{}", 3));
}

TEST(JsonReader, RefusalsNameTheFaultAndItsPlace) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {"[1,", "EOF while parsing a list at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 6"},
        {"\"\\ud83d\\u", "EOF while parsing a string at line 1 column 10"},
        {"\"\xC3", "EOF while parsing a string at line 1 column 3"},
        {"tr", "EOF while parsing a value at line 1 column 3"},
        {"[1, tru]", "invalid literal at line 1 column 8"},
        {"nul1", "invalid literal at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"\xEF\xBB[]", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1e+", "invalid number at line 1 column 4"},
        {"01", "trailing characters at line 1 column 2"},
        {"[1e400]", "number out of range at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\0b\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 2"},
        {"\"\\u12G4\"", "invalid \\u escape at line 1 column 6"},
        {"\"\\ude00\"", "lone surrogate in \\u escape at line 1 column 2"},
        {"\"\\ud83dx\"", "lone surrogate in \\u escape at line 1 column 2"},
        {"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\0{\"b\":2}"sv, "trailing characters at line 1 column 8"},
        {"true\0"sv, "trailing characters at line 1 column 5"},
        {"\0{}"sv, "expected value at line 1 column 1"},
        {"[\n  1,\n  2\n  3]", "expected `,` or `]` at line 4 column 3"},
    };
    for (const auto& c : cases) {
        // Strings take different routes to these two sinks, so the faults inside strings are
        // checked on both; the words and the place must not depend on the kind of sink.
        RecordingSink utf8;
        CodePointRecordingSink wide;
        const auto a = orvex::json::read(c.text, utf8);
        const auto b = orvex::json::read(c.text, wide);
        ASSERT_FALSE(a) << c.text;
        ASSERT_FALSE(b) << c.text;
        EXPECT_EQ(a.error().message, c.message) << c.text;
        EXPECT_EQ(b.error().message, c.message) << c.text;
        expect_own_words(c.text, a.error());
    }
}

// A refusal's text is the same few words whatever the text holds and however long it is:
// nothing of the text is quoted, the offending token neither.
TEST(JsonReader, RefusalsQuoteNothingOfTheText) {
    const std::string secret = "sk-live-0123456789abcdef";
    // The recognisable text stands before the fault, in a key, or is itself the token refused, and
    // two of the cases run to a megabyte. A message that quoted its surroundings or the last token
    // would be caught in one of them.
    const std::string cases[] = {
        "[\"" + std::string(1 << 20, 'a'),
        "{\"key\":\"" + secret + std::string(1 << 20, 'b') + "\x01\"}",
        "[" + std::string(100000, '1') + "e400]",
        "[\"" + secret + "\",tru",
        "{\"" + secret + "\":" + secret + "}",
        "\"" + secret + "\n\"",
    };
    for (const auto& text : cases) {
        const auto r = orvex::json::parse(text);
        ASSERT_FALSE(r);
        // A fixed limit for texts of a few dozen bytes and of a megabyte alike shows that the
        // length of the message does not follow the input.
        EXPECT_LT(r.error().message.size(), 100u) << r.error().message;
        EXPECT_EQ(r.error().message.find("sk-live"), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find("aaaa"), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find("1111"), std::string::npos) << r.error().message;
    }
}

TEST(JsonReader, NestingBoundAndItsFirstFault) {
    // One below the bound, at it and one above, for arrays and for objects. The 1 in the innermost
    // object adds no level, so 512 objects around it are still accepted.
    for (std::size_t depth : {511u, 512u, 513u}) {
        expect_agrees(std::string(depth, '[') + std::string(depth, ']'));
        std::string objects;
        for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
        expect_agrees(objects + "1" + std::string(depth, '}'));
    }
    // A fault before the bound is the one reported; one after it is never reached.
    expect_agrees("[1,]" + std::string(600, '['));
    expect_agrees(std::string(600, '[') + "tru");
    expect_agrees(std::string(40, '[') + std::string(40, ']'));  // beyond the reader's first frames
    expect_agrees(std::string(100000, '['));
}

TEST(JsonReader, AgreesWithTheLibraryOnDamagedDocuments) {
    // Every truncation and many one-byte changes of documents that touch each rule.
    const std::string seeds[] = {
        R"({"model":"x","t":0.7,"n":[1,-2,3.5e-8,18446744073709551615],"s":"r\u00e9sum\u00e9 \u2603 \"q\"","o":{"a":null,"b":true,"a":false}})",
        "[\"\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80\",\"\\ud83d\\ude00\",{\"\":[[],{}]},-0,0.0,1E+2]",
        "\xEF\xBB\xBF {\"k\" : [ 1 , 2 ] }\n",
    };
    // Beside the grammar's own characters there is a control byte, a lone continuation byte and
    // lead bytes of two, three and four bytes. 0xED and 0xF4 matter because only some of the bytes
    // that may follow them are valid.
    const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '9', '-', '.', 'e', 'u', ' ', '\x01',
                                 '\x80', '\xC3', '\xED', '\xF4', '\xEF', 't', 'n'};
    // The generator's output is fixed by the standard and used through a remainder, without a
    // distribution, so the same texts are tried on every platform.
    std::mt19937 rng(27);
    for (const std::string& seed : seeds) {
        // Runs from the empty text up to and including the whole one, so each seed is also read
        // undamaged.
        for (std::size_t cut = 0; cut <= seed.size(); ++cut) expect_agrees(std::string_view(seed).substr(0, cut));
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = rng() % text.size();
                switch (rng() % 3) {
                    // The table is an array of char, so sizeof is also its number of entries.
                    case 0: text[at] = replacements[rng() % sizeof replacements]; break;
                    case 1: text.erase(at, 1); break;
                    default: text.insert(at, 1, replacements[rng() % sizeof replacements]); break;
                }
                // An erase may have taken the last byte; the next edit would then divide by a size
                // of zero.
                if (text.empty()) break;
            }
            expect_agrees(text);
        }
    }
}

TEST(JsonReader, HandsTheSinkEveryValueAsGiven) {
    RecordingSink sink;
    ASSERT_TRUE(orvex::json::read(R"({"b":[1,-2,2.5,"x\u00e9"],"a":{},"b":null,"c":[[]],"d":true})", sink));
    // The escape has been decoded before the sink sees it, and 1 and -2 arrive through different
    // calls. A closing note counts direct children only: "]4" for the array b, "]1" for the outer
    // array of c, and "}5" for the root.
    const std::vector<std::string> want = {"{", "kb", "[", "u1", "i-2", "f2.5", "sx\xC3\xA9", "]4", "ka", "{", "}0",
                                           "kb", "null", "kc", "[", "[", "]0", "]1", "kd", "true", "}5"};
    EXPECT_EQ(sink.events, want);
}

TEST(JsonReader, ASinkThatRefusesStopsTheReading) {
    const std::string text = R"([1,{"a":"b"},[true]])";
    // The text makes ten events: [ u1 { ka sb }1 [ true ]1 ]3. Each of the first nine is refused
    // in turn, so values, a key, openings and inner closings all get to stop the reading.
    for (std::size_t at = 0; at < 9; ++at) {
        RecordingSink sink;
        sink.refuse_at = at;
        auto r = orvex::json::read(text, sink);
        ASSERT_FALSE(r) << at;
        EXPECT_TRUE(r.error().by_sink);
        // The text has no fault, so there are no words for it; callers tell this case by by_sink.
        EXPECT_TRUE(r.error().message.empty());
        EXPECT_EQ(sink.events.size(), at);
    }
    RecordingSink all;
    EXPECT_TRUE(orvex::json::read(text, all));
    EXPECT_EQ(all.events.size(), 10u);
}

// ---------------------------------------------------------------- numbers kept as read

TEST(JsonKeptNumbers, APrettyTextIsGivenBackExactly) {
    // Numbers that the writer alone would change, at the top, in objects and in arrays,
    // among numbers that it gives back as they are.
    const std::string text = "{\n"
                             "  \"big\": 123456789012345678901234567890,\n"
                             "  \"deep\": {\n"
                             "    \"list\": [\n"
                             "      1,\n"
                             "      -98765432109876543210987654321,\n"
                             "      [\n"
                             "        1E2,\n"
                             "        2.5\n"
                             "      ]\n"
                             "    ],\n"
                             "    \"tiny\": 0.1000000000000000055511151231257827\n"
                             "  },\n"
                             "  \"forms\": [\n"
                             "    -0,\n"
                             "    1.50,\n"
                             "    18446744073709551615,\n"
                             "    18446744073709551616\n"
                             "  ],\n"
                             "  \"plain\": 3\n"
                             "}\n";
    // Gives the value and, beside it, a record of the texts of those numbers that the writer would
    // spell differently, arranged by member like the value itself.
    auto r = orvex::json::parse_keeping_numbers(text);
    ASSERT_TRUE(r) << r.error().message;
    // Needs both halves: 1E2 and 1.50 would become other spellings of the same number, and
    // 18446744073709551616, one more than an unsigned 64-bit integer holds, would come out as a
    // rounded float.
    EXPECT_EQ(dump_pretty(r->value, r->numbers, true), text);
    // The value is the one `parse` gives; without the kept texts the writer's own forms.
    EXPECT_TRUE(orvex::test::same_json(r->value, orvex::test::parse(text)));
    EXPECT_NE(dump_pretty(r->value, true), text);
    // A number that the writer spells the same way, such as 3, gets no record, so a document of
    // ordinary numbers carries nothing extra.
    EXPECT_EQ(r->numbers.members.count("plain"), 0u);
    EXPECT_EQ(r->numbers.members.at("big").text, "123456789012345678901234567890");

    // A member that the caller sets drops its texts: the writer writes the new value.
    auto& v = r->value;
    v["big"] = 7;
    // The record lies apart from the value and does not learn of the assignment, so whoever
    // changes a number has to erase its entry as well. The other entries are not touched, as the
    // last check shows.
    r->numbers.members.erase("big");
    const std::string changed = dump_pretty(v, r->numbers, true);
    EXPECT_NE(changed.find("\"big\": 7,"), std::string::npos) << changed;
    EXPECT_NE(changed.find("-98765432109876543210987654321"), std::string::npos) << changed;
}

TEST(JsonKeptNumbers, TheLastOfRepeatedKeysAndNoTextForAValueThatIsNoLongerANumber) {
    // The number is refused even though the second "a" would replace it: each number is checked
    // when it is read, before it is known whether its member stays.
    auto r = orvex::json::parse_keeping_numbers(R"({"a":1e400000000,"a":2})");
    ASSERT_FALSE(r);  // beyond the float range: refused, as by `parse`
    EXPECT_EQ(r.error().fault, orvex::json::Fault::number_out_of_range);

    // The first "a" and the first "b" both hold numbers with texts worth keeping, under n and in
    // an array. When the later members replace them those texts must go too, or they would be left
    // for places that no longer exist.
    auto d = orvex::json::parse_keeping_numbers(R"({"a":{"n":1E5},"a":{"m":1},"b":[1E1,"x"],"b":[5]})");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->numbers.members.empty());
    EXPECT_EQ(dump_pretty(d->value, d->numbers), dump_pretty(d->value));

    auto s = orvex::json::parse_keeping_numbers(R"({"a":1E5})");
    ASSERT_TRUE(s);
    s->value["a"] = "text";  // changed without dropping the text: the string is written
    EXPECT_EQ(dump_pretty(s->value, s->numbers), "{\n  \"a\": \"text\"\n}");
}

// ---------------------------------------------------------------- letting trees go

namespace {

using orvex::test::allocations_of;

// An array nested `depth` deep, each level holding a few scalars and an object beside
// the next level.
template <class J>
J deep_tree(int depth) {
    J root = J::array();
    // Points to the array being filled. The pointer stays good because a level gets its four
    // elements before the walk goes down, and nothing is added to a level above afterwards; an
    // addition there could move its elements.
    J* at = &root;
    for (int i = 0; i < depth; ++i) {
        at->push_back(i);
        at->push_back(std::string(40, 's'));
        at->push_back(J{{"k", i}, {"t", std::string(30, 't')}, {"a", J::array({1, 2, 3})}});
        at->push_back(J::array());
        // Going down by pointer and not by a recursive call lets a depth of 5000 be built without
        // using the stack.
        at = &at->back();
    }
    return root;
}

}  // namespace

TEST(JsonDispose, TreesOfAnyShapeGoWithoutAllocating) {
    // nlohmann's own destructor of a non-empty container allocates (the measure of the
    // problem); dispose never does, whatever the depth, and leaves nothing for it.
    {
        // Made with new so that the count covers the destructor alone and not the making of the
        // value.
        auto* v = new Value(Value::array({1, 2, 3}));
        EXPECT_GT(allocations_of([&] { delete v; }), 0);
    }
    Value wide = Value::object();
    for (int i = 0; i < 20000; ++i) wide[fmt::format("key-{:05}-with-a-long-name", i)] = Value::array({i, "x", nullptr});
    // The depths lie on both sides of 64, with one far beyond it, and the object with 20,000
    // members is hung on each, so that width and depth are met in the same tree.
    for (int depth : {1, 63, 64, 65, 200, 5000}) {
        Value tree = deep_tree<Value>(depth);
        tree.push_back(wide);
        Ordered ordered = deep_tree<Ordered>(depth);
        EXPECT_EQ(allocations_of([&] {
                      orvex::json::dispose(tree);
                      orvex::json::dispose(ordered);
                  }),
                  0)
            << depth;
        // dispose leaves an empty container of the same kind and not null. The count that follows
        // shows that the ordinary destruction of such an empty one needs no memory either.
        EXPECT_TRUE(tree.is_array() && tree.empty());
        EXPECT_TRUE(ordered.is_array() && ordered.empty());
        EXPECT_EQ(allocations_of([&] {
                      tree = nullptr;
                      ordered = nullptr;
                  }),
                  0);
    }
    // A scalar has no children to release, so dispose leaves it with its value.
    Value scalar = "text";
    orvex::json::dispose(scalar);
    EXPECT_EQ(scalar, "text");
}

TEST(JsonDispose, AGuardLetsATreeGoWhenItsScopeIsLeftByAnException) {
    // Memory is gone while the tree is held: the exception that says so unwinds through
    // the guard, whose letting go needs none (nlohmann's destructor alone would end the
    // process here).
    Value made = deep_tree<Value>(100);
    const auto ended = orvex::test::with_memory_gone_from(1, [&] {
        Value tree = std::move(made);  // (a move allocates nothing)
        // Declared after the tree, so it is destroyed before it: locals go in reverse order. The
        // guard has emptied the tree by the time the tree's own destructor runs.
        orvex::json::DisposeGuard guard(tree);
        Value more = Value::array({1});
    });
    EXPECT_EQ(ended, orvex::test::Ended::out_of_memory);
}

// ---------------------------------------------------------------- trees that let themselves go

using JTree = orvex::json::Tree;
using orvex::test::Ended;
using orvex::test::with_memory_gone_from;

TEST(JsonTree, LetsItselfGoWithoutAllocatingWhateverHoldsIt) {
    // Covers a single level, both sides of 64 and a depth far beyond, each in several holders: a
    // local, an optional, a vector, a map and the target of an assignment.
    for (int depth : {1, 64, 65, 3000}) {
        // Each holder is filled outside the count, then let go inside it.
        JTree alone = deep_tree<Value>(depth);
        std::optional<JTree> optional = JTree(deep_tree<Value>(depth));
        std::vector<JTree> list;
        for (int i = 0; i < 3; ++i) list.emplace_back(deep_tree<Value>(depth));
        std::map<std::string, JTree> map;
        map["a"] = deep_tree<Value>(depth);
        map["b"] = Value::array({Value::object(), Value::array({1})});
        JTree assigned = deep_tree<Value>(depth);
        JTree replaced = deep_tree<Value>(depth);
        // Built outside the count, so that only the replacing of the old tree is measured when it
        // is moved in below.
        Value other = deep_tree<Value>(2);
        EXPECT_EQ(allocations_of([&] {
                      { JTree gone = std::move(alone); }
                      optional.reset();
                      list.clear();
                      map.clear();
                      assigned = 5;                   // a scalar in its place
                      replaced = std::move(other);    // a moved tree in its place
                  }),
                  0)
            << depth;
        // The old tree is gone, and the one moved into its place must have stayed whole.
        EXPECT_EQ(dump(replaced), dump(deep_tree<Value>(2)));
    }
}

TEST(JsonTree, AnExceptionUnwindingWithMemoryGoneLetsItGo) {
    // As the reading of an answer that runs out of memory after its tree is made: the
    // trees in the scopes left go without memory, the process lives on.
    Value made = deep_tree<Value>(200);
    // The trees are made while memory is still there; inside the section they are only moved, so
    // their making cannot be what fails.
    std::vector<Value> more;
    for (int i = 0; i < 4; ++i) more.push_back(deep_tree<Value>(20));
    const auto ended = with_memory_gone_from(1, [&] {
        JTree held = std::move(made);
        std::vector<JTree> list;
        list.reserve(more.size());
        for (auto& v : more) list.emplace_back(std::move(v));
        // In each level element 3 is the nested array, so this takes everything below the top
        // level out of held. When the exception unwinds, the two parts are let go separately, each
        // by its own holder.
        std::optional<JTree> inside = JTree(std::move(held[3]));
        Value costs = Value::array({1});  // the allocation that fails
    });
    EXPECT_EQ(ended, Ended::out_of_memory);
}

TEST(JsonTree, IsTheValueItHolds) {
    const Value source = orvex::test::parse(R"({"a": [1, {"b": null}], "c": "text", "d": 1.5})");
    JTree tree = source;
    const Value& seen = tree;
    // The same address means that the reference is bound to the tree itself; a conversion would
    // have made a temporary copy somewhere else.
    EXPECT_EQ(&seen, static_cast<const Value*>(&tree));
    EXPECT_EQ(dump(tree), dump(source));
    EXPECT_EQ(dump_pretty(tree), dump_pretty(source));
    // A Value of a JTree: a copy copies, a move moves (nothing allocated, the tree left
    // null), as between two Values; so does a JTree of a Value.
    Value copy = tree;
    EXPECT_EQ(copy, source);
    Value moved;
    // A count of zero proves that the contents changed hands: a copy of this object would have
    // needed memory for its members.
    EXPECT_EQ(allocations_of([&] { moved = std::move(tree); }), 0);
    EXPECT_EQ(moved, source);
    EXPECT_TRUE(tree.is_null());
    JTree back;
    EXPECT_EQ(allocations_of([&] { back = std::move(moved); }), 0);
    EXPECT_EQ(back, source);
    // Inside a Value and beside it.
    Value outer = Value::object();
    // Assigning and push_back copy, so back still holds its value for the emplace_back that moves
    // it out at the end.
    outer["t"] = back;
    outer["list"] = Value::array();
    outer["list"].push_back(back);
    outer["list"].emplace_back(std::move(back));
    EXPECT_EQ(outer["t"], source);
    EXPECT_EQ(outer["list"].size(), 2u);
    EXPECT_EQ(outer["list"][1], source);
    // A braced list must build the same object as it would for a plain Value, both when the tree
    // is made and when it is assigned to; the assignment replaces the old members and does not
    // merge with them.
    JTree listed = {{"k", 1}, {"l", {1, 2}}};
    EXPECT_EQ(dump(listed), R"({"k":1,"l":[1,2]})");
    listed = {{"z", 2}};
    EXPECT_EQ(dump(listed), R"({"z":2})");
}

// ---------------------------------------------------------------- keeping what a reader reads

namespace {

using orvex::json::keep_kind;
using orvex::json::keep_whole;
using orvex::json::Shape;
using orvex::json::ShapeMember;
using orvex::json::ShapeRef;

// Wraps a shape in a function, which is how shapes refer to one another: the tables below hold
// &keep_kind and &ref<kItem> in the same kind of slot. As a template argument the shape must have
// static storage.
template <const Shape& S>
const Shape& ref() {
    return S;
}
// {"id": scalar, "blob": whole, "items": [{"n": scalar}], "pair": [scalar, whole, counted...]}
constexpr ShapeMember kItemMembers[] = {{"n", &keep_kind}};
// A container of a kind that the shape does not take is kept empty, so an array met here becomes
// [] while its contents are read and dropped.
constexpr Shape kItem{.whole = false, .arrays = false, .objects = true, .members = kItemMembers};
constexpr Shape kItems{.whole = false, .arrays = true, .items = &ref<kItem>, .objects = false};
constexpr ShapeRef kPairPositions[] = {&keep_kind, &keep_whole};
// Element 0 is kept by its kind, element 1 whole, and since there is no shape for further items
// the later ones become null. The length of the array is thereby kept: four elements stay four.
constexpr Shape kPair{.whole = false, .arrays = true, .positions = kPairPositions, .objects = false};
constexpr ShapeMember kDocMembers[] = {
    {"id", &keep_kind}, {"blob", &keep_whole}, {"items", &ref<kItems>}, {"pair", &ref<kPair>}};
// Takes an object and an array at the top, so one shape serves the cases with named members and
// those with positions.
constexpr Shape kDoc{.whole = false, .arrays = true, .positions = kPairPositions, .objects = true, .members = kDocMembers};
// Names no members; the shape under `others` applies to each one found, whatever its key.
constexpr Shape kMap{.whole = false, .arrays = false, .objects = true, .others = &ref<kItem>};

}  // namespace

TEST(JsonShape, KeepsWhatTheShapeNamesAndNothingElse) {
    struct Case {
        // Held by reference, so the table makes no copies; the shapes have static storage or come
        // from functions that return references.
        const Shape& shape;
        const char* text;
        const char* kept;
    };
    const Case cases[] = {
        // Members not named are dropped, whatever they hold.
        {kDoc, R"({"id": "j1", "pad": [{}, {}, [1, [2]], "x"], "zz": {"id": 1}})", R"({"id":"j1"})"},
        // A scalar's place keeps a container by its kind alone.
        {kDoc, R"({"id": [1, 2, {"a": 3}], "items": {"n": 1}})", R"({"id":[],"items":{}})"},
        {kDoc, R"({"blob": {"deep": [1, {"x": [true]}]}, "id": null})", R"({"blob":{"deep":[1,{"x":[true]}]},"id":null})"},
        {kDoc, R"({"items": [{"n": 1, "m": 2}, {"n": {"big": 1}}, 7, []]})", R"({"items":[{"n":1},{"n":{}},7,[]]})"},
        // Positions: the first scalar, the second whole, later ones counted only.
        {kDoc, R"({"pair": [[1], [2, [3]], "three", {"four": 4}]})", R"({"pair":[[],[2,[3]],null,null]})"},
        {kDoc, R"([{"a": 1}, {"b": [2]}, "c", [4]])", R"([{},{"b":[2]},null,null])"},
        // A map keeps every member by the one shape.
        {kMap, R"({"x": {"n": 1, "o": 2}, "y": [1], "z": 3})", R"({"x":{"n":1},"y":[],"z":3})"},
        {keep_kind(), R"({"a": 1})", R"({})"},
        {keep_kind(), R"("text")", R"("text")"},
        {keep_whole(), R"({"a": [1, {"b": 2}]})", R"({"a":[1,{"b":2}]})"},
    };
    for (const auto& c : cases) {
        auto kept = orvex::json::parse(c.text, c.shape);
        ASSERT_TRUE(kept) << c.text << ": " << kept.error().message;
        EXPECT_EQ(dump(*kept), c.kept) << c.text;
    }
}

TEST(JsonShape, ATextIsRefusedAsWithoutAShape) {
    // The whole text is read by the same rules: a fault in a part not kept is the same
    // refusal, at the same place.
    const char* texts[] = {
        R"({"pad": [1, 2,], "id": 1})",          R"({"pad": "\x"})",           R"({"pad": [1, 2)",
        R"({"id": 1, "pad": {"a" 1}})",          R"({"pad": 01})",             R"({"pad": [tru]})",
        R"({"pad": "a\ud800"})",                 "{\"pad\": \"\x01\"}",        R"({"id": 1} x)",
        R"([1, 2, {"x": [1e999]}])",             R"({"pad": [[[[[[[[[[]]]]]]]]]]})",
    };
    orvex::json::ParseOptions shallow;
    // Low enough for the last text, nested far deeper than 6 inside a part that is not kept, to
    // reach the bound; the others are refused for their grammar or their number.
    shallow.max_depth = 6;
    for (const char* text : texts) {
        auto whole = orvex::json::parse(text, shallow);
        auto kept = orvex::json::parse(text, kDoc, shallow);
        ASSERT_FALSE(whole) << text;
        ASSERT_FALSE(kept) << text;
        EXPECT_EQ(kept.error().message, whole.error().message) << text;
        // The offset is compared as well as the words, so a skipped part has to be read byte for
        // byte by the same rules and cannot be passed over by counting brackets.
        EXPECT_EQ(kept.error().offset, whole.error().offset) << text;
    }
}

TEST(JsonShape, RepeatedKeysOfKeptMembersAreTrackedAndTheLastStays) {
    auto parsed = orvex::json::parse_tracking_duplicates(
        R"({"id": 1, "pad": 1, "pad": 2, "id": [2, 3], "items": [{"n": 1, "n": 2, "m": 1, "m": 2}]})", kDoc);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(dump(parsed->value), R"({"id":[],"items":[{"n":2}]})");
    // The repeats of "pad" and "m" are not listed, since the shape drops those members. For "id"
    // the last value stays, an array that the scalar's place keeps as [].
    ASSERT_EQ(parsed->duplicate_keys.size(), 2u);
    EXPECT_EQ(parsed->duplicate_keys[0].key, "id");
    EXPECT_EQ(parsed->duplicate_keys[0].depth, 1u);
    EXPECT_EQ(parsed->duplicate_keys[1].key, "n");
    // Arrays count as levels too: the outer object is 1, the array of items 2 and the object that
    // repeats "n" 3.
    EXPECT_EQ(parsed->duplicate_keys[1].depth, 3u);
}

TEST(JsonShape, APartNotKeptCostsNoMemory) {
    std::string pad = R"({"id": "j1", "pad": [)";
    // The string is longer than the short strings that the usual standard libraries store in
    // place, so each copy of it costs an allocation when the whole text is kept.
    for (int i = 0; i < 100000; ++i) pad += i ? R"(,{"k": [1, "text beyond the short form"]})" : "{}";
    pad += "]}";
    const long whole = allocations_of([&] { (void)orvex::json::parse(pad); });
    const long kept = allocations_of([&] { (void)orvex::json::parse(pad, kDoc); });
    EXPECT_GT(whole, 100000);
    // A small fixed limit against more than 100,000: the cost with a shape does not grow with the
    // 100,000 elements that are dropped.
    EXPECT_LE(kept, 8);
}

TEST(JsonExcerpt, TheCompactTextCutToABound) {
    // The bound is in bytes of the compact text, quotes included, and the dots come on top. Twenty
    // letters and two quotes are just 22 and stay whole; with twenty-one the text is 23 long, so
    // 22 bytes and the dots are given. With a bound of 4, the quote and one two-byte letter take
    // 3, and half of the next letter is not written.
    struct Case {
        Value value;
        std::size_t max;
        std::string text;
    };
    const std::string long_text(5000, 'a');
    Value wide = Value::object();
    for (int i = 0; i < 1000; ++i) wide[fmt::format("k{:04}", i)] = i;
    Value many = Value::array();
    for (int i = 0; i < 1000; ++i) many.push_back(Value::array({i}));
    const Case cases[] = {
        {"ATTACH_ACK", 200, R"("ATTACH_ACK")"},
        {Value::array({1, "two", nullptr}), 200, R"([1,"two",null])"},
        {Value(long_text), 10, R"("aaaaaaaaa...)"},
        {Value(long_text), 6000, "\"" + long_text + "\""},
        {many, 12, "[[0],[1],[2]..."},
        {wide, 17, R"({"k0000":0,"k0001...)"},
        {Value(std::string(20, 'x')), 22, "\"" + std::string(20, 'x') + "\""},
        {Value(std::string(21, 'x')), 22, "\"" + std::string(21, 'x') + "..."},
        // A character that the cut would split is left out whole.
        {Value("\xC3\xA9\xC3\xA9\xC3\xA9"), 4, "\"\xC3\xA9..."},
    };
    for (const auto& c : cases) EXPECT_EQ(orvex::json::dump_excerpt(c.value, c.max), c.text) << c.max;
    // A key of any length is cut too.
    Value keyed = Value::object();
    keyed[std::string(100000, 'k')] = 1;
    // The brace, the quote and six letters make the eight bytes, so the cut can fall inside a key
    // as it does inside a string value.
    EXPECT_EQ(orvex::json::dump_excerpt(keyed, 8), R"({"kkkkkk...)");
}

TEST(JsonCompare, AValueIsComparedWithATextWithoutMemory) {
    const Value text = "error", other = "errors", number = 1, object = Value::object({{"error", 1}});
    const JTree tree = Value("ok");
    std::vector<bool> seen;
    // Room is taken while there is memory; the ten results assigned inside the section then fit
    // without an allocation.
    seen.reserve(16);
    // A comparison that first turned the text into a Value would need memory for its string and
    // end the section with an exception.
    const auto ended = with_memory_gone_from(1, [&] {
        seen = {text == "error", "error" == text, text != "error", other == "error", number == "error",
                object == "error", tree == "ok", tree != "ok", Value() == "null", text == static_cast<const char*>(nullptr)};
    });
    EXPECT_EQ(ended, Ended::returned);
    // A number, an object with a member of that name and a longer string all differ from the text.
    // A null value is not equal to the word "null", and a null pointer compares as unequal without
    // being read.
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false, false, false, false, true, false, false, false}));
}
