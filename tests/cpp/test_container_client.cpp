// The task-container client against the stand-in service (programmed routes), the wait
// until healthy on an injected clock, the probe, rollout-response building, the tracing
// settings and the environment's writer hooks.
#include "core/container/client.hpp"
#include "core/container/health.hpp"
#include "core/container/rollout_helpers.hpp"
#include "core/container/tracing_utils.hpp"
#include "core/base/env.hpp"
#include "support/json_text.hpp"
#include "support/record_reading.hpp"
#include "support/poll_clock.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

namespace {

using namespace orvex;
using namespace orvex::container;
using client::ContainerClient;
using orvex::test::J;
using orvex::testing::run;
using orvex::testing::script;
using orvex::testing::stub_base;
using orvex::testing::stub_log;

// The JSON value of an answer given as it came (its text read as JSON), or the error.
Result<json::Value> value_of(Result<http::JsonText> answer) {
    // An error from the call passes through unchanged; a body that is not JSON becomes a CoreError
    // of the same shape, so a test can check either failure in one way.
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto v = answer->value();
    if (!v) return std::unexpected(http::to_core_error(v.error()));
    return std::move(*v);
}

// The slash added to the base makes each test that uses this helper rely on create trimming it,
// since base_url() is expected without one. The key has three cases: a text is sent as the bearer,
// nullopt sends "no-auth", and an empty text sends no Authorization header.
ContainerClient make_client(std::optional<std::string_view> key = "sk-test") {
    auto c = ContainerClient::create(stub_base() + "/", key, 10);
    EXPECT_TRUE(c);
    return *c;
}

// The stub service is shared by the tests, so its scripts are reset before and after each one.
// Reading its log also empties it: a later stub_log call gives only the requests made since the
// previous read, and the counts in these tests depend on that.
class ContainerClientCalls : public ::testing::Test {
protected:
    void SetUp() override {
        orvex::testing::reset_scripts(stub_base());
        // The result is dropped on purpose: this read clears requests that an earlier test left in
        // the log.
        stub_log(stub_base());
    }
    void TearDown() override { orvex::testing::reset_scripts(stub_base()); }
};

TEST_F(ContainerClientCalls, BaseUrlAndBearer) {
    auto c = make_client();
    EXPECT_EQ(c.base_url(), stub_base());
    // The echo route answers with the request it received, so the headers checked here are those
    // the client really sent.
    auto echo = value_of(run(c.get("/echo/x")));
    ASSERT_TRUE(echo);
    EXPECT_EQ(orvex::testing::header_values(*echo, "Authorization"), std::vector<std::string>{"Bearer sk-test"});
    auto none = value_of(run(make_client(std::nullopt).get("/echo")));
    EXPECT_EQ(orvex::testing::header_values(*none, "Authorization"), std::vector<std::string>{"Bearer no-auth"});
    auto empty = value_of(run(make_client("").get("/echo")));
    EXPECT_TRUE(orvex::testing::header_values(*empty, "Authorization").empty());
    // A carriage return cannot stand in a header value, so create refuses the key before there is
    // a client to send anything.
    auto bad = ContainerClient::create(stub_base(), "a\rb");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "internal error: Failed to create HTTP client: invalid api key characters");
}

TEST_F(ContainerClientCalls, RecordsAndTheirErrors) {
    auto c = make_client();
    // The answers in a script are used in order, one per request: the first health call reads the
    // good record, the second the one whose integer 1 is not taken as a boolean.
    script(stub_base(), "GET", "/health", J(R"([{"json": {"healthy": true, "version": "9"}}, {"json": {"healthy": 1}}])"));
    auto h = run(c.health());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, "9");
    auto bad = run(c.health());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "internal error: Failed to parse health response: invalid type: integer `1`, expected a boolean");

    // An error status is reported as HttpResponse with the status kept, and the body "gone" is not
    // read as a record.
    script(stub_base(), "GET", "/info", J(R"([{"status": 404, "text": "gone"}])"));
    auto info = run(c.info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), CoreError::Kind::HttpResponse);
    EXPECT_EQ(info.error().http_info()->status, 404);

    // An empty body is a Protocol error here, because a record is expected; done() below accepts
    // the same body as null.
    script(stub_base(), "GET", "/task_info", J(R"([{"text": ""}])"));
    auto empty = run(c.task_info(std::nullopt));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), CoreError::Kind::Protocol);
}

TEST_F(ContainerClientCalls, TaskInfoShapesAndPaths) {
    auto c = make_client();
    // Four answers for the four calls below: a list is returned as it is, an object whose taskset
    // is null gives an empty list, a single record becomes a list of one, and a bare string is
    // refused.
    script(stub_base(), "GET", "/task_info",
           J(R"([{"json": [{"task": {"id": "a", "name": "A"}}]}, {"json": {"taskset": null}},
                 {"json": {"task": {"id": "b", "name": "B"}}}, {"json": "text"}])"));
    auto list = run(c.task_info(std::vector<std::int64_t>{3, -1}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].task.id, "a");
    EXPECT_TRUE(run(c.task_info(std::vector<std::int64_t>{}))->empty());
    EXPECT_EQ(run(c.task_info(std::nullopt))->at(0).task.id, "b");
    auto text = run(c.task_info(std::nullopt));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Failed to parse task_info: invalid type: string \"text\", expected struct TaskInfo");
    // One read takes all four requests, because a second read would find the log empty. Seeds go
    // out as one repeated parameter in the order given, negative ones included, while an empty
    // seed list leaves the query empty.
    auto log = stub_log(stub_base());
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].at("path"), "/task_info");
    EXPECT_EQ(log[0].at("query"), "seed=3&seed=-1");
    EXPECT_EQ(log[1].at("query"), "");
}

TEST_F(ContainerClientCalls, RolloutDoneAndEnvironments) {
    auto c = make_client();
    // The answer names its figures "metrics", which the response reader takes as reward_info.
    script(stub_base(), "POST", "/rollout",
           J(R"([{"json": {"trace_correlation_id": "t", "metrics": {"outcome_reward": 0.5}}}])"));
    auto req = types::read_rollout_request(J(R"({"trace_correlation_id": "t", "env": {}, "policy": {}})"));
    ASSERT_TRUE(req);
    auto r = run(c.rollout(*req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reward_info.outcome_reward, 0.5);
    // The body holds the full written form of the request, so defaults that the caller left out,
    // such as on_done, reach the service explicitly.
    auto sent = test::parse(stub_log(stub_base()).at(0).at("body").get<std::string>());
    EXPECT_EQ(sent, types::to_value(*req));

    // The done call has no record to fill, so an empty body counts as JSON null and any JSON body
    // is handed back as it came.
    script(stub_base(), "POST", "/done", J(R"([{"text": ""}, {"json": {"bye": 1}}])"));
    EXPECT_EQ(*value_of(run(c.done())), json::Value(nullptr));
    EXPECT_EQ(*value_of(run(c.done())), J(R"({"bye": 1})"));
    // The log was emptied when the rollout body was read, so entry 0 is the first done call. It
    // sends an empty object, not an empty body.
    EXPECT_EQ(stub_log(stub_base()).at(0).at("body"), "{}");

    client::EnvClient env(c);
    // With no route to answer it, the call fails with the URL it asked for, which shows that the
    // slash in the name was encoded as %2F and did not start a new segment.
    auto step = run(env.step("a/b", J(R"({"x": 1})")));
    ASSERT_FALSE(step);  // the stub has no such route
    EXPECT_EQ(step.error().http_info()->url, stub_base() + "/env/a%2Fb/step");
    // Percent-encoding cannot help with these names: "." and ".." are path steps that URL handling
    // may resolve away, and an empty name leaves no segment at all. They are therefore refused
    // before a request is made.
    for (const char* name : {"", ".", ".."}) {
        auto dots = run(env.reset(name, J("{}")));
        ASSERT_FALSE(dots);
        EXPECT_EQ(dots.error().to_string(), std::string("validation error: invalid environment name \"") + name +
                                                "\": an environment name is one path segment and cannot be empty, "
                                                "\".\" or \"..\"");
    }
    // Only the step call for "a/b" arrived since the last read; the three refused names added
    // nothing.
    EXPECT_EQ(stub_log(stub_base()).size(), 1u);
}

// The path builder encodes but does not refuse: an empty name gives "/env//terminate" here, and
// the check on names belongs to the calls. The percent sign is encoded too, as %25, so a name that
// already looks encoded is not read as something else.
TEST(ContainerClientPaths, EnvironmentNamesAreOneSegment) {
    EXPECT_EQ(client::EnvClient::path("maze", "step"), "/env/maze/step");
    EXPECT_EQ(client::EnvClient::path("a/b", "initialize"), "/env/a%2Fb/initialize");
    EXPECT_EQ(client::EnvClient::path("x?y#z %", "reset"), "/env/x%3Fy%23z%20%25/reset");
    EXPECT_EQ(client::EnvClient::path("", "terminate"), "/env//terminate");
}

// The text is the shortest decimal that reads back as the same double, with no exponent and no
// trailing ".0". So 5.0 gives "5", 1e-7 is written out in full, negative zero loses its sign, and
// 0.1 + 0.2 keeps all its digits. The timeout message below shows 1.0 as "1" in the same form.
TEST(ContainerClientPaths, SecondsText) {
    for (auto [v, text] : std::vector<std::pair<double, std::string>>{
             {30, "30"}, {5.0, "5"}, {0.5, "0.5"}, {0.25, "0.25"}, {2.5, "2.5"}, {0, "0"}, {-0.0, "0"},
             {1e-7, "0.0000001"}, {1e16, "10000000000000000"}, {1e20, "100000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"},
             {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"}})
        EXPECT_EQ(client::seconds_text(v), text) << v;
}

// ---------------------------------------------------------------- wait_for_healthy on a fake clock

using FakeClock = orvex::testing::FakePollClock;

// Adds no state of its own: the stub is reset by the base fixture, and each test makes its own
// clock so that recorded waits do not mix.
class ContainerClientWait : public ContainerClientCalls {};

// An unhealthy record and a 503 are both reasons to try again, not to stop. Three requests need
// two pauses of 0.25 s, recorded as 250 ms each, and no pause follows the healthy answer.
TEST_F(ContainerClientWait, HealthyAfterTwoPauses) {
    auto c = make_client();
    script(stub_base(), "GET", "/health",
           J(R"([{"json": {"healthy": false}}, {"status": 503}, {"json": {"healthy": true}}])"));
    FakeClock clock;
    auto r = run(c.wait_for_healthy(30, 0.25, clock.timing()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(stub_log(stub_base()).size(), 3u);
    EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                    std::chrono::milliseconds(250)}));
}

TEST_F(ContainerClientWait, TimesOutTestingTheDeadlineBeforeEachRequest) {
    auto c = make_client();
    script(stub_base(), "GET", "/health", J(R"([{"json": {"healthy": false}}])"));
    FakeClock clock;
    auto r = run(c.wait_for_healthy(1.0, 0.25, clock.timing()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "timeout: Container at " + stub_base() + " did not become healthy within 1 seconds");
    EXPECT_EQ(stub_log(stub_base()).size(), 4u);  // at 0, 0.25, 0.5, 0.75
    // The fourth pause brings the clock from 0.75 to 1.0, where the deadline test ends the loop
    // before a fifth request. A time equal to the deadline therefore counts as too late.
    EXPECT_EQ(clock.waits.size(), 4u);

    // With a timeout of 0 the deadline is reached at the start, so no request goes out. The result
    // is still a Timeout and not InvalidInput: zero is a valid duration.
    FakeClock zero;
    auto at_once = run(c.wait_for_healthy(0, 1, zero.timing()));
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error().kind(), CoreError::Kind::Timeout);
    EXPECT_TRUE(stub_log(stub_base()).empty());
}

// Either argument may be at fault: NaN, infinite and negative values are refused, and so are
// timeouts of 1e19 and 1.9e19 seconds. Those two lie on either side of 2^64 (about 1.84e19), and
// both are above 2^63.
TEST_F(ContainerClientWait, BadDurationsAreRefusedBeforeAnyRequest) {
    auto c = make_client();
    for (auto [t, p] : std::vector<std::pair<double, double>>{
             {test::kNaN, 1}, {test::kInf, 1}, {-1, 1}, {1, -0.001}, {1, test::kNaN}, {1, -test::kInf}, {1e19, 1}, {1.9e19, 1}}) {
        FakeClock clock;
        auto r = run(c.wait_for_healthy(t, p, clock.timing()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << t << " " << p;
    }
    // This covers all eight pairs at once: none of them led to a request.
    EXPECT_TRUE(stub_log(stub_base()).empty());
    FakeClock clock;
    script(stub_base(), "GET", "/health", J(R"([{"json": {"healthy": false}}, {"json": {"healthy": true}}])"));
    // A timeout of 1e9 seconds is large but accepted. The poll of 0.0001 s is 0.1 ms, and cutting
    // it down to 0 ms would make the loop retry without a pause.
    EXPECT_TRUE(run(c.wait_for_healthy(1e9, 0.0001, clock.timing())));
    EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1)});  // rounded up
}

// ---------------------------------------------------------------- probe

class ContainerProbe : public ContainerClientCalls {};

// The probe tries HEAD first and turns to GET when HEAD is answered with 405; the status it
// reports is then the one from GET. It works without a client or a key, so no Authorization header
// is sent.
TEST_F(ContainerProbe, HeadThenGet) {
    script(stub_base(), "HEAD", "/p", J(R"([{"status": 405}])"));
    script(stub_base(), "GET", "/p", J(R"([{"status": 200}])"));
    EXPECT_EQ(*run(health::container_health(stub_base() + "/p")), J(R"({"ok": true, "status": 200})"));
    auto log = stub_log(stub_base());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("method"), "HEAD");
    EXPECT_EQ(log[1].at("method"), "GET");
    EXPECT_TRUE(orvex::testing::header_values(log[0], "Authorization").empty());

    script(stub_base(), "HEAD", "/q", J(R"([{"status": 204}])"));
    EXPECT_EQ(*run(health::container_health(stub_base() + "/q")), J(R"({"ok": true, "status": 204})"));
    // A HEAD answered with 204 settles the matter, so no GET follows.
    EXPECT_EQ(stub_log(stub_base()).size(), 1u);

    // A failed probe is an ordinary value and not an error: each of these gives ok false with a
    // null status, whether the URL leads to an error status, is malformed, lacks a scheme or has
    // one that is not HTTP.
    for (std::string url : {stub_base() + "/status/500", std::string("http://127.0.0.1:9/"), std::string("nope"),
                            std::string("127.0.0.1:8000"), std::string("file:///etc/hosts")})
        EXPECT_EQ(*run(health::container_health(url)), J(R"({"ok": false, "status": null})")) << url;
}

// ---------------------------------------------------------------- rollout responses

TEST(ContainerRolloutBuild, MetricsAndInferenceUrl) {
    auto req = types::read_rollout_request(J(R"(["tc", {}, {}])"));
    ASSERT_TRUE(req);
    // No inference URL is given directly, so it comes from the JSON object passed after it. The
    // last argument overrides metrics by name: outcome_reward becomes 1.0, while the "reward"
    // objective keeps the 0.5 passed as the reward. The unknown key "extra" does no harm.
    auto r = rollout_helpers::build_rollout_response(*req, 0.5, std::nullopt, std::nullopt,
                                                     J(R"({"inference_url": "http://m/v1"})"), std::nullopt,
                                                     data::enums::SuccessStatus::Success, "fine",
                                                     J(R"({"outcome_reward": 1.0, "extra": 2})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->trace_correlation_id, "tc");
    EXPECT_EQ(r->reward_info.outcome_reward, 1.0);
    EXPECT_EQ(r->reward_info.outcome_objectives->at("reward"), 0.5);
    EXPECT_EQ(r->inference_url, "http://m/v1");
    EXPECT_EQ(r->status_detail, "fine");
    EXPECT_FALSE(r->override_application_results);

    // A NaN reward becomes 0.0 in both places it is stored. The empty URL counts as given and is
    // kept, unlike nullopt in the call above.
    auto nan = rollout_helpers::build_rollout_response(*req, test::kNaN, "", std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(nan->reward_info.outcome_reward, 0.0);
    EXPECT_EQ(nan->reward_info.outcome_objectives->at("reward"), 0.0);
    EXPECT_EQ(nan->inference_url, "");

    // Overrides go through the typed reading of the metrics, so a null for the required reward is
    // an error and does not fall back to the reward of 1.
    auto bad = rollout_helpers::build_rollout_response(*req, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt, J(R"({"outcome_reward": null})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid input: invalid type: null, expected f64");
}

// ---------------------------------------------------------------- tracing settings

class ContainerTracingUtils : public ::testing::Test {
protected:
    // The resolvers read these variables and create directories relative to the working directory,
    // so each test starts with the variables unset and inside an empty directory. The process id
    // keeps runs at the same time apart, and old_ must be saved before the directory is changed.
    void SetUp() override {
        for (const char* v : vars) env::unset(v);
        dir_ = std::filesystem::temp_directory_path() / ("orvex-tracing-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    // The working directory goes back first, so that the process is not standing in the directory
    // being removed. The variables are unset again because resolving the database URL sets some of
    // them itself.
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        for (const char* v : vars) env::unset(v);
    }
    static constexpr const char* vars[] = {"CONTAINER_TRACING_ENABLED", "CONTAINER_SFT_OUTPUT_DIR", "SFT_OUTPUT_DIR",
                                           "TURSO_LOCAL_DB_URL", "LIBSQL_URL", "ORVEX_TRACES_DB",
                                           "CONTAINER_TRACE_DB_PATH", "SQLD_DB_PATH", "LIBSQL_DEFAULT_URL"};
    std::filesystem::path dir_, old_;
};

// The argument is the default for when the variable is unset. Letter case is ignored, and "N" and
// "off" win over a default of true.
TEST_F(ContainerTracingUtils, Switch) {
    EXPECT_TRUE(tracing_utils::tracing_env_enabled(true));
    for (auto [value, expected] : std::vector<std::pair<std::string, bool>>{
             {"YES", true}, {"On", true}, {"t", true}, {"N", false}, {"off", false}, {" yes", true}, {"2", true}}) {
        env::set("CONTAINER_TRACING_ENABLED", value);
        EXPECT_EQ(tracing_utils::tracing_env_enabled(true), expected) << value;
    }
    // The default is now false, so the result shows that the unreadable value is passed over and
    // does not count as a switch turned on.
    env::set("CONTAINER_TRACING_ENABLED", "\xff");  // not UTF-8: unset
    EXPECT_FALSE(tracing_utils::tracing_env_enabled(false));
}

TEST_F(ContainerTracingUtils, DatabasePathAndDirectories) {
    // This call must come first: besides returning the default URL it picks a database path,
    // stores it in both path variables and creates the traces directory, all of which is checked
    // below.
    EXPECT_EQ(tracing_utils::resolve_tracing_db_url(), "http://127.0.0.1:8081");
    auto path = env::get("SQLD_DB_PATH");
    ASSERT_TRUE(path);
    EXPECT_EQ(env::get("CONTAINER_TRACE_DB_PATH"), path);
    EXPECT_TRUE(std::regex_match(*path, std::regex(R"(traces/turso_container_traces_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_[A-Za-z0-9]{6}\.db)")))
        << *path;
    struct stat st {};
    ASSERT_EQ(::stat("traces", &st), 0);
    // The mask keeps only the permission bits; 0700 leaves the directory open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    env::set("CONTAINER_SFT_OUTPUT_DIR", "  a/b ");
    EXPECT_EQ(tracing_utils::resolve_sft_output_dir(), "a/b");
    // Spaces around the setting are trimmed, and the check is on "a" and not "a/b", because a
    // parent made along the way must have the same narrow mode as the last directory.
    ASSERT_EQ(::stat("a", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ContainerTracingNames, UniqueSftPath) {
    const std::string stamp = tracing_utils::local_time_stamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << stamp;
    const std::regex name(R"(out/r1_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_[A-Za-z0-9]{6}\.jsonl)");
    EXPECT_TRUE(std::regex_match(tracing_utils::unique_sft_path("out", "r1"), name));
    // A slash at the end of the directory is not doubled. An empty directory, next, gives a bare
    // file name, since a joining slash would point it at the file system root.
    EXPECT_TRUE(std::regex_match(tracing_utils::unique_sft_path("out/", "r1"), name));
    EXPECT_EQ(tracing_utils::unique_sft_path("", "r1").rfind("r1_", 0), 0u);
    // Slashes in the run name become underscores, so "/abs/x" turns into "_abs_x" and the file
    // stays directly inside the given directory.
    EXPECT_EQ(tracing_utils::unique_sft_path("d", "/abs/x").rfind("d/_abs_x_", 0), 0u);
    // Two calls within one second share their time stamp; the six characters after it are what
    // keep the paths apart.
    EXPECT_NE(tracing_utils::unique_sft_path("out", "r1"), tracing_utils::unique_sft_path("out", "r1"));
}

// ---------------------------------------------------------------- the environment's writer hooks

struct Recorded {
    // The hooks are plain functions with no context argument, so what they record has to be
    // static. An entry without a value stands for an unset.
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> writes;
    // Atomic because the reader thread raises it while the test thread polls it.
    static inline std::atomic<int> waits{0};

    // A null value pointer means the variable was unset. The name and value arrive as views and
    // are copied, so that the record does not depend on the caller's storage.
    static void write(std::string_view name, const std::string_view* value) {
        // Called after the change, under the lock: the process environment has it.
        writes.emplace_back(std::string(name), value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
        // This read happens while the lock is already held for the write, so env::get has to work
        // for a thread in that position; otherwise the hook would wait for itself.
        EXPECT_EQ(env::get(name), writes.back().second);
    }
    static void wait(void (*block)(void*), void* arg) {
        // The count goes up before blocking. The test releases the lock only after seeing it, so
        // counting afterwards would leave both sides waiting for good. The hook must also call
        // block(arg), as that is the actual wait for the lock.
        ++waits;
        block(arg);
    }
};

TEST(ContainerEnvWriter, HooksSeeWritesAndWaits) {
    Recorded::writes.clear();
    env::set_writer({&Recorded::write, &Recorded::wait});
    env::set("ORVEX_TEST_HOOKED", "1");
    EXPECT_EQ(env::get("ORVEX_TEST_HOOKED"), "1");
    env::unset("ORVEX_TEST_HOOKED");
    EXPECT_FALSE(env::get("ORVEX_TEST_HOOKED"));
    env::set_native("ORVEX_TEST_HOOKED", "native");  // the writer is not told
    EXPECT_EQ(env::get("ORVEX_TEST_HOOKED"), "native");
    env::unset("ORVEX_TEST_HOOKED");
    // The three are the set, the unset and the unset after set_native; the native write itself
    // left no entry. Dropping the last one leaves the pair that is compared next.
    ASSERT_EQ(Recorded::writes.size(), 3u);
    Recorded::writes.pop_back();
    EXPECT_EQ(Recorded::writes[0], (std::pair<std::string, std::optional<std::string>>{"ORVEX_TEST_HOOKED", "1"}));
    EXPECT_EQ(Recorded::writes[1].second, std::nullopt);

    // A lock held elsewhere: the wait for it goes through the waiter.
    EXPECT_EQ(Recorded::waits.load(), 0);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard g(env::lock());
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The holder is known to have the lock by now, so this read is sure to block and reach the
    // waiter. The value read does not matter.
    std::thread reader([&] { (void)env::get("PATH"); });
    while (Recorded::waits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set only once the wait has been counted, which proves that the reader met a held lock. Both
    // threads are then joined before the final count is read.
    release = true;
    holder.join();
    reader.join();
    EXPECT_EQ(Recorded::waits.load(), 1);
    // An empty writer removes both hooks. The variable still changes, but the record stays at the
    // two entries left above.
    env::set_writer({});
    env::set("ORVEX_TEST_HOOKED", "3");
    EXPECT_EQ(env::get("ORVEX_TEST_HOOKED"), "3");
    EXPECT_EQ(Recorded::writes.size(), 2u);
    env::unset("ORVEX_TEST_HOOKED");
}

}  // namespace
