// The local lifecycle of one job: its status, start and end times and the lifecycle
// events that its transitions emit, with the legal transitions between statuses.
//
// A lifecycle is a plain value without a lock of its own: whoever shares it guards it.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::jobs {

enum class JobStatus : std::uint8_t { Pending, Queued, Running, Paused, Succeeded, Failed, Cancelled };

constexpr auto record_enum(JobStatus) {
    using S = JobStatus;
    return record::enum_words<S>({{S::Pending, "pending"},
                                  {S::Queued, "queued"},
                                  {S::Running, "running"},
                                  {S::Paused, "paused"},
                                  {S::Succeeded, "succeeded"},
                                  {S::Failed, "failed"},
                                  {S::Cancelled, "cancelled"}});
}

std::string_view status_word(JobStatus s);

// Succeeded, failed and cancelled.
constexpr bool is_terminal(JobStatus s) {
    return s == JobStatus::Succeeded || s == JobStatus::Failed || s == JobStatus::Cancelled;
}

// A lenient reading of a status text: white space trimmed, lower-cased, each space
// turned into "_", then the seven words and the aliases in_progress (running),
// success / complete / completed (succeeded), failure / error (failed), canceled /
// cancel (cancelled). Anything else, the empty text included, is no status.
std::optional<JobStatus> parse_job_status(std::string_view text);

struct JobEvent {
    std::string type;  // "job.in_progress", "job.completed", "job.failed", "job.cancelled"
    std::string job_id;
    std::int64_t seq = 0;  // 1 for a lifecycle's first event
    double timestamp = 0.0;  // seconds since the Unix epoch at emission
    std::optional<json::Tree> data;
    std::optional<std::string> message;

    // Written in this order; `data` and `message` only when present.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("JobEvent", field("type", &JobEvent::type), field("job_id", &JobEvent::job_id),
                      field("seq", &JobEvent::seq), field("timestamp", &JobEvent::timestamp),
                      field("data", &JobEvent::data).skip_if_absent(),
                      field("message", &JobEvent::message).skip_if_absent());
    }
};

class JobLifecycle {
public:
    // The wall clock as seconds since the Unix epoch (0.0 before it).
    using Clock = std::function<double()>;

    // Pending, no times, no events. `clock` reads "now" (the wall clock by default).
    explicit JobLifecycle(std::string job_id, Clock clock = {});

    // Each transition is legal from the statuses named; from any other it changes
    // nothing and returns CoreError::JobFailed {job id, "Cannot {verb} job in {status}
    // status", code "INVALID_TRANSITION"}. On success it returns a copy of the event it
    // recorded.
    //
    // pending -> running; data unchanged, message or "Job started".
    Result<JobEvent> start_with_data(std::optional<json::Value> data, std::optional<std::string> message);
    // running -> succeeded; data {} when absent, an object gets "elapsed_seconds";
    // message or "Job completed successfully".
    Result<JobEvent> complete_with_message(std::optional<json::Value> data, std::optional<std::string> message);
    // pending or running -> failed; data {} when absent, an object gets "error" (when
    // given) and "elapsed_seconds" (after a start); message: the error or "Job failed".
    Result<JobEvent> fail_with_data(std::optional<std::string> error, std::optional<json::Value> data);
    // any status that is not final -> cancelled; data {} with "elapsed_seconds" after
    // a start; message or "Job cancelled".
    Result<JobEvent> cancel_with_message(std::optional<std::string> message);

    // None without a start; end minus start after an end; otherwise now minus start.
    std::optional<double> elapsed_seconds() const;

    const std::string& job_id() const { return job_id_; }
    JobStatus status() const { return status_; }
    std::optional<double> started_at() const { return started_at_; }
    std::optional<double> ended_at() const { return ended_at_; }
    const std::vector<JobEvent>& events() const { return events_; }

private:
    double now() const;
    Result<void> refuse_unless(bool allowed, std::string_view verb) const;
    // Records one event (seq: count + 1, timestamp: a fresh clock reading).
    JobEvent emit(std::string_view type, std::optional<json::Value> data, std::optional<std::string> message);
    // `data` ({} when absent) with "elapsed_seconds" set when it is an object and the
    // job has started.
    json::Value end_data(std::optional<json::Value> data) const;

    std::string job_id_;
    JobStatus status_ = JobStatus::Pending;
    std::optional<double> started_at_;
    std::optional<double> ended_at_;
    std::vector<JobEvent> events_;
    Clock clock_;
};

}  // namespace orvex::jobs
