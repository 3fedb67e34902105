// The description of a dataset that a task container serves, and the rules that pick a
// split and fold a seed into a dataset's range.
#pragma once

#include "core/errors.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::datasets {

struct TaskDatasetSpec {
    std::string id;
    std::string name;
    std::optional<std::string> version;
    std::vector<std::string> splits;
    std::optional<std::string> default_split;
    std::optional<std::int64_t> cardinality;  // the number of items
    std::optional<std::string> description;

    // Written with all seven keys (absent values as null, `splits` as a list).
    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = TaskDatasetSpec;
        return fields("TaskDatasetSpec", field("id", &R::id).required(), field("name", &R::name).required(),
                      field("version", &R::version), field("splits", &R::splits),
                      field("default_split", &R::default_split), field("cardinality", &R::cardinality),
                      field("description", &R::description));
    }

    // InvalidInput "default_split must be one of splits when provided" when a default
    // split is given, the splits are not empty and the default is none of them (exact,
    // byte for byte).
    Result<void> validate() const;

    // A new spec, field by field: `id`, `name` and `splits` of `other` when not empty,
    // the optional fields of `other` when present; otherwise this spec's. Not validated.
    TaskDatasetSpec merge_with(const TaskDatasetSpec& other) const;

    friend bool operator==(const TaskDatasetSpec&, const TaskDatasetSpec&) = default;
};

// The split to use:
//   splits not empty: a given split must be one of them ("Unknown split '{}' for
//   dataset {}"); without one the default split, which must be one of them too (the
//   check of `validate`), else "split must be provided for dataset {}";
//   splits empty: the given split unchecked, else the default split, else "default".
// The errors are InvalidInput.
Result<std::string> ensure_split(const TaskDatasetSpec& spec, const std::optional<std::string>& split);

// |seed|, or |seed| modulo `cardinality` when that is given and above 0. Defined for
// every seed: the smallest one's magnitude, 2^63, is returned as such (it has no
// signed 64-bit form), and with a cardinality the result is below it.
std::uint64_t normalise_seed(std::int64_t seed, std::optional<std::int64_t> cardinality);

}  // namespace orvex::container::datasets
