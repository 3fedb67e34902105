// Inference URLs of a task container: the container URL check, the strict and the
// lenient chat-completions normalisers, and the direct-provider check. (The Python tests
// hold these tables against Node's URL as well.)
#include "core/container/helpers.hpp"
#include "core/container/llm_guards.hpp"
#include "core/container/validators.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvex {
namespace {

namespace validators = container::validators;
namespace helpers = container::helpers;
namespace guards = container::llm_guards;

TEST(ContainerRequestsUrls, ValidateContainerUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:8001/", "http://localhost:8001"},
        {"HTTPS://Example.COM:443/a//", "https://example.com/a"},
        // Only the path loses its "/": a query or fragment is kept whole.
        {"http://h/a/?next=/b/", "http://h/a/?next=/b/"},
        {"http://h/#/", "http://h/#/"},
        {"http://h/?", "http://h/?"},
    };
    for (const auto& [in, out] : cases) {
        auto r = validators::validate_container_url(in);
        // ASSERT stops the test here, because reading *r from a failed result is not allowed.
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, out) << in;
    }
    // This URL parses, so the refusal concerns its scheme and is an invalid input. The relative
    // path below fails earlier, in parsing, and has the kind UrlParse.
    auto ftp = validators::validate_container_url("ftp://h/");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().to_string(), "invalid input: unsupported scheme: ftp");
    auto relative = validators::validate_container_url("/v1");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind(), CoreError::Kind::UrlParse);
}

// The strict normaliser: it returns a Result, takes a default for a missing URL, and refuses text
// that does not parse.
TEST(ContainerRequestsUrls, NormalizeInferenceUrl) {
    // A path ending in /chat gains /completions; one holding a v1 segment gains /chat/completions;
    // others gain /v1/chat/completions. For a glued id, cid=x/chat/completions&seed=3 is split at
    // the first slash: cid=x stays in the query, the rest joins the path /api, and seed=3 is kept.
    // A second "?" inside the glued part turns into "&", as in trace=t&x=1. The split needs an id
    // key and an endpoint path, so /models/x stays in the value.
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:8000", "http://localhost:8000/v1/chat/completions"},
        {"http://localhost:8000/v1", "http://localhost:8000/v1/chat/completions"},
        {"http://localhost:8000/v1/", "http://localhost:8000/v1/chat/completions"},
        {"http://localhost:8000/chat", "http://localhost:8000/chat/completions"},
        {"http://localhost:8000/v1/chat", "http://localhost:8000/v1/chat/completions"},  // not .../chat/chat/...
        {"http://localhost:8000/proxy", "http://localhost:8000/proxy/v1/chat/completions"},
        {"http://localhost:8000/v1/models", "http://localhost:8000/v1/models/chat/completions"},
        {"http://localhost:8000/v1/completions", "http://localhost:8000/v1/completions/chat/completions"},
        {"http://localhost:8000/chat/completions/", "http://localhost:8000/chat/completions/"},
        {"  https://H:443/x/v1/?a=1#frag  ", "https://h/x/v1/chat/completions?a=1#frag"},
        // A trace id with an endpoint path glued to it is taken apart.
        {"http://localhost:8000?cid=trace_1/v1/chat/completions", "http://localhost:8000/v1/chat/completions?cid=trace_1"},
        {"http://h/api?cid=x/chat/completions&seed=3", "http://h/api/chat/completions?cid=x&seed=3"},
        {"http://h/api?seed=3&trace=t/v1?x=1", "http://h/api/v1/chat/completions?seed=3&trace=t&x=1"},
        // Any other query holding "/" is kept as it is.
        {"http://h/v1/chat/completions?next=/v1/chat/completions", "http://h/v1/chat/completions?next=/v1/chat/completions"},
        {"http://h/api?redirect=https://x.test/y&cid=c", "http://h/api/v1/chat/completions?redirect=https://x.test/y&cid=c"},
        {"http://h/?cid=trace_1/models/x", "http://h/v1/chat/completions?cid=trace_1/models/x"},
    };
    for (const auto& [in, out] : cases) {
        // The default has a host of its own, so a result that wrongly fell back to it would not
        // match.
        auto r = validators::normalize_inference_url(in, "http://default/v1");
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, out) << in;
    }
    // The default is normalised like a given URL, so it may be a bare origin. Blank text counts as
    // no URL.
    EXPECT_EQ(*validators::normalize_inference_url(std::nullopt, "http://d:1"), "http://d:1/v1/chat/completions");
    EXPECT_EQ(*validators::normalize_inference_url(" \t", "http://d:1"), "http://d:1/v1/chat/completions");
    // Text that is present but does not parse is an error; the default is not used to cover for
    // it.
    auto words = validators::normalize_inference_url("not a url", "http://d");
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().kind(), CoreError::Kind::UrlParse);
}

// The lenient counterpart returns a plain string and has no way to fail, so input without a
// scheme, or with a broken host, must still come out with the endpoint added.
TEST(ContainerRequestsUrls, NormalizeChatCompletionUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"   ", "/chat/completions"},
        {"localhost:8000/v1", "localhost:8000/v1/chat/completions"},
        {"localhost/api/completions?x=1#f", "localhost/api/chat/completions?x=1#f"},
        {"http://localhost/v1/chat/completions/", "http://localhost/v1/chat/completions"},
        {"http://localhost/api/completions", "http://localhost/api/chat/completions"},
        {"http://localhost/completions", "http://localhost/chat/completions"},
        {"http://localhost/v1/completions", "http://localhost/v1/completions/chat/completions"},
        // "/chat" gets "/completions" only where the "/v1" rule applies (never a second
        // "/chat"); elsewhere the path gets "/v1/chat/completions".
        {"http://localhost/v1/chat", "http://localhost/v1/chat/completions"},
        {"http://h/api/v1/chat/", "http://h/api/v1/chat/completions"},
        {"http://h/v1/models/chat?x=1", "http://h/v1/models/chat/completions?x=1"},
        {"h/v1/chat?x=1#f", "h/v1/chat/completions?x=1#f"},
        {"http://h/api/chat", "http://h/api/chat/v1/chat/completions"},
        {"http://h/chat", "http://h/chat/v1/chat/completions"},
        {"http://h/v1chat", "http://h/v1chat/v1/chat/completions"},
        {"h/api/chat?x=1", "h/api/chat/v1/chat/completions?x=1"},
        {"http://localhost:9000", "http://localhost:9000/v1/chat/completions"},
        {"http://localhost/proxy?x=1#f", "http://localhost/proxy/v1/chat/completions?x=1#f"},
        {"HTTP://LOCALHOST:80/v1/", "http://localhost/v1/chat/completions"},
        {"/v1/", "/v1/chat/completions"},
        {"h://[bad/v1", "h://[bad/v1/chat/completions"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(helpers::normalize_chat_completion_url(in), out) << in;
}

// The decision rests on the parsed host. Scheme, port, letter case and surrounding spaces make no
// difference, and a subdomain such as eu.api.anthropic.com counts.
TEST(ContainerRequestsUrls, DirectProviderCall) {
    for (const char* yes : {"https://api.openai.com/v1/chat/completions", "http://API.OPENAI.COM:8443/x",
                            "wss://api.openai.com", "https://eu.api.anthropic.com", "https://api.groq.com/openai/v1",
                            "https://generativelanguage.googleapis.com/v1beta", "https://api.cohere.com",
                            "https://api.together.xyz/v1", " https://api.perplexity.ai "})
        EXPECT_TRUE(guards::is_direct_provider_call(yes)) << yes;
    for (const char* no : {"http://localhost:8000/v1", "https://myapi.openai.com", "https://api.openai.com.evil.test",
                           "https://proxy.test/?u=https://api.openai.com", "api.openai.com/v1", "", "  ", "mailto:x"})
        EXPECT_FALSE(guards::is_direct_provider_call(no)) << no;
}

}  // namespace
}  // namespace orvex
