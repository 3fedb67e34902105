#include "core/container/proxy.hpp"

#include "core/base/text.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

namespace orvex::container::proxy {
namespace {

// ---------------------------------------------------------------- the text patterns
//
// RE2's own \s, \d and \b know ASCII only; the patterns work on Unicode text, so they
// spell out the classes: White_Space, decimal digits (\p{Nd}), and word characters
// (Alphabetic, marks, decimal digits, connector punctuation and the two join controls:
// a letter is Alphabetic when it is a letter, a letter number, or one of the
// Other_Alphabetic symbols listed here). Case-insensitive "action" also takes the
// capital dotted I of Turkish ("ACT\u0130ON"), as Unicode's Turkic case mapping has it.
#define ORVEX_WS R"(\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
#define ORVEX_WORD                                                                                            \
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169})" \
    R"(\x{1F170}-\x{1F189})"

// 1. A flat object (no brace inside) that mentions "actions".
constexpr const char* kToolCallFlatObject = R"(\{[^{}]*actions[^{}]*\})";
// 2. "Actions:" (or "action:") at a word start, and the rest of the line after it.
constexpr const char* kToolCallActionsLine =
    "(?i)(?:^|[^" ORVEX_WORD "])(act[i\\x{130}]ons?)[" ORVEX_WS "]*:[" ORVEX_WS "]*([^\\n]+)";
// 3. A whole line "Action 3: left" (the number optional, ":" or "-").
constexpr const char* kToolCallActionLine =
    "(?i)^act[i\\x{130}]on[" ORVEX_WS "]*\\p{Nd}*[" ORVEX_WS "]*[:\\-][" ORVEX_WS "]*(.+)$";

#undef ORVEX_WS
#undef ORVEX_WORD

struct ToolCallPatterns {
    RE2 flat_object{kToolCallFlatObject, options()};
    RE2 actions_line{kToolCallActionsLine, options()};
    RE2 action_line{kToolCallActionLine, options()};

    static RE2::Options options() {
        RE2::Options o;
        o.set_log_errors(false);
        // Room for the DFA's states on long answers, so that it does not fall back to the
        // slower NFA.
        o.set_max_mem(64 << 20);
        return o;
    }
};

// Compiled once, on first use (RE2 objects are safe to share between threads).
const ToolCallPatterns& tool_call_patterns() {
    static const ToolCallPatterns* p = new ToolCallPatterns();
    return *p;
}

re2::StringPiece tool_piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view tool_view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// True unless `text` (trimmed) cannot be a JSON object: one starts with "{", JSON
// white space and then a string or "}", and ends with "}". Most texts that are not
// objects are refused here, without the cost of a failing read.
bool tool_could_be_json_object(std::string_view text) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    std::size_t i = 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i < text.size() && (text[i] == '"' || text[i] == '}');
}

// The JSON text read as an actions object.
std::optional<ParsedCall> tool_candidate_of_text(std::string_view text) {
    if (!tool_could_be_json_object(text)) return std::nullopt;
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    return parse_actions_candidate(*v);
}

// An empty reasoning becomes the whole text.
ParsedCall tool_with_reasoning_or(ParsedCall call, std::string_view whole) {
    if (call.reasoning.empty()) call.reasoning = std::string(whole);
    return call;
}

// Pattern 1: every flat object, left to right; the first that reads as actions.
std::optional<ParsedCall> tool_flat_objects(std::string_view text) {
    const RE2& re = tool_call_patterns().flat_object;
    const re2::StringPiece input = tool_piece(text);
    std::size_t pos = 0;
    re2::StringPiece match;
    // Cheap refusal first: no "actions" at all, no match.
    if (text.find("actions") == std::string_view::npos) return std::nullopt;
    while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        if (auto call = tool_candidate_of_text(tool_view(match))) return call;
        pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    }
    return std::nullopt;
}

// Pattern 2: the first "Actions:" line, split at ",".
std::optional<ParsedCall> tool_actions_line(std::string_view text) {
    re2::StringPiece groups[3];
    if (!tool_call_patterns().actions_line.Match(tool_piece(text), 0, text.size(), RE2::UNANCHORED, groups, 3)) return std::nullopt;
    ParsedCall call;
    for (const std::string_view part : text::split_trimmed(tool_view(groups[2]), ',')) call.actions.emplace_back(part);
    if (call.actions.empty()) return std::nullopt;
    const std::size_t start = static_cast<std::size_t>(groups[1].data() - text.data());
    call.reasoning = std::string(text::trim(text.substr(0, start)));
    return call;
}

// Pattern 3: the "Action N:" lines; the other non-empty lines are the reasoning.
std::optional<ParsedCall> tool_action_lines(std::string_view text) {
    const RE2& re = tool_call_patterns().action_line;
    ParsedCall call;
    std::vector<std::string_view> reasoning;  // joined only when an action is found
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        const std::string_view line = text::trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (!line.empty()) {
            re2::StringPiece group;
            // Only "a" and "A" fold to "a", so a line that starts otherwise cannot match.
            if ((line[0] == 'a' || line[0] == 'A') && RE2::PartialMatch(tool_piece(line), re, &group))
                call.actions.emplace_back(text::trim(tool_view(group)));
            else
                reasoning.push_back(line);
        }
        if (nl == std::string_view::npos) break;
    }
    if (call.actions.empty()) return std::nullopt;
    std::string joined;
    for (std::string_view line : reasoning) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    call.reasoning = std::string(text::trim(joined));
    return call;
}

}  // namespace

bool groq_keeps_json_schema(std::optional<std::string_view> model) {
    if (!model) return false;
    const std::string lower = text::to_lower(*model);
    for (std::string_view name : {"llama-3.3-70b", "llama-3.1-70b-versatile", "llama-70b", "mixtral-8x7b"})
        if (lower.find(name) != std::string::npos) return true;
    return false;
}

json::Value prepare_for_openai(std::optional<std::string_view> model, const json::Value& payload) {
    return edit::to_json(prepare_for_openai_edit(model, payload).done());
}

json::Value prepare_for_groq(std::optional<std::string_view> model, const json::Value& payload) {
    return edit::to_json(prepare_for_groq_edit(model, payload).done());
}

void normalize_response_format_for_groq(std::optional<std::string_view> model, json::Value& payload) {
    if (!payload.is_object()) return;
    const json::Value* format = json::find(payload, "response_format");
    if (format && format->is_object() && edit::string_of(json::find(*format, "type")) == "json_schema" &&
        !groq_keeps_json_schema(model))
        payload["response_format"] = json::Value{{"type", "json_object"}};
}

json::Value inject_system_hint(const json::Value& payload, std::string_view hint) {
    return edit::to_json(inject_system_hint_node(payload, hint));
}

std::string extract_message_text(const json::Value& message) { return extract_message_text_of(message); }

std::optional<ParsedCall> parse_actions_candidate(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    ParsedCall call;
    if (const json::Value* actions = json::find(value, "actions")) {
        if (actions->is_string()) {
            for (const std::string_view part : text::split_trimmed(edit::text(*actions), ';'))
                call.actions.emplace_back(part);
        } else if (actions->is_array()) {
            for (const auto& item : *actions) {
                if (!item.is_string()) continue;
                const std::string_view part = text::trim(edit::text(item));
                if (!part.empty()) call.actions.emplace_back(part);
            }
        }
    }
    if (call.actions.empty()) return std::nullopt;
    if (auto r = edit::string_of(json::find(value, "reasoning"))) call.reasoning = std::string(text::trim(*r));
    return call;
}

ParsedCall parse_tool_call_from_text(std::string_view input) {
    const std::string_view text = text::trim(input);
    if (text.empty()) return {};
    if (auto call = tool_candidate_of_text(text)) return tool_with_reasoning_or(std::move(*call), text);
    if (auto call = tool_flat_objects(text)) return tool_with_reasoning_or(std::move(*call), text);
    if (auto call = tool_actions_line(text)) return std::move(*call);
    if (auto call = tool_action_lines(text)) return std::move(*call);
    return ParsedCall{{}, std::string(text)};
}

std::string tool_call_arguments(const ParsedCall& call) {
    json::Value args{{"actions", call.actions}};
    const std::string_view reasoning = text::trim(call.reasoning);
    if (!reasoning.empty()) args["reasoning"] = std::string(reasoning);
    return json::dump(args);
}

json::Value synthesize_tool_call_if_missing(const json::Value& payload, std::string_view strict_tool_name) {
    return edit::to_json(synthesize_tool_call_node(payload, strict_tool_name));
}

}  // namespace orvex::container::proxy
