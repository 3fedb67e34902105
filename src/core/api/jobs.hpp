// The offline-jobs client: create a job from a free-form or a typed request, read a
// job's status, pause, cancel or resume it, and poll it to its end. Also the pieces it
// is built from: the create-job payload, the reading of a status answer and the
// mapping of HTTP failures to core errors.
//
// Every operation is one exchange with the service through the service HTTP client
// (bearer key, identity headers, request time-out, the paid 402 re-send) on the
// collection "/api/v1/offline/jobs"; a job's path is the collection, "/" and the job
// id as one percent-encoded path segment (endpoints::offline_job). An id that is
// empty, "." or ".." names no job and is refused before anything is sent.
#pragma once

#include "core/api/types.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/base/json.hpp"
#include "core/polling.hpp"
#include "core/base/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::api::jobs {

inline constexpr std::string_view gepa_offline_kind = "gepa_offline";
inline constexpr std::string_view mipro_offline_kind = "mipro_offline";

// ---------------------------------------------------------------- errors

// The core error of an HTTP failure: a transport failure stays a transport error;
// 401 and 403 are Authentication with the failure record's text; 429 is what
// UsageLimitInfo::from_http_429 makes of the answer (for `api_name`, read from
// `full_body` when given, else from the record's snippet); any other status is the
// HTTP response error with the record unchanged; an invalid URL or an unreadable
// answer is Internal with the HTTP error's text ("invalid url: {}", "json parse
// error: {}"). The service's other APIs (container deployments) map their failures
// the same way under their own API name.
CoreError map_http_error(const http::HttpError& error, std::optional<std::string_view> full_body = std::nullopt,
                         std::string_view api_name = "jobs");

// ---------------------------------------------------------------- status answers

// A status answer as received: every field optional (the list and the map default to
// empty and refuse null), object or positional form.
struct PromptLearningResultWire {
    std::optional<std::string> job_id;
    std::optional<std::string> status;
    std::optional<double> best_reward;
    std::optional<json::Tree> best_candidate;
    std::optional<json::Tree> lever_summary;
    std::vector<json::Tree> sensor_frames;
    std::map<std::string, std::int64_t> lever_versions;
    std::optional<std::int64_t> best_lever_version;
    std::optional<std::string> error;
    std::optional<std::int32_t> generations_completed;
    std::optional<std::int32_t> candidates_evaluated;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = PromptLearningResultWire;
        return fields("PromptLearningResultWire", field("job_id", &R::job_id), field("status", &R::status),
                      field("best_reward", &R::best_reward), field("best_candidate", &R::best_candidate),
                      field("lever_summary", &R::lever_summary), field("sensor_frames", &R::sensor_frames),
                      field("lever_versions", &R::lever_versions),
                      field("best_lever_version", &R::best_lever_version), field("error", &R::error),
                      field("generations_completed", &R::generations_completed),
                      field("candidates_evaluated", &R::candidates_evaluated));
    }
};

// The status record of an answer. Protocol errors: "invalid prompt learning status
// payload: {reader message}", "missing required field: status", "invalid job status:
// {word as received}". The job id is the answer's when it has one, else `job_id`.
Result<types::PromptLearningResult> parse_prompt_learning_result(const json::Value& payload,
                                                                 std::string_view job_id);

// ---------------------------------------------------------------- create-job payload

// A request with a non-blank text `kind` is returned unchanged. Otherwise the kind
// comes from `prompt_learning.algorithm`, else the top-level `algorithm` (trimmed,
// ASCII lower-cased): gepa -> gepa_offline, mipro and voyager -> mipro_offline; then
// canonicalize_offline_create_payload. Anything else is Validation "request kind is
// required; expected kind in {gepa_offline,mipro_offline}".
Result<json::Value> canonicalize_raw_offline_request(json::Value request);

// The create-job payload of an object: without `algorithm` and `overrides`; `config`
// (else `config_body`, else the whole request) as the configuration, wrapped as
// {"prompt_learning": ...} unless it is an object holding `prompt_learning`; `kind`
// set; `technique` "discrete_optimization", `config_mode` "DEFAULT" and `system`
// {name, reuse: true} when absent. Validation errors: "request payload must be a JSON
// object", "top-level policy_optimization is no longer supported; use prompt_learning".
Result<json::Value> canonicalize_offline_create_payload(json::Value request, std::string_view kind);

// `system.name`, else `env_name` (each when text that is not blank, trimmed), else
// "sdk-gepa-offline" / "sdk-mipro-offline" / "sdk-offline-job" by kind.
std::string derive_system_name(const json::Value& request, std::string_view kind);

// ---------------------------------------------------------------- polling

// Failed reads in a row that end a poll.
inline constexpr std::uint32_t max_consecutive_errors = 10;
// Cap of the wait after failed reads.
inline constexpr std::uint64_t max_backoff_ms = 60000;
// No two reads of one poll are closer than this.
inline constexpr std::chrono::milliseconds min_poll_spacing{100};

// Why a status read failed, for the poll: whether asking again may help, and how
// long the service asked to wait.
struct StatusRead {
    Result<types::PromptLearningResult> result;
    bool retryable = false;
    std::optional<std::chrono::milliseconds> retry_after;
};

// ---------------------------------------------------------------- the client

class JobsClient {
public:
    // A view on a service client (the handle shares the client's connection pool).
    explicit JobsClient(http::HttpClient http) : http_(std::move(http)) {}

    // POST the create-job payload of `request` (canonicalize_raw_offline_request), with
    // "X-OrvexTunnel-Worker-Token" when a token is given (Validation "invalid
    // OrvexTunnel worker token" for one that cannot be a header value). The answer's
    // `job_id` (or `id`); an unreadable answer is Internal "invalid JSON response: {}".
    boost::asio::awaitable<Result<std::string>> submit_raw_with_worker_token(
        json::Value request, std::optional<std::string> worker_token) const;

    // The typed requests, written as JSON and built with their own kind; an
    // unreadable answer is Internal "json parse error: {}".
    boost::asio::awaitable<Result<std::string>> submit_gepa(types::GepaJobRequest request) const;
    boost::asio::awaitable<Result<std::string>> submit_mipro(types::MiproJobRequest request) const;

    // GET the job's path, read by parse_prompt_learning_result.
    boost::asio::awaitable<Result<types::PromptLearningResult>> get_status(std::string job_id) const;
    // get_status with what a poll needs to know about a failure.
    boost::asio::awaitable<StatusRead> read_status(std::string job_id) const;

    // PATCH the job's path with {"reason": reason or null, "state": "paused" /
    // "cancelled" / "running"}. A 2xx answer without a body is success; a body must
    // be JSON and is discarded.
    boost::asio::awaitable<Result<void>> pause(std::string job_id, std::optional<std::string> reason) const;
    boost::asio::awaitable<Result<void>> cancel(std::string job_id, std::optional<std::string> reason) const;
    boost::asio::awaitable<Result<void>> resume(std::string job_id, std::optional<std::string> reason) const;

    // Reads the status until it is succeeded, failed, cancelled or paused and returns
    // that result (after a line on standard error for the last three:
    // "[orvex_ai_core] Job {} FAILED: {}", "... was cancelled", "... is paused", with
    // control characters escaped).
    //
    // Before each read: when more than `timeout_secs` have passed since the start,
    // Timeout "job {} did not complete within {} seconds" (the time-out rounded to a
    // whole number). Between reads of a job still pending, queued or running: the
    // interval. After the n-th failed read in a row: the interval times
    // 2^min(n - 1, 4), at most 60 s, and at least the answer's retry-after for a 429
    // (within the time left); the 10th ends the poll with Internal "too many
    // consecutive errors polling job {}: {text of that error}". Failures that asking
    // again cannot mend end the poll at once with their own error: 401, 403 and 404
    // answers, unreadable answers, unknown status words. No two reads are closer than
    // 100 ms. A time-out or interval that is negative, not a number or infinite is
    // InvalidInput before any request.
    boost::asio::awaitable<Result<types::PromptLearningResult>> poll_until_complete(
        std::string job_id, double timeout_secs, double interval_secs,
        polling::PollTiming timing = polling::PollTiming::real()) const;

private:
    http::HttpClient http_;
};

}  // namespace orvex::api::jobs
