// Candidate data of loosely shaped candidate events: the candidate program object with
// its per-seed rewards and normalised transformation, the candidate's prompt stages and
// its prompt rendered as one text. Pure functions over JSON values; none throws.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/orchestration/progress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::orchestration::event_extraction {

// A JSON integer in range; a float or a larger integer truncated toward zero and
// saturated (NaN gives 0); integer text ("+7", "-3"); nothing otherwise.
std::optional<std::int64_t> value_to_i64(const json::Value& value);
// A JSON number, or number text (which may give NaN or an infinity).
std::optional<double> value_to_f64(const json::Value& value);

// {"seed": seed, "reward": x} for a finite score; reward null with status "failed"
// for no score (or null) and "invalid" for any other score.
json::Value seed_reward_entry(std::int64_t seed, const json::Value* score);

// A list of replacements becomes {"text_replacements": list}; an object keeps its
// replacements and lineage keys (or stays as it is when it has none); anything else
// gives nothing.
std::optional<json::Value> normalize_transformation(const json::Value& transformation);

// The candidate program object (keys of the candidate program record; keys without a
// value are left out). The clock is read when no time stamp is given.
json::Value build_program_candidate(const json::Value& candidate, const std::optional<std::string>& candidate_id,
                                    const json::Value* seed_info, const json::Value* token_usage,
                                    std::optional<double> cost_usd, std::optional<std::int64_t> timestamp_ms);

// The candidate's stages from its genome, text replacements or messages; nothing when
// it has none, or a validation error when `require_stages` asks for them.
Result<std::optional<StageMap>> extract_stages_from_candidate(const json::Value& candidate, bool require_stages,
                                                              const std::optional<std::string>& candidate_id);

// The candidate's prompt as one text, possibly empty.
std::string extract_program_candidate_content(const json::Value& candidate);

// The chat messages and the text replacements of a candidate, wherever they stand.
std::vector<json::Value> collect_messages(const json::Value& candidate, const json::Value* object_map);
std::vector<json::Value> collect_text_replacements(const json::Value& candidate, const json::Value* object_map);

}  // namespace orvex::orchestration::event_extraction
