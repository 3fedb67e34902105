// The client of the service's container-deployment API, and the packing of a build
// context directory into the gzip-compressed tar archive that a deployment uploads.
//
// A deployment is created by one multipart POST to "/api/container/deployments" (the
// spec as JSON text in "spec_json", the archive as the file "context.tar.gz" of type
// "application/gzip"), sent exactly once: a streamed form is never re-sent, so a 402
// answer to it is not paid but comes back as the HTTP error it is. A deployment is read
// at "/api/container/deployments/{id}" and its status at ".../{id}/status", the id one
// percent-encoded path segment; the list is the collection itself. Every request goes
// through the service HTTP client handed in (bearer key, identity headers, request
// time-out, the paid 402 re-send of the GETs).
#pragma once

#include "core/api/container_archive.hpp"
#include "core/api/types.hpp"
#include "core/endpoints.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/polling.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::api::container {

inline constexpr std::string_view deployments_path = endpoints::container_deployments;
// The pause between two status reads of a wait.
inline constexpr std::chrono::milliseconds status_poll_interval{5000};

// ---------------------------------------------------------------- the client

// The core error of a failed exchange of this API: the mapping of the jobs API under
// the API name "container" (transport, Authentication for 401/403, UsageLimit for
// 429, the HTTP response error, Internal for an unreadable answer).
CoreError map_http_error(const http::HttpError& error);

class ContainerDeployClient {
public:
    // Over the service client `http` (a handle: it shares that client's connections).
    // `timing` is the clock and the pause of wait_for_ready.
    explicit ContainerDeployClient(http::HttpClient http, polling::PollTiming timing = polling::PollTiming::real())
        : http_(std::move(http)), timing_(std::move(timing)) {}

    // Packs `context_dir` (package_context; its error ends the call before anything is
    // sent), then deploy_from_archive.
    boost::asio::awaitable<Result<types::ContainerDeployResponse>> deploy_from_dir(
        types::ContainerDeploySpec spec, std::string context_dir, bool wait_for_ready, double build_timeout_s,
        WarningSink warn = {}) const;

    // Uploads the spec and the archive, once; with `wait_for_ready`, then waits.
    boost::asio::awaitable<Result<types::ContainerDeployResponse>> deploy_from_archive(
        types::ContainerDeploySpec spec, std::string archive, bool wait_for_ready, double build_timeout_s) const;

    // Reads the status at once and then every 5 seconds until it is exactly "ready"
    // or "failed" or the budget has passed (checked before each read, and no read
    // outlasts it); the budget is `build_timeout_s` but at least 1 second (NaN counts
    // as 1); one that no duration can hold is refused (InvalidInput), by the deploy
    // calls before anything is sent. The answer comes back with the last status read
    // (a building state when the time ran out: that is no error). A build that ends "failed" is the JobFailed
    // error of the deployment, with the provider and the service's reason; a failed
    // status read ends the wait with its error, whose text names the deployment (which
    // exists on the service).
    boost::asio::awaitable<Result<types::ContainerDeployResponse>> wait_for_ready(
        types::ContainerDeployResponse response, double build_timeout_s) const;

    boost::asio::awaitable<Result<std::vector<types::ContainerDeploymentInfo>>> list() const;
    boost::asio::awaitable<Result<types::ContainerDeploymentInfo>> get(std::string deployment_id) const;
    boost::asio::awaitable<Result<types::ContainerDeployStatus>> status(std::string deployment_id) const;

private:
    http::HttpClient http_;
    polling::PollTiming timing_;
};

// The path of one deployment, "{collection}/{id}" with the id as one percent-encoded
// segment; an id that cannot stand as one (empty, "." or "..") is refused
// (routes::check_path_id, Validation).
Result<std::string> deployment_path(std::string_view deployment_id);

}  // namespace orvex::api::container
