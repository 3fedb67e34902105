/*
 * Fetches one page of a job's events over HTTP and converts it to uniform event records.
 * fetch_event_page checks the job id, sends the GET and returns the body as text once the status
 * is a success; poll_events parses that text and lets read_page filter the events and work out the
 * next position. The remaining functions apply the same reading rules to JSON values a caller
 * already holds. Failures travel back as error results, and the first one ends the poll.
 */
#include "core/streaming/events.hpp"

#include "core/api/routes.hpp"
#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orvex::events {

namespace asio = boost::asio;

std::optional<EventKind> event_kind_from_str(std::string_view text) {
    if (text == "prompt_learning" || text == "prompt-learning" || text == "promptlearning")
        return EventKind::PromptLearning;
    if (text == "eval" || text == "evaluation") return EventKind::Eval;
    return std::nullopt;
}

// The kind is ignored, so both kinds share one path. The id is not checked here; fetch_event_page
// does that before it builds the URL.
std::string event_kind_path(EventKind, std::string_view job_id) {
    return endpoints::offline_job(job_id) + std::string(endpoints::job_events);
}

std::string poll_url(std::string_view base_url, EventKind kind, std::string_view job_id) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return http::join_base_path(base_url, event_kind_path(kind, job_id));
}

namespace {

using A = json::ValueAccess;

core_types::CoreEvent core_event(const EventFields<A>& f) {
    core_types::CoreEvent out;
    out.seq = f.seq;
    if (f.type) out.type = f.type->get<std::string>();
    if (f.message) out.message = f.message->get<std::string>();
    // No null test is needed for an event that exists: read_event falls back to the event itself
    // when there is no "data" member.
    out.data_json = *f.data;
    if (f.ts) out.ts = f.ts->get<std::string>();
    return out;
}

}  // namespace

core_types::CoreEvent to_core_event(const json::Value& event) { return core_event(read_event<A>(&event)); }

const json::Value* extract_events(const json::Value& body) { return event_list<json::ValueAccess>(&body); }

std::optional<std::int64_t> extract_next_seq(const json::Value& body,
                                             const std::vector<core_types::CoreEvent>& events) {
    std::optional<std::int64_t> greatest;
    // Events without a sequence number carry -1 and are passed over. With seqs 4, -1 and 9 and no
    // "next_seq" in the body, the result is 10.
    for (const auto& e : events)
        if (e.seq >= 0 && (!greatest || e.seq > *greatest)) greatest = e.seq;
    return next_seq_of(json::ValueAccess::int64(json::find(body, "next_seq")), greatest);
}

CoreError page_decoding_error(const json::ParseFailure& failure) {
    TransportError e;
    e.message = fmt::format("error decoding response body: {}", failure.message);
    return CoreError::http(std::move(e));
}

asio::awaitable<Result<std::string>> fetch_event_page(config::CoreConfig config, EventKind kind, std::string job_id,
                                                      std::optional<std::int64_t> since_seq,
                                                      std::optional<std::uint64_t> limit) {
    if (auto ok = api::routes::check_job_id(job_id); !ok) co_return std::unexpected(std::move(ok.error()));

    constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<http::Millis::rep>::max());
    // The time-out is capped before the cast, since a larger value would not fit the count type of
    // http::Millis.
    auto settings = http::service_transport_settings(http::Millis(
        static_cast<http::Millis::rep>(std::min<std::uint64_t>(config.timeout_ms, max_ms))));
    settings.default_headers.emplace_back("User-Agent", config.user_agent);
    http::HttpTransport transport(std::move(settings));

    std::string url = poll_url(config.backend_url, kind, job_id);
    std::vector<url::QueryPair> query;
    if (since_seq) query.push_back({"since_seq", std::to_string(*since_seq)});
    if (limit) query.push_back({"limit", std::to_string(*limit)});
    if (!query.empty()) url += "?" + url::form_urlencode(query);

    http::Request req;
    // The URL is copied, not moved, because the error for a bad status below still reports it.
    req.url = url;
    if (config.api_key) req.headers.emplace_back("Authorization", "Bearer " + *config.api_key);
    auto r = co_await transport.send(std::move(req));
    if (!r) co_return std::unexpected(CoreError::http(std::move(r.error())));
    // A UTF-8 character takes at most 4 bytes, so 800 bytes are enough for a 200-character snippet
    // without decoding a large body. The cut may split the last character, which the lossy
    // decoding tolerates.
    if (r->status < 200 || r->status > 299)
        co_return std::unexpected(
            CoreError::http_response(r->status, url, "request_failed",
                                     text::decode_utf8_lossy(std::string_view(r->body).substr(0, 4 * 200))));
    co_return std::move(r->body);
}

asio::awaitable<Result<core_types::EventPollResponse>> poll_events(config::CoreConfig config, EventKind kind,
                                                                   std::string job_id,
                                                                   std::optional<std::int64_t> since_seq,
                                                                   std::optional<std::uint64_t> limit) {
    auto text = co_await fetch_event_page(std::move(config), kind, std::move(job_id), since_seq, limit);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto body = json::parse(*text);
    if (!body) co_return std::unexpected(page_decoding_error(body.error()));
    json::DisposeGuard guard(*body);

    core_types::EventPollResponse out;
    // The fields point into the parsed body, so core_event copies them while it is alive. For
    // since_seq 5 and seqs 4, 6 and -1, the event with 4 is dropped, the other two are kept, and
    // next_seq is 7 if the body names none. When every event is dropped and the body names none,
    // next_seq stays absent; it does not fall back to since_seq.
    const PageTail tail =
        read_page<A>(&*body, since_seq, [&](const EventFields<A>& f) { out.events.push_back(core_event(f)); });
    out.next_seq = tail.next_seq;
    out.has_more = tail.has_more;
    co_return out;
}

}  // namespace orvex::events
