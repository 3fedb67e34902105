#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using orvex::json::dump;
using orvex::json::dump_pretty;
using orvex::json::format_float;
using orvex::json::format_float_positional;
using orvex::json::format_float_signed_exponent;
using orvex::json::Ordered;
using orvex::json::Value;

TEST(JsonFloat, PlacementTable) {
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.v), c.writer) << c.v;
        EXPECT_EQ(format_float_signed_exponent(c.v), c.signed_exp) << c.v;
        EXPECT_EQ(std::strtod(format_float(c.v).c_str(), nullptr), c.v) << "round trip " << c.v;
    }
}

TEST(JsonFloat, NonFiniteIsNullAndPositionalNeverUsesExponent) {
    EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(format_float_positional(1e20), "100000000000000000000.0");
    EXPECT_EQ(format_float_positional(1e-7), "0.0000001");
    EXPECT_EQ(format_float_positional(2.5), "2.5");
}

TEST(JsonWriter, CompactSortedNoWhitespace) {
    Value v = Value::parse(R"({"b":[1,2.0,-3,18446744073709551615],"a":null,"B":true})");
    EXPECT_EQ(dump(v), R"({"B":true,"a":null,"b":[1,2.0,-3,18446744073709551615]})");
}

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

TEST(JsonWriter, Pretty) {
    Value v = Value::parse(R"({"b":{"c":[1,{}]},"a":[]})");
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
        EXPECT_NE(r.error().message.front(), '[') << r.error().message;
    }
}

TEST(JsonParse, NestingIsBounded) {
    std::string deep(100000, '[');
    auto r = orvex::json::parse(deep + std::string(100000, ']'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "nesting too deep");
    std::string ok_depth = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(orvex::json::parse(ok_depth));
    EXPECT_FALSE(orvex::json::parse("[" + ok_depth + "]"));
    EXPECT_FALSE(orvex::json::parse(std::string(600, '{')));
}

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
    EXPECT_TRUE(orvex::json::parse_tracking_duplicates(R"({"a":{"k":1},"b":{"k":2}})")->duplicate_keys.empty());
}

TEST(JsonParse, NumbersBeyondTheFloatRangeAreRefused) {
    auto r = orvex::json::parse("[1e400]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "number overflow parsing '1e400'");
    EXPECT_FALSE(orvex::json::parse("-1e309"));
    EXPECT_TRUE(orvex::json::parse("1.7976931348623157e308"));
    EXPECT_EQ(orvex::json::parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ull);
}
