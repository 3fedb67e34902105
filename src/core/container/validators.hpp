// Checks and normalisation of the URLs a task container is given, and the check of a
// rollout response for RL training.
#pragma once

#include "core/container/json_edit.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::validators {

// A task-container URL: it must parse and be http or https. The URL's text, with the
// trailing "/" of its path removed when nothing follows the path (a query or fragment
// is kept as it is).
Result<std::string> validate_container_url(std::string_view url);

// The chat-completions endpoint for an inference URL (`url`, or `default_url` when it
// is absent or blank). A trace id query that had an endpoint path glued to it
// ("?cid=trace_1/v1/chat/completions") is taken apart first; any other query is kept as
// it is. Fails only for a text that is not a URL.
Result<std::string> normalize_inference_url(std::optional<std::string_view> url, std::string_view default_url);

// The default inference endpoint: OpenAI's public chat-completions endpoint.
std::string_view default_inference_url();

// ---------------------------------------------------------------- rollout responses for RL

inline constexpr std::string_view kMissingTraceId =
    "Missing trace_correlation_id (top-level or trace.metadata). RL trainer requires this to link traces.";
inline constexpr std::string_view kMissingEventHistory =
    "trace.event_history is missing or empty. Return a v3/v4 trace or provide inference_url for hydration.";
inline constexpr std::string_view kMissingInferenceUrl =
    "inference_url is missing. RL trainer needs this to hydrate traces when event_history is absent.";

// The event history of a trace: `trace.event_history`, or, only when `trace` has no such
// key, `trace.session_trace.event_history`; present when it is a non-empty array.
template <class V>
bool has_event_history(const V* trace) {
    if (!trace || !trace->is_object()) return false;
    if (const V* history = edit::member(*trace, "event_history")) return edit::non_empty_array_of(history) != nullptr;
    return edit::non_empty_array_of(edit::member(edit::member(*trace, "session_trace"), "event_history")) != nullptr;
}

namespace detail {
std::string inference_url_without_cid(std::string_view url);
}  // namespace detail

// What keeps a rollout response from RL training, in a fixed order; empty when nothing.
template <class V>
std::vector<std::string> validate_rollout_response_for_rl_of(const V& payload) {
    std::vector<std::string> problems;
    const V* trace = edit::member(payload, "trace");
    const V* id = edit::member(payload, "trace_correlation_id");
    if (!id && trace) id = edit::member(edit::member(*trace, "metadata"), "trace_correlation_id");
    const auto id_text = edit::string_of(id);
    if (!id_text || text::is_blank(*id_text)) problems.emplace_back(kMissingTraceId);

    if (has_event_history(trace)) return problems;
    problems.emplace_back(kMissingEventHistory);
    const V* url = edit::member(payload, "inference_url");
    if (!url) problems.emplace_back(kMissingInferenceUrl);
    else if (!url->is_string())
        problems.push_back("inference_url must be a string, got: " + std::string(json::kind_name(url->type(), json::KindWords::json)));
    else if (edit::text(*url).find("?cid=") == std::string_view::npos)
        problems.push_back(detail::inference_url_without_cid(edit::text(*url)));
    return problems;
}

std::vector<std::string> validate_rollout_response_for_rl(const json::Value& payload);

}  // namespace orvex::container::validators
