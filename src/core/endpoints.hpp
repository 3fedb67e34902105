// The service's endpoints, fixed in one place.
//
// On the API base URL: the offline-jobs collection (POST creates a job; GET and PATCH
// on the collection, "/" and the job id) and the demo keys. On the web front end's
// base URL: the two steps of the device login. Each path starts with "/" and is put
// after a base URL without trailing "/".
#pragma once

#include "core/base/url.hpp"

#include <string>
#include <string_view>

namespace orvex::endpoints {

// POST the create-job payload; the worker token goes in `worker_token_header`.
inline constexpr std::string_view offline_jobs = "/api/v1/offline/jobs";
inline constexpr std::string_view worker_token_header = "X-OrvexTunnel-Worker-Token";

// POST {"ttl_hours": n}, without API key.
inline constexpr std::string_view demo_keys = "/api/demo/keys";

// POST without a body, then POST {"device_code": ...}; both without API key.
inline constexpr std::string_view device_init = "/api/auth/device/init";
inline constexpr std::string_view device_token = "/api/auth/device/token";

// The path of one job: the collection, "/" and the id as one path segment (GET reads
// it, PATCH changes its state). The id is percent-encoded, so an id holding "/", "?"
// or "#" cannot reach another route; the service's own ids come out unchanged.
inline std::string offline_job(std::string_view job_id) {
    std::string out(offline_jobs);
    out += '/';
    out += url::encode_path_segment(job_id);
    return out;
}

}  // namespace orvex::endpoints
