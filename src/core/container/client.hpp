// The client of one task container: health, info, task info, rollouts, /done, any GET
// or POST, the wait until the container is healthy, and (EnvClient) the container's
// environments.
//
// Every request goes through the service HTTP client built for the container's base
// URL: its default headers (the bearer key, "no-auth" when none is given; the identity
// headers), its connection pool and the paid HTTP 402 re-send (to the container's own
// origin only). The client holds no lock and no mutable state: copies share one HTTP
// client, and any number of calls may run at once.
#pragma once

#include "core/container/types.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/base/json.hpp"
#include "core/polling.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::client {

class ContainerClient {
public:
    static constexpr std::uint64_t default_timeout_secs = 300;

    // A client for `base_url` with the bearer key `api_key` ("no-auth" when none is
    // given; an empty key sends no Authorization header) and a whole-request time-out of
    // `timeout_secs` seconds. Fails (Internal, "Failed to create HTTP client: {}") when
    // the HTTP client cannot be built, e.g. for a key that cannot be a header value.
    static Result<ContainerClient> create(std::string_view base_url, std::optional<std::string_view> api_key,
                                          std::uint64_t timeout_secs = default_timeout_secs);

    // The base URL with every trailing "/" removed.
    const std::string& base_url() const { return s_->base_url; }
    const http::HttpClient& http() const { return s_->http; }

    boost::asio::awaitable<Result<types::HealthResponse>> health() const;
    boost::asio::awaitable<Result<types::InfoResponse>> info() const;
    // GET /task_info, with one "seed=" pair per seed when seeds are given; an array
    // answer is a list, an object with the key "taskset" an empty list, anything else
    // one task info.
    boost::asio::awaitable<Result<std::vector<types::TaskInfo>>> task_info(
        std::optional<std::vector<std::int64_t>> seeds) const;
    // The answer of GET /task_info, unread. This and the calls below that give the answer
    // as it came leave its JSON text to the caller (a status outside 200-299 is already
    // the HttpResponse error; `http::to_core_error` of JsonText::refused is the error of a
    // text that is not JSON).
    boost::asio::awaitable<Result<http::JsonText>> taskset_info() const;
    // The request is written as JSON within the work (so that a caller waiting with its
    // interpreter lock released does not write it under the lock).
    boost::asio::awaitable<Result<types::RolloutResponse>> rollout(types::RolloutRequest request) const;
    // POST /done with {}; the answer, the text "null" for an empty 2xx body.
    boost::asio::awaitable<Result<http::JsonText>> done() const;
    boost::asio::awaitable<Result<http::JsonText>> get(std::string path) const;
    boost::asio::awaitable<Result<http::JsonText>> post(std::string path, json::Value body) const;

    // Asks /health until it says healthy, pausing `poll_interval_seconds` after each
    // other answer or failure; the deadline is tested before each request only. Past
    // `timeout_seconds`: Timeout "Container at {} did not become healthy within {}
    // seconds". A duration that is not a finite number from 0 up is InvalidInput before
    // anything is sent.
    boost::asio::awaitable<Result<void>> wait_for_healthy(
        double timeout_seconds, double poll_interval_seconds,
        polling::PollTiming timing = polling::PollTiming::real()) const;

private:
    struct State {
        http::HttpClient http;
        std::string base_url;
    };
    explicit ContainerClient(std::shared_ptr<const State> s) : s_(std::move(s)) {}

    std::shared_ptr<const State> s_;
};

// The environments of a container: POST "/env/{name}/{initialize|step|reset|terminate}"
// with the payload; the name is one path segment (percent-encoded). Costs nothing to
// make; it shares the client's HTTP client.
class EnvClient {
public:
    explicit EnvClient(ContainerClient client) : client_(std::move(client)) {}

    const ContainerClient& client() const { return client_; }

    // The answers as they came, as ContainerClient::get gives them.
    boost::asio::awaitable<Result<http::JsonText>> initialize(std::string_view env_name, json::Value payload) const;
    boost::asio::awaitable<Result<http::JsonText>> step(std::string_view env_name, json::Value payload) const;
    boost::asio::awaitable<Result<http::JsonText>> reset(std::string_view env_name, json::Value payload) const;
    boost::asio::awaitable<Result<http::JsonText>> terminate(std::string_view env_name, json::Value payload) const;

    // "/env/{encoded name}/{action}".
    static std::string path(std::string_view env_name, std::string_view action);

private:
    ContainerClient client_;
};

// The number of seconds of the time-out message (the one form of every time-out text).
using polling::seconds_text;

}  // namespace orvex::container::client
