/*
 * Moves one job through its statuses and records an event for each move. A transition checks the
 * current status first, then sets the new one, stamps the time and appends the event through
 * `emit`; a refused one returns an error and changes nothing. End times must be set before
 * `end_data` runs, since it works out the duration from them.
 */
#include "core/jobs.hpp"

#include "core/base/datetime.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

namespace orvex::jobs {

std::string_view status_word(JobStatus s) { return record::enum_word(s); }

std::optional<JobStatus> parse_job_status(std::string_view text) {
    // Trimming comes before the underscores, so " In Progress " becomes "in_progress" and gives
    // Running; untrimmed, its outer spaces would turn into underscores and match nothing.
    std::string word = text::to_lower(text::trim(text));
    for (char& c : word)
        if (c == ' ') c = '_';
    if (auto s = record::enum_from_word<JobStatus>(word)) return s;
    if (word == "in_progress") return JobStatus::Running;
    if (word == "success" || word == "complete" || word == "completed") return JobStatus::Succeeded;
    if (word == "failure" || word == "error") return JobStatus::Failed;
    if (word == "canceled" || word == "cancel") return JobStatus::Cancelled;
    return std::nullopt;
}

JobLifecycle::JobLifecycle(std::string job_id, Clock clock) : job_id_(std::move(job_id)), clock_(std::move(clock)) {}

double JobLifecycle::now() const { return clock_ ? clock_() : datetime::unix_timestamp_now(); }

// Must run before `status_` changes, because the error text names the status that refused the
// verb.
Result<void> JobLifecycle::refuse_unless(bool allowed, std::string_view verb) const {
    if (allowed) return {};
    return std::unexpected(CoreError::job_failed(JobErrorInfo{
        job_id_, fmt::format("Cannot {} job in {} status", verb, status_word(status_)), "INVALID_TRANSITION"}));
}

JobEvent JobLifecycle::emit(std::string_view type, std::optional<json::Value> data,
                            std::optional<std::string> message) {
    JobEvent e;
    e.type = std::string(type);
    e.job_id = job_id_;
    // Counted before the append, so the first event gets 1; numbers stay unique only while events
    // are never removed.
    e.seq = static_cast<std::int64_t>(events_.size()) + 1;
    // A second clock reading, so it can be slightly later than the start or end time just stored.
    e.timestamp = now();
    e.data = std::move(data);
    e.message = std::move(message);
    events_.push_back(e);
    return e;
}

json::Value JobLifecycle::end_data(std::optional<json::Value> data) const {
    json::Value out = data ? std::move(*data) : json::Value::object();
    // A job started at 100.0 and ended at 102.5 gets 2.5, replacing a caller's value under that
    // key. One that ended while still Pending gets no duration, and data that isn't an object
    // passes unchanged.
    if (out.is_object() && started_at_ && ended_at_) out["elapsed_seconds"] = *ended_at_ - *started_at_;
    return out;
}

Result<JobEvent> JobLifecycle::start_with_data(std::optional<json::Value> data, std::optional<std::string> message) {
    if (auto ok = refuse_unless(status_ == JobStatus::Pending, "start"); !ok) return std::unexpected(ok.error());
    status_ = JobStatus::Running;
    started_at_ = now();
    return emit("job.in_progress", std::move(data), message ? std::move(message) : "Job started");
}

Result<JobEvent> JobLifecycle::complete_with_message(std::optional<json::Value> data,
                                                     std::optional<std::string> message) {
    if (auto ok = refuse_unless(status_ == JobStatus::Running, "complete"); !ok) return std::unexpected(ok.error());
    status_ = JobStatus::Succeeded;
    ended_at_ = now();
    return emit("job.completed", end_data(std::move(data)),
                message ? std::move(message) : "Job completed successfully");
}

Result<JobEvent> JobLifecycle::fail_with_data(std::optional<std::string> error, std::optional<json::Value> data) {
    const bool allowed = status_ == JobStatus::Pending || status_ == JobStatus::Running;
    if (auto ok = refuse_unless(allowed, "fail"); !ok) return std::unexpected(ok.error());
    status_ = JobStatus::Failed;
    ended_at_ = now();
    json::Value out = data ? std::move(*data) : json::Value::object();
    // Copied, not moved, because the same text becomes the event's message below.
    if (out.is_object() && error) out["error"] = *error;
    out = end_data(std::move(out));
    return emit("job.failed", std::move(out), error ? std::move(error) : "Job failed");
}

Result<JobEvent> JobLifecycle::cancel_with_message(std::optional<std::string> message) {
    if (auto ok = refuse_unless(!is_terminal(status_), "cancel"); !ok) return std::unexpected(ok.error());
    status_ = JobStatus::Cancelled;
    ended_at_ = now();
    return emit("job.cancelled", end_data(std::nullopt), message ? std::move(message) : "Job cancelled");
}

std::optional<double> JobLifecycle::elapsed_seconds() const {
    // Stays empty for a job that ended without starting; otherwise the value grows until the end
    // time fixes it.
    if (!started_at_) return std::nullopt;
    if (ended_at_) return *ended_at_ - *started_at_;
    return now() - *started_at_;
}

}  // namespace orvex::jobs
