// Provider request preparation of a task container: the OpenAI and Groq request rules,
// the system hint, the default budgets, the upstream API key and the vendor key aliases.
#include "core/container/helpers.hpp"
#include "core/container/proxy.hpp"
#include "core/container/vendors.hpp"
#include "core/base/env.hpp"
#include "support/json_text.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace {

using json::Value;
using test::J;
namespace proxy = container::proxy;
namespace helpers = container::helpers;
namespace vendors = container::vendors;

// Both request tables use this row. `payload` and `expected` are JSON text that `J` parses when
// the row runs, so the white space and line breaks inside the raw strings have no effect on the
// comparison.
struct PrepareCase {
    const char* name;
    // With nullopt the request names no model at all, so the gpt-5 rules stay off: max_tokens,
    // temperature and top_p then pass through as given.
    std::optional<std::string> model;
    const char* payload;
    const char* expected;
};

// The gpt-5 rules apply when the lower-case text "gpt-5" occurs in the model name, so "my-gpt-5"
// matches and "GPT-5" does not. They move max_tokens to max_completion_tokens, raise it to at
// least 16000, drop temperature and top_p, and force parallel_tool_calls to false even where the
// caller sent true. For example, 4096 becomes 16000, 32000 stays, and 20000 given beside
// max_tokens 100 stays 20000.
TEST(ContainerRequestsPrepare, OpenAiRules) {
    // A payload that is not an object counts as an empty one, so null with gpt-5 still gains the
    // two default fields, while [1] without a model gives {}. A tool_choice is made from the first
    // tool only if its function name is a string and the caller sent none.
    const PrepareCase cases[] = {
        {"no model: only the never-forwarded keys go", std::nullopt,
         R"({"max_tokens":5,"temperature":0.2,"top_p":1,"reasoning":{},"thinking_mode":"x","thinking_budget":3,
             "stop_after_tool_calls":true,"messages":[]})",
         R"({"max_tokens":5,"temperature":0.2,"top_p":1,"messages":[]})"},
        {"upper-case GPT-5 is no gpt-5 model", "GPT-5", R"({"max_tokens":5})", R"({"max_tokens":5})"},
        {"max_tokens below the floor", "gpt-5-mini", R"({"max_tokens":4096,"temperature":0.1,"top_p":0.9})",
         R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"max_tokens above the floor moves", "my-gpt-5", R"({"max_tokens":32000})",
         R"({"max_completion_tokens":32000,"parallel_tool_calls":false})"},
        {"an existing budget wins over max_tokens", "gpt-5", R"({"max_completion_tokens":20000,"max_tokens":100})",
         R"({"max_completion_tokens":20000,"parallel_tool_calls":false})"},
        {"a float budget becomes the integer floor", "gpt-5", R"({"max_completion_tokens":16000.0})",
         R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"15999 is raised", "gpt-5", R"({"max_completion_tokens":15999})",
         R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"beyond signed 64 bits is raised", "gpt-5", R"({"max_completion_tokens":18446744073709551615})",
         R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"a string budget is replaced", "gpt-5", R"({"max_completion_tokens":"20000"})",
         R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"tool_choice from the first tool", "gpt-5",
         R"({"tools":[{"type":"function","function":{"name":"interact"}},{"function":{"name":"other"}}]})",
         R"({"tools":[{"type":"function","function":{"name":"interact"}},{"function":{"name":"other"}}],
             "tool_choice":{"type":"function","function":{"name":"interact"}},
             "max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"an existing tool_choice stays", "gpt-5",
         R"({"tool_choice":"auto","tools":[{"function":{"name":"interact"}}],"parallel_tool_calls":true})",
         R"({"tool_choice":"auto","tools":[{"function":{"name":"interact"}}],
             "max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"a nameless first tool gives no tool_choice", "gpt-5", R"({"tools":[{"function":{"name":5}}]})",
         R"({"tools":[{"function":{"name":5}}],"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"null payload", "gpt-5", "null", R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"array payload, no model", std::nullopt, "[1]", "{}"},
    };
    for (const auto& c : cases) {
        // The parsed payload is kept in a variable, not passed as a temporary, so that it can be
        // inspected after the call.
        const Value payload = J(c.payload);
        EXPECT_EQ(proxy::prepare_for_openai(c.model, payload), J(c.expected)) << c.name;
        // Parsing the text a second time gives a reference value that the call never had access
        // to.
        EXPECT_EQ(payload, J(c.payload)) << c.name << ": the input is unchanged";
    }
}

// For models other than gpt-5 the budget moves the other way, from max_completion_tokens to
// max_tokens, unless max_tokens is already there. A json_schema response format survives only for
// some model names, compared in lower case. Otherwise it shrinks to {"type":"json_object"}, and
// the schema and the strict flag go with it.
TEST(ContainerRequestsPrepare, GroqRules) {
    const PrepareCase cases[] = {
        {"budget back to max_tokens", "llama-3.1-8b-instant", R"({"max_completion_tokens":512})",
         R"({"max_tokens":512})"},
        {"both given: both stay", "llama-3.1-8b-instant", R"({"max_tokens":100,"max_completion_tokens":512})",
         R"({"max_tokens":100,"max_completion_tokens":512})"},
        {"gpt-5 keeps the completion budget", "openai/gpt-5", R"({"max_tokens":100})",
         R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"},
        {"json_schema kept for a 70b model", "llama-3.3-70b-versatile",
         R"({"response_format":{"type":"json_schema","json_schema":{"name":"x"}}})",
         R"({"response_format":{"type":"json_schema","json_schema":{"name":"x"}}})"},
        {"the model name is lower-cased", "Mixtral-8x7b-32768", R"({"response_format":{"type":"json_schema"}})",
         R"({"response_format":{"type":"json_schema"}})"},
        {"json_schema rewritten for a small model", "llama-3.1-8b-instant",
         R"({"response_format":{"type":"json_schema","json_schema":{"name":"x"},"strict":true}})",
         R"({"response_format":{"type":"json_object"}})"},
        {"json_schema rewritten without a model", std::nullopt, R"({"response_format":{"type":"json_schema"}})",
         R"({"response_format":{"type":"json_object"}})"},
        {"other formats stay", std::nullopt, R"({"response_format":{"type":"text"}})",
         R"({"response_format":{"type":"text"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::prepare_for_groq(c.model, J(c.payload)), J(c.expected)) << c.name;

    // Unlike the prepare functions, this helper changes its argument. Only response_format is
    // replaced, and the neighbouring key x must survive.
    Value in_place = J(R"({"response_format":{"type":"json_schema"},"x":1})");
    proxy::normalize_response_format_for_groq("llama-3.1-8b", in_place);
    EXPECT_EQ(in_place, J(R"({"response_format":{"type":"json_object"},"x":1})"));
    // The rewrite looks at the top level of an object only. A list stays as it is, even when an
    // object inside it carries a json_schema format.
    Value list = J(R"([{"response_format":{"type":"json_schema"}}])");
    proxy::normalize_response_format_for_groq(std::nullopt, list);
    EXPECT_EQ(list, J(R"([{"response_format":{"type":"json_schema"}}])"));
}

// The hint joins the first message if that is a system message with string content; otherwise a
// new system message goes in front. When joining, trailing white space of the old content is cut
// before the blank line, so "be brief  " becomes "be brief\n\nhint". Content that already contains
// the hint, or that is a list of parts, stays unchanged.
TEST(ContainerRequestsPrepare, SystemHint) {
    struct Case {
        const char* payload;
        // This is plain text, not JSON, and it goes into a new message untrimmed: " hint " keeps
        // its spaces.
        const char* hint;
        const char* expected;
    };
    // The first two rows fix the order of the checks. The blank hint has to be tested before the
    // payload type, because the same string payload comes back intact with a blank hint and as {}
    // with a real one.
    const Case cases[] = {
        {R"("text")", "   ", R"("text")"},  // a blank hint changes nothing, whatever the payload
        {R"("text")", "hint", "{}"},
        {R"({"model":"m"})", "hint", R"({"model":"m"})"},
        {R"({"messages":"x"})", "hint", R"({"messages":"x"})"},
        {R"({"messages":[]})", "hint", R"({"messages":[{"role":"system","content":"hint"}]})"},
        {R"({"messages":[{"role":"user","content":"u"}]})", " hint ",
         R"({"messages":[{"role":"system","content":" hint "},{"role":"user","content":"u"}]})"},
        {R"({"messages":[{"role":"system","content":"be brief  "},{"role":"user","content":"u"}]})", "hint",
         R"({"messages":[{"role":"system","content":"be brief\n\nhint"},{"role":"user","content":"u"}]})"},
        {R"({"messages":[{"role":"system","content":""}]})", "hint",
         R"({"messages":[{"role":"system","content":"hint"}]})"},
        {R"({"messages":[{"role":"system","content":"x hint y"}]})", "hint",
         R"({"messages":[{"role":"system","content":"x hint y"}]})"},
        {R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"}]}]})", "hint",
         R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"}]}]})"},
        {R"({"messages":["raw"]})", "hint", R"({"messages":[{"role":"system","content":"hint"},"raw"]})"},
    };
    // The failure message names the hint as well, since the payload "text" occurs in two rows.
    for (const auto& c : cases)
        EXPECT_EQ(proxy::inject_system_hint(J(c.payload), c.hint), J(c.expected)) << c.payload << " + " << c.hint;
}

// Names are matched by the text they contain, in either case, and the order of the checks decides
// when two match. "gpt-4-o1" gives 4096, so gpt-4 is tested before o1; "o1-claude" gives 16384, so
// o1 is tested before claude. A name that matches nothing, such as the empty one, gets 512.
TEST(ContainerRequestsPrepare, DefaultBudgets) {
    const std::pair<const char*, int> cases[] = {
        {"gpt-5-mini", 2048}, {"GPT5", 2048},   {"gpt-4o-mini", 4096}, {"GPT-4O-MINI", 4096},
        {"o3-mini", 16384},   {"claude-3", 4096}, {"llama-3.1-8b-instant", 512}, {"", 512},
        {"gpt-4-o1", 4096},   {"o1-claude", 16384},
    };
    for (const auto& [name, budget] : cases) EXPECT_EQ(helpers::get_default_max_completion_tokens(name), budget) << name;
}

// ---------------------------------------------------------------- upstream keys

class ContainerRequestsKeys : public ::testing::Test {
private:
    // The tests below start from the state where none of these variables exist; a key present in
    // the developer's own environment would replace the expected bearer. GoogleTest builds a new
    // fixture object for each test, so this member is set up again every time. A variable newly
    // used by a test belongs in this list.
    testing::ScopedUnset vars_{"OPENAI_API_KEY",     "GROQ_API_KEY",     "dev_openai_api_key",
                               "DEV_OPENAI_API_KEY", "dev_groq_api_key", "DEV_GROQ_API_KEY",
                               "ORVEX_TEST_HOST_KEY"};
};

// The host of the configured URL is looked up in a table that names an environment variable. A
// value there that is not blank wins, otherwise the incoming bearer is used, and a host outside
// the table gives no key at all.
TEST_F(ContainerRequestsKeys, HostTableAndBearer) {
    // The odd capitals and extra spaces show that the header name is matched in any case and the
    // token is trimmed.
    const std::map<std::string, std::string> bearer{{"AuThOrIzAtIoN", "  Bearer    sk-in   "}};
    // Leaving `table` out passes nullptr, which selects the built-in host table.
    const auto key = [&](const char* config, const std::map<std::string, std::string>& headers,
                         const helpers::HostKeyTable* table = nullptr) {
        return helpers::extract_api_key(headers, J(config), table);
    };
    // A known host without its variable: the incoming bearer, "Bearer " taken off.
    EXPECT_EQ(key(R"({"inference_url":"https://api.openai.com/v1"})", bearer), "sk-in");
    env::set("OPENAI_API_KEY", "   ");  // blank counts as unset
    EXPECT_EQ(key(R"({"inference_url":"https://api.openai.com/v1"})", bearer), "sk-in");
    // The variable keeps this value until the end of the test, so each nullopt below also shows
    // that the stored key was withheld.
    env::set("OPENAI_API_KEY", " sk-env ");
    EXPECT_EQ(key(R"({"inference_url":"HTTPS://API.OPENAI.COM/v1"})", bearer), " sk-env ");  // as stored
    // A subdomain counts only after a dot: eu.api.openai.com matches, while notapi.openai.com
    // further down does not.
    EXPECT_EQ(key(R"({"inference_url":"https://eu.api.openai.com/v1"})", bearer), " sk-env ");  // subdomain
    // A URL field that is null or not a string is skipped, and the next field is tried.
    EXPECT_EQ(key(R"({"inference_url":null,"api_base":"https://api.openai.com"})", bearer), " sk-env ");
    EXPECT_EQ(key(R"({"inference_url":5,"base_url":"https://api.openai.com"})", bearer), " sk-env ");

    // Hosts the table does not name get neither a provider key nor the caller's bearer.
    for (const char* config : {R"({"inference_url":"https://evil.test/?api.openai.com"})",
                               R"({"inference_url":"https://evil.test/api.openai.com/v1"})",
                               R"({"inference_url":"https://api.openai.com.evil.test/v1"})",
                               R"({"inference_url":"https://notapi.openai.com/v1"})",
                               R"({"inference_url":"api.openai.com/v1"})", R"({})", R"("https://api.openai.com")"})
        EXPECT_EQ(key(config, bearer), std::nullopt) << config;

    // A given table replaces the built-in one, even when empty.
    const helpers::HostKeyTable own{{"llm.internal", "ORVEX_TEST_HOST_KEY"}};
    const helpers::HostKeyTable none;
    // OPENAI_API_KEY is still set here, so nullopt shows that the built-in table is not used as a
    // fallback.
    EXPECT_EQ(key(R"({"inference_url":"https://api.openai.com/v1"})", bearer, &own), std::nullopt);
    // The port is ignored when the host is compared. The variable named by the table is not set
    // yet, so the bearer steps in.
    EXPECT_EQ(key(R"({"inference_url":"http://llm.internal:8000/v1"})", bearer, &own), "sk-in");
    env::set("ORVEX_TEST_HOST_KEY", "sk-own");
    EXPECT_EQ(key(R"({"inference_url":"http://llm.internal:8000/v1"})", bearer, &own), "sk-own");
    EXPECT_EQ(key(R"({"inference_url":"https://api.openai.com/v1"})", bearer, &none), std::nullopt);
    // Host names in a table must be lower case. This entry does not match even though its variable
    // now holds a key.
    const helpers::HostKeyTable capitals{{"LLM.internal", "ORVEX_TEST_HOST_KEY"}};
    EXPECT_EQ(key(R"({"inference_url":"http://llm.internal/v1"})", bearer, &capitals), std::nullopt);
}

TEST_F(ContainerRequestsKeys, BearerForms) {
    // The host must be one the built-in table knows; for any other, every row would give nullopt
    // whatever the header says.
    const char* config = R"({"inference_url":"https://api.groq.com/openai/v1"})";
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Bearer    key  ", "key"}, {"bearer key", "key"}, {"Token abc ", "Token abc"},
        {"Bearer", "Bearer"},       {"   ", std::nullopt},
    };
    // "Bearer" is removed in any case, but only when a token follows it. Another scheme stays part
    // of the result, so "Token abc " gives "Token abc".
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(helpers::extract_api_key({{"authorization", value}}, J(config)), expected) << value;
    EXPECT_EQ(helpers::extract_api_key({{"x-other", "Bearer k"}}, J(config)), std::nullopt);
}

// Runs `f` with standard output captured; gives what it wrote.
template <class F>
std::string capture_stdout(F&& f) {
    // Text printed earlier may still sit in the C buffer; it is written out first so that it does
    // not end up in the capture.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    // `f` has to return normally, because the capture ends only with the GetCapturedStdout call
    // below.
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// The main variable wins if it has a value. Otherwise an alias is taken, copied into the main
// variable, and reported in one line that names both variables.
TEST_F(ContainerRequestsKeys, VendorAliases) {
    // An empty value counts as missing, so the alias is still consulted.
    env::set("OPENAI_API_KEY", "");
    env::set("DEV_OPENAI_API_KEY", "sk-dev-secret-value");
    std::optional<std::string> got;
    std::string out = capture_stdout([&] { got = vendors::get_openai_key(); });
    EXPECT_EQ(got, "sk-dev-secret-value");
    EXPECT_EQ(out, "[task:vendor] OPENAI_API_KEY set from DEV_OPENAI_API_KEY\n");  // no part of the key
    EXPECT_EQ(env::get("OPENAI_API_KEY"), "sk-dev-secret-value");
    // The first call stored the key under its main name, so this one finds it there and has
    // nothing to report.
    out = capture_stdout([&] { got = vendors::get_openai_key(); });
    EXPECT_EQ(got, "sk-dev-secret-value");
    EXPECT_EQ(out, "");

    // Both spellings are set to different values to show that the lower-case alias is tried first.
    env::set("dev_groq_api_key", "g1");
    env::set("DEV_GROQ_API_KEY", "g2");
    std::map<std::string, std::optional<std::string>> all;
    out = capture_stdout([&] { all = vendors::normalize_vendor_keys(); });
    EXPECT_EQ(all, (std::map<std::string, std::optional<std::string>>{{"GROQ_API_KEY", "g1"},
                                                                       {"OPENAI_API_KEY", "sk-dev-secret-value"}}));
    EXPECT_EQ(out, "[task:vendor] GROQ_API_KEY set from dev_groq_api_key\n");

    EXPECT_EQ(vendors::normalize_single("ORVEX_TEST_HOST_KEY"), std::nullopt);
    // Both variables have to go: the earlier call copied the key, so removing the alias alone
    // would still leave one to find.
    env::unset("OPENAI_API_KEY");
    env::unset("DEV_OPENAI_API_KEY");
    EXPECT_EQ(vendors::get_openai_key(), std::nullopt);
}

}  // namespace
}  // namespace orvex
