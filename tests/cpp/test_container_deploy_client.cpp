// The container-deployment client against the stand-in service on 127.0.0.1, which
// parses and checks every upload form and logs every request; the wait's clock and
// pause are injected, so no test sleeps.
#include "core/api/client.hpp"
#include "core/api/container.hpp"
#include "core/base/env.hpp"
#include "core/base/record.hpp"
#include "support/poll_clock.hpp"
#include "support/scoped.hpp"
#include "support/service_stub.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace orvex;
using json::Value;
using std::chrono::milliseconds;
namespace deploy = orvex::api::container;
namespace api_types = orvex::api::types;
namespace stub = orvex::testing;
using orvex::test::J;

namespace {

using DeployFakeClock = stub::FakePollClock;

// Builds one scripted answer: the outer object's "json" member holds the response body. The error
// member is added only when a text is given, so the same helper covers a failed deployment both
// with and without a reason.
Value status_reply(std::string_view status, std::optional<std::string> error = std::nullopt) {
    Value body = {{"deployment_id", "dep-1"}, {"status", status}, {"provider", "modal"}};
    if (error) body["error"] = *error;
    return Value{{"json", body}};
}

// Sets just three fields; the rest keep the record's defaults, which the expected JSON texts below
// rely on, such as port 8000, entrypoint_mode "stdio", timeout_s 600 and memory_mb 4096.
api_types::ContainerDeploySpec sample_spec() {
    api_types::ContainerDeploySpec s;
    s.name = "my-app";
    s.dockerfile_path = "docker/Dockerfile";
    s.entrypoint = "python -m app";
    return s;
}

// Gives each test its own context directory with two small files, and helpers that run the
// client's coroutines to completion on the test thread.
class ContainerDeployClient : public stub::ServiceStubTest {
protected:
    void SetUp() override {
        ServiceStubTest::SetUp();
        ctx_ = ctx_dir_.str();
        std::ofstream(ctx_ + "/Dockerfile") << "FROM python:3.12\n";
        std::ofstream(ctx_ + "/app.py") << "print('hi')\n";
    }
    // Clears the payer key here and not at the end of the test that sets it, because a failed
    // ASSERT returns early and would leave the key set for later tests in the same process.
    void TearDown() override {
        ServiceStubTest::TearDown();
        env::unset("ORVEX_X402_PRIVATE_KEY");
    }

    // With a clock the client takes its time and pauses from that clock, which records each pause
    // in waits. Without one it uses its default timing, which suits calls that do not wait.
    deploy::ContainerDeployClient client(DeployFakeClock* clock = nullptr) const {
        auto c = api::client::OrvexClient::with_timeout("sk-test", base_, 10);
        EXPECT_TRUE(c) << c.error().to_string();
        return clock ? deploy::ContainerDeployClient(c->http, clock->timing()) : deploy::ContainerDeployClient(c->http);
    }
    // Runs one deployment of ctx_ and blocks until it ends. The client is a temporary that lives
    // to the end of the full expression, so it outlasts the coroutine that block_on drives; keep
    // both in one statement.
    Result<api_types::ContainerDeployResponse> deploy_now(api_types::ContainerDeploySpec spec, bool wait = false,
                                                       double timeout = 600, DeployFakeClock* clock = nullptr) const {
        return rt::block_on(client(clock).deploy_from_dir(std::move(spec), ctx_, wait, timeout));
    }

    stub::TempDir ctx_dir_{"orvex_deploy_"};
    std::string ctx_;
};

TEST_F(ContainerDeployClient, UploadsTheSpecAndTheArchiveAsTheServiceChecksThem) {
    auto spec = sample_spec();
    // B goes in before A, and "z" before "a" in the metadata, yet the text expected at the end has
    // both sorted, so insertion order must not reach the service.
    spec.env_vars = {{"B", "2"}, {"A", "1"}};
    spec.limits.cpu_cores = 4;
    spec.metadata = {{"team", J(R"({"z": 1, "a": [true]})")}};
    spec.port = -1;  // no range check
    auto r = deploy_now(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->deployment_id, "dep-1");
    EXPECT_EQ(r->status, "queued");
    EXPECT_EQ(r->container_url, "https://dep-1.containers.test");

    // log() hands over the requests recorded since it was last called, so its result is kept here
    // and examined from this one copy.
    Value entries = log();
    ASSERT_EQ(entries.size(), 1u);
    const Value& rec = entries[0];
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["path"], "/api/container/deployments");
    EXPECT_EQ(stub::header_values(rec, "Authorization"), std::vector<std::string>{"Bearer sk-test"});
    // The order of the parts matters: the spec comes first and the archive second, and the checks
    // below index them that way.
    ASSERT_EQ(rec["form"].size(), 2u);
    EXPECT_EQ(rec["form"][0]["name"], "spec_json");
    EXPECT_EQ(rec["form"][1]["filename"], "context.tar.gz");
    EXPECT_EQ(rec["form"][1]["content_type"], "application/gzip");
    EXPECT_EQ(rec["archive"].size(), 2u);
    EXPECT_EQ(rec["archive"][0]["name"], "Dockerfile");
    EXPECT_EQ(rec["archive"][1]["name"], "app.py");
    // Serializes the local spec again, which is still whole because deploy_now took a copy. The -1
    // port passes through unchanged, and the limits mix the cpu_cores of 4 set above with
    // defaults.
    EXPECT_EQ(record::to_json_text(spec),
              R"({"name":"my-app","dockerfile_path":"docker/Dockerfile","entrypoint":"python -m app",)"
              R"("entrypoint_mode":"stdio","port":-1,"env_vars":{"A":"1","B":"2"},)"
              R"("limits":{"timeout_s":600,"cpu_cores":4,"memory_mb":4096},"metadata":{"team":{"a":[true],"z":1}}})");
}

TEST_F(ContainerDeployClient, AnAbsentDescriptionIsLeftOutAndAnEmptyOneWritten) {
    auto spec = sample_spec();
    EXPECT_EQ(record::to_json_text(spec).find("description"), std::string::npos);
    spec.description = "";
    // When present, even as an empty string, the description sits between port and env_vars. The
    // search text spans all three keys, so it pins the position as well as the presence.
    EXPECT_NE(record::to_json_text(spec).find(R"("port":8000,"description":"","env_vars")"), std::string::npos);
    ASSERT_TRUE(deploy_now(spec));  // the stand-in checks the key order with the description in it
}

TEST_F(ContainerDeployClient, APackingFailureSendsNothing) {
    // Calls the client directly because deploy_now is tied to ctx_. Waiting is switched on, yet
    // the log stays empty: the directory is packed before the first request, so a bad directory
    // leaves no deployment behind.
    auto r = rt::block_on(client().deploy_from_dir(sample_spec(), ctx_ + "/missing", true, 600));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), "context dir not found: " + ctx_ + "/missing");
    EXPECT_TRUE(log().empty());
}

TEST_F(ContainerDeployClient, WaitPollsAtOnceThenEveryFiveSecondsUntilReady) {
    // "Ready" and "READY" do not end the wait, since the status is compared with its letter case.
    // A comparison that ignored case would stop at the second read and leave one pause instead of
    // three.
    script("GET", "/api/container/deployments/dep-1/status",
           Value::array({status_reply("building"), status_reply("Ready"), status_reply("READY"), status_reply("ready")}));
    DeployFakeClock clock;
    auto r = deploy_now(sample_spec(), true, 600, &clock);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, "ready");
    EXPECT_EQ(r->deployment_id, "dep-1");
    EXPECT_EQ(r->container_url, "https://dep-1.containers.test");  // from the upload's answer
    // The first read follows the upload without a pause, so four reads have three pauses between
    // them, and the read that finds "ready" is followed by none.
    EXPECT_EQ(clock.waits, (std::vector<milliseconds>(3, milliseconds(5000))));
    Value entries = log();
    ASSERT_EQ(entries.size(), 5u);  // the upload and four reads
    // Entry 0 is the upload, so the status reads start at 1.
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_EQ(entries[i]["path"], "/api/container/deployments/dep-1/status");
}

TEST_F(ContainerDeployClient, TheBudgetIsAtLeastASecondAndRunningOutIsNoError) {
    // One scripted answer serves several reads: the stub repeats the last answer once the list is
    // used up, which lets each case below read as often as its budget allows.
    script("GET", "/api/container/deployments/dep-1/status", Value::array({status_reply("building")}));
    struct Case {
        double timeout;
        std::size_t reads;
    };
    // Ordered comparisons with NaN are false, so whether a lower bound catches it depends on how
    // the comparison is written. That is why it has its own case beside 0 and -3.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each round is a read, a 5 s pause, then the deadline check. With 5 the clock stands at 5
    // after one round and the budget is used up; 5.5 allows a second read, ending at 10; 12 and 15
    // both end at 15 after three reads.
    for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{nan, 1}, Case{5, 1}, Case{5.5, 2}, Case{12, 3}, Case{15, 3}}) {
        DeployFakeClock clock;
        auto r = deploy_now(sample_spec(), true, c.timeout, &clock);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, "building") << c.timeout;
        EXPECT_EQ(clock.waits.size(), c.reads) << c.timeout;  // the last pause comes before the deadline check
        EXPECT_EQ(log().size(), 1 + c.reads) << c.timeout;
    }
    // A budget that no duration can hold is refused before the upload.
    const std::size_t before = log().size();
    // Infinity is the plain case; 1e300 is finite but amounts to 1e303 ms, far beyond the roughly
    // 9.2e18 that a signed 64-bit count can hold, so a test for infinity alone would let it
    // through to the conversion.
    for (const double endless : {std::numeric_limits<double>::infinity(), 1e300}) {
        DeployFakeClock clock;
        auto r = deploy_now(sample_spec(), true, endless, &clock);
        ASSERT_FALSE(r) << endless;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << endless;
        EXPECT_TRUE(clock.waits.empty());
    }
    // The earlier loop had already taken its entries out of the log, so both counts are 0 here:
    // neither refused budget sent an upload.
    EXPECT_EQ(log().size(), before);
}

TEST_F(ContainerDeployClient, WithoutWaitingTheUploadsAnswerComesBackUnchanged) {
    // The status is "failed" and the id holds a space and a slash, but without waiting neither is
    // interpreted: the call succeeds, and it is up to the caller to look at the status.
    script("POST", "/api/container/deployments",
           Value::array({J(R"({"json": {"deployment_id": "d 1/x", "status": "failed", "container_url": ""}})")}));
    DeployFakeClock clock;
    auto r = deploy_now(sample_spec(), false, 0, &clock);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "failed");
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(ContainerDeployClient, AFailedBuildIsAnErrorWithTheProvidersReason) {
    script("GET", "/api/container/deployments/dep-1/status",
           Value::array({status_reply("building"), status_reply("failed", "docker build exited with 1")}));
    DeployFakeClock clock;
    auto r = deploy_now(sample_spec(), true, 600, &clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::JobFailed);
    EXPECT_EQ(r.error().job_info()->job_id, "dep-1");
    EXPECT_EQ(r.error().to_string(),
              "Job dep-1 failed: container deployment failed on provider modal: docker build exited with 1");
    // A new script replaces what was left for this path, so the second deployment reads "failed"
    // at once. The clock is shared by both runs and its waits add up, so they are not checked
    // here.
    script("GET", "/api/container/deployments/dep-1/status", Value::array({status_reply("failed")}));
    r = deploy_now(sample_spec(), true, 600, &clock);
    ASSERT_FALSE(r);
    // This is the bare message; the "Job dep-1 failed: " prefix seen above is added by to_string.
    EXPECT_EQ(r.error().job_info()->message,
              "container deployment failed on provider modal (the service gave no reason)");
}

TEST_F(ContainerDeployClient, AFailedStatusReadEndsTheWaitNamingTheDeployment) {
    script("GET", "/api/container/deployments/dep-1/status",
           Value::array({status_reply("building"), J(R"({"status": 404, "json": {"detail": "gone"}})")}));
    DeployFakeClock clock;
    auto r = deploy_now(sample_spec(), true, 600, &clock);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), CoreError::Kind::HttpResponse);
    EXPECT_EQ(r.error().http_info()->status, 404);
    // The error keeps its kind and status and gains a suffix, because the upload has already
    // succeeded: without the id in the text the caller could not tell that a deployment exists and
    // needs looking after.
    EXPECT_EQ(r.error().http_info()->message, "request_failed (while waiting for deployment dep-1, which was created)");
    EXPECT_EQ(r.error().http_info()->url, base_ + "/api/container/deployments/dep-1/status");

    script("GET", "/api/container/deployments/dep-1/status", Value::array({J(R"({"status": 401})")}));
    r = deploy_now(sample_spec(), true, 600, &clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Authentication);
    EXPECT_TRUE(r.error().message().ends_with("(while waiting for deployment dep-1, which was created)"))
        << r.error().message();

    // This answer has no provider, which the status record requires. The parse failure ends the
    // wait as an Internal error and still names the deployment, like the HTTP failures above.
    script("GET", "/api/container/deployments/dep-1/status",
           Value::array({J(R"({"json": {"deployment_id": "dep-1", "status": "building"}})")}));
    r = deploy_now(sample_spec(), true, 600, &clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
    EXPECT_TRUE(r.error().message().starts_with("json parse error: missing field `provider`")) << r.error().message();
    EXPECT_NE(r.error().message().find("deployment dep-1"), std::string::npos);
}

TEST_F(ContainerDeployClient, UploadFailuresMapByStatusAndAreNeverResent) {
    // A payer is configured: a paid second send would show as a second request.
    env::set("ORVEX_X402_PRIVATE_KEY", "0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4");
    struct Case {
        int status;
        CoreError::Kind kind;
    };
    // A fresh answer is scripted for every case, so the cases do not depend on their order. Both
    // 401 and 403 become Authentication, 429 becomes UsageLimit, and 402 and 500 stay plain HTTP
    // errors.
    for (const Case c : {Case{401, CoreError::Kind::Authentication}, Case{403, CoreError::Kind::Authentication},
                         Case{402, CoreError::Kind::HttpResponse}, Case{500, CoreError::Kind::HttpResponse},
                         Case{429, CoreError::Kind::UsageLimit}}) {
        Value reply = {{"status", c.status}, {"json", {{"detail", "no"}}}};
        // A usage limit is described by an object in detail instead of a string, so the 429 case
        // swaps the body.
        if (c.status == 429)
            reply["json"] = J(R"({"detail": {"message": "too many", "limit": 5, "current": 6, "tier": "free"}})");
        // The header accompanies the 402 because it is what would invite a paying client to send
        // again. With the key set above, the single log entry shows that uploads do not take that
        // route.
        if (c.status == 402)
            reply["headers"] = Value::array({Value::array({"PAYMENT-REQUIRED", "e30="})});
        script("POST", "/api/container/deployments", Value::array({reply}));
        // Waiting is requested as well, so the one-request check at the end of the loop also shows
        // that a failed upload is followed by no status read.
        auto r = deploy_now(sample_spec(), true);
        ASSERT_FALSE(r) << c.status;
        ASSERT_EQ(r.error().kind(), c.kind) << c.status << ": " << r.error().to_string();
        if (c.kind == CoreError::Kind::Authentication) {
            EXPECT_TRUE(r.error().to_string().starts_with("authentication failed: HTTP " + std::to_string(c.status)));
        } else if (c.kind == CoreError::Kind::UsageLimit) {
            // The scripted body does not contain this name, so it must come from the client
            // itself.
            EXPECT_EQ(r.error().usage_limit_info()->api_name, "container");
        } else {
            EXPECT_EQ(r.error().http_info()->status, c.status);
        }
        EXPECT_EQ(log().size(), 1u) << c.status;
    }
}

TEST_F(ContainerDeployClient, AnUnreadableUploadAnswerIsAnInternalError) {
    // A null status is refused and not read as an empty string, which would look like a deployment
    // in an unknown state.
    script("POST", "/api/container/deployments", Value::array({J(R"({"json": {"deployment_id": "d", "status": null}})")}));
    auto r = deploy_now(sample_spec());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(r.error().message(), "json parse error: invalid type: null, expected a string");
}

TEST_F(ContainerDeployClient, ListGetAndStatusReadTheirRecords) {
    const Value info = J(R"({"deployment_id": "a", "name": "n", "status": "ready", "provider": "modal",
                              "container_url": "https://a", "created_at": "2024-01-01T00:00:00Z"})");
    // The list endpoint answers with a bare array. The record here has no updated_at, which must
    // come out as nullopt and not fail the parse.
    script("GET", "/api/container/deployments", Value::array({Value{{"json", Value::array({info, info})}}}));
    auto all = rt::block_on(client().list());
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].created_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ((*all)[0].updated_at, std::nullopt);

    script("GET", "/api/container/deployments", Value::array({J(R"({"json": []})")}));
    all = rt::block_on(client().list());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    // An object wrapping the items is an error, not an empty list; otherwise a changed answer
    // format would look like an account without deployments.
    script("GET", "/api/container/deployments", Value::array({J(R"({"json": {"items": []}})")}));
    all = rt::block_on(client().list());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), CoreError::Kind::Internal);
    EXPECT_TRUE(all.error().message().starts_with("json parse error: invalid type: map, expected a sequence"));

    script("GET", "/api/container/deployments/a", Value::array({Value{{"json", info}}}));
    auto one = rt::block_on(client().get("a"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->provider, "modal");

    script("GET", "/api/container/deployments/a/status", Value::array({status_reply("ready")}));
    auto st = rt::block_on(client().status("a"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error, std::nullopt);
    log();
}

TEST_F(ContainerDeployClient, TheIdIsOnePathSegment) {
    // The id is percent-encoded as a whole, so its "/", "?" and "#" cannot start a new segment, a
    // query or a fragment. "..." needs no refusal, since URL rules give a special meaning only to
    // "." and "..".
    for (auto [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"a/b", "/api/container/deployments/a%2Fb"},
             {"x?y#z", "/api/container/deployments/x%3Fy%23z"},
             {"dep 1", "/api/container/deployments/dep%201"},
             {"...", "/api/container/deployments/..."}}) {
        // No answer is scripted for these paths and both results are ignored; what counts is the
        // request target in the log.
        rt::block_on(client().get(id));
        rt::block_on(client().status(id));
        Value entries = log();
        ASSERT_EQ(entries.size(), 2u) << id;
        EXPECT_EQ(entries[0]["target"], path) << id;
        EXPECT_EQ(entries[1]["target"], path + "/status") << id;
    }
    // Escaping cannot help with these: an empty id would turn the request into the path of the
    // list, and "." and ".." are removed when a URL is normalized, so they would address another
    // resource.
    for (const char* id : {"", ".", ".."}) {
        auto r = rt::block_on(client().get(id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
        EXPECT_EQ(r.error().to_string(), std::string("validation error: invalid deployment id \"") + id +
                                             "\": a deployment id is one path segment and cannot be empty, \".\" or \"..\"");
        auto s = rt::block_on(client().status(id));
        ASSERT_FALSE(s);
    }
    EXPECT_TRUE(log().empty());
}

}  // namespace
