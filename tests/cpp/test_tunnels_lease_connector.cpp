// The shared connector with the stand-in cloudflared (tests/python/support/
// cloudflared_stub.py): the connection wait and its failures, reuse, the conflicting
// token, replacement, the watch of the child's exit, leases and the idle timer, stop.
#include "core/base/env.hpp"
#include "core/tunnels/connector.hpp"
#include "support/json_text.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace orvex {
namespace {

namespace cn = tunnels::connector;
namespace fs = std::filesystem;
using testing::run;
using tunnels::types::ConnectorState;
using namespace std::chrono_literals;

bool reaped(std::uint32_t pid) { return !fs::exists(fmt::format("/proc/{}", pid)); }

struct TunnelsConnectorTest : ::testing::Test {
    void SetUp() override {
        dir = fs::temp_directory_path() / fmt::format("orvex-connector-{}-{}", ::getpid(), counter++);
        fs::create_directories(dir);
        env::set("CLOUDFLARED_STUB_RECORD", (dir / "record.json").string());
        env::unset("CLOUDFLARED_STUB_PLAN");
        env::unset("TUNNEL_TOKEN");
    }
    void TearDown() override {
        env::unset("CLOUDFLARED_STUB_RECORD");
        env::unset("CLOUDFLARED_STUB_PLAN");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static cn::ConnectorOptions options(std::chrono::milliseconds idle = 120s) {
        cn::ConnectorOptions o;
        o.idle_timeout = idle;
        o.locate = [] { return std::optional<fs::path>(testing::cloudflared_stub()); };
        return o;
    }
    void plan(std::string_view steps_json, std::string_view then = "wait") {
        env::set("CLOUDFLARED_STUB_PLAN", fmt::format(R"({{"steps":{},"then":"{}"}})", steps_json, then));
    }
    // What the last stand-in was given.
    json::Value record() {
        const fs::path p = dir / "record.json";
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(p); }));
        std::ifstream in(p);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return test::parse(text);
    }
    void forget_record() { fs::remove(dir / "record.json"); }

    tunnels::TunnelResult<void> start(cn::TunnelConnector& c, std::string token, std::chrono::milliseconds timeout = 20s) {
        return run([](cn::TunnelConnector& c, std::string token,
                      std::chrono::milliseconds timeout) -> boost::asio::awaitable<tunnels::TunnelResult<void>> {
            auto guard = co_await c.mutex().lock();
            co_return co_await c.start(std::move(token), timeout);
        }(c, std::move(token), timeout));
    }

    fs::path dir;
    static inline int counter = 0;
};

TEST(TunnelsConnectorLines, PatternsAndTheFirstDecidingLine) {
    const std::pair<std::string_view, std::optional<std::string_view>> labels[] = {
        {"ERR failed to connect to the edge", "Connection failed"},
        {"error: invalid tunnel token given", "Invalid token"},
        {"the tunnel abc was not found", "Tunnel not found"},
        {"request unauthorized", "Unauthorized"},
        {"rate-limited: slow down", "Rate limited"},
        {"Tunnel Not Found", std::nullopt},  // case-sensitive
        {"Unauthorized", std::nullopt},
        {"token invalid", std::nullopt},
        {"all fine", std::nullopt},
    };
    for (auto [line, label] : labels) EXPECT_EQ(cn::error_label(line), label) << line;
    // The first error pattern in table order wins within one line.
    EXPECT_EQ(cn::error_label("unauthorized: failed to connect"), "Connection failed");

    using Lines = std::deque<std::string>;
    EXPECT_FALSE(cn::decide(Lines{"starting", "still starting"}));
    EXPECT_TRUE(cn::decide(Lines{"x", "INF Registered tunnel connection connIndex=0"})->connected);
    EXPECT_TRUE(cn::decide(Lines{"Connection abc registered"})->connected);
    // A line that is both counts as connected; the first deciding line decides.
    EXPECT_TRUE(cn::decide(Lines{"Registered tunnel connection after failed to connect"})->connected);
    auto first_error = cn::decide(Lines{"request unauthorized", "Registered tunnel connection"});
    ASSERT_TRUE(first_error);
    EXPECT_FALSE(first_error->connected);
    EXPECT_EQ(first_error->error, "Unauthorized");
}

TEST_F(TunnelsConnectorTest, ConnectsWithTheTokenInTheEnvironmentOnly) {
    cn::TunnelConnector c(options());
    auto r = start(c, "secret-token-1");
    ASSERT_TRUE(r) << r.error().to_string();
    auto st = c.status();
    EXPECT_EQ(st.state, ConnectorState::Connected);
    ASSERT_TRUE(st.pid);
    EXPECT_TRUE(st.connected_at);
    EXPECT_FALSE(st.error);
    auto rec = record();
    EXPECT_EQ(rec["tunnel_token"], "secret-token-1");
    EXPECT_EQ(rec["argv"], test::parse(R"(["tunnel","run"])"));
    EXPECT_EQ(json::dump(rec["cmdline"]).find("secret-token-1"), std::string::npos);
    EXPECT_EQ(rec["pid"], *st.pid);
    EXPECT_FALSE(c.logs().empty());
}

TEST_F(TunnelsConnectorTest, ReusedOnlyWhileAliveAndConnectedWithTheSameToken) {
    cn::TunnelConnector c(options());
    ASSERT_TRUE(start(c, "tok"));
    const auto pid = *c.status().pid;
    forget_record();
    // Same token, child alive and connected: no new child, no wait.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(c, "tok"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(*c.status().pid, pid);
    EXPECT_FALSE(fs::exists(dir / "record.json"));

    // Its child gone: a new one is started for the same token.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return c.state() != ConnectorState::Connected; }));
    EXPECT_EQ(c.state(), ConnectorState::Error);  // killed by a signal
    ASSERT_TRUE(start(c, "tok"));
    EXPECT_NE(*c.status().pid, pid);
    EXPECT_EQ(record()["tunnel_token"], "tok");
}

TEST_F(TunnelsConnectorTest, AnotherTokenIsRefusedWhileLeasesUseTheConnector) {
    cn::TunnelConnector c(options());
    ASSERT_TRUE(start(c, "tok-a"));
    const auto pid = *c.status().pid;
    c.register_lease("lease-a");
    c.register_lease("lease-b");
    auto r = start(c, "tok-b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tunnels::TunnelError::Kind::Connector);
    EXPECT_NE(r.error().message().find("lease-a, lease-b"), std::string::npos) << r.error().message();
    // The other tunnels' connector is untouched.
    EXPECT_EQ(c.state(), ConnectorState::Connected);
    EXPECT_EQ(*c.status().pid, pid);
    EXPECT_EQ(c.leases(), (std::set<std::string>{"lease-a", "lease-b"}));

    // With no lease left it is replaced: the old child ended and reaped first.
    c.unregister_lease("lease-a");
    c.unregister_lease("lease-b");
    ASSERT_TRUE(start(c, "tok-b"));
    EXPECT_TRUE(reaped(pid));
    EXPECT_NE(*c.status().pid, pid);
    EXPECT_EQ(record()["tunnel_token"], "tok-b");
    EXPECT_FALSE(c.idle_timer_armed());  // the new child is not stopped by the old timer
}

TEST_F(TunnelsConnectorTest, AFailedStartEndsTheChildItStarted) {
    struct Case {
        std::string steps;
        std::string message;
    };
    const Case cases[] = {
        {R"([{"err":"INF starting"},{"err":"ERR failed to connect to edge"}])", "Connection failed"},
        {R"([{"err":"ERR Unauthorized: invalid tunnel token"}])", "Invalid token"},
        {R"([{"err":"starting"},{"exit":3}])", "cloudflared exited early: exit status: 3"},
        {R"([{"signal":9}])", "cloudflared exited early: signal: 9 (SIGKILL)"},
    };
    for (const auto& k : cases) {
        forget_record();
        plan(k.steps);
        cn::TunnelConnector c(options());
        auto r = start(c, "tok");
        ASSERT_FALSE(r) << k.steps;
        EXPECT_EQ(r.error().to_string(), "connector error: " + k.message);
        const auto pid = record()["pid"].get<std::uint32_t>();
        EXPECT_TRUE(reaped(pid)) << k.steps;
        auto st = c.status();
        EXPECT_EQ(st.state, ConnectorState::Error);
        EXPECT_EQ(st.error, k.message);
        EXPECT_FALSE(st.pid);
    }
    // Silence until the deadline: the child is ended too. The deadline leaves the
    // stand-in time to start and write its record on a loaded machine.
    forget_record();
    plan(R"([{"err":"INF waiting"}])");
    cn::TunnelConnector c(options());
    auto r = start(c, "tok", 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connector error: timeout waiting for cloudflared connection");
    EXPECT_TRUE(reaped(record()["pid"].get<std::uint32_t>()));
    // The next start with the same token starts anew.
    env::unset("CLOUDFLARED_STUB_PLAN");
    forget_record();
    ASSERT_TRUE(start(c, "tok"));
    EXPECT_EQ(c.state(), ConnectorState::Connected);
}

TEST_F(TunnelsConnectorTest, NoExecutableOrNoStart) {
    auto o = options();
    o.locate = [] { return std::optional<fs::path>(); };
    cn::TunnelConnector none(o);
    EXPECT_EQ(start(none, "t").error().to_string(), "tunnel config error: cloudflared not found");
    EXPECT_EQ(none.state(), ConnectorState::Stopped);

    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    o.locate = [this] { return std::optional<fs::path>(dir / "not-executable"); };
    cn::TunnelConnector broken(o);
    auto r = start(broken, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connector error: Permission denied");
    EXPECT_EQ(broken.state(), ConnectorState::Stopped);
}

TEST_F(TunnelsConnectorTest, ACrashedConnectorIsNoLongerConnected) {
    for (auto [code, state] : {std::pair{0, ConnectorState::Disconnected}, {1, ConnectorState::Error}}) {
        plan(fmt::format(R"([{{"err":"INF Registered tunnel connection connIndex=0"}},{{"sleep":0.3}},{{"exit":{}}}])", code));
        cn::TunnelConnector c(options());
        ASSERT_TRUE(start(c, "tok"));
        EXPECT_EQ(c.state(), ConnectorState::Connected);
        ASSERT_TRUE(testing::eventually([&] { return c.state() != ConnectorState::Connected; }));
        auto st = c.status();
        EXPECT_EQ(st.state, state);
        EXPECT_EQ(st.error, fmt::format("cloudflared exited: exit status: {}", code));
        EXPECT_FALSE(st.pid);
    }
}

TEST_F(TunnelsConnectorTest, LeasesAndTheIdleTimer) {
    using Clock = std::chrono::steady_clock;
    constexpr auto idle = 1000ms;
    cn::TunnelConnector c(options(idle));
    ASSERT_TRUE(start(c, "tok"));
    const auto pid = *c.status().pid;
    const auto connected_at = c.status().connected_at;
    c.register_lease("a");
    c.register_lease("a");
    EXPECT_EQ(c.leases().size(), 1u);
    EXPECT_FALSE(c.idle_timer_armed());
    c.unregister_lease("a");
    EXPECT_TRUE(c.idle_timer_armed());
    // A lease that comes back in time cancels the timer.
    c.register_lease("b");
    EXPECT_FALSE(c.idle_timer_armed());

    // The timer is armed again, and replaced half-way: the first never fires.
    const auto first = Clock::now();
    c.unregister_lease("b");
    std::this_thread::sleep_for(idle / 2);
    const auto second = Clock::now();
    c.unregister_lease("not-there");  // arms anew, cancelling the pending one
    std::this_thread::sleep_for(idle * 7 / 10);
    // Between the first timer's end and the second's: still running (when the sleeps
    // kept to their time; a machine that overslept says nothing either way).
    const auto now = Clock::now();
    if (now > first + idle + 50ms && now < second + idle - 50ms) {
        EXPECT_EQ(c.state(), ConnectorState::Connected);
        EXPECT_EQ(*c.status().pid, pid);
    }
    // Then it stops, waiting for the child's end: reaped, no pid, the connection time kept.
    ASSERT_TRUE(testing::eventually([&] { return c.state() == ConnectorState::Stopped; }));
    EXPECT_GE(Clock::now(), second + idle - 10ms);
    EXPECT_TRUE(testing::eventually([&] { return reaped(pid); }));
    auto st = c.status();
    EXPECT_FALSE(st.pid);
    EXPECT_EQ(st.connected_at, connected_at);
    EXPECT_TRUE(c.leases().empty());
}

TEST_F(TunnelsConnectorTest, StopWaitsForTheChildsEnd) {
    plan(R"([{"err":"INF Registered tunnel connection"}])");
    env::set("CLOUDFLARED_STUB_PLAN", R"({"steps":[{"err":"INF Registered tunnel connection"}],"then":"wait","ignore_sigterm":true})");
    cn::TunnelConnector c(options());
    ASSERT_TRUE(start(c, "tok"));
    const auto pid = *c.status().pid;
    c.register_lease("x");
    run(c.stop());
    EXPECT_TRUE(reaped(pid));  // ended and waited for before stop returned
    EXPECT_EQ(c.state(), ConnectorState::Stopped);
    EXPECT_TRUE(c.leases().empty());
}

}  // namespace
}  // namespace orvex
