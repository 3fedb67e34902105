// The body of a prompt-learning job submission, built from a configuration, an
// optional task URL and an optional overrides object.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::orchestration {

// {algorithm, auto_start, config_body, metadata, overrides} and the container URL (empty
// when the job runs by container_id alone). The overrides patch is applied first; the
// URL, the algorithm and the seed checks then work on the patched configuration.
// Reads CONTAINER_URL (blank counts as absent). Errors are Validation; overrides whose
// dotted keys would nest the configuration deeper than kMaxNesting are refused.
Result<std::pair<json::Value, std::string>> build_prompt_learning_payload(const json::Value& config,
                                                                        const std::optional<std::string>& task_url,
                                                                        const std::optional<json::Value>& overrides);

// The prompt-learning table of `config`, wrapping a configuration without one.
Result<json::Value*> prompt_learning_section_mut(json::Value& config);
// Fills mipro's seed pools from the table level and requires the bootstrap and online
// pools; a null pool counts as absent.
Result<void> normalize_mipro(json::Value& table);
// Writes `value` under `key` when one is given and the key is absent or null.
void set_if_missing(json::Value& object, std::string_view key, std::optional<json::Value> value);
// The API base of a backend URL: suffixes "/", "/api" and "/v1" stripped from its path
// until none is left (a host named api stays), then "/api" appended.
std::string ensure_api_base(std::string_view base);

}  // namespace orvex::orchestration
