#include "core/streaming/events.hpp"

#include "core/api/routes.hpp"
#include "core/http.hpp"
#include "core/http_transport.hpp"
#include "core/orchestration/events.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::events {

namespace asio = boost::asio;
using orchestration::json_int64;
using orchestration::member;

std::optional<EventKind> event_kind_from_str(std::string_view text) {
    if (text == "prompt_learning" || text == "prompt-learning" || text == "promptlearning")
        return EventKind::PromptLearning;
    if (text == "eval" || text == "evaluation") return EventKind::Eval;
    return std::nullopt;
}

std::string event_kind_path(EventKind, std::string_view job_id) {
    return "/api" + api::routes::offline_job_subpath(job_id, "events", api::routes::ApiVersion::V1);
}

std::string poll_url(std::string_view base_url, EventKind kind, std::string_view job_id) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return http::join_base_path(base_url, event_kind_path(kind, job_id));
}

namespace {

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace

core_types::CoreEvent to_core_event(const json::Value& event) {
    core_types::CoreEvent out;
    if (auto s = json_int64(member(event, "seq"))) out.seq = *s;
    else if (auto q = json_int64(member(event, "sequence"))) out.seq = *q;
    if (auto* t = string_member(event, "type")) out.type = *t;
    else if (auto* et = string_member(event, "event_type")) out.type = *et;
    if (auto* m = string_member(event, "message")) out.message = *m;
    if (const json::Value* d = member(event, "data")) out.data_json = *d;
    else out.data_json = event;
    for (auto key : {"ts", "timestamp", "created_at"}) {
        if (auto* ts = string_member(event, key)) {
            out.ts = *ts;
            break;
        }
    }
    return out;
}

const json::Value* extract_events(const json::Value& body) {
    if (body.is_array()) return &body;
    for (auto key : {"events", "data"})
        if (const json::Value* list = member(body, key); list && list->is_array()) return list;
    return nullptr;
}

std::optional<std::int64_t> extract_next_seq(const json::Value& body,
                                             const std::vector<core_types::CoreEvent>& events) {
    if (auto n = json_int64(member(body, "next_seq"))) return n;
    std::optional<std::int64_t> best;
    for (const auto& e : events)
        if (e.seq >= 0 && (!best || e.seq > *best)) best = e.seq;
    // The greatest seq is at most 2^63 - 1; past it there is nothing to ask for.
    if (best && *best < std::numeric_limits<std::int64_t>::max()) return *best + 1;
    return best;
}

asio::awaitable<Result<core_types::EventPollResponse>> poll_events(config::CoreConfig config, EventKind kind,
                                                                   std::string job_id,
                                                                   std::optional<std::int64_t> since_seq,
                                                                   std::optional<std::uint64_t> limit) {
    if (auto ok = api::routes::check_job_id(job_id); !ok) co_return std::unexpected(std::move(ok.error()));

    constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<http::Millis::rep>::max());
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
    req.url = url;
    if (config.api_key) req.headers.emplace_back("Authorization", "Bearer " + *config.api_key);
    auto r = co_await transport.send(std::move(req));
    if (!r) co_return std::unexpected(CoreError::http(std::move(r.error())));
    if (r->status < 200 || r->status > 299)
        co_return std::unexpected(
            CoreError::http_response(r->status, url, "request_failed",
                                     text::decode_utf8_lossy(std::string_view(r->body).substr(0, 4 * 200))));

    auto body = json::parse(r->body);
    if (!body) {
        TransportError e;
        e.message = fmt::format("error decoding response body: {}", body.error().message);
        co_return std::unexpected(CoreError::http(std::move(e)));
    }

    core_types::EventPollResponse out;
    if (const json::Value* list = extract_events(*body)) {
        for (const auto& item : *list) {
            auto ev = to_core_event(item);
            if (since_seq && ev.seq >= 0 && ev.seq <= *since_seq) continue;
            out.events.push_back(std::move(ev));
        }
    }
    out.next_seq = extract_next_seq(*body, out.events);
    if (const json::Value* more = member(*body, "has_more"); more && more->is_boolean()) out.has_more = more->get<bool>();
    co_return out;
}

}  // namespace orvex::events
