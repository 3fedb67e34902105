/*
 * Finds a trace correlation id in an inference URL, and gives the edit-node templates of the
 * header a plain JSON interface. The lookup parses the URL, walks its path from the end and turns
 * to the query only when no segment matches. The JSON functions each build a node tree over their
 * inputs and turn it into a value with edit::to_json before returning, so the inputs need to live
 * only for the call. Validation does not run the lookup itself: a caller extracts the id first and
 * passes in the result.
 */
#include "core/container/trace_helpers.hpp"

#include "core/base/datetime.hpp"
#include "core/base/url.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>

namespace orvex::container::trace_helpers {
namespace {

// The prefixes are case-sensitive, and nothing is required after them: "trace_" alone counts as an
// id.
bool is_trace_id_segment(std::string_view s) {
    return s.starts_with("trace_") || s.starts_with("cid_") || s.starts_with("eval_");
}

std::optional<url::Url> parse_trace_inference_url(std::string_view text) {
    if (auto u = url::Url::parse(text)) return std::move(*u);
    std::string retry;
    if (text.starts_with("/")) retry = "http://localhost" + std::string(text);
    else if (text.find("://") != std::string_view::npos) return std::nullopt;
    else retry = "http://" + std::string(text);
    if (auto u = url::Url::parse(retry)) return std::move(*u);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_trace_correlation_id(std::optional<std::string_view> inference_url) {
    if (!inference_url || text::is_blank(*inference_url)) return std::nullopt;
    const auto u = parse_trace_inference_url(text::trim(*inference_url));
    if (!u) return std::nullopt;

    // The id nearest the end of the path (escapes kept as the URL keeps them).
    const std::string path = u->path();
    // A view into the local path string, which is why a match is copied into a new string on
    // return.
    std::string_view rest = path;
    // Each pass cuts the last segment and its slash, so the loop ends. For "/trace_a/cid_b/chat"
    // it tests "chat", then returns "cid_b" without reaching "trace_a". Empty segments from
    // doubled or trailing slashes are skipped.
    while (!rest.empty()) {
        const auto slash = rest.rfind('/');
        const std::string_view segment = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (!segment.empty() && is_trace_id_segment(segment)) return std::string(segment);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(0, slash);
    }
    // The order of the pairs decides, not the order of the key names here: "trace=a&cid=b" gives
    // "a". The value is returned untrimmed.
    for (auto& [key, value] : u->query_pairs())
        if ((key == "cid" || key == "trace" || key == "trace_correlation_id") && !text::is_blank(value)) return value;
    return std::nullopt;
}

std::string missing_trace_id_message(std::optional<std::string_view> inference_url) {
    return fmt::format(
        "CRITICAL: Cannot extract trace_correlation_id!\n\nID: UNKNOWN\nInference URL: {}\n\nChecked:\n"
        "1. inference_url path segments\n2. inference_url query params\n\n"
        "Container CANNOT proceed without trace_correlation_id.\n"
        "This indicates the RL trainer is not sending it correctly.\n\n"
        "See monorepo/trace_creation_and_judgement.txt 'Fatal Guards' section.\n",
        inference_url ? *inference_url : std::string_view("NOT_SET"));
}

Result<std::optional<std::string>> validate_trace_correlation_id(std::optional<std::string_view> trace_correlation_id,
                                                                 std::optional<std::string_view> inference_url,
                                                                 bool fatal) {
    // A present id wins before `fatal` or the URL is looked at; the URL serves only the error
    // text.
    if (is_present_id(trace_correlation_id)) return std::string(*trace_correlation_id);
    if (fatal) return std::unexpected(CoreError::invalid_input(missing_trace_id_message(inference_url)));
    // Success with an empty optional, so a caller must test the inner value as well as the result.
    return std::optional<std::string>();
}

std::string trace_timestamp_now() { return datetime::to_rfc3339_offset(datetime::UtcTime::now()); }

std::string new_session_id() { return utils::random_uuid(); }

// `messages` is a reference and so cannot be absent, but a value that is not an array is recorded
// as an empty list. Without a session id each call makes a new one, so two calls with equal input
// differ.
json::Value build_trace_payload(const json::Value& messages, const json::Value* response,
                                std::optional<std::string_view> trace_correlation_id,
                                std::optional<std::string_view> session_id, const json::Value* metadata) {
    return edit::to_json(build_trace_payload_node(&messages, response, trace_correlation_id, session_id, metadata));
}

json::Value build_trajectory_trace(const json::Value& messages, const json::Value* response,
                                   std::optional<std::string_view> trace_correlation_id,
                                   std::optional<std::string_view> session_id, const json::Value* metadata) {
    return build_trace_payload(messages, response, trace_correlation_id, session_id, metadata);
}

// Null `messages` or `llm_response` are accepted and recorded as an empty list and an empty
// object. A response that already has a non-empty event history comes back as an equal copy.
json::Value include_event_history_in_response(const json::Value& response, const json::Value* messages,
                                              const json::Value* llm_response, std::string_view run_id,
                                              std::optional<std::string_view> trace_correlation_id) {
    return edit::to_json(include_event_history_node(response, messages, llm_response, run_id, trace_correlation_id));
}

json::Value include_event_history_in_trajectories(const json::Value& response,
                                                  const json::Value* messages_by_trajectory,
                                                  const json::Value* responses_by_trajectory, std::string_view run_id,
                                                  std::optional<std::string_view> trace_correlation_id) {
    return edit::to_json(include_event_history_in_trajectories_node(response, messages_by_trajectory,
                                                                    responses_by_trajectory, run_id,
                                                                    trace_correlation_id));
}

// Existing ids are kept even when they differ: with "cid_1" at the top level, adding "cid_2"
// changes nothing there, and verifying for "cid_2" then fails.
json::Value include_trace_correlation_id_in_response(const json::Value& response,
                                                     std::optional<std::string_view> trace_correlation_id) {
    return edit::to_json(include_trace_correlation_id_node(response, trace_correlation_id));
}

// A response without a trace object fails even after the id was added at the top level, because
// adding the id does not create a trace.
bool verify_trace_correlation_id_in_response(const json::Value& response, std::optional<std::string_view> expected) {
    return verify_trace_correlation_id_of(response, expected);
}

}  // namespace orvex::container::trace_helpers
