// The offline-jobs client against the stand-in service on 127.0.0.1 (programmed
// answers, every request logged), with the poll's clock and waits injected so that no
// test sleeps.
#include "core/api/client.hpp"
#include "core/api/jobs.hpp"
#include "core/base/env.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "support/poll_clock.hpp"
#include "support/service_stub.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace orvex;
using json::Value;
using std::chrono::milliseconds;
namespace ajobs = api::jobs;
namespace types = api::types;
namespace stub = orvex::testing;

namespace {

using orvex::test::J;

// The JSON reader's message for a body that is not JSON.
std::string reader_error(std::string_view body) { return json::parse(body).error().message; }

using FakeTiming = stub::FakePollClock;

// Fixture for the jobs client. A test programs the replies of a route with script, calls the
// client through jobs() or poll, then checks the result against what log() returns. Since log()
// hands over the requests received since its last call, each call also clears the slate for the
// next count in the same test.
class ApiJobsClient : public stub::ServiceStubTest {
protected:
    // The base SetUp has to run first: it fills base_, which the client is built from, and it
    // clears the scripts and the log. A failed ASSERT here makes GoogleTest skip the test body, so
    // no test reaches client_ while it is empty.
    void SetUp() override {
        ServiceStubTest::SetUp();
        auto c = api::client::OrvexClient::with_timeout("sk-test", base_, 10);
        ASSERT_TRUE(c) << c.error().to_string();
        client_.emplace(std::move(*c));
    }

    // Builds a new JobsClient on the fixture's HTTP client at each call. Used inside
    // rt::block_on(jobs()...), the temporary lives until the end of the full expression, so it is
    // still there while the call runs.
    ajobs::JobsClient jobs() const { return ajobs::JobsClient(client_->http); }

    // Runs one poll to its end on the clock and waits of `timing`, which afterwards holds the
    // waits asked for. Timeout and interval are in seconds, while timing.waits is in milliseconds:
    // the default interval of 15 shows up there as 15000.
    Result<types::PromptLearningResult> poll(const std::string& id, FakeTiming& timing, double timeout = 3600,
                                             double interval = 15) const {
        return rt::block_on(jobs().poll_until_complete(id, timeout, interval, timing.timing()));
    }

    // Optional because the client can be made only once SetUp knows base_.
    std::optional<api::client::OrvexClient> client_;
};

// One entry for script: a reply whose JSON body is {"status": word}. The word "status" has two
// meanings in these replies: inside "json" it is the job's state, at the top level it is the HTTP
// code.
Value status(const char* word) { return Value{{"json", {{"status", word}}}}; }
// A reply with an HTTP code and a plain text body. With the default empty text, the client's error
// message ends right after "body[0:200]=".
Value http_status(int code, const char* text = "") { return Value{{"status", code}, {"text", text}}; }

constexpr const char* kJob = "/api/v1/offline/jobs/j1";

// ---------------------------------------------------------------- submissions and state changes

TEST_F(ApiJobsClient, SubmitsTheCanonicalPayloadWithTheWorkerToken) {
    // One reply is programmed, yet two submissions below succeed, so the test relies on the last
    // programmed answer being given again.
    script("POST", "/api/v1/offline/jobs", J(R"([{"status": 201, "json": {"job_id": "pl_1"}}])"));
    // The tab in the token is deliberate: it is a control character that a header value may hold,
    // unlike the ones refused at the end of this test.
    auto id = rt::block_on(jobs().submit_raw_with_worker_token(J(R"({"algorithm": "gepa", "env_name": "e"})"), "tok\there"));
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(*id, "pl_1");
    auto reqs = log();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    // The raw configuration goes whole under config.prompt_learning, while its other fields are
    // also copied to the top level without "algorithm", which becomes "kind". Both sides are
    // compared as parsed JSON, so key order does not matter.
    EXPECT_EQ(orvex::test::parse(reqs[0]["body"].get<std::string>()),
              J(R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
                    "env_name": "e", "system": {"name": "e", "reuse": true},
                    "config": {"prompt_learning": {"algorithm": "gepa", "env_name": "e"}}})"));
    EXPECT_EQ(stub::header_values(reqs[0], "X-OrvexTunnel-Worker-Token"), std::vector<std::string>{"tok\there"});
    EXPECT_EQ(stub::header_values(reqs[0], "Authorization"), std::vector<std::string>{"Bearer sk-test"});

    // No token: no header at all. A token that cannot be a header value: nothing sent.
    ASSERT_TRUE(rt::block_on(jobs().submit_raw_with_worker_token(J(R"({"kind": "k"})"), std::nullopt)));
    reqs = log();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(stub::header_values(reqs[0], "X-OrvexTunnel-Worker-Token").empty());
    // A payload that already has a "kind" goes out as given, with no wrapping and no added
    // defaults.
    EXPECT_EQ(orvex::test::parse(reqs[0]["body"].get<std::string>()), J(R"({"kind": "k"})"));
    // Line feed, DEL and carriage return. A raw line break would end the header early, so the
    // token is refused with a validation error before a request is made.
    for (const char* token : {"a\nb", "a\x7f", "a\rb"}) {
        auto bad = rt::block_on(jobs().submit_raw_with_worker_token(J(R"({"kind": "k"})"), std::string(token)));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().to_string(), "validation error: invalid OrvexTunnel worker token");
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(ApiJobsClient, SubmitAnswers) {
    // Each reply is given to both kinds of submission. The rows fix these rules: "id" is accepted
    // when there is no "job_id", "job_id" wins when both are there, and a field given twice is an
    // error and not a silent choice. For an unreadable body, the two submissions differ in the
    // words before the reader's message.
    struct Case {
        Value reply;
        std::string raw;    // the free-form submission's result or error text
        std::string typed;  // the typed submission's (empty: as the free-form one)
    } cases[] = {
        {J(R"({"json": {"id": "by-id"}})"), "by-id", "by-id"},
        {J(R"({"json": {"job_id": "a", "id": "b"}})"), "a", "a"},
        {J(R"({"text": "{\"job_id\":\"a\",\"job_id\":\"b\"}", "ctype": "application/json"})"),
         R"(internal error: invalid JSON response: duplicate field `job_id`: {"job_id":"a","job_id":"b"})",
         R"(internal error: json parse error: duplicate field `job_id`: {"job_id":"a","job_id":"b"})"},
        {J(R"({"text": "<html>busy</html>", "ctype": "text/html"})"),
         "internal error: invalid JSON response: " + reader_error("<html>busy</html>") + ": <html>busy</html>",
         "internal error: json parse error: " + reader_error("<html>busy</html>") + ": <html>busy</html>"},
        {J(R"({"json": {"status": "queued"}})"),
         R"(internal error: invalid JSON response: missing field `job_id`: {"status": "queued"})",
         R"(internal error: json parse error: missing field `job_id`: {"status": "queued"})"},
        {J(R"({"status": 401, "text": "bad key"})"),
         "authentication failed: HTTP 401 for URL: request_failed | body[0:200]=bad key", ""},
        {J(R"({"status": 500, "text": "oops"})"), "HTTP 500 for URL: request_failed | body[0:200]=oops", ""},
        {J(R"({"status": 429, "json": {"detail": {"message": "too many jobs", "limit": 3, "current_active": 3,
                                                  "tier": "free"}}})"),
         "Rate limit exceeded: too many jobs (3/3) for tier 'free'. Upgrade at https://orvex.ai/pricing", ""},
    };
    // The request is the same for all rows, since only the reply matters here; the payload has its
    // own test below.
    types::GepaJobRequest typed;
    typed.container_url = "http://c";
    typed.env_name = "e";
    typed.policy.model = "m";
    typed.policy.provider = "p";
    const std::string url = base_ + "/api/v1/offline/jobs";
    // Compares a result with one text, whether it is an id or an error. The first "URL" in the
    // expected text is replaced by the real address, because the stub's port is known only at run
    // time. Texts without that word, such as "by-id", are compared as they are.
    auto expect = [&](const Result<std::string>& r, const std::string& want) {
        std::string text = want;
        if (auto at = text.find("URL"); at != std::string::npos) text.replace(at, 3, url);
        if (r) EXPECT_EQ(*r, text);
        else EXPECT_EQ(r.error().to_string(), text);
    };
    for (const auto& c : cases) {
        // Each row programs the route anew and counts on this replacing the previous row's reply.
        // The single reply then answers both submissions below.
        script("POST", "/api/v1/offline/jobs", Value::array({c.reply}));
        expect(rt::block_on(jobs().submit_raw_with_worker_token(J(R"({"kind": "k"})"), std::nullopt)), c.raw);
        expect(rt::block_on(jobs().submit_gepa(typed)), c.typed.empty() ? c.raw : c.typed);
    }
}

TEST_F(ApiJobsClient, TypedSubmissionPayload) {
    script("POST", "/api/v1/offline/jobs", J(R"([{"json": {"job_id": "m1"}}])"));
    types::MiproJobRequest req;
    req.container_url = "http://c";
    // A blank name, to tell two uses apart: the payload keeps the two spaces as env_name, but the
    // system name falls back to "sdk-mipro-offline".
    req.env_name = "  ";
    req.policy.model = "m";
    req.policy.provider = "p";
    // Extra policy entries are merged beside model and provider, not nested under a key of their
    // own.
    req.policy.extra["top_p"] = 0.5;
    req.container_worker_token = "";
    auto id = rt::block_on(jobs().submit_mipro(req));
    ASSERT_TRUE(id) << id.error().to_string();
    auto reqs = log();
    ASSERT_EQ(reqs.size(), 1u);
    // The request as it is written to JSON, with the defaults of the fields this test leaves
    // unset: 5 iterations, 10 candidates and two empty seed lists.
    const Value written = J(R"({"algorithm": "mipro", "container_url": "http://c", "env_name": "  ",
                               "policy": {"model": "m", "provider": "p", "top_p": 0.5},
                               "mipro": {"iterations": 5, "num_candidates": 10, "train_seeds": [], "validation_seeds": []}})");
    // The expected body holds the request twice: at the top level without "algorithm" and with the
    // job fields added, and complete under config.prompt_learning. `written` must therefore stay
    // unchanged while `want` is edited.
    Value want = written;
    want.erase("algorithm");
    want["kind"] = "mipro_offline";
    want["technique"] = "discrete_optimization";
    want["config_mode"] = "DEFAULT";
    want["system"] = J(R"({"name": "sdk-mipro-offline", "reuse": true})");
    want["config"] = Value{{"prompt_learning", written}};
    EXPECT_EQ(orvex::test::parse(reqs[0]["body"].get<std::string>()), want);
    // An empty token is sent as an empty header; the token is never in the body.
    EXPECT_EQ(stub::header_values(reqs[0], "X-OrvexTunnel-Worker-Token"), std::vector<std::string>{""});
    EXPECT_EQ(reqs[0]["body"].get<std::string>().find("container_worker_token"), std::string::npos);
}

TEST_F(ApiJobsClient, StateChanges) {
    // The five replies are used up in the order of the five calls below. A 204, an empty 200 and a
    // 200 with any JSON count as success; a 200 whose body is not JSON is an error even though the
    // code says success.
    script("PATCH", kJob, J(R"([{"status": 204}, {"status": 200, "text": ""}, {"status": 200, "json": {"ok": 1}},
                                {"status": 200, "text": "not json"}, {"status": 404, "json": {"detail": "no job"}}])"));
    EXPECT_TRUE(rt::block_on(jobs().pause("j1", std::nullopt)));
    EXPECT_TRUE(rt::block_on(jobs().cancel("j1", "user asked")));
    EXPECT_TRUE(rt::block_on(jobs().resume("j1", std::nullopt)));
    auto bad = rt::block_on(jobs().pause("j1", std::nullopt));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "internal error: json parse error: " + reader_error("not json") + ": not json");
    bad = rt::block_on(jobs().cancel("j1", std::nullopt));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "HTTP 404 for " + base_ + kJob + R"(: request_failed | body[0:200]={"detail": "no job"})");

    auto reqs = log();
    ASSERT_EQ(reqs.size(), 5u);
    // Compared as strings, so these fix the exact bytes: no spaces, "reason" before "state", and
    // an absent reason written as null and not left out. They cover the first three calls, one for
    // each state.
    const char* bodies[] = {R"({"reason":null,"state":"paused"})", R"({"reason":"user asked","state":"cancelled"})",
                            R"({"reason":null,"state":"running"})"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reqs[i]["method"], "PATCH");
        EXPECT_EQ(reqs[i]["path"], kJob);
        EXPECT_EQ(reqs[i]["body"], bodies[i]);
    }
}

// Ids that could leave their path segment are encoded; ids that cannot name a job
// are refused before anything is sent.
TEST_F(ApiJobsClient, JobIdsStayInTheirSegment) {
    // In "../users?all" the slash becomes %2F and the question mark %3F, while the dots stay. Sent
    // raw, the id would name another route and start a query.
    script("GET", "/api/v1/offline/jobs/..%2Fusers%3Fall", Value::array({status("running")}));
    auto r = rt::block_on(jobs().get_status("../users?all"));
    ASSERT_TRUE(r) << r.error().to_string();
    // The programmed reply has no job_id, so the record takes the id from the caller, in its
    // unencoded form.
    EXPECT_EQ(r->job_id, "../users?all");
    // The "#" has to become %23, since a raw one would begin a fragment, and a fragment is not
    // part of what a client sends.
    script("PATCH", "/api/v1/offline/jobs/a%2F..%2Fb%23c", J(R"([{"status": 204}])"));
    EXPECT_TRUE(rt::block_on(jobs().cancel("a/../b#c", std::nullopt)));
    auto reqs = log();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["path"], "/api/v1/offline/jobs/..%2Fusers%3Fall");
    // An empty query shows that the question mark travelled as part of the path.
    EXPECT_EQ(reqs[0]["query"], "");
    EXPECT_EQ(reqs[1]["path"], "/api/v1/offline/jobs/a%2F..%2Fb%23c");

    // Encoding cannot help these: dots are left as they are, so "." and ".." would still be read
    // as path steps, and an empty id would leave the path of the whole collection.
    for (const char* id : {"", ".", ".."}) {
        auto s = rt::block_on(jobs().get_status(id));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), CoreError::Kind::Validation);
        EXPECT_EQ(s.error().to_string(), std::string("validation error: invalid job id \"") + id +
                                             "\": a job id is one path segment and cannot be empty, \".\" or \"..\"");
        EXPECT_FALSE(rt::block_on(jobs().pause(id, std::nullopt)));
        FakeTiming timing;
        // The poll must refuse such an id as well, and not count the refusal as a failed read to
        // try again.
        EXPECT_FALSE(poll(id, timing));
    }
    EXPECT_TRUE(log().empty());
}

// ---------------------------------------------------------------- polling

TEST_F(ApiJobsClient, PollsAtTheIntervalToEachEnd) {
    // A job that failed, was cancelled or is paused still gives a successful Result: the poll did
    // its work, and the state is in the record. What sets these ends apart is the line on standard
    // error, which stays empty for a success.
    struct Case {
        const char* end;
        const char* line;
    } cases[] = {
        {"succeeded", ""},
        {"failed", "[orvex_ai_core] Job j1 FAILED: unknown\n"},
        {"cancelled", "[orvex_ai_core] Job j1 was cancelled\n"},
        {"CANCELED", "[orvex_ai_core] Job j1 was cancelled\n"},
        {"paused", "[orvex_ai_core] Job j1 is paused\n"},
    };
    for (const auto& c : cases) {
        script("GET", kJob, Value::array({status("pending"), status("queued"), status("running"), status(c.end)}));
        FakeTiming timing;
        ::testing::internal::CaptureStderr();
        auto r = poll("j1", timing, 3600, 15);
        // Taken before the first ASSERT, because a failing ASSERT leaves the function and would
        // leave the capture switched on.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().to_string();
        // The expected word comes from the same parser, so "CANCELED" is checked against the one
        // spelling used for that state, whatever the case or the number of l's.
        EXPECT_EQ(types::status_word(r->status), types::status_word(*types::parse_policy_job_status(c.end)));
        EXPECT_EQ(err, c.line);
        // Four reads with three waits between them: 15 s after pending, queued and running, and
        // none after the final state.
        EXPECT_EQ(timing.waits, std::vector<milliseconds>(3, milliseconds(15000)));
        EXPECT_EQ(log().size(), 4u);
    }
    // A long interval is kept between reads of a running job.
    script("GET", kJob, Value::array({status("running"), status("succeeded")}));
    FakeTiming slow;
    ASSERT_TRUE(poll("j1", slow, 3600, 120));
    // The 60 s ceiling seen on the back-off after failed reads does not apply to the plain
    // interval: 120 s stays 120 s.
    EXPECT_EQ(slow.waits, std::vector<milliseconds>{milliseconds(120000)});
    log();
}

TEST_F(ApiJobsClient, ServiceTextOnStandardErrorIsEscaped) {
    // The line break in the id travels as %0A. The error text carries an escape sequence, a CR LF
    // pair and the control character U+0085.
    script("GET", "/api/v1/offline/jobs/j%0A1",
           J(R"([{"json": {"status": "failed", "error": "bad\u001b[31m red\r\nline\u0085"}}])"));
    FakeTiming timing;
    ::testing::internal::CaptureStderr();
    auto r = poll("j\n1", timing);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->error, "bad\x1b[31m red\r\nline\xc2\x85");  // the record keeps the text as sent
    // Control characters in both the id and the error text are written out as visible escapes.
    // Raw, a line break would split the message in two, and a terminal would act on the colour
    // sequence.
    EXPECT_EQ(err, "[orvex_ai_core] Job j\\n1 FAILED: bad\\u{1b}[31m red\\r\\nline\\u{85}\n");
    log();
}

TEST_F(ApiJobsClient, FailedReadsBackOffAndASuccessResetsTheCount) {
    // 9 failures, a running job, 9 failures, the end: never 10 in a row.
    Value replies = Value::array();
    // The codes go round 500, 501 and 502, so different server errors add to the same count.
    for (int i = 0; i < 9; ++i) replies.push_back(http_status(500 + (i % 3)));
    replies.push_back(status("running"));
    for (int i = 0; i < 9; ++i) replies.push_back(http_status(503));
    replies.push_back(status("succeeded"));
    script("GET", kJob, replies);
    FakeTiming timing;
    auto r = poll("j1", timing, 36000, 1);
    ASSERT_TRUE(r) << r.error().to_string();
    // The wait starts at the interval of 1 s and doubles up to 16 times the interval: 1, 2, 4, 8,
    // 16, then 16 for the remaining failures.
    const std::vector<milliseconds> burst = {milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                             milliseconds(8000), milliseconds(16000), milliseconds(16000),
                                             milliseconds(16000), milliseconds(16000), milliseconds(16000)};
    std::vector<milliseconds> want = burst;
    want.push_back(milliseconds(1000));  // after the running job: the interval
    // The second burst starts at 1 s again, so a good read resets the delay as well as the count.
    want.insert(want.end(), burst.begin(), burst.end());
    EXPECT_EQ(timing.waits, want);
    // 9 + 1 + 9 + 1 reads, with the 19 waits above between them.
    EXPECT_EQ(log().size(), 20u);
}

TEST_F(ApiJobsClient, TheTenthFailureInARowEndsThePollWithItsOwnText) {
    Value replies = Value::array();
    for (int i = 0; i < 9; ++i) replies.push_back(http_status(502, "bad gateway"));
    // The last reply differs in code and text from the nine before it, to show which failure the
    // final error quotes.
    replies.push_back(http_status(504, "the tenth"));
    script("GET", kJob, replies);
    FakeTiming timing;
    auto r = poll("j1", timing, 3600, 15);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(r.error().to_string(), "internal error: too many consecutive errors polling job j1: HTTP 504 for " +
                                         base_ + kJob + ": request_failed | body[0:200]=the tenth");
    // With an interval of 15 s the doubling meets the 60 s ceiling at the third wait: 15, 30, 60,
    // and then 60 in place of 120. Ten reads have nine waits, as the tenth failure ends the poll
    // without another one. The waits add up to 465 s, far from the 3600 s limit, so the deadline
    // plays no part.
    EXPECT_EQ(timing.waits, (std::vector<milliseconds>{milliseconds(15000), milliseconds(30000), milliseconds(60000),
                                                       milliseconds(60000), milliseconds(60000), milliseconds(60000),
                                                       milliseconds(60000), milliseconds(60000), milliseconds(60000)}));
    EXPECT_EQ(log().size(), 10u);
}

// Answers that another read cannot mend end the poll at the first one.
TEST_F(ApiJobsClient, UnmendableAnswersEndThePollAtOnce) {
    struct Case {
        Value reply;
        CoreError::Kind kind;
        std::string text;
    } cases[] = {
        {http_status(401, "bad key"), CoreError::Kind::Authentication,
         "authentication failed: HTTP 401 for " + base_ + kJob + ": request_failed | body[0:200]=bad key"},
        {http_status(403), CoreError::Kind::Authentication,
         "authentication failed: HTTP 403 for " + base_ + kJob + ": request_failed | body[0:200]="},
        {J(R"({"status": 404, "json": {"detail": "Job not found"}})"), CoreError::Kind::HttpResponse,
         "HTTP 404 for " + base_ + kJob + R"(: request_failed | body[0:200]={"detail": "Job not found"})"},
        {status("exploded"), CoreError::Kind::Protocol, "protocol error: invalid job status: exploded"},
        {J(R"({"json": {"job_id": "j1"}})"), CoreError::Kind::Protocol, "protocol error: missing required field: status"},
        {J(R"({"text": "<html>"})"), CoreError::Kind::Internal,
         "internal error: json parse error: " + reader_error("<html>") + ": <html>"},
    };
    for (const auto& c : cases) {
        // The "succeeded" at the end is a trap: a poll that wrongly tried again would reach it and
        // return a success. The "running" at the start shows that the rule also holds after a good
        // read.
        script("GET", kJob, Value::array({status("running"), c.reply, status("succeeded")}));
        FakeTiming timing;
        auto r = poll("j1", timing);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().to_string(), c.text);
        // The one wait is the interval after "running"; the bad answer is followed by neither a
        // wait nor a third read.
        EXPECT_EQ(timing.waits, std::vector<milliseconds>{milliseconds(15000)});
        EXPECT_EQ(log().size(), 2u);
    }
}

TEST_F(ApiJobsClient, RateLimitedReadsWaitForTheRetryAfter) {
    // Three ways to learn the wait: from the body (45 s), from the Retry-After header when the
    // body does not give it (20 s), and from the header when the body is not JSON at all (8 s).
    const char* limited = R"({"status": 429, "json": {"detail": {"message": "m", "limit": 1, "current": 2,
                                                               "tier": "free", "retry_after_seconds": 45}}})";
    const char* header_only = R"({"status": 429, "headers": [["Retry-After", "20"]],
                                 "json": {"detail": {"message": "m", "limit": 1, "current": 2, "tier": "free"}}})";
    const char* corrupt = R"({"status": 429, "headers": [["Retry-After", "8"]], "text": "slow down"})";
    script("GET", kJob, Value::array({J(limited), J(header_only), J(corrupt), J(limited), status("succeeded")}));
    FakeTiming timing;
    auto r = poll("j1", timing, 3600, 1);
    ASSERT_TRUE(r) << r.error().to_string();
    // Back-off 1, 2, 4, 8 s against the asked 45, 20, 8, 45 s.
    EXPECT_EQ(timing.waits, (std::vector<milliseconds>{milliseconds(45000), milliseconds(20000), milliseconds(8000),
                                                       milliseconds(45000)}));
    log();

    // The asked wait is cut at the time left, then the deadline ends the poll.
    script("GET", kJob, Value::array({J(limited)}));
    FakeTiming tight;
    r = poll("j1", tight, 10, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "timeout: job j1 did not complete within 10 seconds");
    // Only the first wait is fixed: the 45 s asked for are cut to the 10 s of the whole budget.
    // How many waits follow before the time-out is left open.
    ASSERT_GE(tight.waits.size(), 1u);
    EXPECT_EQ(tight.waits[0], milliseconds(10000));
    log();
}

TEST_F(ApiJobsClient, DeadlineIsCheckedBeforeEachRead) {
    script("GET", kJob, Value::array({status("running")}));
    FakeTiming timing;
    // The extra 0.4 s leaves time for the read at 30 s, which the exact limit of 30 further down
    // does not. The error text gives the limit in whole seconds, so 30.4 reads as 30.
    auto r = poll("j1", timing, 30.4, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
    EXPECT_EQ(r.error().to_string(), "timeout: job j1 did not complete within 30 seconds");
    EXPECT_EQ(log().size(), 4u);  // at 0, 10, 20 and 30 s; at 40 s the budget is spent
    EXPECT_EQ(timing.waits.size(), 4u);

    // The elapsed time equal to the deadline passes the check, but leaves no time for a
    // read: no request goes out, and the poll ends with the time-out.
    FakeTiming exact;
    r = poll("j1", exact, 30, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "timeout: job j1 did not complete within 30 seconds");
    // Reads at 0, 10 and 20 s. The count starts from zero because the log() above already took the
    // first poll's requests.
    EXPECT_EQ(log().size(), 3u);

    // A time-out of 0 with a clock that has moved: no request at all.
    FakeTiming moved;
    polling::PollTiming hooks = moved.timing();
    // Copied before hooks.now is replaced; the new function would otherwise end up calling itself.
    auto base_now = hooks.now;
    int calls = 0;
    // Adds 0, 1, 2, ... ns on successive calls, so the second look at the clock is already past a
    // limit of 0. The lambda refers to `calls` and `base_now`, which outlive the poll because
    // block_on returns before they go.
    hooks.now = [&] { return base_now() + std::chrono::nanoseconds(calls++); };
    r = rt::block_on(jobs().poll_until_complete("j1", 0, 15, hooks));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "timeout: job j1 did not complete within 0 seconds");
    EXPECT_TRUE(log().empty());
}

TEST_F(ApiJobsClient, BadTimeoutsAndIntervalsAreRefusedBeforeAnyRequest) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // One value is bad in each row and the other is the usual one, so the message has to name the
    // right argument. Zero is missing on purpose: it is a valid timeout and a valid interval, as
    // the tests around this one use it.
    struct Case {
        double timeout, interval;
        const char* text;
    } cases[] = {
        {-1, 15, "invalid input: poll timeout must be a finite, non-negative number of seconds, not -1"},
        {nan, 15, "invalid input: poll timeout must be a finite, non-negative number of seconds, not nan"},
        {inf, 15, "invalid input: poll timeout must be a finite, non-negative number of seconds, not inf"},
        {3600, -0.5, "invalid input: poll interval must be a finite, non-negative number of seconds, not -0.5"},
        {3600, nan, "invalid input: poll interval must be a finite, non-negative number of seconds, not nan"},
        {3600, -inf, "invalid input: poll interval must be a finite, non-negative number of seconds, not -inf"},
    };
    for (const auto& c : cases) {
        FakeTiming timing;
        auto r = poll("j1", timing, c.timeout, c.interval);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(ApiJobsClient, ReadsAreNeverCloserThanAHundredMilliseconds) {
    // With an interval of 0, doubling gives 0 after both failures, and each wait is then raised to
    // 100 ms. Had the minimum been applied before the doubling, the second failure would wait 200
    // ms.
    Value replies = Value::array({status("running"), http_status(500), http_status(500), status("queued"),
                                  status("succeeded")});
    script("GET", kJob, replies);
    FakeTiming timing;
    auto r = poll("j1", timing, 3600, 0);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(timing.waits, std::vector<milliseconds>(4, milliseconds(100)));
    log();
    script("GET", kJob, Value::array({status("running"), status("succeeded")}));
    FakeTiming small;
    // 0.03 s is 30 ms, which shows that the minimum also lifts intervals above zero.
    ASSERT_TRUE(poll("j1", small, 3600, 0.03));
    EXPECT_EQ(small.waits, std::vector<milliseconds>{milliseconds(100)});
    log();
}

TEST_F(ApiJobsClient, TransportFailuresAreRetried) {
    // A port with nothing behind it: every read fails to connect.
    auto dead = api::client::OrvexClient::with_timeout("k", "http://127.0.0.1:1", 5);
    ASSERT_TRUE(dead);
    FakeTiming timing;
    // Uses its own client in place of jobs(), which is tied to the stub.
    auto r = rt::block_on(ajobs::JobsClient(dead->http).poll_until_complete("j1", 3600, 2, timing.timing()));
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest is the connection error's own wording.
    EXPECT_TRUE(r.error().message().starts_with("too many consecutive errors polling job j1: http error: "))
        << r.error().to_string();
    // Nine waits mean ten failed reads: a refused connection is counted and retried like a 5xx
    // answer.
    EXPECT_EQ(timing.waits.size(), 9u);
}

}  // namespace
