// Backend URL choice from the environment, URL builders and normalisers, and the
// shared client settings.
#include "core/config.hpp"
#include "core/base/env.hpp"
#include "core/urls.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace {

// Sets real process environment variables, asks for the backend address, and compares the returned
// text exactly; the builders and normalisers that take arguments are checked without touching the
// environment. A shared fixture saves the variables listed here, clears them before the test body
// and restores them afterwards. A test that reads the environment therefore needs that fixture,
// and a new variable that affects the choice must be added to this list, or the value in the
// caller's shell would decide the result. Tests set variables first and call second, and a later
// set adds to the earlier ones unless the test clears in between.
const std::vector<std::string> kUrlVars = {
    "ORVEX_BACKEND_URL_OVERRIDE", "ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT",
    "RAILWAY_ENVIRONMENT_NAME", "ENV", "PROD_ORVEX_BACKEND_URL", "DEV_ORVEX_BACKEND_URL",
    "ORVEX_BACKEND_URL", "ORVEX_API_URL", "PROD_BACKEND_URL", "DEV_BACKEND_URL",
    "BACKEND_URL", "LOCAL_BACKEND_URL", "ORVEX_FRONTEND_URL", "ORVEX_API_KEY",
};

// Clears the URL variables for one test and puts them back afterwards.
class UrlsEnv : public ::testing::Test {
protected:
    // The values must be saved before clear() wipes them. A variable that was not set is kept as
    // an empty optional, which stays distinct from one set to empty text.
    void SetUp() override {
        for (const auto& v : kUrlVars) saved_[v] = env::get_raw(v);
        clear();
    }
    // Also called between table rows, because set() adds variables and removes none.
    void clear() {
        for (const auto& v : kUrlVars) env::unset(v);
    }
    void TearDown() override {
        // An empty optional means the variable did not exist, so it is unset again instead of
        // being set to empty text; for ENVIRONMENT those two states give different results.
        for (const auto& [k, v] : saved_) {
            if (v) env::set(k, *v);
            else env::unset(k);
        }
    }
    // Merges into the current environment: names not in the map keep the value an earlier call
    // gave them. Several tests below rely on that.
    void set(const std::map<std::string, std::string>& vars) {
        for (const auto& [k, v] : vars) env::set(k, v);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Without any variable the address is the local one, not the development default. The research
// address for OpenAI clients ends in v1, while the one for Anthropic clients stops before it.
TEST_F(UrlsEnv, NothingSetGivesLocalAddress) {
    EXPECT_EQ(urls::backend_url_base(), "http://localhost:8000");
    EXPECT_EQ(urls::backend_url_api(), "http://localhost:8000/api");
    EXPECT_EQ(urls::backend_url_orvex_research_base(), "http://localhost:8000/api/orvex-research");
    EXPECT_EQ(urls::backend_url_orvex_research_openai(), "http://localhost:8000/api/orvex-research/v1");
    EXPECT_EQ(urls::backend_url_orvex_research_anthropic(), "http://localhost:8000/api/orvex-research");
    EXPECT_EQ(urls::frontend_url_base(), urls::default_frontend_url());
}

// One row of the chain table; vars is everything that is set among the listed variables when the
// row runs.
struct ChainCase {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string expected;  // "<prod>" / "<dev>" stand for the build-time defaults
};

TEST_F(UrlsEnv, BaseUrlChains) {
    const std::string prod(urls::default_prod_backend_url());
    const std::string dev(urls::default_dev_backend_url());
    const std::vector<ChainCase> cases = {
        {"production any case", {{"ENVIRONMENT", "PrOdUcTiOn"}}, "<prod>"},
        {"prod with leading blank is dev", {{"ENVIRONMENT", " prod"}}, "http://localhost:8000"},
        {"main is production", {{"APP_ENVIRONMENT", "MAIN"}}, "<prod>"},
        {"empty ENVIRONMENT stops the search", {{"ENVIRONMENT", ""}, {"ENV", "prod"}}, "http://localhost:8000"},
        {"later name variable", {{"RAILWAY_ENVIRONMENT_NAME", "prod"}}, "<prod>"},
        {"ENV last", {{"ENV", "production"}, {"PROD_BACKEND_URL", "https://p"}}, "https://p"},
        {"production chain order",
         {{"ENVIRONMENT", "prod"}, {"ORVEX_API_URL", "https://api"}, {"BACKEND_URL", "https://b"}},
         "https://api"},
        {"production ignores dev variables", {{"ENVIRONMENT", "prod"}, {"DEV_BACKEND_URL", "https://d"}}, "<prod>"},
        {"dev chain first", {{"DEV_ORVEX_BACKEND_URL", "https://d1"}, {"ORVEX_BACKEND_URL", "https://o"}}, "https://d1"},
        {"dev blank skipped", {{"DEV_ORVEX_BACKEND_URL", " \t "}, {"ORVEX_BACKEND_URL", "https://o"}}, "https://o"},
        {"unicode blank skipped", {{"DEV_ORVEX_BACKEND_URL", "\u00a0\u2003"}, {"BACKEND_URL", "https://b"}}, "https://b"},
        {"value kept with blanks", {{"DEV_ORVEX_BACKEND_URL", "  https://d  "}}, "  https://d  "},
        {"trailing slash kept", {{"BACKEND_URL", "https://b/"}}, "https://b/"},
        {"dev chain order", {{"DEV_BACKEND_URL", "https://d2"}, {"BACKEND_URL", "https://b"}}, "https://d2"},
        // override
        {"override staging quoted", {{"ORVEX_BACKEND_URL_OVERRIDE", "  'Staging' "}}, "<dev>"},
        {"override dev chain", {{"ORVEX_BACKEND_URL_OVERRIDE", "dev"}, {"DEV_BACKEND_URL", "https://d2"}}, "https://d2"},
        {"override dev ignores ORVEX_BACKEND_URL",
         {{"ORVEX_BACKEND_URL_OVERRIDE", "development"}, {"ORVEX_BACKEND_URL", "https://o"}}, "<dev>"},
        {"override keyword ignores environment name",
         {{"ORVEX_BACKEND_URL_OVERRIDE", "railway"}, {"ENVIRONMENT", "prod"}}, "<dev>"},
        {"override prod", {{"ORVEX_BACKEND_URL_OVERRIDE", "PROD"}, {"PROD_BACKEND_URL", "https://p"}}, "https://p"},
        {"override main", {{"ORVEX_BACKEND_URL_OVERRIDE", "main"}}, "<prod>"},
        {"override local", {{"ORVEX_BACKEND_URL_OVERRIDE", "localhost"}}, "http://localhost:8000"},
        {"override local variable",
         {{"ORVEX_BACKEND_URL_OVERRIDE", "local"}, {"LOCAL_BACKEND_URL", "http://l:1"}}, "http://l:1"},
        {"override unknown word ignored",
         {{"ORVEX_BACKEND_URL_OVERRIDE", "staging-2"}, {"ENVIRONMENT", "prod"}}, "<prod>"},
        {"override url quoted", {{"ORVEX_BACKEND_URL_OVERRIDE", "\"http://localhost:9000/\""}}, "http://localhost:9000/"},
        {"override url inner blanks kept", {{"ORVEX_BACKEND_URL_OVERRIDE", "\" https://x \""}}, " https://x "},
        {"override upper-case scheme ignored",
         {{"ORVEX_BACKEND_URL_OVERRIDE", "HTTP://localhost:9000"}, {"BACKEND_URL", "https://b"}}, "https://b"},
        {"override empty after cleaning", {{"ORVEX_BACKEND_URL_OVERRIDE", " \"\" "}}, "http://localhost:8000"},
        {"override quotes then single quotes", {{"ORVEX_BACKEND_URL_OVERRIDE", "\"'prod'\""}}, "<prod>"},
    };
    for (const auto& c : cases) {
        // Without this the variables of the previous row would still be set and could win over
        // those of the current one.
        clear();
        set(c.vars);
        std::string want = c.expected == "<prod>" ? prod : c.expected == "<dev>" ? dev : c.expected;
        EXPECT_EQ(urls::backend_url_base(), want) << c.name;
    }
}

// The byte 0xff cannot occur in UTF-8, so such a value is passed over as if the variable were not
// set.
TEST_F(UrlsEnv, InvalidUtf8VariableIsAbsent) {
    set({{"DEV_ORVEX_BACKEND_URL", "https://\xff"}, {"BACKEND_URL", "https://b"}});
    EXPECT_EQ(urls::backend_url_base(), "https://b");
    set({{"ENVIRONMENT", "\xff"}, {"ENV", "prod"}, {"PROD_BACKEND_URL", "https://p"}});
    EXPECT_EQ(urls::backend_url_base(), "https://p");
}

TEST_F(UrlsEnv, DerivedUrlsDropTrailingSlashes) {
    set({{"BACKEND_URL", "https://b///"}});
    EXPECT_EQ(urls::backend_url_api(), "https://b/api");
    EXPECT_EQ(urls::backend_url_orvex_research_openai(), "https://b/api/orvex-research/v1");
    // These three take the base as an argument and do not depend on the variables set above.
    EXPECT_EQ(urls::backend_health_url("http://h///"), "http://h/health");
    EXPECT_EQ(urls::backend_me_url("http://h/"), "http://h/api/v1/me");
    EXPECT_EQ(urls::backend_demo_keys_url("http://h"), "http://h/api/demo/keys");
    set({{"ORVEX_FRONTEND_URL", "https://f/"}});
    // The frontend address is returned as configured, with its slash, because nothing is appended
    // to it.
    EXPECT_EQ(urls::frontend_url_base(), "https://f/");
}

// A blank value counts as not set and gives the default, but a value with other text comes back
// with its surrounding blanks.
TEST_F(UrlsEnv, EnvOrDefault) {
    EXPECT_EQ(urls::env_or_default("ORVEX_FRONTEND_URL", "d"), "d");
    set({{"ORVEX_FRONTEND_URL", " "}});
    EXPECT_EQ(urls::env_or_default("ORVEX_FRONTEND_URL", "d"), "d");
    set({{"ORVEX_FRONTEND_URL", " v "}});
    EXPECT_EQ(urls::env_or_default("ORVEX_FRONTEND_URL", "d"), " v ");
}

// All trailing slashes of the base go, and one slash separates the parts. An empty path adds no
// slash at all, and a path that already begins with two keeps both.
TEST(Urls, JoinUrl) {
    EXPECT_EQ(urls::join_url("http://h//", "x"), "http://h/x");
    EXPECT_EQ(urls::join_url("http://h", "/x"), "http://h/x");
    EXPECT_EQ(urls::join_url("http://h/", ""), "http://h");
    EXPECT_EQ(urls::join_url("http://h", "//x/"), "http://h//x/");
    // An empty base is accepted and leaves a path without a host.
    EXPECT_EQ(urls::join_url("", "x"), "/x");
}

// The first function only formats text and accepts any host; the second parses the result and can
// fail.
TEST(Urls, LocalAndContainerUrls) {
    EXPECT_EQ(urls::local_backend_url("localhost", 8000), "http://localhost:8000");
    EXPECT_EQ(urls::local_backend_url("anything goes", 1), "http://anything goes:1");
    // IPv6 hosts are bracketed, so the text is a URL.
    EXPECT_EQ(urls::local_backend_url("::1", 8000), "http://[::1]:8000");
    // A host that already has its brackets does not get a second pair.
    EXPECT_EQ(urls::local_backend_url("[::1]", 8000), "http://[::1]:8000");
    auto u = urls::make_container_url("::1", 8000);
    ASSERT_TRUE(u.has_value());
    // The parsed form is a normalised URL, which is why a root slash appears here and not in the
    // plain text above.
    EXPECT_EQ(u->href(), "http://[::1]:8000/");
    // Parsing lower-cases the host and drops port 80, the default for http.
    EXPECT_EQ(urls::make_container_url("LocalHost", 80)->href(), "http://localhost/");
    // The URL parser reads 127.1 as a short IPv4 address and writes it out in full.
    EXPECT_EQ(urls::make_container_url("127.1", 8000)->href(), "http://127.0.0.1:8000/");
    auto bad = urls::make_container_url("", 8000);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::UrlParse);
}

// Query and fragment go, then empty trailing segments, then at most one final v1, then at most one
// final api, in that order. So /api/v1/ shrinks to the root, while /v1/api loses api and keeps v1,
// because the v1 step has already passed.
TEST(Urls, NormalizeBackendBase) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Whole segments are compared, so apiv1 stays. Host case and port 443 are normalised by the
    // parser, not by the suffix rules.
    for (auto c : std::vector<Case>{
             {"https://h/api/v1/?q=1#f", "https://h/"},
             {"https://h/v1/api", "https://h/v1"},
             {"https://h/root/v1", "https://h/root"},
             {"https://h/root/api//v1//", "https://h/root"},
             {"HTTPS://H:443/x/api", "https://h/x"},
             {"https://h/apiv1", "https://h/apiv1"},
             {"https://h/v1/v1", "https://h/v1"},
         }) {
        auto u = urls::normalize_backend_base(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(u->href(), c.out) << c.in;
    }
    auto bad = urls::normalize_backend_base("not a url");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::UrlParse);
}

// Here a final completions goes first and then a final chat, once each, so /chat/chat/completions
// leaves /chat. Unlike the backend form, v1 and the query are kept; the fragment is dropped. The
// suffix must be at the end: a further segment x leaves the path untouched.
TEST(Urls, NormalizeInferenceBase) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : std::vector<Case>{
             {"https://h/v1/chat/completions?x=1#f", "https://h/v1?x=1"},
             {"https://h/v1/completions", "https://h/v1"},
             {"https://h/chat/chat/completions", "https://h/chat"},
             {"https://h/chat/completions", "https://h/"},
             {"https://h/v1/chat//", "https://h/v1"},
             {"https://h/v1/chat/completions/x", "https://h/v1/chat/completions/x"},
         }) {
        auto u = urls::normalize_inference_base(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(u->href(), c.out) << c.in;
    }
}

TEST(Urls, ValidateContainerUrl) {
    auto ftp = urls::validate_container_url("ftp://h");
    ASSERT_FALSE(ftp.has_value());
    EXPECT_EQ(ftp.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(ftp.error().message(), "unsupported scheme: ftp");
    // to_string() puts the kind in front of the bare message.
    EXPECT_EQ(ftp.error().to_string(), "invalid input: unsupported scheme: ftp");
    EXPECT_EQ(urls::validate_container_url("HTTP://h:80/a")->href(), "http://h/a");
    EXPECT_EQ(urls::validate_container_url("https://h")->href(), "https://h/");
    auto rel = urls::validate_container_url("/relative");
    ASSERT_FALSE(rel.has_value());
    EXPECT_EQ(rel.error().kind(), CoreError::Kind::UrlParse);
}

// With no variables set the address comes out as the local one and the key is absent, not empty.
TEST_F(UrlsEnv, CoreConfigDefaults) {
    auto c = config::CoreConfig::defaults();
    EXPECT_EQ(c.backend_url, "http://localhost:8000");
    EXPECT_FALSE(c.api_key.has_value());
    EXPECT_EQ(c.user_agent, "orvex-core/0.1");
    EXPECT_EQ(c.timeout_ms, 30000u);
    EXPECT_EQ(c.max_retries, 3u);
}

// ORVEX_BACKEND_URL is taken directly here and beats the override, which asks for production.
TEST_F(UrlsEnv, CoreConfigFromVariables) {
    set({{"ORVEX_BACKEND_URL", " https://mine/ "}, {"ORVEX_BACKEND_URL_OVERRIDE", "prod"}, {"ORVEX_API_KEY", ""}});
    auto c = config::CoreConfig::defaults();
    EXPECT_EQ(c.backend_url, " https://mine/ ");
    // An empty key still counts as given, unlike a blank address.
    ASSERT_TRUE(c.api_key.has_value());
    EXPECT_EQ(*c.api_key, "");

    set({{"ORVEX_BACKEND_URL", "  "}, {"ORVEX_API_KEY", " k "}});
    c = config::CoreConfig::defaults();
    // The blank address now falls back to the general choice, where the override set above is
    // still in force and leads to the production default.
    EXPECT_EQ(c.backend_url, urls::default_prod_backend_url());
    EXPECT_EQ(c.api_key, " k ");
}

// Blankness is judged with Unicode white space, here an ideographic space, a line separator and a
// next-line character, but a value that has other text is returned untrimmed.
TEST_F(UrlsEnv, GetNonBlankTrimsUnicodeWhiteSpace) {
    set({{"ORVEX_FRONTEND_URL", "\u3000\u2028 \u0085"}});
    EXPECT_FALSE(env::get_non_blank("ORVEX_FRONTEND_URL").has_value());
    set({{"ORVEX_FRONTEND_URL", "\u3000x"}});
    EXPECT_EQ(env::get_non_blank("ORVEX_FRONTEND_URL"), "\u3000x");
}

}  // namespace
}  // namespace orvex
