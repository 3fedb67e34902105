/*
 * Checks the texts and kinds of the error types, and how the body of an HTTP 429 answer becomes a
 * UsageLimitInfo. The first tests build errors directly and compare their full wording, the
 * out-of-memory mark and the cutting of body snippets. The 429 tests hand from_http_429 an
 * HttpErrorInfo made by answer(), then check either the fields it picked or, through failure() and
 * wrap(), the exact protocol error. Since whole messages are compared, a change of wording in the
 * library needs the same change here.
 */
#include "core/errors.hpp"
#include "core/tunnels/errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using orvex::CoreError;
using orvex::HttpErrorInfo;
using orvex::JobErrorInfo;
using orvex::TransportError;
using orvex::UsageLimitInfo;

// Repeats whole units, so multi-byte characters stay intact and expected snippets can be counted
// in characters.
std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ErrorsCoreErrorText, EveryKind) {
    // The counts stand in the order current, limit. The API name and the retry delay are filled in
    // although the text below shows neither.
    UsageLimitInfo usage{"m", "jobs", 5, 5, "free", std::nullopt, "https://up"};
    struct Case { CoreError e; CoreError::Kind kind; std::string text; };
    // The rows must stay in the order of the Kind enumerators, because the loop also checks their
    // numeric values.
    const Case cases[] = {
        {CoreError::invalid_input("bad"), CoreError::Kind::InvalidInput, "invalid input: bad"},
        {CoreError::url_parse("relative URL without a base"), CoreError::Kind::UrlParse,
         "url parse error: relative URL without a base"},
        {CoreError::http(TransportError{"connection refused"}), CoreError::Kind::Http, "http error: connection refused"},
        {CoreError::http_response(HttpErrorInfo{404, "http://h/x", "not found", std::nullopt}),
         CoreError::Kind::HttpResponse, "HTTP 404 for http://h/x: not found"},
        {CoreError::authentication("no key"), CoreError::Kind::Authentication, "authentication failed: no key"},
        {CoreError::validation("v"), CoreError::Kind::Validation, "validation error: v"},
        {CoreError::usage_limit(usage), CoreError::Kind::UsageLimit,
         "Rate limit exceeded: m (5/5) for tier 'free'. Upgrade at https://up"},
        {CoreError::job_failed(JobErrorInfo{"j1", "boom", "E1"}), CoreError::Kind::JobFailed,
         "Job j1 failed: boom (code: E1)"},
        {CoreError::config("c"), CoreError::Kind::Config, "config error: c"},
        {CoreError::timeout("t"), CoreError::Kind::Timeout, "timeout: t"},
        {CoreError::protocol("p"), CoreError::Kind::Protocol, "protocol error: p"},
        {CoreError::internal("i"), CoreError::Kind::Internal, "internal error: i"},
    };
    int order = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.kind(), c.kind);
        // Kinds are numbered from 0 without gaps, in table order. A new enumerator in the middle,
        // or a row out of place, fails here even when its text is right.
        EXPECT_EQ(static_cast<int>(c.e.kind()), order++);
        EXPECT_EQ(c.e.to_string(), c.text);
    }
}

// An error of another kind that reports a transport failure is still one of memory
// that could not be had (MemoryError in Python) when that failure was, its text as it is.
TEST(ErrorsCoreErrorMemory, AnErrorReportingATransportFailureKeepsItsOutOfMemory) {
    TransportError oom{"error reading response body for url (u): out of memory"};
    // The flag is what counts, not the message: an error text that merely mentions memory does not
    // set it.
    oom.out_of_memory = true;
    const TransportError refused{"connection refused"};
    EXPECT_TRUE(CoreError::http(oom).out_of_memory());
    EXPECT_FALSE(CoreError::http(refused).out_of_memory());
    // caused_by adds the memory mark and leaves kind and text alone, so the checks below still see
    // an authentication error with its own message.
    const CoreError wrapped = CoreError::authentication("failed to mint demo key: " + oom.message).caused_by(oom);
    EXPECT_TRUE(wrapped.out_of_memory());
    EXPECT_EQ(wrapped.kind(), CoreError::Kind::Authentication);
    EXPECT_EQ(wrapped.to_string(), "authentication failed: failed to mint demo key: " + oom.message);
    // A cause without the mark must not set it, otherwise a refused connection would be reported
    // as lack of memory.
    EXPECT_FALSE(CoreError::authentication("x").caused_by(refused).out_of_memory());
    EXPECT_FALSE(CoreError::authentication("x").out_of_memory());

    using orvex::tunnels::TunnelError;
    // TunnelError is a separate type with its own text prefix, so the same rule is checked on it
    // again.
    const TunnelError tunnel = TunnelError::api(oom.message).caused_by(oom);
    EXPECT_TRUE(tunnel.out_of_memory());
    EXPECT_EQ(tunnel.to_string(), "tunnel API error: " + oom.message);
    EXPECT_FALSE(TunnelError::api("x").caused_by(refused).out_of_memory());
    EXPECT_FALSE(TunnelError::api("x").out_of_memory());
}

TEST(ErrorsCoreErrorText, RecordsAndCounts) {
    EXPECT_EQ((JobErrorInfo{"j1", "boom", std::nullopt}).to_string(), "Job j1 failed: boom");
    // An empty code is still a code and is printed as such; the part in brackets disappears just
    // when there is none.
    EXPECT_EQ((JobErrorInfo{"j1", "boom", ""}).to_string(), "Job j1 failed: boom (code: )");

    struct Case { double current; double limit; const char* counts; };
    // Counts are doubles but must read like plain numbers: 5 has no decimal point, 0.1 shows no
    // binary rounding noise, and neither 1e20 nor 1e-7 falls back to an exponent.
    const Case cases[] = {
        {5, 5, "(5/5)"}, {2.5, 10, "(2.5/10)"}, {0, 1e20, "(0/100000000000000000000)"}, {0.1, 3, "(0.1/3)"},
        {-1, 1e-7, "(-1/0.0000001)"},
    };
    for (const auto& c : cases) {
        UsageLimitInfo u{"r", "jobs", c.current, c.limit, "free", std::nullopt, "U"};
        EXPECT_EQ(u.to_string(), std::string("Rate limit exceeded: r ") + c.counts + " for tier 'free'. Upgrade at U");
    }
}

TEST(ErrorsHttpErrorInfoText, SnippetCutByCharacters) {
    // 300 two-byte characters: exactly 200 characters (400 bytes) are shown.
    const std::string body = repeat("\xc3\xa9", 300);
    // Here the record holds the full body and the cut happens while the text is made. Counting
    // bytes instead would show just 100 of these two-byte characters.
    HttpErrorInfo info{500, "http://h", "oops", body};
    EXPECT_EQ(info.to_string(), "HTTP 500 for http://h: oops | body[0:200]=" + repeat("\xc3\xa9", 200));

    HttpErrorInfo empty{500, "http://h", "oops", ""};
    EXPECT_EQ(empty.to_string(), "HTTP 500 for http://h: oops | body[0:200]=");
    HttpErrorInfo none{500, "http://h", "oops", std::nullopt};
    EXPECT_EQ(none.to_string(), "HTTP 500 for http://h: oops");

    // The body has 300 characters, alternating one and three bytes, and http_response cuts it as
    // it stores it: 200 characters are 100 pairs, or 400 bytes. The view points into a temporary
    // string that is gone after this statement, so the check below relies on the error keeping its
    // own copy.
    auto from_body = CoreError::http_response(502, "http://h", "bad gateway", std::string_view(repeat("a\xe2\x82\xac", 150)));
    ASSERT_TRUE(from_body.http_info());
    EXPECT_EQ(*from_body.http_info()->body_snippet, repeat("a\xe2\x82\xac", 100));
    // An empty view is a body that happens to be empty, so the snippet part is still printed. The
    // nullopt case below means there was no body, and the part is left out.
    auto from_empty = CoreError::http_response(502, "http://h", "m", std::string_view());
    EXPECT_EQ(from_empty.to_string(), "HTTP 502 for http://h: m | body[0:200]=");
    auto without = CoreError::http_response(502, "http://h", "m", std::nullopt);
    EXPECT_FALSE(without.http_info()->body_snippet);
    EXPECT_EQ(without.to_string(), "HTTP 502 for http://h: m");
}

// ---------------------------------------------------------------- HTTP 429

HttpErrorInfo answer(std::optional<std::string> body) {
    return HttpErrorInfo{429, "http://svc/api/jobs", "Too Many Requests", std::move(body)};
}

// Returns the bare message, without the kind's prefix, after checking that the error is a protocol
// error. An unexpected success gives "<ok>", which matches no expected text and so fails the
// caller's comparison without reading an error that is not there.
std::string failure(const HttpErrorInfo& info, std::string_view api = "jobs") {
    auto r = UsageLimitInfo::from_http_429(api, info);
    if (r) return "<ok>";
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Protocol);
    return r.error().message();
}

// Adds the frame shared by the failure messages, so the tables need to state just the part that
// differs. The snippet is the body exactly as received.
std::string wrap(std::string_view middle, std::string_view snippet, std::string_view api = "jobs") {
    return "Corrupted HTTP 429 rate-limit payload for api '" + std::string(api) + "': " + std::string(middle) +
           ". status=429 url=http://svc/api/jobs body_snippet=" + std::string(snippet);
}

// Belongs to bodies of the wrong shape, including a missing detail. Messages about one missing
// required field come without it.
constexpr const char* kSchemaTail = ". Expected detail object with {message, limit, current, tier}";

TEST(ErrorsUsageLimitFrom429, Success) {
    auto r = UsageLimitInfo::from_http_429(
        "jobs", answer(R"({"detail": {"message": "m", "limit": 5, "current": 5, "tier": "free"}})"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->reason, "m");
    EXPECT_EQ(r->api_name, "jobs");
    EXPECT_EQ(r->current, 5.0);
    EXPECT_EQ(r->limit, 5.0);
    EXPECT_EQ(r->tier, "free");
    EXPECT_FALSE(r->retry_after_seconds);
    // The body carries no upgrade address, so it must come from orvex::upgrade_url().
    EXPECT_EQ(r->upgrade_url, orvex::upgrade_url());
    EXPECT_EQ(CoreError::usage_limit(*r).to_string(),
              "Rate limit exceeded: m (5/5) for tier 'free'. Upgrade at " + std::string(orvex::upgrade_url()));
}

TEST(ErrorsUsageLimitFrom429, FieldChoices) {
    struct Case { const char* body; const char* reason; double current; double limit; const char* tier;
                  std::optional<std::int64_t> retry; };
    // The reason is the first of error, code and message found inside detail. The current count is
    // looked up as detail.current, detail.current_active, top-level current and then top-level
    // current_active: a current_active of 7 in detail beats a top-level current of 2. An array
    // detail is read by position as error, code, message, limit, current, current_active, tier and
    // retry delay, so [null, "C", "m", 3, 1, null, "t", 9] has limit 3 and current 1. A retry
    // delay of -1 is passed on as it is.
    const Case cases[] = {
        {R"({"detail": {"message": "m", "limit": 5, "current": 5, "tier": "free", "error": "E", "code": "C"}})",
         "E", 5, 5, "free", std::nullopt},
        {R"({"detail": {"message": "m", "limit": 5, "current": 5, "tier": "free", "code": "C"}})", "C", 5, 5, "free",
         std::nullopt},
        // Top-level error and code play no part in the reason.
        {R"({"detail": {"message": "m", "limit": 5, "current": 5, "tier": "free"}, "error": "TE", "code": "TC"})",
         "m", 5, 5, "free", std::nullopt},
        // All four values from the top level, current from current_active.
        {R"({"detail": {}, "message": "top", "limit": 10, "current_active": 3, "tier": "pro"})", "top", 3, 10,
         "pro", std::nullopt},
        {R"({"detail": {"message": "m", "limit": 1, "current_active": 7, "tier": "t"}, "current": 2})", "m", 7, 1,
         "t", std::nullopt},
        {R"({"detail": {"message": "m", "limit": 1, "tier": "t"}, "current": 2, "current_active": 9})", "m", 2, 1,
         "t", std::nullopt},
        {R"({"detail": {"message": "m", "limit": 1, "tier": "t", "current": 4, "current_active": 9}})", "m", 4, 1,
         "t", std::nullopt},
        // The tier is kept untrimmed; an empty message counts as present.
        {R"({"detail": {"message": "", "limit": 10, "current": 2.5, "tier": " free "}})", "", 2.5, 10, " free ",
         std::nullopt},
        {R"({"detail": {"message": "m", "limit": 1, "current": 1, "tier": "t", "retry_after_seconds": -1}})", "m", 1,
         1, "t", -1},
        {R"({"detail": {"message": "m", "limit": 1, "current": 1, "tier": "t"}, "retry_after_seconds": 30})", "m", 1,
         1, "t", 30},
        // Null counts as absent; unknown keys are ignored.
        {R"({"detail": {"message": "m", "limit": 1, "current": null, "current_active": 2, "tier": "t", "x": [1]},
             "zzz": {"deep": true}})",
         "m", 2, 1, "t", std::nullopt},
        // A positional detail of exactly eight elements.
        {R"({"detail": [null, "C", "m", 3, 1, null, "t", 9]})", "C", 1, 3, "t", 9},
        // White space after the document.
        {"{\"detail\": {\"message\": \"m\", \"limit\": 1, \"current\": 1, \"tier\": \"t\"}} \n", "m", 1, 1, "t",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The API name is the caller's argument and not part of the body, so the last check in the
        // loop expects it unchanged for all rows.
        auto r = UsageLimitInfo::from_http_429("container", answer(c.body));
        // The assertion stops the test on failure, because the lines after it read the result's
        // fields.
        ASSERT_TRUE(r) << c.body << " -> " << r.error().to_string();
        EXPECT_EQ(r->reason, c.reason) << c.body;
        EXPECT_EQ(r->current, c.current) << c.body;
        EXPECT_EQ(r->limit, c.limit) << c.body;
        EXPECT_EQ(r->tier, c.tier) << c.body;
        EXPECT_EQ(r->retry_after_seconds, c.retry) << c.body;
        EXPECT_EQ(r->api_name, "container");
    }
    auto shown = UsageLimitInfo::from_http_429(
        "jobs", answer(R"({"detail": {"message": "m", "limit": 10, "current": 2.5, "tier": "free"}})"));
    ASSERT_TRUE(shown);
    // Follows a fractional count from the JSON to the final text, to show that it is not rounded
    // on the way.
    EXPECT_NE(shown->to_string().find("(2.5/10)"), std::string::npos);
}

TEST(ErrorsUsageLimitFrom429, FailureTexts) {
    // Without a snippet the literal "<empty>" is read (and fails) and shown.
    {
        // The reader's own description of the fault stands in brackets in the middle of the
        // message, so the text is compared just at its start and end.
        auto info = answer(std::nullopt);
        const std::string text = failure(info);
        EXPECT_TRUE(text.starts_with("Corrupted HTTP 429 rate-limit payload for api 'jobs': body is not valid JSON ("))
            << text;
        EXPECT_TRUE(text.ends_with("). status=429 url=http://svc/api/jobs body_snippet=<empty>")) << text;
    }
    {
        // The object is complete, but words after it make the whole body invalid. White space
        // there is accepted, as the table above shows.
        const std::string text = failure(answer("{\"detail\": {}} trailing"));
        EXPECT_TRUE(text.starts_with("Corrupted HTTP 429 rate-limit payload for api 'jobs': body is not valid JSON ("))
            << text;
    }
    struct Case { const char* body; std::string middle; };
    const Case cases[] = {
        {"[]", std::string("payload schema mismatch (invalid type: sequence, expected struct ParsedRateLimitBody)") +
                   kSchemaTail},
        {R"("text")",
         std::string("payload schema mismatch (invalid type: string \"text\", expected struct ParsedRateLimitBody)") +
             kSchemaTail},
        {R"({"detail": "slow down"})",
         std::string(
             "payload schema mismatch (invalid type: string \"slow down\", expected struct ParsedRateLimitFields)") +
             kSchemaTail},
        {R"({"detail": {"message": "m", "limit": "5", "current": 1, "tier": "t"}})",
         std::string("payload schema mismatch (invalid type: string \"5\", expected f64)") + kSchemaTail},
        {R"({"detail": {"message": "m", "limit": 5, "current": 1, "tier": "t", "retry_after_seconds": 1.5}})",
         std::string("payload schema mismatch (invalid type: floating point `1.5`, expected i64)") + kSchemaTail},
        {R"({"detail": {"message": "m", "limit": 5, "current": 1, "tier": "t"}, "retry_after_seconds": 9223372036854775808})",
         std::string("payload schema mismatch (invalid value: integer `9223372036854775808`, expected i64)") +
             kSchemaTail},
        {R"({"detail": {"message": 5}})",
         std::string("payload schema mismatch (invalid type: integer `5`, expected a string)") + kSchemaTail},
        {R"({"detail": ["e", "c", "m", 1, 1, null, "t"]})",
         std::string("payload schema mismatch (invalid length 7, expected struct ParsedRateLimitFields with 8 "
                     "elements)") +
             kSchemaTail},
        {R"({"detail": [null, null, null, null, null, null, null, null, null]})",
         std::string("payload schema mismatch (invalid length 9, expected fewer elements in array)") + kSchemaTail},
        {R"({"detail": null})",
         std::string("required key `detail` is missing or not an object") + kSchemaTail},
        {R"({"message": "m", "limit": 1, "current": 1, "tier": "t"})",
         std::string("required key `detail` is missing or not an object") + kSchemaTail},
        {R"({"detail": {"limit": 1, "current": 1, "tier": "t"}})", "missing required field `detail.message` (string)"},
        {R"({"detail": {"message": "m", "current": 1, "tier": "t"}})", "missing required field `detail.limit` (number)"},
        {R"({"detail": {"message": "m", "limit": 1, "tier": "t"}})", "missing required field `detail.current` (number)"},
        {R"({"detail": {"message": "m", "limit": 1, "current": 1}})",
         "missing required field `detail.tier` (non-empty string)"},
        {R"({"detail": {"message": "m", "limit": 1, "current": 1, "tier": "   "}})",
         "missing required field `detail.tier` (non-empty string)"},
        // A blank detail tier fails even with a good top-level one.
        {R"({"detail": {"message": "m", "limit": 1, "current": 1, "tier": "\u3000\t"}, "tier": "free"})",
         "missing required field `detail.tier` (non-empty string)"},
        // Checks run in order: message before limit.
        {R"({"detail": {}})", "missing required field `detail.message` (string)"},
    };
    // The body doubles as the expected snippet, which works because these bodies are shorter than
    // the cut and come back whole, escapes included.
    for (const auto& c : cases) EXPECT_EQ(failure(answer(c.body)), wrap(c.middle, c.body)) << c.body;
    // A second API name shows that the message takes it from the argument.
    EXPECT_EQ(failure(answer("[]"), "container"),
              wrap(std::string("payload schema mismatch (invalid type: sequence, expected struct "
                               "ParsedRateLimitBody)") +
                       kSchemaTail,
                   "[]", "container"));
}

TEST(ErrorsUsageLimitFrom429, FullBodyIsReadWhenGiven) {
    // A long body whose 200-character snippet is cut in the middle of the JSON.
    const std::string body = R"({"detail": {"message": ")" + std::string(300, 'x') +
                             R"(", "limit": 5, "current": 5, "tier": "free"}})";
    auto err = CoreError::http_response(429, "http://svc/api/jobs", "Too Many Requests", std::string_view(body));
    // The reference points into err, which must outlive both calls below.
    const HttpErrorInfo& info = *err.http_info();
    ASSERT_EQ(info.body_snippet->size(), 200u);

    // Without a third argument the stored snippet is what gets parsed, so the cut text fails as
    // JSON.
    auto from_snippet = UsageLimitInfo::from_http_429("jobs", info);
    ASSERT_FALSE(from_snippet);
    EXPECT_NE(from_snippet.error().message().find("body is not valid JSON"), std::string::npos);

    // The same record with the full body as third argument succeeds, so the body takes precedence
    // over the snippet.
    auto from_body = UsageLimitInfo::from_http_429("jobs", info, body);
    ASSERT_TRUE(from_body) << from_body.error().to_string();
    // (The service's reason, the exception's text, is quoted by its excerpt past 200 bytes.)
    EXPECT_EQ(from_body->reason, std::string(200, 'x') + "... (300 bytes)");

    // Failure texts still show the stored snippet, not the whole body.
    const std::string bad = R"({"detail": {"message": "m"}, "pad": ")" + std::string(300, 'y') + R"("})";
    auto err2 = CoreError::http_response(429, "http://svc/api/jobs", "Too Many Requests", std::string_view(bad));
    auto r = UsageLimitInfo::from_http_429("jobs", *err2.http_info(), bad);
    ASSERT_FALSE(r);
    // The body is plain ASCII, so 200 bytes here are the same as the 200 characters of the stored
    // snippet.
    EXPECT_EQ(r.error().message(), wrap("missing required field `detail.limit` (number)", bad.substr(0, 200)));
}

TEST(ErrorsUsageLimitFrom429, DeeplyNestedBodyDoesNotCrash) {
    // A reader that recursed once per bracket without a limit could exhaust the stack on 100000
    // levels. The brackets are balanced, so depth is the sole reason to refuse the text.
    const std::string deep = R"({"detail": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The record has no snippet, so the nested text reaches the reader through the third argument.
    auto r = UsageLimitInfo::from_http_429("jobs", answer(std::nullopt), deep);
    ASSERT_FALSE(r);
    // The reader refuses the nesting before any record is read.
    EXPECT_NE(r.error().message().find("body is not valid JSON (nesting too deep at line 1 column "), std::string::npos)
        << r.error().message();
}

}  // namespace
