// The prompt-learning job handle's pure parts: the mirrored status host, the event
// stream URL, the stream time-out, the best prompt text of a result, and the debug
// forms of the progress lines.
#include "core/orchestration/prompt_learning_job.hpp"
#include "support/json_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
namespace pl = orvex::orchestration::prompt_learning;

// Pins down, without any network call, the helpers around a prompt-learning job: how a base URL
// maps to its status host and back, how the event stream URL is built, how seconds become a
// duration, and how results and progress numbers turn into text. Most tests walk a table of inputs
// and expected outputs and print the input when a row fails. The URL tests pass the host table as
// an argument, so they hold whatever the built-in table contains; one test then checks the
// built-in table itself. The two pairs here, production and development, are shared by the
// exact-host cases.
const pl::StatusHosts kHosts{"api.example.com", "status.api.example.com", "api.dev.example.com",
                             "status.api.dev.example.com"};

// One row of the mirror table: a base URL and the URL expected back, where no value means the host
// has no counterpart and the caller gets nothing rather than the input unchanged.
struct MirrorCase {
    std::string base;
    std::optional<std::string> mirrored;
};

TEST(OrchestrationPlJobMirror, ExactHostsOfTheTableInOrder) {
    const std::vector<MirrorCase> cases = {
        // Each host of the table goes to the other host of its pair.
        {"https://api.example.com", "https://status.api.example.com"},
        {"https://status.api.example.com", "https://api.example.com"},
        {"https://api.dev.example.com", "https://status.api.dev.example.com"},
        // A mirrored host that contains an API host name maps to its own API host.
        {"https://status.api.dev.example.com", "https://api.dev.example.com"},
        // Trailing slashes go; scheme, port, user, path and query stay.
        {"https://api.example.com///", "https://status.api.example.com"},
        {"http://api.example.com:8443/v1/", "http://status.api.example.com:8443/v1"},
        {"https://user:pw@api.example.com/base?x=1", "https://user:pw@status.api.example.com/base?x=1"},
        // Host names compare as the URL parser writes them.
        {"https://API.Example.COM/Path", "https://status.api.example.com/Path"},
        {"https://api.example.com.", std::nullopt},
        // A table host that is not the URL's host: a longer name, the path, the query,
        // the user part, another scheme, no URL at all.
        {"https://eu-api.example.com", std::nullopt},
        {"https://api.example.com.evil.test", std::nullopt},
        {"https://evil.test/api.example.com", std::nullopt},
        {"https://evil.test/?next=https://api.example.com", std::nullopt},
        {"https://api.example.com@evil.test", std::nullopt},
        {"ftp://api.example.com", std::nullopt},
        {"api.example.com", std::nullopt},
        {"", std::nullopt},
        {"http://127.0.0.1:8000", std::nullopt},
    };
    // The whole optional is compared, so a row that expects no value also fails if the function
    // hands back the unchanged base URL.
    for (const auto& c : cases) EXPECT_EQ(pl::mirrored_status_base_url(c.base, kHosts), c.mirrored) << c.base;
}

TEST(OrchestrationPlJobMirror, HostsOfOtherKindsAndAnEmptyTable) {
    // Only the second pair is filled. This shows that an IP address and a plain name can form a
    // pair, and that the blank first pair does not get in the way.
    const pl::StatusHosts loopback{"", "", "127.0.0.1", "localhost"};
    EXPECT_EQ(pl::mirrored_status_base_url("http://127.0.0.1:8123/", loopback), "http://localhost:8123");
    // The host is lowercased before the lookup, so LOCALHOST finds the entry localhost; port 8123
    // and the path /x are carried over.
    EXPECT_EQ(pl::mirrored_status_base_url("http://LOCALHOST:8123/x", loopback), "http://127.0.0.1:8123/x");
    EXPECT_EQ(pl::mirrored_status_base_url("http://127.0.0.2:8123", loopback), std::nullopt);
    // An empty table entry matches nothing, not even a URL without a host name.
    EXPECT_EQ(pl::mirrored_status_base_url("file:///x", loopback), std::nullopt);
    // A default table has no entries at all, so even a well-known API host gets no mirror.
    EXPECT_EQ(pl::mirrored_status_base_url("https://api.example.com", pl::StatusHosts{}), std::nullopt);
}

TEST(OrchestrationPlJobMirror, BuiltInTableFollowsTheBuiltInBaseUrls) {
    // These checks compare the table with itself instead of with literal host names, so the
    // built-in hosts can change without an edit here.
    const auto& hosts = pl::StatusHosts::builtin();
    EXPECT_FALSE(hosts.prod_api.empty());
    EXPECT_FALSE(hosts.dev_api.empty());
    EXPECT_NE(hosts.prod_api, hosts.prod_mirror);
    const auto mirrored = pl::mirrored_status_base_url("https://" + hosts.prod_api, hosts);
    EXPECT_EQ(mirrored, "https://" + hosts.prod_mirror);
    // Mirroring twice must lead back to the starting URL, which makes the table usable from either
    // side of a pair.
    EXPECT_EQ(pl::mirrored_status_base_url(*mirrored, hosts), "https://" + hosts.prod_api);
    // A longer host that merely ends in the API host name is another host, so the match must be on
    // the whole name and not on a suffix.
    EXPECT_EQ(pl::mirrored_status_base_url("https://eu-" + hosts.prod_api, hosts), std::nullopt);
}

TEST(OrchestrationPlJobStreamUrl, OneApiPrefixAndTheIdAsOneSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h:1", "http://h:1/api/v1/offline/jobs/job-1/events/stream"},
        {"http://h:1/", "http://h:1/api/v1/offline/jobs/job-1/events/stream"},
        {"http://h:1//", "http://h:1/api/v1/offline/jobs/job-1/events/stream"},
        {"http://h:1/api", "http://h:1/api/v1/offline/jobs/job-1/events/stream"},
        {"http://h:1/api/", "http://h:1/api/v1/offline/jobs/job-1/events/stream"},
        {"http://h:1/prefix", "http://h:1/prefix/api/v1/offline/jobs/job-1/events/stream"},
    };
    for (const auto& [base, url] : cases) EXPECT_EQ(pl::event_stream_url(base, "job-1"), url) << base;
    // The id has to stay one path segment, so its reserved characters are percent-encoded: the
    // slash becomes %2F, the space %20, and the percent sign itself %25. An unescaped slash or
    // question mark would change which path the request names.
    EXPECT_EQ(pl::event_stream_url("http://h", "a/b c?#%"),
              "http://h/api/v1/offline/jobs/a%2Fb%20c%3F%23%25/events/stream");
}

TEST(OrchestrationPlJobStreamTimeout, FiniteNonNegativeSecondsOnly) {
    EXPECT_EQ(pl::stream_timeout(2.0).value(), std::chrono::milliseconds(2000));
    // 0.0015 seconds is 1.5 ms and comes out as 2 ms, so fractions of a millisecond are not simply
    // cut off.
    EXPECT_EQ(pl::stream_timeout(0.0015).value(), std::chrono::milliseconds(2));
    EXPECT_EQ(pl::stream_timeout(0).value(), std::chrono::milliseconds(0));
    // 9.2e9 seconds is 9.2e18 ns, just under the limit of 2^63 ns, about 9.223e18, so it must
    // still be accepted.
    EXPECT_EQ(pl::stream_timeout(9.2e9).value(), std::chrono::milliseconds(9'200'000'000'000));
    // NaN needs its own row because each ordered comparison with it is false, so a bare test for
    // "less than zero" would let it through.
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = pl::stream_timeout(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), orvex::CoreError::Kind::InvalidInput);
        EXPECT_NE(r.error().to_string().find("stream timeout must be a finite, non-negative number of seconds"),
                  std::string::npos);
    }
    // Beyond what the clock's duration holds (2^63 ns, about 292 years).
    for (double big : {9.3e9, 1e30, 1e300}) {
        // 9.3e9 seconds is 9.3e18 ns, just past the limit. The far larger values check that the
        // range is tested before the conversion, since converting an out-of-range double to an
        // integer is undefined in C++.
        auto r = pl::stream_timeout(big);
        ASSERT_FALSE(r) << big;
        EXPECT_EQ(r.error().kind(), orvex::CoreError::Kind::InvalidInput);
        EXPECT_EQ(r.error().message(), fmt::format("stream timeout of {} seconds is too large for a duration", big));
    }
}

TEST(OrchestrationPlJobResult, SystemPromptRulesInOrder) {
    // The order is a top-level system_prompt, then a top-level instruction, then the instruction
    // of the stage named main. A value that is not a string is passed over, so 3 or null falls
    // through to the next place; other stages, a list of stages and a candidate that is no object
    // give nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"system_prompt": "S", "instruction": "I"})", "S"},
        {R"({"system_prompt": 3, "instruction": "I"})", "I"},
        {R"({"stages": {"main": {"instruction": "M"}}})", "M"},
        {R"({"instruction": null, "stages": {"main": {"instruction": "M"}}})", "M"},
        {R"({"stages": {"main": {"instruction": 1}}})", std::nullopt},
        {R"({"stages": {"other": {"instruction": "O"}}})", std::nullopt},
        {R"({"stages": [{"instruction": "L"}]})", std::nullopt},
        {R"(["system_prompt"])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& [candidate, prompt] : cases) {
        pl::PromptLearningResult r;
        r.best_candidate = orvex::test::parse(candidate);
        EXPECT_EQ(r.get_system_prompt(), prompt) << candidate;
    }
    EXPECT_EQ(pl::PromptLearningResult{}.get_system_prompt(), std::nullopt);
}

TEST(OrchestrationPlJobResult, FromStatusTakesTheServiceValuesOnly) {
    orvex::api::types::PromptLearningResult s;
    s.job_id = "j";
    s.status = orvex::api::types::PolicyJobStatus::Running;
    s.best_reward = 0.5;
    s.error = "e";
    s.lever_versions = {{"a", 2}};
    // Neither count has been set on the status yet, and both must arrive as 0 in the result. The
    // baseline reward and the raw payload are not filled from a status.
    auto r = pl::PromptLearningResult::from_status(s);
    EXPECT_EQ(r.candidates_evaluated, 0);
    EXPECT_EQ(r.generations_completed, 0);
    EXPECT_EQ(r.baseline_reward, std::nullopt);
    EXPECT_TRUE(r.raw.is_null());
    s.candidates_evaluated = 7;
    s.generations_completed = 3;
    r = pl::PromptLearningResult::from_status(s);
    EXPECT_EQ(r.candidates_evaluated, 7);
    EXPECT_EQ(r.generations_completed, 3);
    // The dict form: all thirteen keys, in declaration order.
    EXPECT_EQ(orvex::record::to_json_text(r),
              R"({"job_id":"j","status":"running","best_reward":0.5,"best_candidate":null,"lever_summary":null,)"
              R"("sensor_frames":[],"lever_versions":{"a":2},"best_lever_version":null,"baseline_reward":null,)"
              R"("candidates_evaluated":7,"generations_completed":3,"error":"e","raw":null})");
}

TEST(OrchestrationPlJobLineForms, OptionalNumbersAndTexts) {
    using pl::detail::debug_float;
    // The rows sit on both sides of the switch to exponent form: 0.0001 is still plain while
    // 0.00009999 becomes 9.999e-5, and 9999999999999998.0 is plain while 1e16 is not. Whole
    // numbers in plain form keep a ".0", and the sign of negative zero survives.
    const std::vector<std::pair<double, std::string>> floats = {
        {1.0, "1.0"},
        {0.85, "0.85"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00009999, "9.999e-5"},
        {1e-5, "1e-5"},
        {-2.5e-7, "-2.5e-7"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {2e16, "2e16"},
        {1.5e300, "1.5e300"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, text] : floats) EXPECT_EQ(debug_float(v), text) << text;
    EXPECT_EQ(pl::detail::debug_optional(std::optional<double>()), "None");
    EXPECT_EQ(pl::detail::debug_optional(std::optional<double>(0.85)), "Some(0.85)");
    EXPECT_EQ(pl::detail::debug_optional(std::optional<std::string>()), "None");
    // Quotes, backslashes, newlines and tabs get short escapes; the control character 0x1b has
    // none and is written as its hexadecimal code in braces.
    EXPECT_EQ(pl::detail::debug_optional(std::optional<std::string>("a\"b\\c\nd\te\x1b")),
              "Some(\"a\\\"b\\\\c\\nd\\te\\u{1b}\")");
}

TEST(OrchestrationPlJobLineForms, FixedDigits) {
    using pl::detail::fixed;
    EXPECT_EQ(fixed(3600.0, 0), "3600");
    EXPECT_EQ(fixed(2.4, 0), "2");
    EXPECT_EQ(fixed(2.6, 0), "3");
    EXPECT_EQ(fixed(0.0, 3), "0.000");
    // 0.8125 is exact in binary, so this is a true tie at three digits; it goes to the even digit
    // and gives 0.812, not 0.813.
    EXPECT_EQ(fixed(0.8125, 3), "0.812");
    EXPECT_EQ(fixed(0.91, 3), "0.910");
    EXPECT_EQ(fixed(std::nan(""), 0), "NaN");
}

}  // namespace
