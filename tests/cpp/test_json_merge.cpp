/*
 * Checks how merge_json_map folds one JSON value into another, with either a Value or a bare
 * object map as target. Each test builds its target, merges, then compares dump text or inspects
 * entries directly. The expected strings list keys in sorted order, not insertion order.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

using orvex::json::dump;
using orvex::json::merge_json_map;
using orvex::json::Value;

TEST(JsonMerge, ObjectEntriesAreInsertedAndReplaceEqualKeys) {
    Value target = {{"a", 1}, {"keep", "x"}};
    // The braces around 1 and 2 give an array, while the nested pair under "c" gives an object.
    merge_json_map(target, Value{{"a", {1, 2}}, {"b", nullptr}, {"c", {{"d", true}}}});
    EXPECT_EQ(dump(target), R"({"a":[1,2],"b":null,"c":{"d":true},"keep":"x"})");
}

TEST(JsonMerge, NonObjectSourcesLeaveTheTargetUnchanged) {
    const Value sources[] = {Value::array({1, 2}), Value(nullptr), Value("text"), Value(3), Value(2.5),
                             Value(true), Value::array()};
    for (const Value& source : sources) {
        Value target = {{"a", 1}};
        merge_json_map(target, source);
        EXPECT_EQ(dump(target), R"({"a":1})") << dump(source);
    }
}

TEST(JsonMerge, MapTargetAndEmptySource) {
    Value::object_t target;
    target["z"] = 1;
    merge_json_map(target, Value::object());
    ASSERT_EQ(target.size(), 1u);
    merge_json_map(target, Value{{"y", 2}, {"z", "new"}});
    ASSERT_EQ(target.size(), 2u);
    // "y" was added after "z" but comes first, since iteration follows key order.
    EXPECT_EQ(target.begin()->first, "y");
    EXPECT_EQ(target["z"], "new");
}

TEST(JsonMerge, NullTargetBecomesAnObject) {
    Value target;
    merge_json_map(target, Value{{"k", 1}});
    EXPECT_EQ(dump(target), R"({"k":1})");
    // A non-object source must leave null as null, not turn it into an empty object.
    Value untouched;
    merge_json_map(untouched, Value::array({1}));
    EXPECT_TRUE(untouched.is_null());
}

TEST(JsonMerge, NumbersKeepTheirKind) {
    Value target = Value::object();
    // The "u" value is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
    // exactly.
    merge_json_map(target, Value{{"u", std::uint64_t{18446744073709551615ULL}}, {"n", std::int64_t{-5}}, {"f", 3.0}});
    EXPECT_TRUE(target["u"].is_number_unsigned());
    EXPECT_EQ(target["u"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE(target["n"].is_number_integer());
    EXPECT_TRUE(target["f"].is_number_float());
    EXPECT_EQ(dump(target), R"({"f":3.0,"n":-5,"u":18446744073709551615})");
}
