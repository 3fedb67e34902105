/*
 * Follows a job by asking lists of endpoints over HTTP and passing what they answer to the
 * handlers. `walk` makes the requests for every kind of poll, the fetch methods return its unread
 * answer, and the poll methods parse that answer and dispatch its items. Two pieces of state carry
 * over from one poll to the next: `last_seq_`, which makes the next events request start after
 * what was already read, and `seen_keys_`, which keeps repeated items from the handlers.
 * `stream_until_terminal` runs the polls in a fixed order, status first, until the status says
 * that the job has stopped.
 */
#include "core/streaming/streamer.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace orvex::streaming {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t client_timeout_secs = 60;

// The status can sit in either form of the error; when there is a detail, it alone decides.
bool is_not_found(const http::HttpError& e) {
    if (const auto* d = e.detail()) return d->status == 404;
    if (const auto* t = e.transport()) return t->status == 404;
    return false;
}

// The pause between passes: a number of seconds that a duration can hold.
Result<std::chrono::milliseconds> pause_of(double seconds) {
    auto d = polling::seconds_argument("stream interval", seconds);
    if (!d) return std::unexpected(CoreError::invalid_input(std::move(d.error())));
    // The cast drops any fraction of a millisecond that `*d` still carries.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

}  // namespace

// What `walk` found. An empty `answer` has two meanings that `tried` tells apart: 0 means there
// was no endpoint to ask, more means that each one asked gave 404.
struct JobStreamer::Walk {
    std::optional<http::JsonText> answer;  // the first answer other than 404, unread
    std::size_t tried = 0;                 // endpoints asked
    std::string last_url;
};

namespace {

// The JSON value of a walk's answer; none without an answer.
Result<std::optional<json::Value>> body_of(const std::optional<http::JsonText>& answer) {
    // An empty optional is a success here, so callers must check both the Result and the optional
    // inside it before using the value.
    if (!answer) return std::optional<json::Value>();
    auto v = answer->value();
    if (!v) return std::unexpected(http::to_core_error(v.error()));
    return std::optional<json::Value>(std::move(*v));
}

// The messages of a page answer: none without an answer; `take(body, out)` reads the
// page's items into `out`, and the page is let go without allocating.
template <class Take>
Result<std::vector<StreamMessage>> messages_of(const Result<std::optional<http::JsonText>>& answer, Take&& take) {
    if (!answer) return std::unexpected(answer.error());
    auto body = body_of(*answer);
    if (!body) return std::unexpected(std::move(body.error()));
    std::vector<StreamMessage> out;
    if (!*body) return out;
    json::DisposeGuard guard(**body);
    take(static_cast<const json::Value&>(**body), out);
    return out;
}

}  // namespace

JobStreamer::JobStreamer(std::string_view base_url, std::string api_key, std::string job_id)
    : api_key_(std::move(api_key)), job_id_(std::move(job_id)) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    base_url_ = std::string(base_url);
    // A refusal is stored rather than reported, since a constructor has no Result to return;
    // `walk` hands it out later.
    if (auto e = StreamEndpoints::learning(job_id_)) endpoints_ = std::move(*e);
    else endpoints_refused_ = std::move(e.error());
}

JobStreamer& JobStreamer::with_config(StreamConfig config) {
    config_ = std::move(config);
    return *this;
}

JobStreamer& JobStreamer::with_endpoints(StreamEndpoints endpoints) {
    endpoints_ = std::move(endpoints);
    endpoints_refused_.reset();
    return *this;
}

JobStreamer& JobStreamer::with_timing(polling::PollTiming timing) {
    timing_ = std::move(timing);
    return *this;
}

void JobStreamer::add_handler(std::shared_ptr<StreamHandler> handler) { handlers_.push_back(std::move(handler)); }

Result<http::HttpClient> JobStreamer::create_client() const {
    auto c = http::HttpClient::create(base_url_, api_key_, client_timeout_secs);
    if (!c) return std::unexpected(CoreError::internal(fmt::format("Failed to create HTTP client: {}", c.error().to_string())));
    return std::move(*c);
}

// The match is exact and case-sensitive. A missing or non-string "status" counts as not terminal,
// so `stream_until_terminal` goes on polling such a job.
bool JobStreamer::is_terminal(const json::Value& status) {
    const json::Value* s = json::find(status, "status");
    if (!s || !s->is_string()) return false;
    static constexpr std::array<std::string_view, 7> words{"error",     "failed",    "paused",   "canceled",
                                                           "succeeded", "cancelled", "completed"};
    const auto& word = s->get_ref<const std::string&>();
    return std::find(words.begin(), words.end(), word) != words.end();
}

void JobStreamer::dispatch_message(const StreamMessage& message) {
    if (config_.deduplicate) {
        // The key is recorded before the handlers run, and even when there are none: a message
        // dispatched with no handler registered does not reach one added later. Keys stay for the
        // life of the streamer.
        auto [it, fresh] = seen_keys_.insert(message.key());
        if (!fresh) return;
    }
    for (const auto& h : handlers_)
        if (h->should_handle(message)) h->handle(message);
}

void JobStreamer::dispatch_status(const json::Value& status) { dispatch_message(StreamMessage::status(job_id_, status)); }

// Moves the cursor forward only, so items out of order cannot pull it back: from 7, the seqs 5,
// none and 9 leave it at 7, 7 and 9.
void JobStreamer::advance(std::optional<std::int64_t> seq) {
    if (seq && (!last_seq_ || *seq > *last_seq_)) last_seq_ = seq;
}

// Asks the endpoints in order, and only a 404 moves on to the next; any other failure ends the
// walk, even if a later endpoint could have answered. The arguments are taken by value because the
// coroutine still needs them after it suspends.
asio::awaitable<Result<JobStreamer::Walk>> JobStreamer::walk(std::vector<std::string> endpoints,
                                                             std::string suffix) const {
    if (endpoints_refused_) co_return std::unexpected(*endpoints_refused_);
    auto client = create_client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    Walk w;
    for (const auto& endpoint : endpoints) {
        std::string path = endpoint + suffix;
        // Built before `path` is moved into the request below.
        w.last_url = client->abs_url(path);
        ++w.tried;
        auto r = co_await client->get_text(std::move(path));
        if (r) {
            // The first answer wins before its body is parsed, so invalid JSON becomes an error in
            // `body_of` and does not lead to the next endpoint.
            w.answer = std::move(*r);
            co_return w;
        }
        if (is_not_found(r.error())) continue;
        co_return std::unexpected(http::to_core_error(r.error()));
    }
    co_return w;
}

asio::awaitable<Result<JobStreamer::Walk>> JobStreamer::walk_status() {
    co_return co_await walk(endpoints_.all_status_endpoints(), "");
}

asio::awaitable<Result<std::optional<http::JsonText>>> JobStreamer::fetch_status() {
    auto w = co_await walk_status();
    if (!w) co_return std::unexpected(std::move(w.error()));
    co_return std::move(w->answer);
}

asio::awaitable<Result<std::optional<http::JsonText>>> JobStreamer::fetch_events() {
    if (!config_.is_stream_enabled(StreamType::Events)) co_return std::optional<http::JsonText>();
    // With the cursor at 42 the suffix is "?since_seq=42"; before any seq has been read the
    // request carries no query, so it sets no starting point.
    std::string suffix = last_seq_ ? fmt::format("?since_seq={}", *last_seq_) : std::string();
    auto w = co_await walk(endpoints_.all_event_endpoints(), std::move(suffix));
    if (!w) co_return std::unexpected(std::move(w.error()));
    co_return std::move(w->answer);
}

asio::awaitable<Result<std::optional<http::JsonText>>> JobStreamer::fetch_metrics() {
    if (!config_.is_stream_enabled(StreamType::Metrics)) co_return std::optional<http::JsonText>();
    auto w = co_await walk(endpoints_.all_metric_endpoints(), "");
    if (!w) co_return std::unexpected(std::move(w.error()));
    co_return std::move(w->answer);
}

asio::awaitable<Result<std::optional<json::Value>>> JobStreamer::poll_status() {
    auto answer = co_await fetch_status();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = body_of(*answer);
    // A body that failed to parse is not dispatched; the error goes to the caller in `body`.
    if (body && *body) dispatch_status(**body);
    co_return body;
}

asio::awaitable<Result<std::vector<StreamMessage>>> JobStreamer::poll_events() {
    const auto answer = co_await fetch_events();
    co_return messages_of(answer, [&](const json::Value& body, std::vector<StreamMessage>& out) {
        take_events<json::ValueAccess>(&body, [&](const json::Value* item, std::int64_t seq, const std::string& timestamp) {
            // The message enters `out` before `take_events` checks its key, so a repeat is still
            // returned though the handlers do not get it. The pointer holds only until the next
            // `push_back` may move the vector, which is enough because `take_events` is done with
            // it before the next item.
            out.push_back(StreamMessage::event(job_id_, *item, seq, timestamp));
            return &out.back();
        });
    });
}

asio::awaitable<Result<std::vector<StreamMessage>>> JobStreamer::poll_metrics() {
    const auto answer = co_await fetch_metrics();
    co_return messages_of(answer, [&](const json::Value& body, std::vector<StreamMessage>& out) {
        // The step is ignored. There is no cursor for metrics, so each poll returns the whole
        // series again, and only de-duplication keeps old points from the handlers.
        take_metrics<json::ValueAccess>(&body, [&](const json::Value* point, std::int64_t, const std::string& timestamp) {
            out.push_back(StreamMessage::metric(job_id_, *point, timestamp));
            return &out.back();
        });
    });
}

asio::awaitable<Result<void>> JobStreamer::poll_timeline() {
    if (!config_.is_stream_enabled(StreamType::Timeline)) co_return Result<void>{};
    auto w = co_await walk(endpoints_.all_timeline_endpoints(), "");
    if (!w) co_return std::unexpected(std::move(w.error()));
    auto body = body_of(w->answer);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (!*body) co_return Result<void>{};
    json::DisposeGuard guard(**body);
    // "events" is tried before "timeline", then the body itself if it is an array; any other shape
    // counts as an empty timeline and not as an error.
    const json::Value* entries = item_array<json::ValueAccess>(&**body, {"events", "timeline"});
    if (!entries) co_return Result<void>{};
    for (const auto& entry : *entries) {
        if (!config_.should_include_timeline(entry)) continue;
        const json::Value* phase = json::find(entry, "phase");
        const json::Value* job = json::find(entry, "job_id");
        // An entry without a string "job_id" is taken to belong to this job, and one without a
        // string "phase" gets an empty phase.
        dispatch_message(StreamMessage::timeline(
            job && job->is_string() ? job->get_ref<const std::string&>() : job_id_,
            phase && phase->is_string() ? phase->get_ref<const std::string&>() : std::string(), entry));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<json::Value>> JobStreamer::stream_until_terminal() {
    // This and the interval are checked before `on_start`, so a call that cannot run at all does
    // not start the handlers.
    if (endpoints_refused_) co_return std::unexpected(*endpoints_refused_);
    const auto pause = pause_of(config_.interval_seconds);
    if (!pause) co_return std::unexpected(pause.error());
    for (const auto& h : handlers_) h->on_start(job_id_);
    for (;;) {
        // Uses `walk_status` rather than `poll_status` because the errors below need `tried` and
        // `last_url`.
        auto status = co_await walk_status();
        if (!status) co_return std::unexpected(std::move(status.error()));
        auto status_body = body_of(status->answer);
        if (!status_body) co_return std::unexpected(std::move(status_body.error()));
        // Dispatched before the terminal test, so the handlers also see the final status, ahead of
        // the last events and `on_end`.
        if (*status_body) dispatch_status(**status_body);
        if (!*status_body) {
            if (status->tried == 0)
                co_return std::unexpected(CoreError::invalid_input(
                    fmt::format("job {} cannot be followed: the streamer has no status endpoint", job_id_)));
            co_return std::unexpected(CoreError::http_response(404, status->last_url, "status_not_found", std::nullopt));
        }
        const json::Value& body = **status_body;
        if (is_terminal(body)) {
            // Events published after the last pass still reach the handlers.
            auto last = co_await poll_events();
            if (!last) co_return std::unexpected(std::move(last.error()));
            // `is_terminal` has proved that "status" is a string, so the lookup cannot be null
            // here. `word` points into the body, which is why the body is moved out only after the
            // handlers are done.
            const std::string& word = json::find(body, "status")->get_ref<const std::string&>();
            for (const auto& h : handlers_) {
                h->on_end(job_id_, std::string_view(word));
                h->flush();
            }
            co_return std::move(**status_body);
        }
        // The returned messages are dropped, as the polls have already dispatched them; only a
        // failure matters here, and it ends the stream without `on_end` or `flush`.
        if (auto r = co_await poll_events(); !r) co_return std::unexpected(std::move(r.error()));
        if (auto r = co_await poll_metrics(); !r) co_return std::unexpected(std::move(r.error()));
        if (auto r = co_await poll_timeline(); !r) co_return std::unexpected(std::move(r.error()));
        // The pause starts after the polls finish, so a pass takes the interval plus the time of
        // its requests.
        co_await timing_.wait(*pause);
    }
}

}  // namespace orvex::streaming
