#include "core/container/health.hpp"

#include "core/net/http_transport.hpp"
#include "core/base/url.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace asio = boost::asio;

namespace orvex::container::health {
namespace {

// One request; the status when it lies from 200 to 399. Only the status and headers
// are waited for: the body is never read, its stream dropped at once (which ends the
// transfer), so a body that stalls or never ends changes nothing.
asio::awaitable<std::optional<std::uint16_t>> try_request(const http::HttpTransport& client, std::string method,
                                                          const std::string& url) {
    http::Request req;
    req.method = std::move(method);
    req.url = url;
    auto r = co_await client.send_streamed(std::move(req));
    if (r && r->status >= 200 && r->status <= 399) co_return r->status;
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<json::Value>> container_health(std::string url) {
    json::Value result = {{"ok", false}, {"status", nullptr}};
    // Only an absolute http(s) URL can be asked; anything else answers nothing.
    auto parsed = url::Url::parse(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) co_return result;
    const std::string target = parsed->href();

    http::TransportSettings settings;
    settings.request_timeout = std::chrono::seconds(30);
    const http::HttpTransport client(std::move(settings));  // building it cannot fail

    auto status = co_await try_request(client, "HEAD", target);
    if (!status) status = co_await try_request(client, "GET", target);
    if (status) result = {{"ok", true}, {"status", *status}};
    co_return result;
}

}  // namespace orvex::container::health
