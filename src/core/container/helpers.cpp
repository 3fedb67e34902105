/*
 * Serves a container's model calls: a token budget from the model name, a key for the upstream
 * host, tool calls as JSON, and a chat-completions URL. Key lookup runs from URL to host to table
 * row to environment, and turns to the caller's headers only after a row has matched. URL
 * completion strips trailing slashes and tests for a finished path before it calls
 * complete_chat_path, which relies on both steps.
 */
#include "core/container/helpers.hpp"

#include "core/container/llm_guards.hpp"
#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

namespace orvex::container::helpers {
namespace {

// The incoming bearer: the "authorization" value trimmed, "bearer " (any case) taken off.
std::optional<std::string> incoming_bearer_key(const std::map<std::string, std::string>& headers) {
    const std::string* value = nullptr;
    for (const auto& [name, v] : headers) {
        if (text::iequals_ascii(name, "authorization")) {
            // Of names that differ only in case, the one sorted last wins, as a
            // lower-cased copy of the headers would keep it.
            value = &v;
        }
    }
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    // The outer trim leaves no blank at the end, so a match here has a token after the prefix; a
    // value without the prefix is returned whole below.
    if (trimmed.size() >= 7 && text::iequals_ascii(trimmed.substr(0, 7), "bearer "))
        return std::string(text::trim(trimmed.substr(7)));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::int32_t get_default_max_completion_tokens(std::string_view model_name) {
    const std::string name = text::to_lower(model_name);
    const auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
    // The first match wins: a name holding both "gpt-5" and "o3" gives 2048, not 16384.
    if (has("gpt-5") || has("gpt5")) return 2048;
    if (has("gpt-4") || has("gpt4")) return 4096;
    if (has("o1") || has("o3")) return 16384;
    if (has("claude")) return 4096;
    return 512;
}

const HostKeyTable& default_host_keys() {
    // Built once on first use and never deleted, so the returned reference stays valid even while
    // other statics are destroyed at exit.
    static const HostKeyTable* table = new HostKeyTable{
        {"api.openai.com", "OPENAI_API_KEY"},
        {"api.groq.com", "GROQ_API_KEY"},
    };
    return *table;
}

std::optional<std::string> extract_api_key(const std::map<std::string, std::string>& headers,
                                           std::optional<std::string_view> inference_url, const HostKeyTable* table) {
    if (!table) table = &default_host_keys();
    if (!inference_url) return std::nullopt;
    const auto url = url::Url::parse(*inference_url);
    const auto host = url ? url->host() : std::nullopt;
    if (!host) return std::nullopt;
    bool named = false;
    // A matching row whose variable is unset or blank does not end the search, since a later row
    // may also cover the host; it only records that the bearer may be used.
    for (const auto& [table_host, variable] : *table) {
        if (!llm_guards::is_host_or_subdomain(*host, table_host)) continue;
        named = true;
        if (auto key = env::get_non_blank(variable)) return key;
    }
    if (!named) return std::nullopt;
    return incoming_bearer_key(headers);
}

std::optional<std::string> extract_api_key(const std::map<std::string, std::string>& headers,
                                           const json::Value& policy_config, const HostKeyTable* table) {
    return extract_api_key(headers, policy_inference_url(policy_config), table);
}

std::expected<json::Value, std::string> parse_tool_calls_from_response(
    const json::Value& response, std::optional<std::string_view> expected_tool_name) {
    auto node = parse_tool_calls_node(response, expected_tool_name);
    if (!node) return std::unexpected(std::move(node.error()));
    // The node refers to values inside `response` rather than owning them, so it is converted
    // while `response` is still alive.
    return edit::to_json(std::move(*node));
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool is_chat_completions_path(std::string_view p) { return p.ends_with("/chat/completions"); }

std::string complete_chat_path(std::string_view p, bool completions_rule) {
    // Whole segments count: "/v1beta" is not a match, while "/openai/v1" is and becomes
    // "/openai/v1/chat/completions".
    const bool v1 = p.find("/v1/") != std::string_view::npos || p.ends_with("/v1");
    if (p.ends_with("/chat") && (!completions_rule || v1)) return std::string(p) + "/completions";
    if (v1) return std::string(p) + "/chat/completions";
    if (completions_rule && p.ends_with("/completions")) {
        // The suffix test guarantees that rfind finds a slash: "/api/completions" is cut to "/api"
        // and becomes "/api/chat/completions".
        const std::string_view before = p.substr(0, p.rfind('/'));
        return std::string(before) + "/chat/completions";
    }
    if (p.empty()) return "/v1/chat/completions";
    return std::string(p) + "/v1/chat/completions";
}

std::string normalize_chat_completion_url(std::string_view input) {
    const std::string_view text = without_trailing_slashes(text::trim(input));
    if (text.empty()) return "/chat/completions";

    if (text.find("://") != std::string_view::npos) {
        if (auto u = url::Url::parse(text)) {
            const std::string path = u->path();
            const std::string_view p = without_trailing_slashes(path);
            if (is_chat_completions_path(p)) return u->href();
            // A URL whose path cannot be set (an opaque path) is completed as text below.
            if (u->set_path(complete_chat_path(p, /*completions_rule=*/true))) return u->href();
        }
    }

    // Not a URL: the text itself, with its query and fragment kept aside.
    std::string_view rest = text;
    std::string_view fragment, query;
    // The fragment is cut off before the query because a "?" after "#" belongs to the fragment:
    // "host/v1?a=1#b?c" splits into "host/v1", "?a=1" and "#b?c".
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q);
        rest = rest.substr(0, q);
    }
    // Stripped again, since a slash before the query was not at the end of the text:
    // "host/v1/?a=1" gives "host/v1/chat/completions?a=1".
    const std::string_view base = without_trailing_slashes(rest);
    std::string out = is_chat_completions_path(base) ? std::string(base) : complete_chat_path(base, true);
    out += query;
    out += fragment;
    return out;
}

}  // namespace orvex::container::helpers
