// A task dataset spec: a JSON text that reads as a spec (object or
// positional form) is written by each of the record kit's writers, and each written
// form reads back as the same spec. On every spec read: validate and ensure_split agree
// with each other and with the splits, merge_with keeps or takes each field by its
// rule, and a seed folded into a positive cardinality lands below it.
#include "core/container/datasets.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "record_round_trip.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
namespace ds = orvex::container::datasets;
using ds::TaskDatasetSpec;

bool has(const TaskDatasetSpec& s, const std::string& split) {
    return std::find(s.splits.begin(), s.splits.end(), split) != s.splits.end();
}

void check_rules(const TaskDatasetSpec& s) {
    const bool valid = s.validate().has_value();
    FUZZ_CHECK(valid == (!s.default_split || s.splits.empty() || has(s, *s.default_split)));

    // Without a split: the default (held to the splits), or "default" without splits.
    auto picked = ds::ensure_split(s, std::nullopt);
    if (s.splits.empty()) {
        FUZZ_CHECK(picked && *picked == s.default_split.value_or("default"));
    } else {
        FUZZ_CHECK(picked.has_value() == (s.default_split.has_value() && valid));
        if (picked) FUZZ_CHECK(has(s, *picked));
    }
    // With a split: any one without splits, else exactly one of them.
    for (const std::string& given : {std::string("train"), s.splits.empty() ? std::string() : s.splits.back()}) {
        auto r = ds::ensure_split(s, given);
        FUZZ_CHECK(r.has_value() == (s.splits.empty() || has(s, given)));
        if (r) FUZZ_CHECK(*r == given);
    }

    // Merging with itself changes nothing; with an empty override neither.
    FUZZ_CHECK(s.merge_with(s) == s);
    FUZZ_CHECK(s.merge_with(TaskDatasetSpec{}) == s);
    const TaskDatasetSpec over = TaskDatasetSpec{}.merge_with(s);
    FUZZ_CHECK(over.version == s.version && over.splits == s.splits && over.cardinality == s.cardinality);

    if (s.cardinality) {
        for (std::int64_t seed : {std::int64_t{0}, std::int64_t{-1}, *s.cardinality, INT64_MIN, INT64_MAX}) {
            const std::uint64_t n = ds::normalise_seed(seed, s.cardinality);
            if (*s.cardinality > 0) FUZZ_CHECK(n < static_cast<std::uint64_t>(*s.cardinality));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    auto first = orvex::fuzz::check_round_trip<TaskDatasetSpec>(*v);
    if (!first) return 0;
    const std::string text = record::to_json_text(*first);
    auto parsed = json::parse(text);
    FUZZ_CHECK(parsed && parsed->is_object() && parsed->size() == 7, text);
    check_rules(*first);
    return 0;
}
