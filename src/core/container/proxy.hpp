// Chat-completion requests on their way from a task container to a model provider, and
// tool calls recovered from a model's free-text answer.
//
// Every operation leaves its input unchanged. The JSON forms return new values; the
// `_edit` / `_node` forms describe the result over the input (json_edit.hpp), for callers
// that build their own copy.
#pragma once

#include "core/container/json_edit.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::proxy {

// ---------------------------------------------------------------- request preparation

// A "gpt-5" model: the name contains "gpt-5" (case-sensitive); no name is none.
inline bool is_gpt5_model(std::optional<std::string_view> model) {
    return model && model->find("gpt-5") != std::string_view::npos;
}

// Groq models that keep a "json_schema" response format (the lower-cased name holds
// "llama-3.3-70b", "llama-3.1-70b-versatile", "llama-70b" or "mixtral-8x7b").
bool groq_keeps_json_schema(std::optional<std::string_view> model);

// The request for an OpenAI-style API: the never-forwarded keys removed, and for gpt-5
// models the token and sampling keys adapted, a tool choice filled in and parallel tool
// calls switched off. Always an object.
json::Value prepare_for_openai(std::optional<std::string_view> model, const json::Value& payload);
// The same for Groq: "max_completion_tokens" back to "max_tokens" for other models, and
// the response format that Groq takes.
json::Value prepare_for_groq(std::optional<std::string_view> model, const json::Value& payload);
// The Groq response-format rule alone, on a request object (changed in place; any other
// value is left alone).
void normalize_response_format_for_groq(std::optional<std::string_view> model, json::Value& payload);
// The request with `hint` added to its system message (a new first message when it has
// none).
json::Value inject_system_hint(const json::Value& payload, std::string_view hint);

namespace detail {

// An integer that fits a signed 64-bit integer and is at least `min`.
template <class V>
bool is_integer_at_least(const V& v, std::int64_t min) {
    using t = nlohmann::detail::value_t;
    if (v.type() == t::number_integer) return v.template get<std::int64_t>() >= min;
    if (v.type() == t::number_unsigned) {
        const std::uint64_t u = v.template get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) && static_cast<std::int64_t>(u) >= min;
    }
    return false;
}

}  // namespace detail

template <class V>
edit::ObjectEdit<V> prepare_for_openai_edit(std::optional<std::string_view> model, const V& payload) {
    auto e = edit::ObjectEdit<V>::of(payload);
    for (std::string_view key : {"stop_after_tool_calls", "thinking_mode", "thinking_budget", "reasoning"})
        e.erase(key);
    if (!is_gpt5_model(model)) return e;

    if (auto max_tokens = e.take("max_tokens"); max_tokens && !e.contains("max_completion_tokens"))
        e.set("max_completion_tokens", std::move(*max_tokens));
    e.erase("temperature");
    e.erase("top_p");

    bool keep = false;
    if (const auto* budget = e.find("max_completion_tokens"))
        edit::visit_value(*budget, [&](const auto& v) { keep = detail::is_integer_at_least(v, 16000); });
    if (!keep) e.set("max_completion_tokens", json::Value(16000));

    if (!e.contains("tool_choice")) {
        const V* first_tool = edit::first_item(edit::member(payload, "tools"));
        const V* function = edit::object_of(edit::member(first_tool, "function"));
        if (auto name = edit::string_of(edit::member(function, "name")))
            e.set("tool_choice", json::Value{{"type", "function"}, {"function", {{"name", std::string(*name)}}}});
    }
    e.set("parallel_tool_calls", json::Value(false));
    return e;
}

template <class V>
void normalize_response_format_for_groq_edit(std::optional<std::string_view> model, edit::ObjectEdit<V>& e) {
    const auto* format = e.find("response_format");
    if (!format) return;
    bool json_schema = false;
    edit::visit_value(*format, [&](const auto& v) {
        json_schema = v.is_object() && edit::string_of(edit::member(v, "type")) == "json_schema";
    });
    if (json_schema && !groq_keeps_json_schema(model)) e.set("response_format", json::Value{{"type", "json_object"}});
}

template <class V>
edit::ObjectEdit<V> prepare_for_groq_edit(std::optional<std::string_view> model, const V& payload) {
    auto e = prepare_for_openai_edit(model, payload);
    const bool had_max_tokens = edit::member(payload, "max_tokens") != nullptr;
    if (!is_gpt5_model(model) && !had_max_tokens) {
        if (auto budget = e.take("max_completion_tokens")) e.set("max_tokens", std::move(*budget));
    }
    normalize_response_format_for_groq_edit(model, e);
    return e;
}

template <class V>
edit::Node<V> inject_system_hint_node(const V& payload, std::string_view hint) {
    if (text::is_blank(hint)) return edit::Node<V>::copy(payload);
    auto e = edit::ObjectEdit<V>::of(payload);
    const V* messages = edit::array_of(edit::member(payload, "messages"));
    if (!messages) return std::move(e).done();

    edit::Array<V> list;
    list.items.reserve(messages->size() + 1);
    const V* first = edit::first_item(messages);
    if (first && edit::string_of(edit::member(*first, "role")) == "system") {
        const auto content = edit::string_of(edit::member(*first, "content"));
        if (!content || content->find(hint) != std::string_view::npos) return std::move(e).done();
        std::string merged(text::trim_end(*content));
        if (!merged.empty()) merged += "\n\n";
        merged += hint;
        auto system = edit::ObjectEdit<V>::of(*first);
        system.set("content", json::Value(std::move(merged)));
        list.items.push_back(std::move(system).done());
        for (std::size_t i = 1; i < messages->size(); ++i) list.items.push_back(edit::Node<V>::copy((*messages)[i]));
    } else {
        list.items.push_back(edit::Node<V>::json(json::Value{{"role", "system"}, {"content", std::string(hint)}}));
        for (std::size_t i = 0; i < messages->size(); ++i) list.items.push_back(edit::Node<V>::copy((*messages)[i]));
    }
    e.set("messages", edit::Node<V>{std::move(list)});
    return std::move(e).done();
}

// ---------------------------------------------------------------- tool-call recovery

// Actions found in a model's answer, each trimmed and not empty, and the reasoning
// around them (possibly empty). No actions: nothing was found.
struct ParsedCall {
    std::vector<std::string> actions;
    std::string reasoning;

    bool operator==(const ParsedCall&) const = default;
};

// The plain text of a chat message or message part.
std::string extract_message_text(const json::Value& message);

template <class V>
void append_message_text(std::string& out, const V& message);

template <class V>
std::string extract_message_text_of(const V& message) {
    std::string out;
    append_message_text(out, message);
    return out;
}

namespace detail {
template <class V>
void append_list_text(std::string& out, const V& list) {
    bool any = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::size_t mark = out.size();
        if (any) out += '\n';
        const std::size_t start = out.size();
        append_message_text(out, list[i]);
        if (out.size() == start) out.resize(mark);  // an empty part is left out
        else any = true;
    }
}
}  // namespace detail

template <class V>
void append_message_text(std::string& out, const V& message) {
    if (message.is_string()) {
        out += edit::text(message);
    } else if (message.is_boolean() || message.is_number()) {
        json::dump_to(out, edit::source_value(message));
    } else if (message.is_array()) {
        detail::append_list_text(out, message);
    } else if (message.is_object()) {
        const V* content = edit::member(message, "content");
        if (content && content->is_string()) out += edit::text(*content);
        else if (content && content->is_array()) detail::append_list_text(out, *content);
        else if (auto t = edit::string_of(edit::member(message, "text"))) out += *t;
    }
}

// Actions and reasoning of one JSON object ("actions" a ";"-separated string or a list
// of strings; "reasoning" a string), or nothing when it names no action.
std::optional<ParsedCall> parse_actions_candidate(const json::Value& value);

// The call in a free-text answer: a JSON object, a flat object with "actions" inside
// prose, an "Actions:" line, or "Action N:" lines, tried in this order. Linear in the
// length of the text.
ParsedCall parse_tool_call_from_text(std::string_view text);

// The compact JSON text of a call's arguments: {"actions": [...], "reasoning": ...},
// the reasoning only when it is not blank.
std::string tool_call_arguments(const ParsedCall& call);

// The response with a tool call built from its first message's text when that message
// has none and actions can be read from it; otherwise an unchanged copy.
json::Value synthesize_tool_call_if_missing(const json::Value& payload, std::string_view strict_tool_name);

template <class V>
edit::Node<V> synthesize_tool_call_node(const V& payload, std::string_view strict_tool_name) {
    auto unchanged = edit::Node<V>::copy(payload);
    const V* choices = edit::non_empty_array_of(edit::member(payload, "choices"));
    const V* choice = choices ? edit::object_of(&(*choices)[0]) : nullptr;
    const V* message = edit::object_of(edit::member(choice, "message"));
    if (!message || edit::non_empty_array_of(edit::member(*message, "tool_calls"))) return unchanged;

    const ParsedCall call = parse_tool_call_from_text(extract_message_text_of(*message));
    if (call.actions.empty()) return unchanged;

    json::Value tool_call{
        {"id", "tool_" + std::string(strict_tool_name) + "_strict"},
        {"type", "function"},
        {"function", {{"name", std::string(strict_tool_name)}, {"arguments", tool_call_arguments(call)}}},
    };
    auto m = edit::ObjectEdit<V>::of(*message);
    m.set("tool_calls", json::Value::array({std::move(tool_call)}));
    if (!m.contains("content")) m.set("content", json::Value());
    auto c = edit::ObjectEdit<V>::of(*choice);
    c.set("message", std::move(m).done());
    edit::Array<V> list;
    list.items.reserve(choices->size());
    list.items.push_back(std::move(c).done());
    for (std::size_t i = 1; i < choices->size(); ++i) list.items.push_back(edit::Node<V>::copy((*choices)[i]));
    auto p = edit::ObjectEdit<V>::of(payload);
    p.set("choices", edit::Node<V>{std::move(list)});
    return std::move(p).done();
}

}  // namespace orvex::container::proxy
