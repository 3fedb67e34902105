// The service's endpoints, fixed in one place.
//
// On the API base URL: the offline-jobs collection (POST creates a job; GET and PATCH
// on the collection, "/" and the job id) and the demo keys. On the web front end's
// base URL: the two steps of the device login. Each path starts with "/" and is put
// after a base URL without trailing "/".
#pragma once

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

// The path of one job: the collection, "/" and the id (GET reads it, PATCH changes
// its state).
inline std::string offline_job(std::string_view job_id) {
    std::string out(offline_jobs);
    out += '/';
    out += job_id;
    return out;
}

}  // namespace orvex::endpoints
