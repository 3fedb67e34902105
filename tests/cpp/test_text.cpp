#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvex::text;

const std::string fffd = "\xEF\xBF\xBD";

std::string rep(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fffd;
    return out;
}

TEST(Text, CaseMappingIsFullAndLocaleIndependent) {
    struct C {
        const char* in;
        const char* upper;
        const char* lower;
    };
    const C cases[] = {
        {"", "", ""},
        {"abc XYZ 123", "ABC XYZ 123", "abc xyz 123"},
        {"straße", "STRASSE", "straße"},
        {"ß", "SS", "ß"},
        {"ﬁ", "FI", "ﬁ"},                          // ligature expands
        {"İstanbul", "İSTANBUL", "i̇stanbul"},      // root: dotted capital I lowercases to i + U+0307
        {"ırmak", "IRMAK", "ırmak"},               // no Turkish rules
        {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},                  // final sigma in context
        {"ǅ", "Ǆ", "ǆ"},
        {"Ÿ", "Ÿ", "ÿ"},
        {"日本語", "日本語", "日本語"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    }
    // Ill-formed input is decoded lossily first, never passed through raw.
    EXPECT_EQ(to_upper("a\xFF" "b"), "A" + fffd + "B");
    EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    // Long text (growing on upper-casing) is mapped whole.
    std::string long_text;
    for (int i = 0; i < 100000; ++i) long_text += "ß";
    std::string expected;
    for (int i = 0; i < 100000; ++i) expected += "SS";
    EXPECT_EQ(to_upper(long_text), expected);
}

// Protocol words: only A-Z fold; other bytes, UTF-8 included, compare as they are.
TEST(Text, AsciiCaseFolding) {
    EXPECT_EQ(ascii_lower("Content-Type: X1"), "content-type: x1");
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // "ÉTé": É stays
    EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    for (const auto& c : std::vector<Case>{
             {"Content-Type", "content-type", true},
             {"INF", "inf", true},
             {"", "", true},
             {"content-type", "content-typ", false},
             {"[", "{", false},       // '[' is 'Z' + 1: not a letter
             {"@", "`", false},       // 'A' - 1 and 'a' - 1
             {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
         })
        EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, TrimUnicodeWhiteSpace) {
    // U+0085 NEL, U+00A0 NBSP, U+1680, U+2000, U+2028, U+2029, U+202F, U+205F, U+3000
    const std::string ws = " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\xA8\xE2\x80\xA9"
                           "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    EXPECT_EQ(trim(ws + "a b" + ws), "a b");
    EXPECT_EQ(trim_start(ws + "a b" + ws), "a b" + ws);
    EXPECT_EQ(trim_end(ws + "a b" + ws), ws + "a b");
    EXPECT_EQ(trim(ws), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(is_blank(ws));
    EXPECT_TRUE(is_blank(""));
    EXPECT_FALSE(is_blank(ws + "x"));
    // Not White_Space: zero-width space U+200B, BOM U+FEFF, U+180E, NUL.
    for (const std::string& kept : {std::string("\xE2\x80\x8B"), std::string("\xEF\xBB\xBF"),
                                    std::string("\xE1\xA0\x8E"), std::string(1, '\0')}) {
        EXPECT_EQ(trim(" " + kept + " "), kept);
        EXPECT_FALSE(is_blank(kept));
    }
    // Ill-formed bytes at the edges stop trimming and are kept.
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    EXPECT_EQ(trim(" \xA0"), "\xA0") << "a lone continuation byte is not U+00A0";
    EXPECT_EQ(trim_end("x\xC2"), "x\xC2");
    EXPECT_EQ(trim_end("\x85\xC2\x85"), "\x85") << "the last valid NEL is trimmed, the stray byte kept";
}

TEST(Text, SplitTrimmed) {
    using V = std::vector<std::string_view>;
    struct C {
        std::string in;
        char sep;
        V pieces;
    };
    const C cases[] = {
        {"", ',', {}},
        {" , ,\t", ',', {}},
        {"a", ',', {"a"}},
        {" a , b ,, c ", ',', {"a", "b", "c"}},
        {"a b;c", ';', {"a b", "c"}},
        {"a,b", ';', {"a,b"}},
        {"\xC2\xA0x\xE3\x80\x80,y", ',', {"x", "y"}},  // Unicode White_Space around a piece
    };
    for (const auto& c : cases) EXPECT_EQ(split_trimmed(c.in, c.sep), c.pieces) << c.in;
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
    struct C {
        std::string in;
        std::string out;
    };
    const C cases[] = {
        {"plain", "plain"},
        {"é日\xF0\x9F\x98\x80", "é日\xF0\x9F\x98\x80"},
        {"\xFF", rep(1)},
        {"a\x80" "b", "a" + rep(1) + "b"},
        {"\xC0\xAF", rep(2)},                       // overlong lead C0 is never valid
        {"\xE2\x82", rep(1)},                       // truncated 3-byte sequence: one subpart
        {"\xE2\x82" "a", rep(1) + "a"},
        {"\xF0\x9F\x98", rep(1)},                   // truncated 4-byte sequence
        {"\xF0\x80\x80\x80", rep(4)},               // overlong 4-byte form
        {"\xED\xA0\x80", rep(3)},                   // surrogate U+D800
        {"\xF4\x90\x80\x80", rep(4)},               // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", rep(5)},
        {"\xE0\x80\xAF", rep(3)},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", rep(4) + "A"},  // the Unicode Standard's example
        {std::string("\0", 1), std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.in)));
    }
}

TEST(Text, CharCountAndCuts) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("aé日\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(char_count("a\xFF\xE2\x82"), 3u) << "each ill-formed subpart counts once";

    const std::string s = "aé日\xF0\x9F\x98\x80z";  // bytes: 1 + 2 + 3 + 4 + 1
    EXPECT_EQ(take_chars(s, 0), "");
    EXPECT_EQ(take_chars(s, 2), "aé");
    EXPECT_EQ(take_chars(s, 4), "aé日\xF0\x9F\x98\x80");
    EXPECT_EQ(take_chars(s, 99), s);

    const std::size_t expect_cut[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
    for (std::size_t n = 0; n < std::size(expect_cut); ++n) {
        EXPECT_EQ(take_bytes(s, n).size(), expect_cut[n]) << n;
        EXPECT_TRUE(is_valid_utf8(take_bytes(s, n)));
    }
}

TEST(Text, EscapedControls) {
    using namespace std::string_literals;
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
        {"a\nb\rc\td", R"(a\nb\rc\td)"},
        // NUL is a control character like the others.
        {"a\0b"s, R"(a\u{0}b)"},
        {"\0"s, R"(\u{0})"},
        {"\x01\x1b[0m\x1f\x7f", R"(\u{1}\u{1b}[0m\u{1f}\u{7f})"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u{80}\\u{9f}\xc2\xa0"},  // C1 controls; U+00A0 is none
        {"q\"b\\", "q\"b\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
    std::string quoted;
    append_escaped(quoted, "a\"b\\\0\x01"s, "\"\\");
    EXPECT_EQ(quoted, R"(a\"b\\\u{0}\u{1})");
    // The short form of NUL, for the text that asks for it.
    std::string short_nul;
    append_escaped(short_nul, "a\0b\x01\n"s, "\"", NulEscape::short_form);
    EXPECT_EQ(short_nul, R"(a\0b\u{1}\n)");
}

// Arbitrary bytes never crash any helper, and the results stay well-formed.
TEST(Text, ArbitraryBytes) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(0, 24);
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        const int k = len(rng);
        for (int j = 0; j < k; ++j) s += static_cast<char>(byte(rng));
        const std::string lossy = decode_utf8_lossy(s);
        ASSERT_TRUE(is_valid_utf8(lossy));
        EXPECT_EQ(char_count(lossy), char_count(s));
        EXPECT_TRUE(is_valid_utf8(to_upper(s)));
        EXPECT_TRUE(is_valid_utf8(to_lower(s)));
        const std::string_view t = trim(s);
        EXPECT_LE(t.size(), s.size());
        EXPECT_EQ(take_bytes(s, static_cast<std::size_t>(k / 2)).size() <= static_cast<std::size_t>(k / 2), true);
    }
}

}  // namespace

TEST(Text, ExcerptsAreBoundedAndCutOnCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    const std::string e = "\xC3\xA9";  // two bytes
    const std::vector<Case> cases = {
        {"short", 200, "short"},
        {std::string(200, 'y'), 200, std::string(200, 'y')},
        {std::string(204, 'y'), 200, std::string(200, 'y') + "..."},
        {std::string(199, 'x') + e + "tail", 200, std::string(199, 'x') + "..."},
        {std::string(198, 'x') + e + "tail", 200, std::string(198, 'x') + e + "..."},
        {"ab\xFF\xFE", 200, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // lossily decoded
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.want) << c.text.size();
    // Whatever the length of the text.
    std::string huge;
    for (int i = 0; i < (1 << 20); ++i) huge += e;
    EXPECT_EQ(excerpt(huge, 200), [&] {
        std::string w;
        for (int i = 0; i < 100; ++i) w += e;
        return w + "...";
    }());
}

// A peer's word or body is quoted whole within its size, else by its excerpt and the
// length of the whole.
TEST(Text, PeerTextsAreQuotedByTheirExcerptAndLength) {
    struct Case {
        std::string text;
        bool body;
        std::string want;
    };
    const std::string e = "\xC3\xA9";  // two bytes
    const std::vector<Case> cases = {
        {"exploded", false, "exploded"},
        {std::string(200, 'w'), false, std::string(200, 'w')},
        {std::string(201, 'w'), false, std::string(200, 'w') + "... (201 bytes)"},
        {std::string(199, 'w') + e, false, std::string(199, 'w') + "... (201 bytes)"},
        {std::string(5'000'000, 'w'), false, std::string(200, 'w') + "... (5000000 bytes)"},
        {"bad\xFF", false, "bad\xEF\xBF\xBD"},  // lossily decoded
        {"", true, ""},
        {std::string(4096, 'b'), true, std::string(4096, 'b')},
        {std::string(5'000'000, 'b'), true, std::string(4096, 'b') + "... (5000000 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.body ? quote_body(c.text) : quote_word(c.text), c.want) << c.text.size() << " " << c.body;
}
