// The handle of one prompt-learning job on the service, from its configuration (or the
// id of a job that exists) to its result: submit, status, poll, results, pause, cancel
// and resume through the offline-jobs client, and the stream loop that follows the
// job's server-sent events to a terminal event with "[PL] " progress lines, folding
// every event into the handle's progress tracker.
//
// The handle keeps no job state of its own besides the job id: every status question
// goes to the service. It is a plain value; callers that share one serialise its
// operations (submit writes the job id, the stream loop writes the tracker).
#pragma once

#include "core/api/client.hpp"
#include "core/api/types.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/orchestration/events.hpp"
#include "core/orchestration/progress.hpp"
#include "core/polling.hpp"
#include "core/base/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::orchestration::prompt_learning {

// ---------------------------------------------------------------- results

// A job's result as Python receives it: the service's status record, with the
// tracker's values where the stream loop has them. Every field is always written.
struct PromptLearningResult {
    std::string job_id;
    api::types::PolicyJobStatus status = api::types::PolicyJobStatus::Pending;
    std::optional<double> best_reward;
    std::optional<json::Tree> best_candidate;
    std::optional<json::Tree> lever_summary;
    std::vector<json::Tree> sensor_frames;
    std::map<std::string, std::int64_t> lever_versions;
    std::optional<std::int64_t> best_lever_version;
    std::optional<double> baseline_reward;
    std::int32_t candidates_evaluated = 0;
    std::int32_t generations_completed = 0;
    std::optional<std::string> error;
    json::Tree raw;  // null in every result built here

    // The best prompt text of `best_candidate`: its text "system_prompt", else its text
    // "instruction", else the text at "stages" / "main" / "instruction".
    std::optional<std::string> get_system_prompt() const;

    // The service's record taken over: no baseline reward, counts 0 when absent.
    static PromptLearningResult from_status(api::types::PromptLearningResult status);

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = PromptLearningResult;
        return fields("PromptLearningResult", field("job_id", &R::job_id), field("status", &R::status),
                      field("best_reward", &R::best_reward), field("best_candidate", &R::best_candidate),
                      field("lever_summary", &R::lever_summary), field("sensor_frames", &R::sensor_frames),
                      field("lever_versions", &R::lever_versions),
                      field("best_lever_version", &R::best_lever_version),
                      field("baseline_reward", &R::baseline_reward),
                      field("candidates_evaluated", &R::candidates_evaluated),
                      field("generations_completed", &R::generations_completed), field("error", &R::error),
                      field("raw", &R::raw));
    }
};

// The short extract of `get_results`.
struct PromptResults {
    std::optional<std::string> best_candidate;  // the best prompt text
    std::optional<double> best_reward;
    std::optional<json::Tree> lever_summary;
    std::vector<json::Tree> sensor_frames;
    std::map<std::string, std::int64_t> lever_versions;
    std::optional<std::int64_t> best_lever_version;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = PromptResults;
        return fields("PromptResults", field("best_candidate", &R::best_candidate),
                      field("best_reward", &R::best_reward), field("lever_summary", &R::lever_summary),
                      field("sensor_frames", &R::sensor_frames), field("lever_versions", &R::lever_versions),
                      field("best_lever_version", &R::best_lever_version));
    }
};

// ---------------------------------------------------------------- the mirrored status host

// The host names of the service's two environments: each has an API host and a
// mirrored host that answers status reads too.
struct StatusHosts {
    std::string prod_api;
    std::string prod_mirror;
    std::string dev_api;
    std::string dev_mirror;

    // The hosts of the built-in production and development API base URLs and the
    // built-in mirrored hosts (build settings).
    static const StatusHosts& builtin();
};

// The base URL on the other host of its pair. The base URL (trailing "/" removed) is
// parsed as an http or https URL and its host name compared, exactly, with the hosts
// in this order: development mirror, production mirror, development API, production
// API; the first equal one is replaced by the other host of its pair, and scheme,
// user, port, path, query and fragment stay as they were. A host that is none of the
// four, a text that is no http(s) URL, or a table host that occurs only elsewhere in
// the text (a longer host name, the path, the query) gives nothing.
std::optional<std::string> mirrored_status_base_url(std::string_view base_url, const StatusHosts& hosts);

// ---------------------------------------------------------------- the handle

// Where the stream loop writes its lines (each ends in "\n"); standard error by default
// (diag::error_line: the calling call's reader, core/base/diagnostics.hpp).
using LineSink = std::function<void(std::string_view line)>;
// Called with every parsed event of the stream loop, the terminal one included.
using EventCallback = std::function<void(const ParsedEvent& event)>;

// The stream loop's request time-out, rounded up to a millisecond: `timeout_secs` must
// be finite and not negative (InvalidInput "stream timeout must be a finite,
// non-negative number of seconds, not {}") and become a duration
// (polling::seconds_to_duration; InvalidInput "stream timeout of {} seconds is too large
// for a duration").
Result<std::chrono::milliseconds> stream_timeout(double timeout_secs);

// The event stream of a job: the base URL without trailing "/", joined by the one rule
// of service paths to "/api/v1/offline/jobs/{job id as one path segment}/events/stream".
std::string event_stream_url(std::string_view base_url, std::string_view job_id);

class PromptLearningJob {
public:
    // A job still to be submitted. The configuration is kept as given (not checked
    // here). The API key: `api_key` as given (an empty one too), else
    // auth::get_api_key(), else Authentication "ORVEX_API_KEY not found". The client:
    // OrvexClient::create(key, base_url), whose error passes unchanged. Nothing is sent.
    static Result<PromptLearningJob> from_dict(json::Value config, std::optional<std::string> api_key,
                                               std::optional<std::string> base_url,
                                               std::optional<std::string> container_worker_token);
    // A job that exists: the id is kept as given; no token, a null configuration.
    static Result<PromptLearningJob> from_job_id(std::string job_id, std::optional<std::string> api_key,
                                                 std::optional<std::string> base_url);

    const std::optional<std::string>& job_id() const { return job_id_; }
    const ProgressTracker& tracker() const { return tracker_; }
    const api::client::OrvexClient& client() const { return client_; }

    // Validation "job already submitted" (checked first), "no configuration provided"
    // for a null configuration; else the jobs client's submission with the worker
    // token. The job id is kept only when the submission succeeds.
    boost::asio::awaitable<Result<std::string>> submit();

    // Each of these needs a job id (Validation "job not submitted yet", nothing sent);
    // the jobs client's errors pass unchanged.
    boost::asio::awaitable<Result<PromptLearningResult>> get_status() const;
    boost::asio::awaitable<Result<PromptLearningResult>> poll_until_complete(
        double timeout_secs, double interval_secs, polling::PollTiming timing = polling::PollTiming::real()) const;
    // The best prompt text and the levers of the status; the best reward is the
    // service's, else the tracker's.
    boost::asio::awaitable<Result<PromptResults>> get_results() const;
    boost::asio::awaitable<Result<void>> pause(std::optional<std::string> reason) const;
    boost::asio::awaitable<Result<void>> cancel(std::optional<std::string> reason) const;
    boost::asio::awaitable<Result<void>> resume(std::optional<std::string> reason) const;

    // Follows the job's event stream to its first terminal event and returns the result
    // reconciled from the final status and the tracker:
    //   - "[PL] " lines on the line sink: the start, every fifth event and the terminal
    //     one with the tracker's values, the terminal event, the end of the stream, the
    //     status reads and the result (texts of the service with control characters
    //     escaped);
    //   - the tracker starts afresh with each stream that opens (the stream is read from
    //     its start), so the values and the result count every event once;
    //   - "[DONE]" or the end of the stream before a terminal event: Timeout "stream
    //     ended without terminal event", no status read;
    //   - the final status: the handle's status read, and after a 404 one read through a
    //     client on the mirrored status host when the base URL has one (the first error
    //     stands when that fails too); both reads are bounded by what is left of the
    //     call's `timeout_secs` (counted from the call's start), and a read that it ends
    //     fails with Timeout "the final job status was not read within the time-out of
    //     {} seconds"; when no status can be read the status comes from the terminal
    //     event and the values from the tracker (a warning line gives the error);
    //   - a status still pending, queued, running or paused takes the terminal event's
    //     outcome.
    // Errors of the request and of the stream pass unchanged; Validation "job not
    // submitted yet", "invalid api key"; the job id check of the jobs routes.
    boost::asio::awaitable<Result<PromptLearningResult>> stream_until_complete(double timeout_secs,
                                                                               EventCallback on_event = {});

    // The client's base URL on its mirrored status host (mirrored_status_base_url with
    // the handle's host table).
    std::optional<std::string> mirrored_status_base_url() const;

    // The host table of the mirrored status read (the built-in one by default) and the
    // sink of the stream loop's lines; for tests and embedders.
    void set_status_hosts(StatusHosts hosts) { hosts_ = std::move(hosts); }
    void set_line_sink(LineSink sink) { lines_ = std::move(sink); }

private:
    PromptLearningJob(api::client::OrvexClient client, std::optional<std::string> job_id,
                      std::optional<std::string> token, json::Value config);

    static Result<PromptLearningJob> create(std::optional<std::string> api_key, std::optional<std::string> base_url,
                                            std::optional<std::string> job_id, std::optional<std::string> token,
                                            json::Value config);

    void line(std::string_view text) const;
    Result<std::string> submitted_id() const;

    ProgressTracker tracker_;
    api::client::OrvexClient client_;
    std::optional<std::string> job_id_;
    std::optional<std::string> container_worker_token_;
    json::Tree config_;
    StatusHosts hosts_;
    LineSink lines_;
};

namespace detail {

// The debug forms of the progress lines: "None" / "Some(x)" with x the shortest
// round-trip digits of the float (at least one digit after the point; exponent form
// "1e-5", "2e16" when the magnitude is 1e16 or more, or not zero and below 1e-4;
// "NaN", "inf", "-inf"), and "None" / "Some(\"text\")" with the text's quotes,
// backslashes and control characters escaped (a long text by its excerpt and length,
// text::quote_word).
std::string debug_float(double v);
std::string debug_optional(const std::optional<double>& v);
std::string debug_optional(const std::optional<std::string>& v);
// A float with exactly `digits` digits after the point ("NaN", "inf", "-inf" for the
// others).
std::string fixed(double v, int digits);

}  // namespace detail

}  // namespace orvex::orchestration::prompt_learning
