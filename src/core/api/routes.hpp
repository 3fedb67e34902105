// The versioned paths of the service's optimisation resources: offline jobs, online
// sessions and policy-optimisation systems. The paths are relative; the HTTP client
// joins them to the service's base URL.
//
// Ids are put into a path as one percent-encoded segment (url::encode_path_segment):
// an id that needs no encoding comes out unchanged, while "/", "?", "#", "%" or white
// space in an id cannot turn the path into another route. Suffixes of the sub-path
// builders are paths of their own and are appended as given.
#pragma once

#include "core/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::api::routes {

enum class ApiVersion : std::uint8_t { V1, V2 };

// "v1" / "v2".
std::string_view version_word(ApiVersion v);

// White space trimmed at both ends, lower-cased; exactly "v1" or "v2". Anything else
// (the empty text included) is no version; each caller words its own error.
std::optional<ApiVersion> parse_api_version(std::string_view text);

// The route versions of the job kinds.
inline constexpr ApiVersion gepa_api_version = ApiVersion::V2;
inline constexpr ApiVersion mipro_api_version = ApiVersion::V1;
inline constexpr ApiVersion eval_api_version = ApiVersion::V2;

// An id that cannot stand as one segment of a path (empty, "." or "..") is refused
// before anything is sent (url::path_segment_id_refusal): Validation "invalid {what}
// \"{}\": a {what} is one path segment and cannot be empty, \".\" or \"..\"". Every id
// that a caller gives for a path goes through it; `check_job_id` is the job ids'.
Result<void> check_path_id(std::string_view what, std::string_view id);
Result<void> check_job_id(std::string_view job_id);

// "/{v}/offline/jobs", "{base}/{job id}", "{job path}{suffix}".
std::string offline_jobs_base(ApiVersion v);
std::string offline_job_path(std::string_view job_id, ApiVersion v);
std::string offline_job_subpath(std::string_view job_id, std::string_view suffix, ApiVersion v);

// "/{v}/online/sessions", "{base}/{session id}", "{session path}{suffix}".
std::string online_sessions_base(ApiVersion v);
std::string online_session_path(std::string_view session_id, ApiVersion v);
std::string online_session_subpath(std::string_view session_id, std::string_view suffix, ApiVersion v);

// "/{v}/policy-optimization/systems", "{base}/{system id}".
std::string policy_systems_base(ApiVersion v);
std::string policy_system_path(std::string_view system_id, ApiVersion v);

// A sub-path's suffix: unchanged when it starts with "/", else "/" and the suffix (so
// the empty suffix gives a single "/").
std::string join_suffix(std::string_view suffix);

}  // namespace orvex::api::routes
