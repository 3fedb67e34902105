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
