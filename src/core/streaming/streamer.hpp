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
#include "core/base/json.hpp"
#include "core/polling.hpp"
#include "core/streaming/config.hpp"
#include "core/streaming/endpoints.hpp"
#include "core/streaming/handler.hpp"
#include "core/streaming/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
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

    // The polls in two steps, for a caller that reads the answers into something else
    // than JSON values (the Python class reads them straight into Python objects). First
    // the request: the unread answer of the first endpoint that answers other than 404,
    // none when every one answers 404 (or, for events and metrics, when the stream is
    // disabled or has no endpoint); the failures are those of the polls below.
    boost::asio::awaitable<Result<std::optional<http::JsonText>>> fetch_status();
    boost::asio::awaitable<Result<std::optional<http::JsonText>>> fetch_events();
    boost::asio::awaitable<Result<std::optional<http::JsonText>>> fetch_metrics();

    // Then the answer read (access `A`, json.hpp) by the rules of the poll, with the
    // cursor moved and the messages keyed and dispatched as the polls do: the status body
    // is dispatched; every event and metric point that the poll keeps goes, in order, to
    // `make(item, seq or step, timestamp)`, which makes the message of the caller's own
    // and returns it as a StreamMessage when it has one (null otherwise: the handlers, if
    // any, get a message made from the item's JSON value). When anything fails on the
    // way (`make`, memory), the cursor is left where it was before the call, so that the
    // events of an answer that the caller never got are fetched again.
    template <class A>
    void take_status(typename A::Node body);
    template <class A, class Make>
    void take_events(typename A::Node body, Make&& make);
    template <class A, class Make>
    void take_metrics(typename A::Node body, Make&& make);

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
    // that no duration can hold (polling::seconds_argument: InvalidInput, before any
    // request), and
    // on a pass in which no status endpoint answers (HttpResponse 404
    // "status_not_found" when all answered 404; InvalidInput without any endpoint).
    boost::asio::awaitable<Result<json::Value>> stream_until_terminal();

private:
    struct Walk;
    boost::asio::awaitable<Result<Walk>> walk(std::vector<std::string> endpoints, std::string suffix) const;
    boost::asio::awaitable<Result<Walk>> walk_status();
    void advance(std::optional<std::int64_t> seq);

    // The first member of `keys` that is an array, else the body itself when it is one.
    template <class A>
    static typename A::Node item_array(typename A::Node body, std::initializer_list<std::string_view> keys) {
        for (auto key : keys)
            if (const auto m = A::member(body, key); A::is_array(m)) return m;
        return A::is_array(body) ? body : typename A::Node{};
    }

    // Keys the message of `type` made of `data` (when de-duplicating) and hands it to
    // the handlers that accept it: `made` when the caller has it, else the one `make`
    // builds (only when there is a handler to give it to).
    template <class A, class MakeMessage>
    void dispatch_item(StreamType type, typename A::Node data, const std::string& timestamp, std::string_view phase,
                       const StreamMessage* made, MakeMessage&& make) {
        if (config_.deduplicate) {
            auto [it, fresh] = seen_keys_.insert(message_key<A>(type, data, timestamp, phase));
            if (!fresh) return;
        }
        if (handlers_.empty()) return;
        std::optional<StreamMessage> own;
        if (!made) made = &own.emplace(make());
        for (const auto& h : handlers_)
            if (h->should_handle(*made)) h->handle(*made);
    }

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

template <class A>
void JobStreamer::take_status(typename A::Node body) {
    std::string timestamp = message_timestamp_now();
    dispatch_item<A>(StreamType::Status, body, timestamp, {}, nullptr,
                     [&] { return StreamMessage::status(job_id_, A::value(body), timestamp); });
}

template <class A, class Make>
void JobStreamer::take_events(typename A::Node body, Make&& make) {
    const auto items = item_array<A>(body, {"events"});
    if (!items) return;
    const auto cap = config_.max_events_per_poll;
    const std::size_t n = A::size(items);
    std::size_t taken = 0;
    const std::optional<std::int64_t> cursor = last_seq_;
    struct Restore {
        std::optional<std::int64_t>& slot;
        std::optional<std::int64_t> before;
        bool done = false;
        ~Restore() {
            if (!done) slot = before;
        }
    } restore{last_seq_, cursor};
    for (std::size_t i = 0; i < n; ++i) {
        const auto item = A::item(items, i);
        const auto seq = A::int64(A::member(item, "seq"));
        if (!config_.includes_event<A>(item)) {
            advance(seq);  // gone through: not fetched again
            continue;
        }
        if (cap && taken >= *cap) break;  // left for the next poll
        std::string timestamp = message_timestamp_now();
        const StreamMessage* made = make(item, seq.value_or(0), timestamp);
        advance(seq);
        dispatch_item<A>(StreamType::Events, item, timestamp, {}, made,
                         [&] { return StreamMessage::event(job_id_, A::value(item), seq.value_or(0), timestamp); });
        ++taken;
    }
    restore.done = true;
}

template <class A, class Make>
void JobStreamer::take_metrics(typename A::Node body, Make&& make) {
    const auto points = item_array<A>(body, {"points", "metrics"});
    if (!points) return;
    const std::size_t n = A::size(points);
    for (std::size_t i = 0; i < n; ++i) {
        const auto point = A::item(points, i);
        if (!config_.includes_metric<A>(point)) continue;
        std::string timestamp = message_timestamp_now();
        const StreamMessage* made = make(point, metric_step_of<A>(point), timestamp);
        dispatch_item<A>(StreamType::Metrics, point, timestamp, {}, made,
                         [&] { return StreamMessage::metric(job_id_, A::value(point), timestamp); });
    }
}

}  // namespace orvex::streaming
