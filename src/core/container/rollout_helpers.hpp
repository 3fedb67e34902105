// The rollout response a task container sends back at the end of a rollout, built
// from what it knows then, with default metrics filled in.
#pragma once

#include "core/container/types.hpp"
#include "core/data/artifacts.hpp"
#include "core/data/enums.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvex::container::rollout_helpers {

// The response for `request` (only its trace correlation id is used): metrics from
// {"outcome_reward": the reward (0 when not finite)} with the entries of `reward_info`
// (when an object) laid over it and, unless given, "outcome_objectives" {"reward": the
// reward argument}; the inference URL given, else a string "inference_url" of the
// policy configuration object; trace, artifacts, status and detail as given. Metrics
// that do not read as RolloutMetrics: InvalidInput with the reader's text.
Result<types::RolloutResponse> build_rollout_response(
    const types::RolloutRequest& request, double outcome_reward, std::optional<std::string> inference_url,
    std::optional<json::Value> trace, const std::optional<json::Value>& policy_config,
    std::optional<std::vector<data::artifacts::Artifact>> artifact,
    std::optional<data::enums::SuccessStatus> success_status, std::optional<std::string> status_detail,
    const std::optional<json::Value>& reward_info);

}  // namespace orvex::container::rollout_helpers
