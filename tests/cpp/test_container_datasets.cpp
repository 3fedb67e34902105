// A task dataset spec: its two JSON forms with the reader's texts, and the
// rules that check, merge and pick splits and fold seeds.
#include "core/container/datasets.hpp"
#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace orvex;
using orvex::container::datasets::TaskDatasetSpec;
namespace ds = orvex::container::datasets;
using orvex::test::read_error;

namespace {

// Builds dataset specs in memory or reads them from JSON, then checks what the reader, the writer
// and the split and seed rules make of them. The builder fixes the id "ds" and the name "Dataset",
// which is why those words turn up in the expected JSON and error texts, and leaves version,
// cardinality and description for a test to set. The tests share no state, so their order does not
// matter. Failures come back as values whose kind and message are compared exactly.
TaskDatasetSpec spec(std::vector<std::string> splits = {}, std::optional<std::string> default_split = std::nullopt) {
    TaskDatasetSpec s;
    s.id = "ds";
    s.name = "Dataset";
    s.splits = std::move(splits);
    s.default_split = std::move(default_split);
    return s;
}

TEST(ContainerDatasetsSpec, ReadsBothFormsWithTheReadersTexts) {
    using orvex::test::check_reads;
    auto r = &read_error<TaskDatasetSpec>;
    // The expected text "<read>" marks input that is accepted. In the array form position decides
    // the field: id, name, version, splits, default_split, cardinality, description. Only the
    // first two must be there, so one element fails and so does an eighth. Null is accepted for an
    // optional field such as version but refused for splits, which may only be left out or empty.
    // 9223372036854775808 is one more than the largest signed 64-bit value.
    check_reads({
        {r, R"({"id": "a", "name": "b"})", "<read>"},
        {r, R"({"id": "a", "name": "b", "splits": ["x"], "cardinality": 3, "other": {"any": 1}})", "<read>"},
        {r, R"({"name": "b"})", "missing field `id`"},
        {r, R"({})", "missing field `id`"},
        {r, R"({"id": "a"})", "missing field `name`"},
        {r, R"({"id": null, "name": "b"})", "invalid type: null, expected a string"},
        {r, R"({"id": "a", "name": "b", "splits": null})", "invalid type: null, expected a sequence"},
        {r, R"({"id": "a", "name": "b", "splits": ["x", 1]})", "invalid type: integer `1`, expected a string"},
        {r, R"({"id": "a", "name": "b", "cardinality": 3.0})", "invalid type: floating point `3.0`, expected i64"},
        {r, R"({"id": "a", "name": "b", "cardinality": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {r, R"({"id": "a", "name": "b", "version": 1})", "invalid type: integer `1`, expected a string"},
        {r, R"(["a", "b"])", "<read>"},
        {r, R"(["a", "b", null, ["s"], "s", 5, "d"])", "<read>"},
        {r, R"(["a"])", "invalid length 1, expected struct TaskDatasetSpec with 7 elements"},
        {r, R"(["a", "b", null, [], null, null, null, 8])", "invalid length 8, expected fewer elements in array"},
        {r, R"("a")", "invalid type: string \"a\", expected struct TaskDatasetSpec"},
    });
    // A short array leaves its trailing fields just as absent keys do in the object form.
    EXPECT_EQ(orvex::test::read_ok<TaskDatasetSpec>(R"(["a", "b"])"),
              orvex::test::read_ok<TaskDatasetSpec>(R"({"id": "a", "name": "b"})"));
    auto full = orvex::test::read_ok<TaskDatasetSpec>(R"(["a", "b", "v1", ["s"], "s", -5, "d"])");
    EXPECT_EQ(full.version, "v1");
    EXPECT_EQ(full.cardinality, -5);
    EXPECT_EQ(full.description, "d");
}

TEST(ContainerDatasetsSpec, WritesAllSevenKeysInOrder) {
    // The whole text is compared, so key order and spacing count, and an absent optional must
    // appear as null rather than be dropped.
    EXPECT_EQ(record::to_json_text(spec()),
              R"({"id":"ds","name":"Dataset","version":null,"splits":[],"default_split":null,"cardinality":null,"description":null})");
    TaskDatasetSpec s = spec({"train"}, "train");
    // An empty version is present, not absent, and must survive the round trip as such.
    s.version = "";
    s.cardinality = std::numeric_limits<std::int64_t>::min();
    auto back = record::read<TaskDatasetSpec>(record::to_value(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(ContainerDatasetsSpec, ValidateHoldsTheDefaultSplitToNonEmptySplits) {
    EXPECT_TRUE(spec().validate());
    // With no splits listed there is nothing to hold the default against, so any name passes.
    EXPECT_TRUE(spec({}, "anything").validate());
    EXPECT_TRUE(spec({"train", "test"}).validate());
    EXPECT_TRUE(spec({"train", "test"}, "test").validate());
    // Matching is exact in case and spacing, and an empty default still counts as provided.
    for (const char* bad : {"valid", "TEST", "", "test "}) {
        auto r = spec({"train", "test"}, bad).validate();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(r.error().message(), "default_split must be one of splits when provided");
    }
}

TEST(ContainerDatasetsSpec, MergeTakesTheOverridesNonEmptyAndPresentFields) {
    TaskDatasetSpec base = spec({"x", "y"}, "x");
    base.version = "v1";
    base.cardinality = 10;
    base.description = "base";

    TaskDatasetSpec over;  // empty id, name and splits; nothing present
    EXPECT_EQ(base.merge_with(over), base);

    // Version is optional, so an empty string is present and replaces "v1". The id is a plain
    // string, where empty means keep the base's.
    over.version = "";
    over.splits = {"a"};
    over.name = "Other";
    TaskDatasetSpec merged = base.merge_with(over);
    EXPECT_EQ(merged.id, "ds");
    EXPECT_EQ(merged.name, "Other");
    EXPECT_EQ(merged.version, "");
    // The lists are not joined: {"x", "y"} overridden by {"a"} leaves only "a".
    EXPECT_EQ(merged.splits, std::vector<std::string>{"a"});
    EXPECT_EQ(merged.default_split, "x");  // not validated: "x" is not among the new splits
    EXPECT_EQ(merged.cardinality, 10);

    over.id = "other-id";
    over.default_split = "a";
    // Zero is a present value and must replace 10; a merge that tested for non-zero would keep the
    // base's.
    over.cardinality = 0;
    over.description = "";
    merged = base.merge_with(over);
    EXPECT_EQ(merged.id, "other-id");
    EXPECT_EQ(merged.default_split, "a");
    EXPECT_EQ(merged.cardinality, 0);
    EXPECT_EQ(merged.description, "");
    EXPECT_EQ(base.version, "v1");  // the inputs stay as they were
    EXPECT_EQ(over.version, "");
}

TEST(ContainerDatasetsSpec, EnsureSplitPicksAndChecksTheSplit) {
    struct Case {
        std::vector<std::string> splits;
        std::optional<std::string> default_split, split;
        std::string result;  // the split, or "!" and the error's message
    };
    // A requested split wins over the default, and the default is checked only when it is used:
    // with splits {"train"} and default "other", asking for "train" succeeds while asking for
    // nothing fails. Without splits any request is taken as it is, even an empty one, and
    // "default" is the last resort.
    const std::vector<Case> cases = {
        {{"train", "test"}, {}, "test", "test"},
        {{"train", "test"}, {}, "TEST", "!Unknown split 'TEST' for dataset ds"},
        {{"train", "test"}, {}, {}, "!split must be provided for dataset ds"},
        {{"train", "test"}, "train", {}, "train"},
        {{"train", "test"}, "train", "test", "test"},
        // A default split outside the splits is refused here too (the check of validate).
        {{"train"}, "other", {}, "!default_split must be one of splits when provided"},
        {{"train"}, "other", "train", "train"},
        {{}, {}, {}, "default"},
        {{}, "dev", {}, "dev"},
        {{}, "dev", "anything at all", "anything at all"},
        {{}, {}, "", ""},
    };
    for (const auto& c : cases) {
        auto r = ds::ensure_split(spec(c.splits, c.default_split), c.split);
        // An empty expected result has no marker, so the last case goes to the success branch.
        if (c.result.starts_with('!')) {
            ASSERT_FALSE(r) << c.result;
            EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(r.error().message(), c.result.substr(1));
        } else {
            ASSERT_TRUE(r) << c.result << ": " << r.error().to_string();
            EXPECT_EQ(*r, c.result);
        }
    }
}

TEST(ContainerDatasetsSpec, NormaliseSeedCoversTheWholeRange) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The magnitude is taken before the remainder: 7 % 5 = 2, where a floored modulo of -7 would
    // give 3.
    EXPECT_EQ(ds::normalise_seed(-7, 5), 2u);
    // A zero or negative cardinality sets no bound, which also keeps zero from being a divisor.
    EXPECT_EQ(ds::normalise_seed(7, 0), 7u);
    EXPECT_EQ(ds::normalise_seed(7, -3), 7u);
    EXPECT_EQ(ds::normalise_seed(-7, std::nullopt), 7u);
    EXPECT_EQ(ds::normalise_seed(0, 1), 0u);
    EXPECT_EQ(ds::normalise_seed(kMax, kMax), 0u);
    // The magnitude 2^63 does not fit in a signed 64-bit integer, so it has to be formed in
    // unsigned arithmetic; negating the minimum as signed would overflow.
    EXPECT_EQ(ds::normalise_seed(kMin, std::nullopt), std::uint64_t{1} << 63);
    EXPECT_EQ(ds::normalise_seed(kMin, kMax), 1u);  // 2^63 = (2^63 - 1) + 1
    EXPECT_EQ(ds::normalise_seed(kMin, 10), 8u);    // 9223372036854775808 % 10
    EXPECT_EQ(ds::normalise_seed(kMin, kMin), std::uint64_t{1} << 63);  // no positive cardinality
}

}  // namespace
