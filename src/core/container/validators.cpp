#include "core/container/validators.hpp"

#include "core/container/helpers.hpp"
#include "core/base/url.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>

namespace orvex::container::validators {
namespace {

// The keys under which a trainer passes the trace correlation id in a query.
bool is_query_trace_id_key(std::string_view key) { return key == "cid" || key == "trace" || key == "trace_correlation_id"; }

// The first segment of an endpoint path: what a trainer appends to an inference URL.
bool is_glued_endpoint_segment(std::string_view segment) {
    return segment == "v1" || segment == "chat" || segment == "completions";
}

// A query that had an endpoint path glued to its trace id ("cid=trace_1/v1/chat/
// completions", "cid=x/chat/completions&seed=3"), taken apart: the path to append (with
// its leading "/") and the query that remains.
struct QueryRepair {
    std::string path;
    std::string query;
};

std::optional<QueryRepair> glued_endpoint_path(std::string_view q) {
    const auto slash = q.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view head = q.substr(0, slash);
    // The pair that holds the "/" must be a trace id.
    const std::string_view pair = head.substr(head.rfind('&') == std::string_view::npos ? 0 : head.rfind('&') + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || !is_query_trace_id_key(pair.substr(0, eq))) return std::nullopt;

    std::string_view tail = q.substr(slash + 1);
    std::string_view extra;
    auto sep = tail.find('&');
    if (sep == std::string_view::npos) sep = tail.find('?');
    if (sep != std::string_view::npos) {
        extra = tail.substr(sep + 1);
        tail = tail.substr(0, sep);
    }
    while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    const std::string_view first_segment = tail.substr(0, tail.find('/'));
    if (!is_glued_endpoint_segment(first_segment)) return std::nullopt;

    QueryRepair r;
    r.path.reserve(tail.size() + 1);
    r.path += '/';
    r.path += tail;
    r.query = std::string(head);
    if (!extra.empty()) {
        if (!r.query.empty()) r.query += '&';
        r.query += extra;
    }
    return r;
}

}  // namespace

Result<std::string> validate_container_url(std::string_view text) {
    auto u = urls::validate_container_url(text);
    if (!u) return std::unexpected(std::move(u.error()));
    std::string href = u->href();
    if (!u->query() && !u->fragment())
        while (!href.empty() && href.back() == '/') href.pop_back();
    return href;
}

Result<std::string> normalize_inference_url(std::optional<std::string_view> url, std::string_view default_url) {
    std::string_view candidate = text::trim(url ? *url : default_url);
    if (candidate.empty()) candidate = default_url;
    auto parsed = url::Url::parse(candidate);
    if (!parsed) return std::unexpected(CoreError::url_parse(std::string(parsed.error().message())));
    url::Url& u = *parsed;

    // A URL with an opaque path ("mailto:x") has no path to complete: it comes back as
    // it is. Every other path and query set below is text of the URL's own (UTF-8), so
    // a refused setter is a fault of this code, reported as the URL's error.
    if (u.has_opaque_path()) return u.href();
    const auto refused = [](const url::UrlError& e) { return std::unexpected(CoreError::url_parse(std::string(e.message()))); };
    std::string path = u.path();
    std::string_view p = helpers::without_trailing_slashes(path);
    if (const auto& q = u.query()) {
        if (auto repair = glued_endpoint_path(*q)) {
            if (auto set = u.set_path(std::string(p) + repair->path); !set) return refused(set.error());
            if (repair->query.empty()) u.clear_query();
            else if (auto set = u.set_query(repair->query); !set) return refused(set.error());
            path = u.path();
            p = helpers::without_trailing_slashes(path);
        }
    }
    if (!helpers::is_chat_completions_path(p)) {
        if (auto set = u.set_path(helpers::complete_chat_path(p, /*completions_rule=*/false)); !set)
            return refused(set.error());
    }
    return u.href();
}

std::string_view default_inference_url() { return "https://api.openai.com/v1/chat/completions"; }

std::vector<std::string> validate_rollout_response_for_rl(const json::Value& payload) {
    return validate_rollout_response_for_rl_of(payload);
}

namespace detail {

std::string inference_url_without_cid(std::string_view inference_url) {
    return fmt::format("inference_url should contain '?cid=' for trace correlation. Got: {}...",
                       text::take_chars(url::without_userinfo(inference_url), 80));
}

}  // namespace detail

}  // namespace orvex::container::validators
