// Small helpers of a task container around its model calls: the default completion
// budget of a model, the API key of an upstream call, the tool calls of a response, and
// the lenient completion of an inference URL to its chat-completions endpoint.
#pragma once

#include "core/container/json_edit.hpp"
#include "core/base/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::container::helpers {

// 2048 for gpt-5 models, 4096 for gpt-4, 16384 for o1 and o3, 4096 for claude, else 512
// (substrings of the lower-cased name, tested in this order).
std::int32_t get_default_max_completion_tokens(std::string_view model_name);

// ---------------------------------------------------------------- upstream API keys

// Host name -> environment variable holding the key for calls to that host.
using HostKeyTable = std::map<std::string, std::string>;

// The built-in table: the OpenAI and Groq public API hosts.
const HostKeyTable& default_host_keys();

// The inference URL named by a policy configuration: the first of "inference_url",
// "api_base" and "base_url" that is a string.
template <class V>
std::optional<std::string_view> policy_inference_url(const V& policy_config) {
    for (std::string_view key : {"inference_url", "api_base", "base_url"})
        if (auto url = edit::string_of(edit::member(policy_config, key))) return url;
    return std::nullopt;
}

// The API key for a rollout's upstream model call. The URL's host is looked up in the
// table (`table`, or the built-in one when null): a host that is a table host or a
// subdomain of one gets the key in that row's variable when it is set and not blank;
// when it has none, the incoming request's bearer ("Authorization" header, "Bearer "
// taken off) is forwarded. A URL whose host the table does not name gets nothing, so a
// caller's bearer never goes to a host it was not meant for.
std::optional<std::string> extract_api_key(const std::map<std::string, std::string>& headers,
                                           std::optional<std::string_view> inference_url,
                                           const HostKeyTable* table = nullptr);
std::optional<std::string> extract_api_key(const std::map<std::string, std::string>& headers,
                                           const json::Value& policy_config, const HostKeyTable* table = nullptr);

// ---------------------------------------------------------------- tool calls of a response

// The tool calls of the first choice's message, each as {"id", "type", "function":
// {"name", "arguments"}}; "Unexpected tool name: {}" when `expected_tool_name` is given
// and a call names another tool.
std::expected<json::Value, std::string> parse_tool_calls_from_response(
    const json::Value& response, std::optional<std::string_view> expected_tool_name);

template <class V>
std::expected<edit::Node<V>, std::string> parse_tool_calls_node(const V& response,
                                                                 std::optional<std::string_view> expected_tool_name) {
    edit::Array<V> calls;
    const V* choice = edit::first_item(edit::member(response, "choices"));
    const V* tool_calls = edit::array_of(edit::member(edit::member(choice, "message"), "tool_calls"));
    if (!tool_calls) return edit::Node<V>{std::move(calls)};
    calls.items.reserve(tool_calls->size());
    for (std::size_t i = 0; i < tool_calls->size(); ++i) {
        const V& call = (*tool_calls)[i];
        if (!call.is_object()) continue;
        const V* function = edit::object_of(edit::member(call, "function"));
        const std::string_view name = edit::string_of(edit::member(function, "name")).value_or("");
        if (expected_tool_name && !name.empty() && name != *expected_tool_name)
            return std::unexpected("Unexpected tool name: " + std::string(name));
        edit::ObjectEdit<V> fn;
        fn.set("name", json::Value(std::string(name)));
        if (const V* args = edit::member(function, "arguments")) fn.set("arguments", edit::Node<V>::copy(*args));
        else fn.set("arguments", json::Value("{}"));
        edit::ObjectEdit<V> out;
        if (const V* id = edit::member(call, "id")) out.set("id", edit::Node<V>::copy(*id));
        else out.set("id", json::Value(""));
        if (const V* type = edit::member(call, "type")) out.set("type", edit::Node<V>::copy(*type));
        else out.set("type", json::Value("function"));
        out.set("function", std::move(fn).done());
        calls.items.push_back(std::move(out).done());
    }
    return edit::Node<V>{std::move(calls)};
}

// ---------------------------------------------------------------- chat-completions URLs

// The path `p` (trailing "/" removed, not yet complete) completed to a chat-completions
// endpoint path. The strict normaliser's rules (`completions_rule` false): "/chat" gets
// "/completions"; a path containing "/v1/" or ending in "/v1" gets "/chat/completions";
// the empty path becomes "/v1/chat/completions"; any other gets "/v1/chat/completions"
// appended. The lenient normaliser's (`completions_rule` true) take the "/chat" rule only
// for a path that the "/v1" rule would complete ("/v1/chat" gets "/completions", never
// a second "/chat"), and have one of their own after the "/v1" one: a path ending in
// "/completions" becomes its part before that "/" plus "/chat/completions" ("/api/chat"
// thus gets "/v1/chat/completions").
std::string complete_chat_path(std::string_view p, bool completions_rule);

// `s` without the "/" characters at its end.
std::string_view without_trailing_slashes(std::string_view s);

// True when the path (trailing "/" removed) already ends in "/chat/completions".
bool is_chat_completions_path(std::string_view p);

// The URL (trimmed, trailing "/" removed) with its path ending in the chat-completions
// endpoint; query and fragment kept. Texts that are not URLs are completed as text; the
// blank text gives "/chat/completions". Never fails.
std::string normalize_chat_completion_url(std::string_view url);

}  // namespace orvex::container::helpers
