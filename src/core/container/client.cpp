/*
 * Turns calls on a task container's HTTP endpoints into awaitable results. The request methods are
 * thin: they settle the path and hand a copy of the client to a coroutine in the unnamed
 * namespace, which sends through the shared http::HttpClient. Typed answers then pass through
 * answer_tree, which maps HTTP and JSON failures to CoreError, and read_answer, which maps reader
 * failures to Internal; the calls that hand back raw text use neither. The health wait repeats the
 * health call under one time budget, and environment calls check the name before they post.
 */
#include "core/container/client.hpp"

#include "core/api/routes.hpp"
#include "core/base/record.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace asio = boost::asio;

namespace orvex::container::client {
namespace {

using types::HealthResponse;
using types::InfoResponse;
using types::RolloutResponse;
using types::TaskInfo;

// Bridges the two error types: an HTTP error becomes a CoreError through http::to_core_error, and
// a value is moved out of the by-value parameter.
template <class T>
Result<T> core_value(http::HttpResult<T> r) {
    if (!r) return std::unexpected(http::to_core_error(r.error()));
    return std::move(*r);
}

// A record read from an answer; a reader failure is Internal "{what}: {message}".
template <class T>
Result<T> read_answer(record::ReadResult<T> r, std::string_view what) {
    if (!r) return std::unexpected(CoreError::internal(fmt::format("{}: {}", what, r.error().message)));
    return std::move(*r);
}

// The coroutines here take the client and their other arguments by value because an asio awaitable
// does not start until it is awaited: the frame has to own them, as the caller's objects may be
// gone by then. The client copy also keeps the shared State, and with it the HTTP client, alive
// until the request ends.
asio::awaitable<Result<http::JsonText>> get_text(ContainerClient self, std::string path) {
    co_return core_value(co_await self.http().get_text(std::move(path)));
}

asio::awaitable<Result<http::JsonText>> post_text(ContainerClient self, std::string path, json::Value body) {
    co_return core_value(co_await self.http().post_json_text(std::move(path), http::JsonBody(body)));
}

// The tree of an answer, of it what `keep` keeps.
Result<json::Tree> answer_tree(const http::HttpResult<http::JsonText>& text, const json::Shape& keep) {
    // A failed request is reported before the body is looked at; the second check covers a body
    // that value() cannot turn into a tree.
    if (!text) return std::unexpected(http::to_core_error(text.error()));
    auto v = text->value(keep);
    if (!v) return std::unexpected(http::to_core_error(v.error()));
    return std::move(*v);
}

// What a task info answer is read for: a list of task infos, an object naming a task
// set, or one task info.
const json::Shape& task_info_answer_shape() {
    using Info = record::detail::RecordShape<TaskInfo>;
    // TaskInfo's own members plus one slot for "taskset", the key task_info_of tests with
    // contains(). If the shape did not name it, a task set answer could lose the key in the
    // filtering and be read as a single task info.
    static constexpr auto members = [] {
        std::array<json::ShapeMember, Info::kMembers.size() + 1> out{};
        std::copy(Info::kMembers.begin(), Info::kMembers.end(), out.begin());
        out.back() = {"taskset", &json::keep_kind};
        return out;
    }();
    // One shape has to serve both a list and a lone object, since the kind of answer is not known
    // until the text is parsed.
    static constexpr json::Shape shape{.whole = false,
                                       .arrays = true,
                                       .items = &record::shape_of<TaskInfo>,
                                       .objects = true,
                                       .members = members,
                                       .others = Info::kShape.others};
    return shape;
}

asio::awaitable<Result<HealthResponse>> health_of(ContainerClient self) {
    auto v = answer_tree(co_await self.http().get_text("/health"), record::shape_of<HealthResponse>());
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return read_answer(types::read_health(*v), "Failed to parse health response");
}

asio::awaitable<Result<InfoResponse>> info_of(ContainerClient self) {
    auto v = answer_tree(co_await self.http().get_text("/info"), record::shape_of<InfoResponse>());
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return read_answer(types::read_info(*v), "Failed to parse info response");
}

asio::awaitable<Result<std::vector<TaskInfo>>> task_info_of(ContainerClient self, std::string path) {
    auto v = answer_tree(co_await self.http().get_text(std::move(path)), task_info_answer_shape());
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (v->is_array()) co_return read_answer(types::read_task_info_list(*v), "Failed to parse task_info array");
    // This test comes before the single-record reader because a task set answer is an object too.
    // It gives an empty list, not an error; taskset_info hands out the text itself.
    if (v->is_object() && v->contains("taskset")) co_return std::vector<TaskInfo>{};
    // Whatever is neither an array nor a task set lands here, a bare number or null included, so
    // refusing it is left to the reader. A good record becomes a list of one.
    auto one = read_answer(types::read_task_info(*v), "Failed to parse task_info");
    if (!one) co_return std::unexpected(std::move(one.error()));
    std::vector<TaskInfo> list;
    list.push_back(std::move(*one));
    co_return list;
}

asio::awaitable<Result<RolloutResponse>> rollout_of(ContainerClient self, types::RolloutRequest request) {
    auto v = answer_tree(co_await self.http().post_json_text("/rollout", http::JsonBody(types::to_value(request))),
                         record::shape_of<RolloutResponse>());
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return read_answer(types::read_rollout_response(*v), "Failed to parse rollout response");
}

// True for an empty text as well, since the loop then meets no character; done_of relies on that
// for a body of zero length.
bool blank_ascii(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

asio::awaitable<Result<http::JsonText>> done_of(ContainerClient self) {
    // Sent with the call that yields status and body separately, because the body may have to be
    // replaced before answer_text judges it.
    auto r = co_await self.http().send_json_request("POST", "/done", http::JsonBody(json::Value::object()));
    if (!r) co_return std::unexpected(http::to_core_error(r.error()));
    // The answer is not read by anyone: a success without a body is a success.
    if (r->status >= 200 && r->status <= 299 && blank_ascii(r->body)) r->body = "null";
    // A 204 with no body arrives here as "null" and succeeds; a 500 with no body arrives
    // unchanged, so its status still makes it an error.
    co_return core_value(http::HttpClient::answer_text(r->status, self.http().abs_url("/done"), std::move(r->body)));
}

// A duration argument: seconds that become a duration (polling::seconds_argument).
Result<std::chrono::nanoseconds> duration_arg(std::string_view name, double seconds) {
    auto d = polling::seconds_argument(name, seconds);
    if (!d) return std::unexpected(CoreError::invalid_input(std::move(d.error())));
    return *d;
}

// A pause in whole milliseconds, rounded up (so that a short pause is still a pause).
std::chrono::milliseconds to_pause(std::chrono::nanoseconds d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

asio::awaitable<Result<void>> wait_healthy_of(ContainerClient self, double timeout_seconds,
                                              double poll_interval_seconds, polling::PollTiming timing) {
    const auto timeout = duration_arg("timeout_seconds", timeout_seconds);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    const auto interval = duration_arg("poll_interval_seconds", poll_interval_seconds);
    if (!interval) co_return std::unexpected(std::move(interval.error()));
    // Created once, after both arguments have passed, so the budget spans the whole wait, probes
    // and pauses together, and does not restart with each probe.
    const polling::Budget budget(timing, *timeout);
    const auto pause = to_pause(*interval);
    // User info is cut from the URL so that credentials in it stay out of the message; the seconds
    // shown are the caller's argument, not the converted duration.
    auto timed_out = [&] {
        return CoreError::timeout(fmt::format("Container at {} did not become healthy within {} seconds",
                                              url::without_userinfo(self.base_url()), seconds_text(timeout_seconds)));
    };
    for (;;) {
        // With a time-out of 0 this holds on the first turn, so the wait ends in Timeout without a
        // request.
        if (budget.elapsed() >= budget.length()) co_return std::unexpected(timed_out());
        // A probe that outlasts the budget ends the wait, however the container stalls.
        auto h = co_await budget.bounded(health_of(self));
        // The value has two layers: an empty outer one means the budget ran out during the probe,
        // while the inner Result is the probe's own outcome.
        if (!h) co_return std::unexpected(timed_out());
        // A probe's error is not returned: a container still starting may refuse connections, so a
        // failure counts as "not healthy yet" and the loop asks again.
        if (*h && (*h)->healthy) co_return Result<void>();
        // The pause is not shortened to what is left of the budget: with a time-out of 5 and an
        // interval of 30, an unhealthy first answer is followed by the full 30 seconds before
        // Timeout is returned.
        co_await timing.wait(pause);
    }
}

// Lets a plain function that returns an awaitable refuse its input: the error surfaces when the
// caller awaits, as a failed request's would.
asio::awaitable<Result<http::JsonText>> failed(CoreError error) { co_return std::unexpected(std::move(error)); }

}  // namespace

Result<ContainerClient> ContainerClient::create(std::string_view base_url, std::optional<std::string_view> api_key,
                                                std::uint64_t timeout_secs) {
    auto http = http::HttpClient::create(base_url, api_key.value_or("no-auth"), timeout_secs);
    if (!http) return std::unexpected(CoreError::internal("Failed to create HTTP client: " + http.error().to_string()));
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The state is const and shared, so copying a client copies a pointer; that keeps the per-call
    // copies cheap.
    return ContainerClient(std::make_shared<const State>(State{std::move(*http), std::move(base)}));
}

asio::awaitable<Result<HealthResponse>> ContainerClient::health() const { return health_of(*this); }

asio::awaitable<Result<InfoResponse>> ContainerClient::info() const { return info_of(*this); }

asio::awaitable<Result<std::vector<TaskInfo>>> ContainerClient::task_info(
    std::optional<std::vector<std::int64_t>> seeds) const {
    std::string path = "/task_info";
    if (seeds && !seeds->empty()) {
        // Seeds 3 and 7 give "/task_info?seed=3&seed=7": the separator is "?" once, then "&".
        // Order and duplicates are kept, and an empty list sends the same path as no list.
        char sep = '?';
        for (std::int64_t seed : *seeds) {
            path += sep;
            path += "seed=";
            path += std::to_string(seed);
            sep = '&';
        }
    }
    return task_info_of(*this, std::move(path));
}

asio::awaitable<Result<http::JsonText>> ContainerClient::taskset_info() const { return get_text(*this, "/task_info"); }

asio::awaitable<Result<RolloutResponse>> ContainerClient::rollout(types::RolloutRequest request) const {
    return rollout_of(*this, std::move(request));
}

asio::awaitable<Result<http::JsonText>> ContainerClient::done() const { return done_of(*this); }

asio::awaitable<Result<http::JsonText>> ContainerClient::get(std::string path) const {
    return get_text(*this, std::move(path));
}

asio::awaitable<Result<http::JsonText>> ContainerClient::post(std::string path, json::Value body) const {
    return post_text(*this, std::move(path), std::move(body));
}

asio::awaitable<Result<void>> ContainerClient::wait_for_healthy(double timeout_seconds, double poll_interval_seconds,
                                                                polling::PollTiming timing) const {
    return wait_healthy_of(*this, timeout_seconds, poll_interval_seconds, std::move(timing));
}

// ---------------------------------------------------------------- EnvClient

std::string EnvClient::path(std::string_view env_name, std::string_view action) {
    // The name is encoded so that a "/" in it cannot start a new segment; the action is inserted
    // as it stands, so it must already fit a path.
    return fmt::format("/env/{}/{}", url::encode_path_segment(env_name), action);
}

namespace {
// An empty name, "." and ".." (dot segments even when encoded) would leave /env/{name}.
asio::awaitable<Result<http::JsonText>> env_call(const ContainerClient& client, std::string_view env_name,
                                              std::string_view action, json::Value payload) {
    // Runs at the call, not at the await. As this is not a coroutine, both views are used up
    // before it returns and need not outlive the call; the payload is moved into the coroutine's
    // frame.
    if (auto ok = api::routes::check_path_id("environment name", env_name); !ok) return failed(std::move(ok.error()));
    return post_text(client, EnvClient::path(env_name, action), std::move(payload));
}
}  // namespace

asio::awaitable<Result<http::JsonText>> EnvClient::initialize(std::string_view env_name, json::Value payload) const {
    return env_call(client_, env_name, "initialize", std::move(payload));
}

asio::awaitable<Result<http::JsonText>> EnvClient::step(std::string_view env_name, json::Value payload) const {
    return env_call(client_, env_name, "step", std::move(payload));
}

asio::awaitable<Result<http::JsonText>> EnvClient::reset(std::string_view env_name, json::Value payload) const {
    return env_call(client_, env_name, "reset", std::move(payload));
}

asio::awaitable<Result<http::JsonText>> EnvClient::terminate(std::string_view env_name, json::Value payload) const {
    return env_call(client_, env_name, "terminate", std::move(payload));
}

}  // namespace orvex::container::client
