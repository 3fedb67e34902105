// Tool calls recovered from a model's free-text answer, put into a chat completion, and
// read back from one.
#include "core/container/helpers.hpp"
#include "core/container/proxy.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

using json::Value;
using test::J;
namespace proxy = container::proxy;
namespace helpers = container::helpers;
using Actions = std::vector<std::string>;

// A list gives the text of its items joined by line breaks, and items without text leave no empty
// line. In an object, content is used before text, and a null content falls through to text.
// Numbers and booleans turn into text only when they are the whole message; as content or text
// they give nothing.
TEST(ContainerToolCallRecovery, MessageText) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"text":"a"},{"type":"image"},"b"])", "a\nb"},
        {R"({"content":null,"text":"t"})", "t"},
        {R"({"content":[{"text":"x"},{"content":"y"}],"text":"ignored"})", "x\ny"},
        {R"({"content":5,"text":7})", ""},
        {"3", "3"},
        {"1.5", "1.5"},
        {"true", "true"},
        {"{}", ""},
        {"null", ""},
        {R"(["", "a", [], "b"])", "a\nb"},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(proxy::extract_message_text(J(message)), text) << message;
}

// Actions may come from an answer that is JSON as a whole, from a flat object inside prose, or
// from lines starting with "Action" or "Actions". A string of actions in JSON is split at
// semicolons, a plain line at commas. Each numbered line adds one action after ":" or "-", and a
// numbered line with nothing after it stays in the reasoning.
TEST(ContainerToolCallRecovery, TextForms) {
    struct Case {
        std::string text;
        Actions actions;
        // Without a reasoning field, the JSON forms give the whole answer text as reasoning, which
        // is why those rows repeat their input. The line forms give what remains once the action
        // lines are taken out, without blank lines and with "\r\n" turned into "\n".
        std::string reasoning;
    };
    const Case cases[] = {
        {"   \n\t ", {}, ""},
        {R"({"actions": "left; up;", "reasoning": "  go "})", {"left", "up"}, "go"},
        {R"({"actions": ["left", 3, "  "]})", {"left"}, R"({"actions": ["left", 3, "  "]})"},
        {R"(Thinking... {"actions": ["jump"]} done)", {"jump"}, R"(Thinking... {"actions": ["jump"]} done)"},
        // Nested braces: not matched whole, but the flat inner object is.
        {R"({"call": {"actions": ["jump"]}})", {"jump"}, R"({"call": {"actions": ["jump"]}})"},
        // The first flat object that reads as actions wins.
        {R"(x {actions} y {"actions": []} z {"actions": "a;b"} w {"actions": "c"})", {"a", "b"},
         R"(x {actions} y {"actions": []} z {"actions": "a;b"} w {"actions": "c"})"},
        {"I will move.\nActions: left, up", {"left", "up"}, "I will move."},
        {"ACTION: wait", {"wait"}, ""},
        {"Actions:\n  left ,, right", {"left", "right"}, ""},  // white space after ":" spans the line break
        {"Sentence.\nAction 1: left\nAction 2: up", {"left", "up"}, "Sentence."},
        {"Sentence.\r\nAction 1 - left\r\n\r\nAction 3:\r\nmore", {"left"}, "Sentence.\nAction 3:\nmore"},
        {"action\u00a0\u0663\u2003: jump", {"jump"}, ""},  // Unicode white space and digits
        // "actions" must start a word: no action in "reactions", nor after a letter.
        {"reactions: 5", {}, "reactions: 5"},
        {"The reactions: 5\nAction: go", {"go"}, "The reactions: 5"},
        {"\u00e9actions: 5", {}, "\u00e9actions: 5"},
        {"(actions: 5)", {"5)"}, "("},
        {"Nothing to see here.", {}, "Nothing to see here."},
    };
    for (const auto& c : cases) {
        // The call returns a plain result even when it finds nothing: the actions are then empty
        // and the reasoning holds the text.
        const auto call = proxy::parse_tool_call_from_text(c.text);
        EXPECT_EQ(call.actions, c.actions) << c.text;
        EXPECT_EQ(call.reasoning, c.reasoning) << c.text;
    }
}

// A candidate must be an object whose actions are a string or a list and leave at least one entry
// that is not blank. " ; " splits into blanks only, so it gives no candidate.
TEST(ContainerToolCallRecovery, Candidates) {
    EXPECT_FALSE(proxy::parse_actions_candidate(J(R"(["a"])")));
    EXPECT_FALSE(proxy::parse_actions_candidate(J(R"({"actions": 5})")));
    EXPECT_FALSE(proxy::parse_actions_candidate(J(R"({"actions": " ; "})")));
    const auto c = proxy::parse_actions_candidate(J(R"({"actions": [" a ", "b"], "reasoning": 5})"));
    // This has to be ASSERT, since the next lines read through `c`, which must hold a value.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->actions, (Actions{"a", "b"}));
    // A reasoning that is not a string is treated as empty and does not spoil the actions.
    EXPECT_EQ(c->reasoning, "");
}

// The text of a choice's message is parsed for actions, and a call built from them is added under
// the given tool name. The original text stays in the message, and the second choice, which has no
// message, comes back as it was.
TEST(ContainerToolCallRecovery, Synthesize) {
    const Value with_text = J(R"({"id":"r","choices":[{"index":0,"message":{"role":"assistant","content":"Actions: left"}},
                                                     {"index":1}]})");
    // The arguments are JSON text inside a string, not a nested object, and the reasoning key is
    // left out when there is no reasoning. The id is built from the tool name: "interact" gives
    // "tool_interact_strict".
    EXPECT_EQ(proxy::synthesize_tool_call_if_missing(with_text, "interact"),
              J(R"({"id":"r","choices":[{"index":0,"message":{"role":"assistant","content":"Actions: left",
                     "tool_calls":[{"id":"tool_interact_strict","type":"function",
                                    "function":{"name":"interact","arguments":"{\"actions\":[\"left\"]}"}}]}},
                   {"index":1}]})"));

    // Reasoning goes into the arguments; a message without content gets content null.
    const Value from_text_part = J(R"({"choices":[{"message":{"text":"Look.\nActions: up"}}]})");
    EXPECT_EQ(proxy::synthesize_tool_call_if_missing(from_text_part, "move"),
              J(R"({"choices":[{"message":{"text":"Look.\nActions: up","content":null,
                     "tool_calls":[{"id":"tool_move_strict","type":"function",
                                    "function":{"name":"move","arguments":"{\"actions\":[\"up\"],\"reasoning\":\"Look.\"}"}}]}}]})"));

    // An empty tool_calls list counts as none.
    EXPECT_EQ(proxy::synthesize_tool_call_if_missing(J(R"({"choices":[{"message":{"content":"Action: a","tool_calls":[]}}]})"), "t")
                  ["choices"][0]["message"]["tool_calls"].size(),
              1u);
    // Each of these lacks something the step needs: actions in the text, room for a call because
    // one is already there, a message, a choice, or an object at the top.
    for (const char* unchanged : {R"({"choices":[{"message":{"content":"no actions here"}}]})",
                                  R"({"choices":[{"message":{"content":"Actions: a","tool_calls":[{"id":"x"}]}}]})",
                                  R"({"choices":[{"text":"Actions: a"}]})", R"({"choices":[]})", R"({"choices":["x"]})",
                                  R"("Actions: a")", "null"})
        EXPECT_EQ(proxy::synthesize_tool_call_if_missing(J(unchanged), "interact"), J(unchanged)) << unchanged;
}

// Each call is brought to one shape. Missing fields get defaults: id "", type "function", name ""
// and arguments "{}". Fields that are present keep their value whatever its type, such as id 7 or
// type null, and entries that are not objects are dropped.
TEST(ContainerToolCallRecovery, ParseResponseCalls) {
    const Value response = J(R"({"choices":[{"message":{"tool_calls":[
        {"id":"c1","type":"function","function":{"name":"interact","arguments":"{\"a\":1}"}},
        {"function":{"arguments":{"already":"parsed"}}},
        "not a call",
        {"id":7,"type":null,"function":"odd"}]}}]})");
    // Two of these calls have no name, yet the expected name "interact" does not reject them: an
    // empty name passes the check.
    const auto calls = helpers::parse_tool_calls_from_response(response, "interact");
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, J(R"([
        {"id":"c1","type":"function","function":{"name":"interact","arguments":"{\"a\":1}"}},
        {"id":"","type":"function","function":{"name":"","arguments":{"already":"parsed"}}},
        {"id":7,"type":null,"function":{"name":"","arguments":"{}"}}])"));

    // One call with another name fails the whole parse, although the first call matches.
    const auto wrong = helpers::parse_tool_calls_from_response(
        J(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"interact"}},{"function":{"name":"move"}}]}}]})"),
        "interact");
    // error() may be read only from a failed result, so the test stops here if parsing succeeded.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Unexpected tool name: move");
    // With nullopt as the expected name, the name check is off and "move" is accepted.
    EXPECT_TRUE(helpers::parse_tool_calls_from_response(
        J(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"move"}}]}}]})"), std::nullopt));

    // A response without a usable list of calls is no error; it succeeds with an empty array,
    // which is why the result is read directly.
    for (const char* none : {"null", R"({"choices":[]})", R"({"choices":"x"})", R"({"choices":[5]})",
                             R"({"choices":[{"message":{"tool_calls":{}}}]})"})
        EXPECT_EQ(*helpers::parse_tool_calls_from_response(J(none), "interact"), Value::array()) << none;
}

// Long answers take time in proportion to their length: a flat object that never reads
// as JSON, repeated, and braces without end.
TEST(ContainerToolCallRecovery, LongAnswers) {
    std::string many;
    // Each round adds 28 characters, 560000 in total: a closed object that mentions actions but
    // fails as JSON, then two braces that never close. "actions" is followed by "=", not ":", so
    // it does not read as an action line either.
    for (int i = 0; i < 20000; ++i) many += "{ actions = not json } {{ [ ";
    const auto a = proxy::parse_tool_call_from_text(many);
    EXPECT_TRUE(a.actions.empty());
    // The one real action comes after all the noise and on its own line, so the parser has to get
    // through the entire text to find it.
    std::string tail = many + "\nAction 9: finally";
    const auto b = proxy::parse_tool_call_from_text(tail);
    EXPECT_EQ(b.actions, Actions{"finally"});
}

}  // namespace
}  // namespace orvex
