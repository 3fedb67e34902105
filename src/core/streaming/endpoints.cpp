/*
 * Turns a job id into the paths of that job's streams and lists the paths to try for each stream.
 * The factories check the id first, then derive the events, metrics and optional timeline paths by
 * appending suffixes to the status path. Fallbacks are added on copies, and the listing methods
 * put the primary path ahead of them.
 */
#include "core/streaming/endpoints.hpp"

#include "core/api/routes.hpp"
#include "core/endpoints.hpp"
#include "core/base/url.hpp"

namespace orvex::streaming {

namespace {

// Without a timeline the member stays absent, so all_timeline_endpoints then returns just the
// fallbacks, or an empty list.
StreamEndpoints family(std::string base, bool timeline) {
    StreamEndpoints e;
    e.events = base + std::string(endpoints::job_events);
    e.metrics = base + std::string(endpoints::job_metrics);
    if (timeline) e.timeline = base + std::string(endpoints::job_timeline);
    // The base is moved last because the other paths are built from it above.
    e.status = std::move(base);
    return e;
}

Result<StreamEndpoints> family_of(std::string_view collection, std::string_view job_id, bool timeline) {
    // The check cannot be left to the encoding below: percent-encoding keeps dots as they are, so
    // ".." would still act as a parent step.
    if (auto ok = api::routes::check_job_id(job_id); !ok) return std::unexpected(std::move(ok.error()));
    std::string base(collection);
    base += '/';
    base += url::encode_path_segment(job_id);
    return family(std::move(base), timeline);
}

std::vector<std::string> walk(const std::optional<std::string>& primary, const std::vector<std::string>& fallbacks) {
    std::vector<std::string> out;
    out.reserve(fallbacks.size() + 1);
    if (primary) out.push_back(*primary);
    out.insert(out.end(), fallbacks.begin(), fallbacks.end());
    return out;
}

}  // namespace

Result<StreamEndpoints> StreamEndpoints::learning(std::string_view job_id) {
    return family_of(endpoints::learning_jobs, job_id, true);
}

Result<StreamEndpoints> StreamEndpoints::sft(std::string_view job_id) { return family_of(endpoints::sft_jobs, job_id, false); }

Result<StreamEndpoints> StreamEndpoints::graph_optimization(std::string_view job_id) {
    return family_of(endpoints::graph_optimization_jobs, job_id, false);
}

Result<StreamEndpoints> StreamEndpoints::prompt_learning(std::string_view job_id) {
    // The base path comes from offline_job instead of a collection prefix, so this factory
    // bypasses family_of and must make the id check itself.
    if (auto ok = api::routes::check_job_id(job_id); !ok) return std::unexpected(std::move(ok.error()));
    return family(endpoints::offline_job(job_id), false);
}

StreamEndpoints StreamEndpoints::with_status_strict(std::string_view endpoint) const {
    StreamEndpoints e = *this;
    e.status_fallbacks.emplace_back(endpoint);
    return e;
}

StreamEndpoints StreamEndpoints::with_event_strict(std::string_view endpoint) const {
    StreamEndpoints e = *this;
    e.event_fallbacks.emplace_back(endpoint);
    return e;
}

std::vector<std::string> StreamEndpoints::all_status_endpoints() const { return walk(status, status_fallbacks); }
std::vector<std::string> StreamEndpoints::all_event_endpoints() const { return walk(events, event_fallbacks); }
std::vector<std::string> StreamEndpoints::all_metric_endpoints() const { return walk(metrics, metric_fallbacks); }
std::vector<std::string> StreamEndpoints::all_timeline_endpoints() const {
    return walk(timeline, timeline_fallbacks);
}

std::optional<std::string> StreamEndpoints::events_stream_url() const {
    // Fallback event paths are not consulted: a set with fallbacks but no primary has no stream
    // URL.
    if (!events) return std::nullopt;
    return *events + std::string(endpoints::events_stream);
}

}  // namespace orvex::streaming
