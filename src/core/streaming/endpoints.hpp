// Where each of a job's four streams lives on the service: a primary path and fallback
// paths per stream, tried in order (the next only after an HTTP 404). Paths are relative
// to the streamer's base URL (a full "http://" or "https://" URL is used as it is). The
// job id goes into a path as one percent-encoded segment.
#pragma once

#include "core/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::streaming {

struct StreamEndpoints {
    std::optional<std::string> status;
    std::optional<std::string> events;
    std::optional<std::string> metrics;
    std::optional<std::string> timeline;
    std::vector<std::string> status_fallbacks;
    std::vector<std::string> event_fallbacks;
    std::vector<std::string> metric_fallbacks;
    std::vector<std::string> timeline_fallbacks;

    // The path sets of the four job families (J: the job id as one path segment):
    //   learning            /learning/jobs/J, .../events, .../metrics, .../timeline
    //   sft                 /sft/jobs/J, .../events, .../metrics
    //   graph_optimization  /graphs/optimization/jobs/J, .../events, .../metrics
    //   prompt_learning     /api/v1/offline/jobs/J, .../events, .../metrics
    // A job id that cannot stand as one segment (empty, "." or "..") is refused
    // (api::routes::check_job_id): its paths would lead to other routes.
    static Result<StreamEndpoints> learning(std::string_view job_id);
    static Result<StreamEndpoints> sft(std::string_view job_id);
    static Result<StreamEndpoints> graph_optimization(std::string_view job_id);
    static Result<StreamEndpoints> prompt_learning(std::string_view job_id);

    // Append a fallback path (duplicates stay).
    StreamEndpoints with_status_strict(std::string_view endpoint) const;
    StreamEndpoints with_event_strict(std::string_view endpoint) const;

    // The paths to try, primary first.
    std::vector<std::string> all_status_endpoints() const;
    std::vector<std::string> all_event_endpoints() const;
    std::vector<std::string> all_metric_endpoints() const;
    std::vector<std::string> all_timeline_endpoints() const;

    // The primary events path followed by "/stream"; none without one.
    std::optional<std::string> events_stream_url() const;
};

}  // namespace orvex::streaming
