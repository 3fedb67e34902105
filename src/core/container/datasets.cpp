/*
 * Holds the rules for dataset descriptions: which split a request gets, how two descriptions
 * combine, and how a signed seed becomes an index. Validation and split choice share has_split and
 * one error text, so both refuse a stray default split alike.
 */
#include "core/container/datasets.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvex::container::datasets {

namespace {

constexpr std::string_view default_split_outside = "default_split must be one of splits when provided";

bool has_split(const TaskDatasetSpec& spec, std::string_view split) {
    return std::find(spec.splits.begin(), spec.splits.end(), split) != spec.splits.end();
}

}  // namespace

// An empty splits list means no restriction, so a default split then passes whatever its name.
Result<void> TaskDatasetSpec::validate() const {
    if (!default_split || splits.empty() || has_split(*this, *default_split)) return {};
    return std::unexpected(CoreError::invalid_input(std::string(default_split_outside)));
}

// Works field by field: a value set in other wins, an unset or empty one falls back, so other
// cannot clear a field. Splits are replaced whole, not united, and the result is not validated.
TaskDatasetSpec TaskDatasetSpec::merge_with(const TaskDatasetSpec& other) const {
    TaskDatasetSpec out;
    out.id = other.id.empty() ? id : other.id;
    out.name = other.name.empty() ? name : other.name;
    out.version = other.version ? other.version : version;
    out.splits = other.splits.empty() ? splits : other.splits;
    out.default_split = other.default_split ? other.default_split : default_split;
    out.cardinality = other.cardinality ? other.cardinality : cardinality;
    out.description = other.description ? other.description : description;
    return out;
}

Result<std::string> ensure_split(const TaskDatasetSpec& spec, const std::optional<std::string>& split) {
    if (spec.splits.empty()) {
        if (split) return *split;
        return spec.default_split.value_or("default");
    }
    // A requested split is judged on its own; the default is not looked at, even if it lies
    // outside the splits.
    if (split) {
        if (has_split(spec, *split)) return *split;
        return std::unexpected(
            CoreError::invalid_input(fmt::format("Unknown split '{}' for dataset {}", *split, spec.id)));
    }
    if (!spec.default_split)
        return std::unexpected(CoreError::invalid_input(fmt::format("split must be provided for dataset {}", spec.id)));
    // The default split is held to the splits here too, as validate() holds it: a spec
    // read from a caller was never validated.
    if (!has_split(spec, *spec.default_split))
        return std::unexpected(CoreError::invalid_input(std::string(default_split_outside)));
    return *spec.default_split;
}

std::uint64_t normalise_seed(std::int64_t seed, std::optional<std::int64_t> cardinality) {
    // The magnitude in unsigned arithmetic: -(INT64_MIN) is 2^63, which fits.
    const std::uint64_t magnitude =
        seed < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(seed) : static_cast<std::uint64_t>(seed);
    // Seed -7 with cardinality 5 gives 7 % 5 = 2, the same as seed 7. The test for a positive
    // cardinality prevents division by zero; without one the magnitude is returned whole.
    if (cardinality && *cardinality > 0) return magnitude % static_cast<std::uint64_t>(*cardinality);
    return magnitude;
}

}  // namespace orvex::container::datasets
