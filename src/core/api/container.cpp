/*
 * Deploys containers through the service: a build context is packed, uploaded with its spec in one
 * form, and, on request, its status is polled until it settles or time runs out. The deploy calls
 * feed each other, from directory to archive to wait, and the wait uses the same status read that
 * callers can make themselves. Failures of the HTTP client are mapped to core errors in one place,
 * and those met during a wait also name the deployment, because by then it exists.
 */
#include "core/api/container.hpp"

#include "core/api/jobs.hpp"
#include "core/api/routes.hpp"
#include "core/base/record.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace orvex::api::container {

namespace asio = boost::asio;
using types::ContainerDeployResponse;
using types::ContainerDeploySpec;
using types::ContainerDeployStatus;
using types::ContainerDeploymentInfo;

// ================================================================ the client

namespace {

// Compared exactly, case included; any status other than these two keeps the wait going.
constexpr std::string_view kReady = "ready";
constexpr std::string_view kFailed = "failed";

// The reader of an answer holding a T: of the answer only what a T takes is kept.
template <class T>
struct Reader {
    // Shape and read use the same T, so the parts kept while parsing are those the record read
    // looks for.
    static const json::Shape& shape() { return record::shape_of<T>(); }
    record::ReadResult<T> operator()(const json::Value& v) const { return record::read<T>(v); }
};
template <class T>
Reader<T> reader() {
    return {};
}

// A failed status read while waiting, its text naming the deployment that the upload
// created (so that the caller can find it again).
CoreError while_waiting(CoreError error, std::string_view deployment_id) {
    const std::string note =
        fmt::format(" (while waiting for deployment {}, which was created)",
                    text::escape_controls(text::quote_word(deployment_id)));
    using Kind = CoreError::Kind;
    // The error is rebuilt kind by kind so that callers can still branch on its kind and
    // structured details. For the first three kinds the note goes into a copy of the details,
    // since their text lives there; the plain kinds are made anew from their message.
    switch (error.kind()) {
        case Kind::Http: {
            TransportError t = *error.transport();
            t.message += note;
            return CoreError::http(std::move(t));
        }
        case Kind::HttpResponse: {
            HttpErrorInfo info = *error.http_info();
            info.message += note;
            return CoreError::http_response(std::move(info));
        }
        case Kind::UsageLimit: {
            UsageLimitInfo info = *error.usage_limit_info();
            info.reason += note;
            return CoreError::usage_limit(std::move(info));
        }
        case Kind::JobFailed: return error;
        case Kind::InvalidInput: return CoreError::invalid_input(error.message() + note);
        case Kind::UrlParse: return CoreError::url_parse(error.message() + note);
        case Kind::Authentication: return CoreError::authentication(error.message() + note);
        case Kind::Validation: return CoreError::validation(error.message() + note);
        case Kind::Config: return CoreError::config(error.message() + note);
        case Kind::Timeout: return CoreError::timeout(error.message() + note);
        case Kind::Protocol: return CoreError::protocol(error.message() + note);
        case Kind::Internal: return CoreError::internal(error.message() + note);
    }
    return error;
}

// The budget of a wait: at least a second (NaN counts as one); a count that no duration
// can hold (infinite, or about 292 years and more) is refused.
Result<std::chrono::nanoseconds> wait_budget(double build_timeout_s) {
    // NaN needs its own test because every ordered comparison with it is false. So 0.2, -5 and NaN
    // all give one second, while positive infinity goes on to the conversion and is refused.
    if (std::isnan(build_timeout_s) || build_timeout_s < 1.0) return std::chrono::nanoseconds(std::chrono::seconds(1));
    if (auto d = polling::seconds_to_duration(build_timeout_s)) return *d;
    return std::unexpected(CoreError::invalid_input(fmt::format(
        "build_timeout_s must be a finite number of seconds that a duration can hold, not {}", build_timeout_s)));
}

// The arguments are taken by value so that the coroutine owns them across its suspension; the
// archive is then moved along, not copied.
asio::awaitable<Result<ContainerDeployResponse>> upload(http::HttpClient http, ContainerDeploySpec spec,
                                                        std::string archive) {
    std::string spec_json = record::to_json_text(spec);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("spec_json", std::move(spec_json));
    std::vector<http::MultipartFile> files;
    files.emplace_back("context", "context.tar.gz", std::move(archive), std::string("application/gzip"));
    auto answer = co_await http.post_multipart_text(std::string(deployments_path), std::move(fields), std::move(files));
    if (!answer) co_return std::unexpected(map_http_error(answer.error()));
    auto tree = json::parse(answer->body, record::shape_of<ContainerDeployResponse>());
    // A body that is not JSON is reported through the answer it came in; JSON that does not fit
    // the record becomes a parse error below. In both cases the POST has already been answered, so
    // the deployment may exist.
    if (!tree) co_return std::unexpected(map_http_error(answer->refused(tree.error())));
    auto response = record::read<ContainerDeployResponse>(*tree);
    if (!response) co_return std::unexpected(map_http_error(http::HttpError::json_parse(response.error().message)));
    co_return std::move(*response);
}

}  // namespace

CoreError map_http_error(const http::HttpError& error) { return jobs::map_http_error(error, std::nullopt, "container"); }

Result<std::string> deployment_path(std::string_view deployment_id) {
    // Checked before encoding, so a refused id never becomes a path. An accepted id such as "a/b"
    // is encoded as "a%2Fb", so its slash cannot add a segment.
    if (auto ok = routes::check_path_id("deployment id", deployment_id); !ok)
        return std::unexpected(std::move(ok.error()));
    return fmt::format("{}/{}", deployments_path, url::encode_path_segment(deployment_id));
}

asio::awaitable<Result<ContainerDeployResponse>> ContainerDeployClient::deploy_from_dir(
    ContainerDeploySpec spec, std::string context_dir, bool wait_for_ready, double build_timeout_s,
    WarningSink warn) const {
    // Only the check matters here and its value is dropped: an unusable time-out must fail before
    // the packing and upload are spent on it. Without a wait the time-out is not looked at, so
    // even infinity passes.
    if (wait_for_ready)
        if (auto budget = wait_budget(build_timeout_s); !budget) co_return std::unexpected(std::move(budget.error()));
    // Packing is a plain call, not awaited, so it holds the running thread until the archive is
    // complete.
    auto archive = package_context(context_dir, warn);
    if (!archive) co_return std::unexpected(std::move(archive.error()));
    co_return co_await deploy_from_archive(std::move(spec), std::move(*archive), wait_for_ready, build_timeout_s);
}

asio::awaitable<Result<ContainerDeployResponse>> ContainerDeployClient::deploy_from_archive(
    ContainerDeploySpec spec, std::string archive, bool wait_for_ready, double build_timeout_s) const {
    // Repeated for callers who bring their own archive and so skip the check in deploy_from_dir.
    if (wait_for_ready)
        if (auto budget = wait_budget(build_timeout_s); !budget) co_return std::unexpected(std::move(budget.error()));
    auto response = co_await upload(http_, std::move(spec), std::move(archive));
    if (!response || !wait_for_ready) co_return response;
    // The bool parameter hides the method of the same name, hence the explicit this.
    co_return co_await this->wait_for_ready(std::move(*response), build_timeout_s);
}

asio::awaitable<Result<ContainerDeployResponse>> ContainerDeployClient::wait_for_ready(
    ContainerDeployResponse response, double build_timeout_s) const {
    const auto length = wait_budget(build_timeout_s);
    if (!length) co_return std::unexpected(std::move(length.error()));
    // Made after the upload, so time spent packing and sending does not count against the wait.
    const polling::Budget budget(timing_, *length);
    for (;;) {
        // The pause below is not shortened to fit the budget. With 12 seconds and instant reads,
        // the status is read at 0, 5 and 10 seconds, and the call returns at 15 with the last
        // status.
        if (budget.elapsed() >= budget.length()) co_return response;
        // A status read that outlasts the budget is the time running out: no error.
        auto bounded = co_await budget.bounded(status(response.deployment_id));
        // Two layers are unwrapped: an empty outer one means the budget ran out during the read,
        // while the inner one holds the read's own success or error.
        if (!bounded) co_return response;
        auto& polled = *bounded;
        // One failed read ends the wait; there is no further try in this loop.
        if (!polled) co_return std::unexpected(while_waiting(std::move(polled.error()), response.deployment_id));
        // Only the status is taken over; the other fields remain as the upload answered them.
        response.status = polled->status;
        if (response.status == kReady) co_return response;
        if (response.status == kFailed) {
            // The service's words, each quoted by its excerpt when long.
            std::string reason = polled->error ? fmt::format(": {}", text::quote_word(*polled->error))
                                               : std::string(" (the service gave no reason)");
            // A failed build is returned as an error, so the response itself is not handed back;
            // the quoted id in the error is what identifies the deployment.
            co_return std::unexpected(CoreError::job_failed(JobErrorInfo{
                text::quote_word(response.deployment_id),
                fmt::format("container deployment failed on provider {}{}", text::quote_word(polled->provider), reason),
                std::nullopt}));
        }
        co_await timing_.wait(status_poll_interval);
    }
}

asio::awaitable<Result<std::vector<ContainerDeploymentInfo>>> ContainerDeployClient::list() const {
    auto r = co_await http_.get(std::string(deployments_path), std::nullopt, reader<std::vector<ContainerDeploymentInfo>>());
    if (!r) co_return std::unexpected(map_http_error(r.error()));
    co_return std::move(*r);
}

asio::awaitable<Result<ContainerDeploymentInfo>> ContainerDeployClient::get(std::string deployment_id) const {
    auto path = deployment_path(deployment_id);
    // A refused id ends the call before any request is made.
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto r = co_await http_.get(std::move(*path), std::nullopt, reader<ContainerDeploymentInfo>());
    if (!r) co_return std::unexpected(map_http_error(r.error()));
    co_return std::move(*r);
}

asio::awaitable<Result<ContainerDeployStatus>> ContainerDeployClient::status(std::string deployment_id) const {
    auto path = deployment_path(deployment_id);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The suffix is added after the id was encoded, so its slash remains a path separator.
    auto r = co_await http_.get(*path + "/status", std::nullopt, reader<ContainerDeployStatus>());
    if (!r) co_return std::unexpected(map_http_error(r.error()));
    co_return std::move(*r);
}

}  // namespace orvex::api::container
