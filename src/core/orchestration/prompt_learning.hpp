// Prompt-learning configuration as JSON values: TOML loading, merging and updating,
// setting precedence, seeds and splits, termination limits, seed candidates and the
// expansion of minimal configurations. Every operation is pure; only `load_toml`
// reads a file.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::orchestration {

// ---------------------------------------------------------------- TOML

// The deepest nesting of tables and arrays a configuration may have (the Python value
// bridge's bound): a TOML document nesting deeper is refused as a TOML error, and the
// builder refuses overrides that would nest the configuration deeper.
inline constexpr std::size_t kMaxNesting = 256;

// The largest TOML document that is read or parsed. The parser's tree costs 30 to 50
// times the text's size and the JSON value built from it 10 to 20 more, so the bound
// keeps the largest document's peak near 300 MB (configurations are a few KB).
inline constexpr std::size_t kMaxTomlBytes = std::size_t{4} << 20;

// Reads the file (UTF-8) and parses it. Errors: Config "failed to read TOML file: {}",
// "failed to parse TOML: {}", "invalid float value"; a file of more than kMaxTomlBytes
// is refused as unreadable, before it is read.
Result<json::Value> load_toml(const std::string& path);
// Parses TOML text into an object. Date-times become their text form ("Z" for an offset
// written Z or z, otherwise "+hh:mm"/"-hh:mm"); a non-finite float anywhere fails the
// whole document with "invalid float value". A text of more than kMaxTomlBytes fails
// with "failed to parse TOML: ..." before it is parsed.
Result<json::Value> parse_toml(std::string_view content);

// ---------------------------------------------------------------- merging

// Recursive merge: objects merge key by key, anything else replaces `base`.
void deep_merge(json::Value& base, const json::Value& overrides);
// Recursive update that understands dotted keys ("a.b.c" addresses nested tables); a
// non-object `overrides` leaves `base` unchanged.
void deep_update(json::Value& base, const json::Value& overrides);
// Every key of `overrides` (depth first, in key order) must exist in `base`; the first
// missing one fails with Config "unknown config key: {path}".
Result<void> validate_overrides(const json::Value& base, const json::Value& overrides, std::string_view prefix = {});

// The deepest level at which `deep_update` with these overrides can place a value (the
// entries of the top object are level 1; a dotted key reaches one level per segment).
// An upper bound: keys inside arrays count their dots too. 0 for a non-object. Walks
// without recursion.
std::size_t update_depth(const json::Value& overrides);

struct ResolvedConfigValue {
    std::optional<std::string> value;
    std::optional<std::string> cli_value;
    std::optional<std::string> config_value;
    bool cli_overrides_config = false;
};

// Command line, environment, configuration file, default: the first non-blank one
// (trimmed) wins.
ResolvedConfigValue resolve_config_value(const std::optional<std::string>& cli_value,
                                         const std::optional<std::string>& env_value,
                                         const std::optional<std::string>& config_value,
                                         const std::optional<std::string>& default_value);

// ---------------------------------------------------------------- seeds

// The most seeds a seed range or `total_seeds` may describe.
inline constexpr std::uint64_t kMaxSeedCount = 1'000'000;

// Seed ids from a free-form value (a text, a list of texts or {id} objects, an object's
// keys); never fails.
std::vector<std::string> resolve_seeds(const json::Value& value);
// Integer seeds from null, an array of integers or a range {start, end, step}. Errors
// are Validation; a range of more than kMaxSeedCount seeds is refused.
Result<std::vector<std::int64_t>> resolve_seed_spec(const json::Value& spec);
// The first round(n × ratio) seeds (at least one, at most n) and the rest.
std::pair<std::vector<std::string>, std::vector<std::string>> split_train_validation(
    const std::vector<std::string>& seeds, double train_ratio);
// The job's termination limits with their defaults, or nothing when `table` holds none
// of the limit keys.
std::optional<json::Value> build_termination_config(const json::Value& table);
// A hand-written GEPA seed candidate as a one-stage initial candidate.
Result<json::Value> gepa_candidate_to_initial_candidate(const json::Value& candidate);

// ---------------------------------------------------------------- expansion

struct ExpansionDefaults {
    std::string version;
    double train_ratio;
    // The training share as a whole percentage, for exact integer splits.
    std::int64_t train_percent;
    std::int64_t rollout_budget;
    std::int64_t rollout_max_concurrent;
    double mutation_rate;
    std::int64_t population_min;
    std::int64_t population_max;
    std::int64_t population_divisor;
    double crossover_rate;
    double selection_pressure;
    std::int64_t archive_multiplier;
    double pareto_eps;
    double feedback_fraction;
    std::int64_t eval_max_concurrent;
    double eval_timeout;
};

// The smallest Pareto set and feedback seed count the strict check accepts; the GEPA
// expansion keeps its Pareto set within them.
inline constexpr std::int64_t kMinParetoSetSize = 10;
inline constexpr std::int64_t kMinFeedbackSeeds = 3;

// Absent means "v1"; any other version fails with Config "unknown defaults version: {}".
Result<ExpansionDefaults> expansion_defaults(const std::optional<std::string>& version);

struct OptimizationDefaults {
    std::uint64_t population_size = 10;
    std::uint64_t generations = 5;
    double mutation_rate = 0.1;
    double crossover_rate = 0.7;
    std::uint64_t elite_count = 2;
    double train_ratio = 0.7;
    std::uint64_t max_rollouts = 100;
    std::uint64_t rollout_timeout_secs = 60;
    bool enable_caching = true;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using D = OptimizationDefaults;
        return fields("OptimizationDefaults", field("population_size", &D::population_size).required(),
                      field("generations", &D::generations).required(),
                      field("mutation_rate", &D::mutation_rate).required(),
                      field("crossover_rate", &D::crossover_rate).required(),
                      field("elite_count", &D::elite_count).required(),
                      field("train_ratio", &D::train_ratio).required(),
                      field("max_rollouts", &D::max_rollouts).required(),
                      field("rollout_timeout_secs", &D::rollout_timeout_secs).required(),
                      field("enable_caching", &D::enable_caching).required());
    }
};

// An object with "total_seeds" or "defaults_version" and neither "gepa" nor "mipro".
bool is_minimal_config(const json::Value& config);
Result<json::Value> expand_eval_config(const json::Value& minimal);
// The contents of a full `prompt_learning` table from a minimal GEPA configuration.
Result<json::Value> expand_gepa_config(const json::Value& minimal);
// `minimal` merged over the written defaults.
Result<json::Value> expand_config(const json::Value& minimal, const OptimizationDefaults& defaults);

}  // namespace orvex::orchestration
