/*
 * Reads the service's status words and create-job answers into the API's types, and names statuses
 * for display. Unknown words give nullopt, while a bad answer gives the record reader's error.
 */
#include "core/api/types.hpp"

#include "core/base/text.hpp"

namespace orvex::api::types {

std::optional<PolicyJobStatus> parse_policy_job_status(std::string_view text) {
    const std::string word = text::to_lower(text);
    if (word == "canceled") return PolicyJobStatus::Cancelled;
    return record::enum_from_word<PolicyJobStatus>(word);
}

// The switch has no default; a value outside the enumerators falls through to an empty view.
std::string_view status_debug_name(PolicyJobStatus s) {
    switch (s) {
        case PolicyJobStatus::Pending: return "Pending";
        case PolicyJobStatus::Queued: return "Queued";
        case PolicyJobStatus::Running: return "Running";
        case PolicyJobStatus::Paused: return "Paused";
        case PolicyJobStatus::Succeeded: return "Succeeded";
        case PolicyJobStatus::Failed: return "Failed";
        case PolicyJobStatus::Cancelled: return "Cancelled";
    }
    return {};
}

// Repeated keys are checked first, on the parse result, which records them beside the value.
record::ReadResult<JobSubmitResponse> read_submit_response(const json::Parsed& parsed) {
    if (auto st = record::check_repeated_fields<JobSubmitResponse>(parsed); !st) return std::unexpected(st.error());
    const json::Value& answer = parsed.value;
    // The key's presence decides, not its value: {"job_id": null, "id": "a"} does not fall back to
    // `id`.
    if (answer.is_object() && !answer.contains("job_id")) {
        if (auto id = answer.find("id"); id != answer.end()) {
            // `id` stands for `job_id` here, and is refused when given twice as that is.
            for (const auto& dup : parsed.duplicate_keys)
                if (dup.depth == 1 && dup.key == "id") return std::unexpected(record::duplicate_field("job_id"));
            // Only the id is carried over, under the name the reader expects, so a wrongly typed
            // `id` is reported against `job_id`.
            json::Value renamed = json::Value::object();
            renamed["job_id"] = *id;
            return record::read<JobSubmitResponse>(renamed);
        }
    }
    return record::read<JobSubmitResponse>(answer);
}

}  // namespace orvex::api::types
