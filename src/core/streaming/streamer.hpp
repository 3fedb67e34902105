// The job streamer: follows one job of the service by polling its status, events,
// metrics and timeline. Each poll walks the stream's endpoints until one answers other
// than 404, keeps the items the configuration's filters accept, makes stream messages
// of them, hands the messages whose key it has not dispatched before to its handlers,
// and returns them. `stream_until_terminal` repeats the polls until the status is
// terminal.
//
// Every poll builds its own service HTTP client (60-second request time-out). A poll
// that fails changes nothing in the streamer. The streamer has no lock: a caller that
// shares it serialises the calls, which need it for their whole duration.
#pragma once

#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/polling.hpp"
#include "core/streaming/config.hpp"
#include "core/streaming/endpoints.hpp"
#include "core/streaming/handler.hpp"
#include "core/streaming/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::streaming {

class JobStreamer {
public:
    // The base URL loses every trailing "/"; the learning endpoints of the job and the
    // default configuration. A job id that the learning endpoints refuse leaves the
    // streamer without endpoints: every poll fails with that refusal, before any
    // request, until `with_endpoints` gives it some.
    JobStreamer(std::string_view base_url, std::string api_key, std::string job_id);

    JobStreamer& with_config(StreamConfig config);
    JobStreamer& with_endpoints(StreamEndpoints endpoints);
    // The clock and wait between passes (tests give their own).
    JobStreamer& with_timing(polling::PollTiming timing);
    void add_handler(std::shared_ptr<StreamHandler> handler);

    const std::string& base_url() const { return base_url_; }
    const std::string& api_key() const { return api_key_; }
    const std::string& job_id() const { return job_id_; }
    const StreamConfig& config() const { return config_; }
    const StreamEndpoints& endpoints() const { return endpoints_; }
    std::optional<std::int64_t> last_seq() const { return last_seq_; }
    const TextSet& seen_keys() const { return seen_keys_; }

    // The service HTTP client of one poll; Internal "Failed to create HTTP client: {}".
    Result<http::HttpClient> create_client() const;

    // True when the body's "status" is exactly one of "error", "failed", "paused",
    // "canceled", "succeeded", "cancelled", "completed".
    static bool is_terminal(const json::Value& status);

    // De-duplication (when on), then every handler that accepts the message.
    void dispatch_message(const StreamMessage& message);
    void dispatch_status(const json::Value& status);

    // The status body of the first status endpoint that answers JSON (dispatched), or
    // none when every one answers 404 or there is none. Polled whatever the enabled
    // streams say.
    boost::asio::awaitable<Result<std::optional<json::Value>>> poll_status();
    // The events after the cursor ("?since_seq=" and the highest seq fetched so far);
    // the cursor moves over every seq of the items gone through, those the filters drop
    // included. At most `max_events_per_poll` messages (0: none).
    boost::asio::awaitable<Result<std::vector<StreamMessage>>> poll_events();
    // The whole metric series; every point that passes the filter.
    boost::asio::awaitable<Result<std::vector<StreamMessage>>> poll_metrics();
    // The whole timeline, dispatched only.
    boost::asio::awaitable<Result<void>> poll_timeline();

    // on_start; then status, events, metrics and timeline, a pause of interval_seconds,
    // again, until the status is terminal: then one last events poll, on_end and flush
    // per handler, and the terminal body. Fails at once on a failed poll, on an interval
    // that is not a finite, non-negative number (InvalidInput, before any request), and
    // on a pass in which no status endpoint answers (HttpResponse 404
    // "status_not_found" when all answered 404; InvalidInput without any endpoint).
    boost::asio::awaitable<Result<json::Value>> stream_until_terminal();

private:
    struct Walk;
    boost::asio::awaitable<Result<Walk>> walk(std::vector<std::string> endpoints, std::string suffix) const;
    boost::asio::awaitable<Result<Walk>> walk_status();
    void advance(std::optional<std::int64_t> seq);

    StreamConfig config_;
    std::optional<std::int64_t> last_seq_;
    std::string base_url_;
    std::string api_key_;
    std::string job_id_;
    StreamEndpoints endpoints_;
    std::optional<CoreError> endpoints_refused_;  // why the job's own endpoints could not be made
    std::vector<std::shared_ptr<StreamHandler>> handlers_;
    TextSet seen_keys_;
    polling::PollTiming timing_ = polling::PollTiming::real();
};

}  // namespace orvex::streaming
