// The service's endpoints, fixed in one place: every path the client sends to the
// service is written here once, and every builder of such a path composes from here.
//
// On the API base URL: the offline-jobs collection (POST creates a job; GET and PATCH
// on the collection, "/" and the job id), the versioned collections under "/api" that
// api::routes puts a version before, the training jobs' streams, the tunnels and their
// leases, the container deployments, the trace upload URLs, the account and the demo
// keys. On the web front end's base URL: the two steps of the device login and the
// event schemas. Each path starts with "/" and is put after a base URL without trailing
// "/".
#pragma once

#include "core/base/url.hpp"

#include <string>
#include <string_view>

namespace orvex::endpoints {

// ---------------------------------------------------------------- offline jobs

// POST the create-job payload; the worker token goes in `worker_token_header`.
inline constexpr std::string_view offline_jobs = "/api/v1/offline/jobs";
inline constexpr std::string_view worker_token_header = "X-OrvexTunnel-Worker-Token";

// The path of one job: the collection, "/" and the id as one path segment (GET reads
// it, PATCH changes its state). The id is percent-encoded, so an id holding "/", "?"
// or "#" cannot reach another route; the service's own ids come out unchanged.
inline std::string offline_job(std::string_view job_id) {
    std::string out(offline_jobs);
    out += '/';
    out += url::encode_path_segment(job_id);
    return out;
}

// ---------------------------------------------------------------- versioned collections

// The API prefix, and the collections that api::routes writes as "/{version}/{name}"
// (relative to the API base "{base}/api").
inline constexpr std::string_view api_prefix = "/api";
inline constexpr std::string_view offline_jobs_collection = offline_jobs.substr(std::string_view("/api/v1/").size());
inline constexpr std::string_view online_sessions_collection = "online/sessions";
inline constexpr std::string_view policy_systems_collection = "policy-optimization/systems";

// ---------------------------------------------------------------- job streams

// The collections of the training jobs whose status, events, metrics and timeline are
// read as "{collection}/{job id}{suffix}".
inline constexpr std::string_view learning_jobs = "/learning/jobs";
inline constexpr std::string_view sft_jobs = "/sft/jobs";
inline constexpr std::string_view graph_optimization_jobs = "/graphs/optimization/jobs";
inline constexpr std::string_view job_events = "/events";
inline constexpr std::string_view job_metrics = "/metrics";
inline constexpr std::string_view job_timeline = "/timeline";
// After an events path: its server-sent-events stream.
inline constexpr std::string_view events_stream = "/stream";

// ---------------------------------------------------------------- the account

inline constexpr std::string_view me = "/api/v1/me";
inline constexpr std::string_view health = "/health";
inline constexpr std::string_view research = "/api/orvex-research";
// After the research base: its OpenAI-compatible API.
inline constexpr std::string_view research_openai = "/v1";

// POST {"ttl_hours": n}, without API key.
inline constexpr std::string_view demo_keys = "/api/demo/keys";

// POST without a body, then POST {"device_code": ...}; both without API key.
inline constexpr std::string_view device_init = "/api/auth/device/init";
inline constexpr std::string_view device_token = "/api/auth/device/token";

// On the front end: the JSON schemas of the events, "{base}{event_schemas}{name}".
inline constexpr std::string_view event_schemas = "/schemas/events/";

// ---------------------------------------------------------------- tunnels

// POST creates a tunnel (the trailing "/" is the service's), POST rotates one.
inline constexpr std::string_view tunnels = "/api/v1/tunnels";
inline constexpr std::string_view tunnel_create = "/api/v1/tunnels/";
inline constexpr std::string_view tunnel_rotate = "/api/v1/tunnels/rotate";
// The leases, after `tunnels`: POST creates one, GET lists them.
inline constexpr std::string_view leases = "/lease";

// One lease's action, after `tunnels`: "/lease/{id}/{action}", the id with every byte
// but the unreserved characters percent-encoded. The caller refuses an id that cannot
// stand as one segment (url::path_segment_id_refusal) first.
inline std::string lease_action(std::string_view lease_id, std::string_view action) {
    std::string out(leases);
    out += '/';
    out += url::percent_encode(lease_id, url::EncodeSet::NonUnreserved);
    out += '/';
    out += action;
    return out;
}

// ---------------------------------------------------------------- containers and traces

// POST deploys (multipart), GET lists; "/{deployment id}" and "/status" after it.
inline constexpr std::string_view container_deployments = "/api/container/deployments";

// POST asks for a trace upload URL (relative to the HTTP client's base URL).
inline constexpr std::string_view trace_upload_url = "/v1/traces/upload-url";

}  // namespace orvex::endpoints
