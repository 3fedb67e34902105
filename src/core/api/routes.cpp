/*
 * Builds request paths in layers: a version word and collection name form a base, an encoded id is
 * added as one segment, and a suffix may follow. The builders return plain strings and cannot
 * report a bad id, so check_path_id or check_job_id has to run before them. No state is shared
 * between calls.
 */
#include "core/api/routes.hpp"

#include "core/endpoints.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

namespace orvex::api::routes {

std::string_view version_word(ApiVersion v) { return v == ApiVersion::V1 ? "v1" : "v2"; }

// " V2 " gives V2, while "2" or "v1.0" gives nullopt.
std::optional<ApiVersion> parse_api_version(std::string_view text) {
    const std::string word = text::to_lower(text::trim(text));
    if (word == "v1") return ApiVersion::V1;
    if (word == "v2") return ApiVersion::V2;
    return std::nullopt;
}

std::string join_suffix(std::string_view suffix) {
    if (suffix.starts_with('/')) return std::string(suffix);
    return fmt::format("/{}", suffix);
}

namespace {
// Adds the separator itself, so `base` must not end in "/". An empty id would leave
// "/v1/offline/jobs/", which names no job.
std::string item_path(std::string base, std::string_view id) {
    base += '/';
    base += url::encode_path_segment(id);
    return base;
}
}  // namespace

// The helper's optional holds the refusal text, so a value here means failure and an empty one
// means the id is usable.
Result<void> check_path_id(std::string_view what, std::string_view id) {
    if (auto refusal = url::path_segment_id_refusal(what, id))
        return std::unexpected(CoreError::validation(std::move(*refusal)));
    return {};
}

Result<void> check_job_id(std::string_view job_id) { return check_path_id("job id", job_id); }

std::string offline_jobs_base(ApiVersion v) {
    return fmt::format("/{}/{}", version_word(v), endpoints::offline_jobs_collection);
}

std::string offline_job_path(std::string_view job_id, ApiVersion v) {
    return item_path(offline_jobs_base(v), job_id);
}

// Only the id is encoded: "a/b" with suffix "events" under V1 gives
// "/v1/offline/jobs/a%2Fb/events".
std::string offline_job_subpath(std::string_view job_id, std::string_view suffix, ApiVersion v) {
    return offline_job_path(job_id, v) + join_suffix(suffix);
}

std::string online_sessions_base(ApiVersion v) {
    return fmt::format("/{}/{}", version_word(v), endpoints::online_sessions_collection);
}

std::string online_session_path(std::string_view session_id, ApiVersion v) {
    return item_path(online_sessions_base(v), session_id);
}

std::string online_session_subpath(std::string_view session_id, std::string_view suffix, ApiVersion v) {
    return online_session_path(session_id, v) + join_suffix(suffix);
}

std::string policy_systems_base(ApiVersion v) {
    return fmt::format("/{}/{}", version_word(v), endpoints::policy_systems_collection);
}

std::string policy_system_path(std::string_view system_id, ApiVersion v) {
    return item_path(policy_systems_base(v), system_id);
}

}  // namespace orvex::api::routes
