/*
 * Assembles the metrics as loose JSON first and has the types module's reader turn them into the
 * typed form, so the response is filled in only after that reading succeeds.
 */
#include "core/container/rollout_helpers.hpp"

#include <cmath>
#include <utility>

namespace orvex::container::rollout_helpers {

Result<types::RolloutResponse> build_rollout_response(
    const types::RolloutRequest& request, double outcome_reward, std::optional<std::string> inference_url,
    std::optional<json::Value> trace, const std::optional<json::Value>& policy_config,
    std::optional<std::vector<data::artifacts::Artifact>> artifact,
    std::optional<data::enums::SuccessStatus> success_status, std::optional<std::string> status_detail,
    const std::optional<json::Value>& reward_info) {
    // A reward that is not a finite number counts as the integer 0.
    const json::Value reward = std::isfinite(outcome_reward) ? json::Value(outcome_reward) : json::Value(0);
    json::Value metrics = json::Value::object();
    metrics["outcome_reward"] = reward;
    // Overlaying after the default lets the caller's entries win: reward 0.5 with reward_info
    // {"outcome_reward": 1.0} leaves outcome_reward at 1.0, while a defaulted outcome_objectives
    // still holds 0.5.
    if (reward_info && reward_info->is_object())
        for (const auto& [key, value] : reward_info->items()) metrics[key] = value;
    if (!metrics.contains("outcome_objectives")) metrics["outcome_objectives"] = json::Value{{"reward", reward}};

    auto read = types::read_rollout_metrics(metrics);
    if (!read) return std::unexpected(CoreError::invalid_input(std::move(read.error().message)));

    // The configuration is consulted only when no URL was passed; an empty string counts as passed
    // and stays. A configured value that is not a string leaves the URL unset.
    if (!inference_url && policy_config && policy_config->is_object())
        if (const json::Value* url = json::find(*policy_config, "inference_url"); url && url->is_string())
            inference_url = url->get<std::string>();

    types::RolloutResponse response;
    response.trace_correlation_id = request.trace_correlation_id;
    response.reward_info = std::move(*read);
    response.trace = std::move(trace);
    response.artifact = std::move(artifact);
    response.inference_url = std::move(inference_url);
    response.success_status = success_status;
    response.status_detail = std::move(status_detail);
    return response;
}

}  // namespace orvex::container::rollout_helpers
