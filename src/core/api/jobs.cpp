/*
 * Offline jobs are submitted, watched and steered here over HTTP. A submission is first brought
 * into one create-job shape, then posted, and the id in the service's answer is returned; a raw
 * JSON request must have its kind stated or inferable, while a typed request brings its kind
 * along. Status reads and state changes address one job by id and check that id before anything is
 * sent. Polling repeats the status read within a time budget, using the retry hints that such a
 * read returns beside its result. HTTP failures from all of these paths pass through one mapping
 * to CoreError, so callers see the same error kinds whichever call failed.
 */
#include "core/api/jobs.hpp"

#include "core/api/routes.hpp"
#include "core/base/diagnostics.hpp"
#include "core/endpoints.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orvex::api::jobs {

namespace asio = boost::asio;
using types::PolicyJobStatus;
using types::PromptLearningResult;

// ---------------------------------------------------------------- errors

CoreError map_http_error(const http::HttpError& error, std::optional<std::string_view> full_body,
                         std::string_view api_name) {
    // The kind decides which accessor may be dereferenced: transport() only for Request, detail()
    // only for Response. The remaining kinds carry over nothing but their display text.
    switch (error.kind()) {
        case http::HttpError::Kind::Request: return CoreError::http(*error.transport());
        case http::HttpError::Kind::Response: {
            const http::HttpErrorDetail& d = *error.detail();
            // The kind's display puts "authentication failed: " in front; the message
            // is the failure record alone, so the prefix shows once.
            if (d.status == 401 || d.status == 403) return CoreError::authentication(d.to_string());
            // Reading the limit details out of a 429 can itself fail; the caller then gets that
            // failure in place of a usage-limit error.
            if (d.status == 429) {
                auto limit = UsageLimitInfo::from_http_429(api_name, d.to_info(), full_body);
                if (!limit) return std::move(limit.error());
                return CoreError::usage_limit(std::move(*limit));
            }
            return CoreError::http_response(d.to_info());
        }
        case http::HttpError::Kind::InvalidUrl:
        case http::HttpError::Kind::JsonParse:
        case http::HttpError::Kind::InvalidInput: return CoreError::internal(error.to_string());
    }
    // The switch has no default, so a compiler that checks enum switches can point out a newly
    // added kind. This return covers a value outside the listed ones.
    return CoreError::internal(error.to_string());
}

// ---------------------------------------------------------------- status answers

Result<PromptLearningResult> parse_prompt_learning_result(const json::Value& payload, std::string_view job_id) {
    // Two steps: the record reader checks the payload's shape, then the status word is checked by
    // hand. The status is optional in the wire record, so its absence gets a message of its own,
    // and an unknown word is an error rather than some default state.
    auto wire = record::read<PromptLearningResultWire>(payload);
    if (!wire)
        return std::unexpected(
            CoreError::protocol(fmt::format("invalid prompt learning status payload: {}", wire.error().message)));
    if (!wire->status) return std::unexpected(CoreError::protocol("missing required field: status"));
    auto status = types::parse_policy_job_status(*wire->status);
    if (!status)
        return std::unexpected(CoreError::protocol(fmt::format("invalid job status: {}", text::quote_word(*wire->status))));

    PromptLearningResult out;
    // The id in the answer wins; the id that was asked for only fills in when the answer has none.
    out.job_id = wire->job_id ? std::move(*wire->job_id) : std::string(job_id);
    out.status = *status;
    out.best_reward = wire->best_reward;
    out.best_candidate = std::move(wire->best_candidate);
    out.lever_summary = std::move(wire->lever_summary);
    out.sensor_frames = std::move(wire->sensor_frames);
    out.lever_versions = std::move(wire->lever_versions);
    out.best_lever_version = wire->best_lever_version;
    out.error = std::move(wire->error);
    out.generations_completed = wire->generations_completed;
    out.candidates_evaluated = wire->candidates_evaluated;
    return out;
}

// ---------------------------------------------------------------- create-job payload

namespace {

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without checks in between. The pointer refers into `v` and is good only while `v` lives
// unchanged. A key whose value is JSON null still gives a non-null pointer.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// The text of `v` when it is a string that is not blank, trimmed.
std::optional<std::string> non_blank_text(const json::Value* v) {
    // Null is accepted so that the result of member() can be passed straight in.
    if (!v || !v->is_string()) return std::nullopt;
    auto t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// A request with a non-blank `kind` is returned untouched: no defaults are added and its config is
// not wrapped. Otherwise the kind is inferred from the algorithm name, so {"prompt_learning":
// {"algorithm": " GEPA "}} is trimmed and lowered to "gepa" and takes gepa_offline_kind. A request
// that is not an object finds neither and ends in the "kind is required" error.
Result<json::Value> canonicalize_raw_offline_request(json::Value request) {
    if (non_blank_text(member(request, "kind"))) return request;
    const json::Value* algorithm = member(request, "prompt_learning");
    algorithm = algorithm ? member(*algorithm, "algorithm") : nullptr;
    // The top-level name is consulted only when the nested one is missing or not a string. A
    // nested string that is blank still counts as found, so it leads to the error below and not to
    // the top-level name.
    if (!algorithm || !algorithm->is_string()) algorithm = member(request, "algorithm");
    std::optional<std::string_view> kind;
    if (auto name = non_blank_text(algorithm)) {
        const std::string word = text::ascii_lower(*name);
        if (word == "gepa") kind = gepa_offline_kind;
        else if (word == "mipro" || word == "voyager") kind = mipro_offline_kind;
    }
    if (!kind)
        return std::unexpected(
            CoreError::validation("request kind is required; expected kind in {gepa_offline,mipro_offline}"));
    // Moving the request is fine at this point: `algorithm` points into it but is no longer used,
    // and `kind` views a constant, not the request's text.
    return canonicalize_offline_create_payload(std::move(request), *kind);
}

// Builds the create payload as an envelope around a config. For example {"algorithm": "gepa",
// "env_name": "x"} with the gepa kind keeps `env_name` at the top, loses `algorithm` there, gains
// `kind`, `technique`, `config_mode` and a system named "x", and gets the whole original request
// as config.prompt_learning.
Result<json::Value> canonicalize_offline_create_payload(json::Value request, std::string_view kind) {
    if (!request.is_object()) return std::unexpected(CoreError::validation("request payload must be a JSON object"));
    // Edits go to a copy because the untouched request is needed further down, as the config when
    // none is given and as the source of the system name.
    json::Value payload = request;
    payload.erase("algorithm");
    payload.erase("overrides");

    // The config comes from `config`, else from `config_body`, else from the whole request. It is
    // moved out before its entry is erased, since erasing ends the iterator's validity.
    json::Value config;
    if (auto it = payload.find("config"); it != payload.end()) {
        config = std::move(*it);
        payload.erase(it);
    } else if (auto body = payload.find("config_body"); body != payload.end()) {
        config = std::move(*body);
        payload.erase(body);
    } else {
        // This takes the request and not `payload`, so `algorithm` and `overrides`, erased from
        // the envelope above, survive inside the config.
        config = request;
    }

    // The kind replaces whatever the request held. The three entries after it are defaults, set
    // only when the key is absent; a key present with a null value is left as it is.
    payload["kind"] = std::string(kind);
    if (!payload.contains("technique")) payload["technique"] = "discrete_optimization";
    if (!payload.contains("config_mode")) payload["config_mode"] = "DEFAULT";
    if (!payload.contains("system")) {
        json::Value system = json::Value::object();
        system["name"] = derive_system_name(request, kind);
        system["reuse"] = true;
        payload["system"] = std::move(system);
    }

    // Worked out before the config is moved into the payload, because both the refusal and the
    // choice of wrapping depend on it.
    const bool has_prompt_learning = config.is_object() && config.contains("prompt_learning");
    // Without this refusal the old section would fall through to the wrapping below and be sent
    // nested under `prompt_learning`. A config that holds both keys passes.
    if (config.is_object() && config.contains("policy_optimization") && !has_prompt_learning)
        return std::unexpected(
            CoreError::validation("top-level policy_optimization is no longer supported; use prompt_learning"));
    if (has_prompt_learning) {
        payload["config"] = std::move(config);
    } else {
        // A bare section gets its enclosing key here: {"algorithm": "gepa"} becomes
        // {"prompt_learning": {"algorithm": "gepa"}}.
        json::Value wrapped = json::Value::object();
        wrapped["prompt_learning"] = std::move(config);
        payload["config"] = std::move(wrapped);
    }
    return payload;
}

// The first non-blank string wins: system.name, then env_name, then a fixed name for the kind.
// Blank text or a value of another type counts as absent, so the result is never empty.
std::string derive_system_name(const json::Value& request, std::string_view kind) {
    if (const json::Value* system = member(request, "system"))
        if (auto name = non_blank_text(member(*system, "name"))) return *name;
    if (auto env = non_blank_text(member(request, "env_name"))) return *env;
    if (kind == gepa_offline_kind) return "sdk-gepa-offline";
    if (kind == mipro_offline_kind) return "sdk-mipro-offline";
    return "sdk-offline-job";
}

// ---------------------------------------------------------------- exchanges

namespace {

using routes::check_job_id;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The JSON answer (of it what `keep` keeps), or the mapped failure (a 429 read from its
// whole body).
Result<json::Tree> json_answer(const http::Response& r, const std::string& url,
                               const json::Shape& keep = json::keep_whole()) {
    // The body is passed on to the mapping as well, since a 429 needs it to find the limit
    // details.
    auto v = http::HttpClient::parse_json(r.status, url, r.body, keep);
    if (!v) return std::unexpected(map_http_error(v.error(), r.body));
    return std::move(*v);
}

// Handed to parse_json so that a good answer arrives as a typed response, from which post_job
// takes the job id.
struct SubmitReader {
    record::ReadResult<types::JobSubmitResponse> operator()(const json::Parsed& answer) const {
        return types::read_submit_response(answer);
    }
};

// Chooses how post_job words an answer that is not readable JSON. Both choices give an Internal
// error; raw submissions get the "invalid JSON response" text and typed ones the usual mapped
// text.
enum class UnreadableAnswer { InvalidJsonResponse, Mapped };

// The parameters are taken by value because the coroutine suspends while the request is under way
// and must own what it uses after that.
asio::awaitable<Result<std::string>> post_job(http::HttpClient client, json::Value payload,
                                              std::optional<std::string> worker_token, UnreadableAnswer unreadable) {
    std::optional<http::HeaderList> headers;
    if (worker_token) {
        // Checked before anything is sent, since the token becomes a header value. The error
        // leaves the token's text out.
        if (!http::is_valid_header_value(*worker_token))
            co_return std::unexpected(CoreError::validation("invalid OrvexTunnel worker token"));
        headers = http::HeaderList{{std::string(endpoints::worker_token_header), std::move(*worker_token)}};
    }
    const std::string path(endpoints::offline_jobs);
    const std::string url = client.abs_url(path);
    auto r = co_await client.send_json_request("POST", path, http::JsonBody(payload), std::move(headers));
    if (!r) co_return std::unexpected(map_http_error(r.error()));
    auto answer = http::HttpClient::parse_json(r->status, url, r->body, SubmitReader{});
    if (!answer) {
        // Only a parse failure is reworded. An error status or any other failure goes through the
        // mapping even for raw submissions.
        if (answer.error().kind() == http::HttpError::Kind::JsonParse && unreadable == UnreadableAnswer::InvalidJsonResponse)
            co_return std::unexpected(
                CoreError::internal(fmt::format("invalid JSON response: {}", answer.error().text())));
        co_return std::unexpected(map_http_error(answer.error(), r->body));
    }
    co_return std::move(answer->job_id);
}

asio::awaitable<Result<std::string>> submit_raw(http::HttpClient client, json::Value request,
                                                std::optional<std::string> worker_token) {
    auto payload = canonicalize_raw_offline_request(std::move(request));
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return co_await post_job(std::move(client), std::move(*payload), std::move(worker_token),
                                UnreadableAnswer::InvalidJsonResponse);
}

// Works for any request type that has a `container_worker_token` and that the record writer
// accepts. `kind` is a view held across suspensions, so it must refer to text that outlives the
// call, as the kind constants passed below do.
template <class Request>
asio::awaitable<Result<std::string>> submit_typed(http::HttpClient client, Request request, std::string_view kind) {
    std::optional<std::string> token = std::move(request.container_worker_token);
    // The record writer cannot fail: a float that is not finite is written as null.
    auto payload = canonicalize_offline_create_payload(record::to_value(request), kind);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return co_await post_job(std::move(client), std::move(*payload), std::move(token), UnreadableAnswer::Mapped);
}

// The seconds of a Retry-After header given as delta-seconds.
std::optional<std::chrono::milliseconds> retry_after_header(const http::Response& r) {
    auto v = r.header("retry-after");
    if (!v) return std::nullopt;
    auto t = text::trim(*v);
    // Only plain digits pass, so a date, "-1" or "1.5" gives no hint. At most nine digits means
    // that std::stoll cannot throw and that the largest value, 999999999 s, still fits once
    // converted to milliseconds; "120" becomes 120000 ms.
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::chrono::seconds(std::stoll(std::string(t)));
}

// One status read, returned with what a polling loop needs to decide on another: whether a retry
// can help and how long the service asked to wait.
asio::awaitable<StatusRead> read_status_impl(http::HttpClient client, std::string job_id) {
    // The result must hold something from the start; this placeholder is replaced on every path
    // before returning.
    StatusRead out{std::unexpected(CoreError::internal("status not read"))};
    if (auto ok = check_job_id(job_id); !ok) {
        out.result = std::unexpected(std::move(ok.error()));
        co_return out;
    }
    const std::string path = endpoints::offline_job(job_id);
    const std::string url = client.abs_url(path);
    auto r = co_await client.send_json_request("GET", path, std::nullopt);
    if (!r) {
        out.result = std::unexpected(map_http_error(r.error()));
        out.retryable = true;  // the transport failed: connecting, sending, reading, time-out
        co_return out;
    }
    auto answer = json_answer(*r, url, record::shape_of<PromptLearningResultWire>());
    if (!answer) {
        // So a 500 or a 429 may be read again, while a 404, or a 200 whose body cannot be parsed,
        // is final.
        const std::uint16_t status = r->status;
        // Another read cannot mend a refused key, an unknown job or an unreadable answer.
        out.retryable = !is_success(status) && status != 401 && status != 403 && status != 404;
        if (status == 429) {
            // `limit` points into the answer's error, so it has to be used before that error is
            // moved into the result below.
            const UsageLimitInfo* limit = answer.error().usage_limit_info();
            // A positive wait from the parsed limit details is preferred to the Retry-After
            // header. The cap of 2^32 seconds keeps the conversion to milliseconds from
            // overflowing on a huge value.
            if (limit && limit->retry_after_seconds && *limit->retry_after_seconds > 0)
                out.retry_after = std::chrono::seconds(std::min<std::int64_t>(*limit->retry_after_seconds, 1LL << 32));
            else
                out.retry_after = retry_after_header(*r);
        }
        out.result = std::unexpected(std::move(answer.error()));
        co_return out;
    }
    // A status answer of the wrong shape or with an unknown word stays wrong.
    out.result = parse_prompt_learning_result(*answer, job_id);
    co_return out;
}

// A single read without the retry hints, for callers that do not loop.
asio::awaitable<Result<PromptLearningResult>> get_status_impl(http::HttpClient client, std::string job_id) {
    co_return (co_await read_status_impl(std::move(client), std::move(job_id))).result;
}

// Shared by pause, cancel and resume, which differ only in the state word. That word is a view
// held across the request, so callers must pass lasting text such as a literal.
asio::awaitable<Result<void>> change_state(http::HttpClient client, std::string job_id, std::string_view state,
                                           std::optional<std::string> reason) {
    if (auto ok = check_job_id(job_id); !ok) co_return std::unexpected(std::move(ok.error()));
    const json::Value written = record::to_value(types::PauseRequest{std::move(reason)});
    json::Value body = json::Value::object();
    // `reason` is always in the body, as null when none was given: a pause without one sends
    // {"reason": null, "state": "paused"}.
    body["reason"] = written.contains("reason") ? written.at("reason") : json::Value(nullptr);
    body["state"] = std::string(state);
    const std::string path = endpoints::offline_job(job_id);
    const std::string url = client.abs_url(path);
    auto r = co_await client.send_json_request("PATCH", path, http::JsonBody(body));
    if (!r) co_return std::unexpected(map_http_error(r.error()));
    // The answer is not used: a success without a body (204 and the like) is success.
    if (is_success(r->status) && text::is_blank(r->body)) co_return Result<void>();
    // Reached by error statuses, which are mapped, and by successes with a non-blank body, which
    // must still parse as JSON for the call to succeed.
    auto answer = json_answer(*r, url, json::keep_kind());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Result<void>();
}

// ---------------------------------------------------------------- polling

// Waits are held below a century, well inside the range of the clocks.
constexpr std::chrono::milliseconds kMaxWait = std::chrono::hours(24 * 366 * 100);

// Reads the status until the job stops running, a final error occurs, too many reads fail in a row
// or the budget runs out. The id and both durations are checked first, so bad arguments fail
// without any request.
asio::awaitable<Result<PromptLearningResult>> poll(http::HttpClient client, std::string job_id, double timeout_secs,
                                                   double interval_secs, polling::PollTiming timing) {
    if (auto ok = check_job_id(job_id); !ok) co_return std::unexpected(std::move(ok.error()));
    const auto deadline = polling::seconds_argument("poll timeout", timeout_secs);
    if (!deadline) co_return std::unexpected(CoreError::invalid_input(deadline.error()));
    // (An interval too large for a duration would hold the pause past the budget.)
    if (auto interval = polling::seconds_argument("poll interval", interval_secs); !interval)
        co_return std::unexpected(CoreError::invalid_input(interval.error()));

    const JobsClient jobs(client);
    const polling::Budget budget(timing, *deadline);
    const polling::BackoffConfig settings{polling::seconds_to_ms(interval_secs), max_backoff_ms, 4};
    // (The id may be the service's, as a prompt-learning job's is: quoted short when long.)
    const std::string quoted_id = text::quote_word(job_id);
    // `quoted_id` goes into returned errors; `shown_id` goes into diagnostic lines, where control
    // characters in the id must not reach the output raw.
    const std::string shown_id = text::escape_controls(quoted_id);
    // Counts failed reads in a row. Any readable status sets it back to zero, so scattered
    // failures never add up to the limit.
    std::uint32_t consecutive = 0;
    auto timed_out = [&] {
        return CoreError::timeout(fmt::format("job {} did not complete within {:.0f} seconds", quoted_id, timeout_secs));
    };

    for (;;) {
        // The comparison is strict, so a read may still start when exactly the whole budget has
        // elapsed.
        if (budget.elapsed() > budget.length()) co_return std::unexpected(timed_out());

        // A read that the budget ends is the budget spent, however the service stalls.
        auto bounded = co_await budget.bounded(jobs.read_status(job_id));
        if (!bounded) co_return std::unexpected(timed_out());
        StatusRead read = std::move(*bounded);
        std::chrono::milliseconds delay{0};
        if (read.result) {
            consecutive = 0;
            // Four states end the polling, and all of them return a value, not an error. Paused is
            // among them although such a job can be resumed, so a caller that resumes it has to
            // poll again.
            switch (read.result->status) {
                case PolicyJobStatus::Succeeded: co_return std::move(read.result);
                case PolicyJobStatus::Failed:
                    diag::error_line(
                        fmt::format("[orvex_ai_core] Job {} FAILED: {}\n", shown_id,
                                    text::escape_controls(text::quote_word(read.result->error.value_or("unknown")))));
                    co_return std::move(read.result);
                case PolicyJobStatus::Cancelled:
                    diag::error_line(fmt::format("[orvex_ai_core] Job {} was cancelled\n", shown_id));
                    co_return std::move(read.result);
                case PolicyJobStatus::Paused:
                    diag::error_line(fmt::format("[orvex_ai_core] Job {} is paused\n", shown_id));
                    co_return std::move(read.result);
                // The job is still under way. The backoff is asked for with a failure count of 0,
                // so earlier failed reads do not lengthen this wait.
                case PolicyJobStatus::Pending:
                case PolicyJobStatus::Queued:
                case PolicyJobStatus::Running: delay = polling::calculate_backoff(settings, 0); break;
            }
        } else {
            if (!read.retryable) co_return std::unexpected(std::move(read.result.error()));
            ++consecutive;
            // The count includes the read that just failed: with a limit of 3, the third failure
            // in a row returns at once, without another wait.
            if (consecutive >= max_consecutive_errors)
                co_return std::unexpected(CoreError::internal(fmt::format(
                    "too many consecutive errors polling job {}: {}", quoted_id, read.result.error().to_string())));
            delay = polling::calculate_backoff(settings, consecutive);
            if (read.retry_after) {
                // What the service asked for, as far as the time budget reaches.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.left());
                // The service's wish can lengthen the backoff but never shorten it, and counts
                // only up to the time left. With a backoff of 5 s and 20 s left, a wish of 60 s
                // gives 20 s and a wish of 2 s gives 5 s. Without the inner limit, a long wish
                // would put off the timeout well past the deadline.
                delay = std::max(delay, std::min(*read.retry_after, left));
            }
        }
        // The lower bound applies last, so neither a tiny interval nor a nearly spent budget can
        // turn the loop into back-to-back requests.
        delay = std::clamp(delay, min_poll_spacing, kMaxWait);
        // Waiting goes through `timing`, so whoever supplies it controls how the pause is made.
        co_await timing.wait(delay);
    }
}

}  // namespace

// ---------------------------------------------------------------- the client

asio::awaitable<Result<std::string>> JobsClient::submit_raw_with_worker_token(
    json::Value request, std::optional<std::string> worker_token) const {
    // This and the methods below are not coroutines themselves. They pass the HTTP client by value
    // into one, so the returned awaitable does not depend on this JobsClient staying alive.
    return submit_raw(http_, std::move(request), std::move(worker_token));
}

asio::awaitable<Result<std::string>> JobsClient::submit_gepa(types::GepaJobRequest request) const {
    return submit_typed(http_, std::move(request), gepa_offline_kind);
}

asio::awaitable<Result<std::string>> JobsClient::submit_mipro(types::MiproJobRequest request) const {
    return submit_typed(http_, std::move(request), mipro_offline_kind);
}

asio::awaitable<StatusRead> JobsClient::read_status(std::string job_id) const {
    // Unlike get_status, this keeps the retry hints, which is why the polling loop reads through
    // it.
    return read_status_impl(http_, std::move(job_id));
}

asio::awaitable<Result<PromptLearningResult>> JobsClient::get_status(std::string job_id) const {
    return get_status_impl(http_, std::move(job_id));
}

asio::awaitable<Result<void>> JobsClient::pause(std::string job_id, std::optional<std::string> reason) const {
    return change_state(http_, std::move(job_id), "paused", std::move(reason));
}

asio::awaitable<Result<void>> JobsClient::cancel(std::string job_id, std::optional<std::string> reason) const {
    return change_state(http_, std::move(job_id), "cancelled", std::move(reason));
}

asio::awaitable<Result<void>> JobsClient::resume(std::string job_id, std::optional<std::string> reason) const {
    return change_state(http_, std::move(job_id), "running", std::move(reason));
}

// A returned value means only that polling ended: the job may have failed, been cancelled or been
// paused, so callers must look at its status. Running out of time comes back as a timeout error
// and does not cancel the job.
asio::awaitable<Result<PromptLearningResult>> JobsClient::poll_until_complete(std::string job_id,
                                                                              double timeout_secs,
                                                                              double interval_secs,
                                                                              polling::PollTiming timing) const {
    return poll(http_, std::move(job_id), timeout_secs, interval_secs, std::move(timing));
}

}  // namespace orvex::api::jobs
