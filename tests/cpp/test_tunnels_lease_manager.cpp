// The tunnel manager against the stand-ins (the lease API on the stand-in service, the
// stand-in cloudflared as connector, local apps on 127.0.0.1), with a gateway and a
// connector of its own and a clock a hundred times fast: the open sequence and what it
// reports, its undoing on failure, close, the heartbeats and their pace, the readiness
// wait and the keys it may send.
#include "core/base/env.hpp"
#include "core/tunnels/manager.hpp"
#include "support/dns_stub.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

namespace orvex {
namespace {

namespace mg = tunnels::manager;
namespace gw = tunnels::gateway;
namespace cn = tunnels::connector;
namespace fs = std::filesystem;
using testing::run;
using tunnels::TunnelError;
using tunnels::types::ConnectorState;
using namespace std::chrono_literals;

// A clock that runs a hundred times fast, and waits to match.
polling::PollTiming fast_timing() {
    polling::PollTiming t;
    // Clock and wait are scaled by the same factor, so a deadline and the polls within it keep
    // their proportion: a 60 s limit passes in 600 ms of real time. Scaling only one would stretch
    // the tests or change how many polls fit.
    t.now = [] { return std::chrono::steady_clock::now().time_since_epoch() * 100; };
    t.wait = [](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // The cast to microseconds comes before the division so that short waits survive: 50 ms
        // becomes 50000 us / 100 = 500 us, where dividing whole milliseconds would give 0.
        timer.expires_after(std::chrono::duration_cast<std::chrono::microseconds>(d) / 100);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    return t;
}

std::string payload(std::string_view id, std::string_view token, std::string_view host = "127.0.0.1") {
    return fmt::format(
        R"({{"lease_id":"{0}","managed_tunnel_id":"mt-{0}","hostname":"{2}","route_prefix":"/t/{0}",)"
        R"("public_url":"https://{0}.tunnels.test/t/{0}","expires_at":"2030-01-01T00:00:00Z","tunnel_token":"{1}"}})",
        id, token, host);
}

struct TunnelsManagerTest : ::testing::Test {
    void SetUp() override {
        base = testing::stub_base();
        testing::reset_scripts(base);
        // The result is dropped on purpose: the counts in the tests rely on each read of the log
        // starting it afresh, so requests of an earlier test are not counted here.
        testing::stub_log(base);
        env::set("ORVEX_TUNNEL_DNS_SERVERS", "127.0.0.1:9");  // never a public resolver
        env::unset("CLOUDFLARED_STUB_PLAN");
        env::unset("ORVEX_API_KEY");
        // Constructing the gateway does not bind its port. That happens during an open, which is
        // why a port already taken shows up as a failed open, while port() can be read before
        // anything listens.
        gateway = std::make_unique<gw::TunnelGateway>(testing::closed_port());
        cn::ConnectorOptions co;
        co.locate = [] { return std::optional<fs::path>(testing::cloudflared_stub()); };
        connector = std::make_unique<cn::TunnelConnector>(std::move(co));
        app = std::make_unique<testing::CannedServer>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    // The results of close are ignored, so a release refused by a script does not fail a test that
    // has already ended. The manager may be null: tests that call verify_public_ready directly
    // never make one.
    void TearDown() override {
        // Heartbeats end before the parts they read go.
        if (manager)
            for (const auto& id : manager->open_leases()) close(id);
        manager.reset();
        std::this_thread::sleep_for(20ms);
        testing::reset_scripts(base);
        // A test's plan for the stand-in cloudflared ends with it: the next test to start
        // one, of whatever suite, expects none.
        env::unset("CLOUDFLARED_STUB_PLAN");
    }

    mg::ManagerOptions options() {
        mg::ManagerOptions o;
        // Gateway and connector are passed as raw pointers and stay owned by the fixture. A test
        // that replaces either must do so before calling this.
        o.gateway = gateway.get();
        o.connector = connector.get();
        o.timing = fast_timing();
        o.public_scheme = "http";
        o.public_port = gateway->port();  // the readiness path is answered by the gateway itself
        // A fixed id lets the lease request's body be compared exactly.
        o.client_instance_id = [] { return std::string("client-test-1"); };
        return o;
    }
    mg::TunnelManager& make(std::optional<std::string> key = "acct-key", mg::ManagerOptions o = {}) {
        // A null gateway is the mark for "no options given". Custom options must therefore start
        // from options(); a set with no gateway would be replaced as a whole, other changes
        // included.
        if (!o.gateway) o = options();
        manager = std::make_unique<mg::TunnelManager>(std::move(key), base, std::move(o));
        return *manager;
    }
    void script(std::string_view method, std::string_view path, std::string_view replies) {
        testing::script(base, method, path, test::parse(replies));
    }
    // Scripts the three calls a lease goes through: creation, heartbeat, release. Heartbeat and
    // release paths contain the id and can be counted per lease, but the creation path is shared,
    // so a test that opens a second lease scripts it just before that open.
    void lease(std::string_view id, std::string_view token, std::string_view heartbeat = R"([{"json":{}}])") {
        script("POST", "/api/v1/tunnels/lease", fmt::format(R"([{{"json":{}}}])", payload(id, token)));
        script("POST", fmt::format("/api/v1/tunnels/lease/{}/heartbeat", id), heartbeat);
        script("POST", fmt::format("/api/v1/tunnels/lease/{}/release", id), R"([{"json":{}}])");
    }
    tunnels::TunnelResult<tunnels::types::TunnelHandle> open(bool verify_local = false, bool verify_dns = true,
                                                             std::optional<std::string> container_key = std::nullopt,
                                                             std::uint16_t local_port = 0) {
        // The manager's mutex is taken first, and the guard lives in the coroutine until open has
        // finished, so an open and a close made this way cannot interleave. make() must have run
        // before. A local_port of 0 means the fixture's app, whose port is read at this moment, so
        // an app replaced earlier in the test is picked up.
        return run([](mg::TunnelManager& m, std::optional<std::string> key, std::uint16_t port, bool vl,
                      bool vd) -> boost::asio::awaitable<tunnels::TunnelResult<tunnels::types::TunnelHandle>> {
            auto guard = co_await m.mutex().lock();
            co_return co_await m.open(std::move(key), "127.0.0.1", port, vl, vd, false);
        }(*manager, std::move(container_key), local_port ? local_port : app->port, verify_local, verify_dns));
    }
    tunnels::TunnelResult<void> close(std::string id) {
        // Takes the mutex the same way as open. As a member, this name hides the POSIX close
        // inside the tests, so a raw socket has to be closed with ::close.
        return run([](mg::TunnelManager& m, std::string id) -> boost::asio::awaitable<tunnels::TunnelResult<void>> {
            auto guard = co_await m.mutex().lock();
            co_return co_await m.close(std::move(id));
        }(*manager, std::move(id)));
    }
    // The requests the lease API received, by path.
    std::vector<json::Value> requests_to(std::string_view path, const json::Value& log) {
        // The path must match exactly, so asking for /api/v1/tunnels/lease does not also return
        // the heartbeats and releases below it. Log order is kept, which makes back() the latest
        // request. The log is a parameter so that one read can serve several paths.
        std::vector<json::Value> out;
        for (const auto& r : log)
            if (r["path"] == path) out.push_back(r);
        return out;
    }

    std::string base;
    std::unique_ptr<gw::TunnelGateway> gateway;
    std::unique_ptr<cn::TunnelConnector> connector;
    std::unique_ptr<testing::CannedServer> app;
    // Declared last and so destroyed first: its options point at the gateway and connector above
    // without owning them.
    std::unique_ptr<mg::TunnelManager> manager;
};

TEST_F(TunnelsManagerTest, OpenRunsTheWholeSequenceAndReportsWhatItMeasured) {
    // A pace of 3600 s is 36 s of real time, so the heartbeat task sends nothing during the test
    // and the single heartbeat counted below is the one open sends itself.
    lease("l1", "tok-1", R"([{"json":{"next_heartbeat_seconds":3600}}])");
    make();
    auto h = open(true, true);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->url, "https://l1.tunnels.test/t/l1");
    EXPECT_EQ(h->hostname, "127.0.0.1");
    EXPECT_EQ(h->local_port, app->port);
    EXPECT_EQ(h->backend, tunnels::types::TunnelBackend::CloudflareManagedLease);
    EXPECT_FALSE(h->process_id);
    // Asserted rather than expected, because the lines below dereference all three.
    ASSERT_TRUE(h->lease && h->connector && h->gateway);
    EXPECT_EQ(h->lease->tunnel_token, "tok-1");
    EXPECT_EQ(h->connector->state, ConnectorState::Connected);
    EXPECT_EQ(h->gateway->state, tunnels::types::GatewayState::Running);
    ASSERT_EQ(h->gateway->routes.size(), 1u);
    EXPECT_EQ(h->gateway->routes[0], (tunnels::types::RouteEntry{"/t/l1", "127.0.0.1", app->port}));
    EXPECT_EQ(connector->leases(), std::set<std::string>{"l1"});

    // Read once and kept, since both the creation and the heartbeat are looked up in it.
    auto log = testing::stub_log(base);
    auto created = requests_to("/api/v1/tunnels/lease", log);
    ASSERT_EQ(created.size(), 1u);
    auto body = test::parse(created[0]["body"].get<std::string>());
    EXPECT_EQ(body["client_instance_id"], "client-test-1");
    EXPECT_EQ(body["requested_ttl_seconds"], 3600);
    EXPECT_EQ(body["reuse_connector"], true);
    EXPECT_EQ(testing::header_values(created[0], "authorization"), std::vector<std::string>{"Bearer acct-key"});
    auto beats = requests_to("/api/v1/tunnels/lease/l1/heartbeat", log);
    ASSERT_EQ(beats.size(), 1u);
    // Compared as text, so the order of the keys and the explicit null for last_error are part of
    // what is checked.
    EXPECT_EQ(beats[0]["body"], R"({"connected_to_edge":true,"gateway_ready":true,"last_error":null,"local_ready":true})");
    // The local health and the readiness probe reached the app.
    auto heads = app->requests();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("GET /health HTTP/1.1")) << heads[0];

    // Public traffic through the gateway reaches the app.
    auto info = manager->tunnel("l1");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->heartbeat_running);
    EXPECT_FALSE(info->lost);
    // The gateway strips the route prefix before it forwards: /t/l1/x arrives at the app as /x.
    const std::string got = testing::exchange(gateway->port(), "GET /t/l1/x HTTP/1.1\r\nHost: l1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(app->requests().back().starts_with("GET /x HTTP/1.1")) << app->requests().back();
}

TEST_F(TunnelsManagerTest, NoKeyNoRequest) {
    make(std::nullopt);
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "tunnel config error: ORVEX_API_KEY missing");
    // The missing key is noticed before anything is sent, so there is no lease to undo.
    EXPECT_TRUE(testing::stub_log(base).empty());
    // The environment's key, as it is (empty too); a later stored key changes nothing.
    env::set("ORVEX_API_KEY", "");
    struct Seen {
        std::string first_key, second_key;
        bool same_pool = false;
    };
    // client() is asked twice with a store() in between. An equal key alone could come from a
    // client made anew, so the shared pool is compared as well.
    auto seen = run([](mg::TunnelManager& m) -> boost::asio::awaitable<Seen> {
        auto first = co_await m.client();
        m.store("other", std::nullopt);
        auto second = co_await m.client();
        co_return Seen{first->api_key(), second->api_key(), first->same_pool(*second)};
    }(*manager));
    EXPECT_EQ(seen.first_key, "");
    EXPECT_EQ(seen.second_key, "");  // made once: a later key changes nothing
    EXPECT_TRUE(seen.same_pool);
}

TEST_F(TunnelsManagerTest, AFailedOpenIsUndone) {
    struct Case {
        std::string name;
        // Runs after the default scripts are set, so it can override one of them, and before the
        // open, so a replaced app is the one that gets used.
        std::function<void(TunnelsManagerTest&)> arrange;
        bool verify_local;
        TunnelError::Kind kind;
        // Only the start is compared, because the rest can vary from run to run, such as the port
        // in the readiness URL.
        std::string message_start;
        std::uint16_t local_port = 0;
    };
    // Each case breaks one step and leaves the others working. The last one keeps verify_local
    // off: an app that answers 500 then gets past the local check, and the failure comes from the
    // readiness wait, whose 60 s take about 600 ms here.
    const Case cases[] = {
        {"connector error line",
         [](TunnelsManagerTest&) {
             env::set("CLOUDFLARED_STUB_PLAN", R"({"steps":[{"err":"ERR failed to connect to the edge"}]})");
         },
         false, TunnelError::Kind::Connector, "Connection failed"},
        {"first heartbeat refused",
         [](TunnelsManagerTest& t) { t.script("POST", "/api/v1/tunnels/lease/f1/heartbeat", R"([{"status":500,"text":"no"}])"); },
         false, TunnelError::Kind::Api, "backend error status=500"},
        {"local app never healthy", [](TunnelsManagerTest&) {}, true, TunnelError::Kind::LocalApp, "health check failed: ",
         testing::closed_port()},
        {"public route never ready", [](TunnelsManagerTest& t) { t.app.reset(new testing::CannedServer("HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n")); },
         false, TunnelError::Kind::Dns, "public route not ready after 60s: http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the overrides of the previous case; without it the refused heartbeat of the
        // second case could also fail the third.
        testing::reset_scripts(base);
        lease("f1", "tok-f");
        c.arrange(*this);
        make();
        auto r = open(c.verify_local, true, std::nullopt, c.local_port);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().to_string();
        // Undone: no route, no registration, the lease released, nothing kept.
        EXPECT_TRUE(gateway->status().routes.empty());
        // Gateway and connector are carried over from case to case, so a route or registration
        // left behind by one failure would also show up in the next.
        EXPECT_TRUE(connector->leases().empty());
        EXPECT_EQ(requests_to("/api/v1/tunnels/lease/f1/release", testing::stub_log(base)).size(), 1u);
        EXPECT_TRUE(manager->open_leases().empty());
        env::unset("CLOUDFLARED_STUB_PLAN");
        // The last case replaces the app by one that answers 500; this puts a healthy one back.
        app.reset(new testing::CannedServer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    }
}

TEST_F(TunnelsManagerTest, AGatewayThatCannotStartFailsTheOpen) {
    int held = testing::listen_local();  // this process's own listener is never evicted
    // Replaced before make(), because options() copies the gateway's address and port. A manager
    // made earlier would keep a pointer to the destroyed gateway.
    gateway = std::make_unique<gw::TunnelGateway>(testing::local_port_of(held));
    lease("g1", "tok-g");
    make();
    auto r = open(false, false);
    ::close(held);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "gateway error: Address already in use");
    EXPECT_EQ(gateway->state(), tunnels::types::GatewayState::Error);
    // The lease is created before the gateway is started, so even this failure has a lease to give
    // back.
    EXPECT_EQ(requests_to("/api/v1/tunnels/lease/g1/release", testing::stub_log(base)).size(), 1u);
}

TEST_F(TunnelsManagerTest, CloseUndoesTheTunnelAndReportsAFailedRelease) {
    lease("c1", "tok-c");
    make();
    ASSERT_TRUE(open(false, false));
    // Empties the log, so that the release counted below is the one sent by close.
    testing::stub_log(base);
    ASSERT_TRUE(close("c1"));
    EXPECT_FALSE(manager->tunnel("c1"));
    EXPECT_TRUE(gateway->status().routes.empty());
    EXPECT_TRUE(connector->leases().empty());
    // The connector's last lease has gone, which arms the timer instead of stopping the child at
    // once.
    EXPECT_TRUE(connector->idle_timer_armed());
    EXPECT_EQ(connector->state(), ConnectorState::Connected);  // the connector stays until its idle time ends
    EXPECT_EQ(requests_to("/api/v1/tunnels/lease/c1/release", testing::stub_log(base)).size(), 1u);

    // A second close sends the release again; the service's refusal is the result.
    script("POST", "/api/v1/tunnels/lease/c1/release", R"([{"status":404}])");
    // The manager no longer knows c1 but still sends the release. A 404 becomes a lease error,
    // while another failure status, like the 500 below, becomes an API error that quotes the body.
    auto again = close("c1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "lease error: lease not found");
    script("POST", "/api/v1/tunnels/lease/c1/release", R"([{"status":500,"text":"down"}])");
    EXPECT_EQ(close("c1").error().to_string(),
              "tunnel API error: backend error status=500 Internal Server Error body=down");
}

TEST_F(TunnelsManagerTest, ConnectorTokensOfTwoLeases) {
    lease("a1", "tok-same");
    make();
    ASSERT_TRUE(open(false, false));
    const auto pid = *connector->status().pid;
    // A new lease with the same token: the connector compares tokens, not lease ids, so its
    // running child serves both.
    lease("a2", "tok-same");
    ASSERT_TRUE(open(false, false));
    EXPECT_EQ(*connector->status().pid, pid);  // reused
    EXPECT_EQ(connector->leases(), (std::set<std::string>{"a1", "a2"}));

    // Another token while both are open: refused, the two tunnels untouched.
    lease("b1", "tok-other");
    auto r = open(false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::Connector);
    EXPECT_NE(r.error().message().find("a1, a2"), std::string::npos) << r.error().message();
    EXPECT_EQ(*connector->status().pid, pid);
    EXPECT_EQ(gateway->status().routes.size(), 2u);
    // The conflict is found only after the service has granted b1, so that lease is released,
    // while the routes of a1 and a2 stay.
    EXPECT_EQ(requests_to("/api/v1/tunnels/lease/b1/release", testing::stub_log(base)).size(), 1u);
}

TEST_F(TunnelsManagerTest, TheProbeKeyIsTheContainerKeyAlone) {
    // The readiness request goes to an app of the test's, which records what it got.
    testing::CannedServer edge("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto o = options();
    // Only the readiness port is changed, so the probe goes to edge while the gateway still runs
    // as usual. These options have a gateway set, so make() keeps them.
    o.public_port = edge.port;
    lease("k1", "tok-k");
    make("acct-secret", o);
    ASSERT_TRUE(open(false, true));
    ASSERT_FALSE(edge.requests().empty());
    EXPECT_EQ(edge.requests()[0].find("acct-secret"), std::string::npos) << edge.requests()[0];
    EXPECT_EQ(edge.requests()[0].find("X-Orvex-Container-Authorization"), std::string::npos);
    EXPECT_TRUE(edge.requests()[0].starts_with("GET /t/k1/__orvex/ready HTTP/1.1")) << edge.requests()[0];

    // The token has to be the one of k1, which is still open; another one would be refused by the
    // connector before any probe.
    lease("k2", "tok-k");
    ASSERT_TRUE(open(false, true, "box-key"));
    EXPECT_NE(edge.requests().back().find("X-Orvex-Container-Authorization: Bearer box-key\r\n"), std::string::npos)
        << edge.requests().back();
    EXPECT_EQ(edge.requests().back().find("acct-secret"), std::string::npos);
}

TEST_F(TunnelsManagerTest, HeartbeatsFollowTheServicesPaceAndStopWhenTheLeaseIsGone) {
    // First answer (the open's own heartbeat): next in 5 s; the task's first: in an
    // hour. With the clock a hundred times fast: 50 ms, then 36 s.
    lease("h1", "tok-h", R"([{"json":{"next_heartbeat_seconds":5}}, {"json":{"next_heartbeat_seconds":3600}}])");
    make();
    auto opened = open(false, false);
    ASSERT_TRUE(opened) << opened.error().message();
    // This counter covers the heartbeat task alone: the one sent by open is not in it, though the
    // service sees both.
    ASSERT_TRUE(testing::eventually([&] { return manager->tunnel("h1")->heartbeats == 1; }));
    std::this_thread::sleep_for(400ms);  // a fixed 30 s pace would have sent three more by now
    // 400 ms are 40 s on the fast clock, far short of the 3600 s last asked for, so the count must
    // not have moved.
    EXPECT_EQ(manager->tunnel("h1")->heartbeats, 1u);
    EXPECT_TRUE(manager->tunnel("h1")->heartbeat_running);

    // A lease the service no longer knows: lost, said on stderr, no more heartbeats.
    lease("h2", "tok-h", R"([{"json":{"next_heartbeat_seconds":1}}, {"status":404}])");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(open(false, false));
    ASSERT_TRUE(testing::eventually([&] { return manager->tunnel("h2")->lost; }));
    // Waited for separately, because lost can be seen while the task is still finishing. Reading
    // stderr only after the task has ended ensures the message is complete.
    EXPECT_TRUE(testing::eventually([&] { return !manager->tunnel("h2")->heartbeat_running; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[TunnelManager] lease h2 is gone (heartbeat answered 404)"), std::string::npos) << err;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(manager->tunnel("h2")->heartbeats, 1u);
    // Two requests against a counter of 1: the open's own heartbeat, then the task's first, which
    // got the 404 and is counted too. The 100 ms before this would have held about ten more at the
    // 1 s pace.
    EXPECT_EQ(requests_to("/api/v1/tunnels/lease/h2/heartbeat", testing::stub_log(base)).size(), 2u);
}

TEST_F(TunnelsManagerTest, HeartbeatsReportWhatTheyMeasure) {
    // The child reports a connection, so the open succeeds, then exits with code 1. Its 0.4 s are
    // real time, since the fast clock applies only to the manager.
    env::set("CLOUDFLARED_STUB_PLAN",
             R"({"steps":[{"err":"INF Registered tunnel connection"},{"sleep":0.4},{"exit":1}]})");
    // At 1 s per heartbeat a report goes out about every 10 ms, so changes show up quickly in the
    // log.
    lease("m1", "tok-m", R"([{"json":{"next_heartbeat_seconds":1}}])");
    make();
    ASSERT_TRUE(open(false, false));
    // The connector's child ends and the app goes away; the next reports say so.
    ASSERT_TRUE(testing::eventually([&] { return connector->state() == ConnectorState::Error; }));
    app.reset();
    testing::stub_log(base);
    ASSERT_TRUE(testing::eventually([&] {
        auto beats = requests_to("/api/v1/tunnels/lease/m1/heartbeat", testing::stub_log(base));
        return !beats.empty() && test::parse(beats.back()["body"].get<std::string>())["local_ready"] == false;
    }));
    auto beats = requests_to("/api/v1/tunnels/lease/m1/heartbeat", testing::stub_log(base));
    // Emptied once more, so the report examined next was sent after the app was already seen to be
    // gone.
    testing::stub_log(base);
    ASSERT_TRUE(testing::eventually([&] {
        beats = requests_to("/api/v1/tunnels/lease/m1/heartbeat", testing::stub_log(base));
        return !beats.empty();
    }));
    auto sent = test::parse(beats.back()["body"].get<std::string>());
    EXPECT_EQ(sent["connected_to_edge"], false);
    EXPECT_EQ(sent["gateway_ready"], true);
    EXPECT_EQ(sent["local_ready"], false);
    // The text comes from the connector's own status, where the exit of its child is recorded.
    EXPECT_EQ(sent["last_error"], "cloudflared exited: exit status: 1");
}

TEST_F(TunnelsManagerTest, TheReadinessRequestGoesToTheAddressTheNameResolvedTo) {
    // The lease's host is known to the stand-in DNS server alone: only the pinned
    // address reaches the gateway's readiness path.
    testing::DnsStandIn dns(R"({"records": {"ready.test": {"A": ["127.0.0.1"]}}})");
    // Replaces the unreachable server set in SetUp, and must do so before the open resolves the
    // name.
    env::set("ORVEX_TUNNEL_DNS_SERVERS", dns.server());
    // With a proxy set, the request would go to the proxy instead of the pinned address, and the
    // test would no longer show which address was used.
    for (auto name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env::unset(name);
    // Written out instead of calling lease(), which has no way to pass a hostname.
    script("POST", "/api/v1/tunnels/lease", fmt::format(R"([{{"json":{}}}])", payload("r1", "tok-r", "ready.test")));
    script("POST", "/api/v1/tunnels/lease/r1/heartbeat", R"([{"json":{}}])");
    make();
    auto h = open(false, true);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->hostname, "ready.test");
    // A name that resolves nowhere: no pin, no answer, the wait runs out as a DNS error.
    script("POST", "/api/v1/tunnels/lease", fmt::format(R"([{{"json":{}}}])", payload("r2", "tok-r", "nowhere.test")));
    // The failed open below gives its lease back, so the release needs an answer.
    script("POST", "/api/v1/tunnels/lease/r2/release", R"([{"json":{}}])");
    auto r = open(false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::Dns);
    EXPECT_TRUE(r.error().message().starts_with(
        fmt::format("public route not ready after 60s: http://nowhere.test:{}/t/r2/__orvex/ready (", gateway->port())))
        << r.error().message();
}

TEST_F(TunnelsManagerTest, TheReadinessWaitFollowsNoRedirect) {
    // The lease's host redirects to another host that would answer 200: what counts is
    // the lease host's own answer, and the other host is never asked.
    testing::CannedServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    testing::CannedServer edge(fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/t/x/__orvex/ready\r\nContent-Length: 0\r\n\r\n",
        elsewhere.port));
    // verify_public_ready is called directly, without a manager; of the lease only the hostname
    // and the route prefix are filled in.
    tunnels::types::LeaseInfo lease;
    lease.hostname = "127.0.0.1";
    lease.route_prefix = "/t/x";
    auto o = options();
    o.public_port = edge.port;
    // Tried with and without a container key, since a redirect must not be followed in either
    // case. A 302 counts as not ready, so each round polls until the deadline and reports the last
    // status.
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("box-key")}) {
        auto r = run(mg::verify_public_ready(lease, key, o));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().ends_with("(status 302)")) << r.error().message();
    }
    EXPECT_FALSE(edge.requests().empty());
    EXPECT_TRUE(elsewhere.requests().empty());
    // A route prefix that a URL's path cannot take makes no readiness URL, and no request.
    const auto asked = edge.requests().size();
    // A lone 0xff byte is not valid UTF-8. The prefix is refused while the URL is built, which the
    // unchanged request count below confirms.
    lease.route_prefix = "/t/\xff";
    auto bad = run(mg::verify_public_ready(lease, std::nullopt, o));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), TunnelError::Kind::Dns);
    EXPECT_TRUE(bad.error().message().starts_with("invalid route prefix: ")) << bad.error().message();
    EXPECT_EQ(edge.requests().size(), asked);
}

TEST_F(TunnelsManagerTest, TheServicesLongLeaseValuesAreQuotedShortInTheReadinessTexts) {
    // A host name or route prefix of 5 MB from the service: each text that shows it
    // quotes its first 200 bytes and its length.
    testing::DnsStandIn dns(R"({"records": {}})");
    env::set("ORVEX_TUNNEL_DNS_SERVERS", dns.server());
    const std::size_t big = 5'000'000;
    struct Case {
        std::string hostname;
        std::string route_prefix;
        std::string starts;
        std::size_t length;  // of the value quoted
    };
    // The three bytes of "/t/" are taken off the filler, so the prefix is exactly 5,000,000 bytes
    // long.
    const std::string long_prefix = "/t/" + std::string(big - 3, 'p');
    // The first host is invalid because of its slash and is again exactly big bytes long; the
    // second prefix has one bad byte more. The third is valid, so the wait runs out and the whole
    // URL is quoted; its length depends on the port, hence the 0 as a mark to compute it below.
    const Case cases[] = {
        {std::string(big - 2, 'h') + "/x", "/t/a", "invalid public host name: \"hhh", big},
        {"nowhere.test", long_prefix + "\xff", "invalid route prefix: \"/t/ppp", big + 1},
        {"nowhere.test", long_prefix, "public route not ready after 60s: http://nowhere.test:", 0},
    };
    for (const auto& c : cases) {
        tunnels::types::LeaseInfo lease;
        lease.hostname = c.hostname;
        lease.route_prefix = c.route_prefix;
        auto r = run(mg::verify_public_ready(lease, std::nullopt, options()));
        ASSERT_FALSE(r);
        const std::string& text = r.error().message();
        EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 300);
        EXPECT_LT(text.size(), 1000u) << text.substr(0, 300);
        const std::size_t shown = c.length ? c.length : fmt::format(":{}", gateway->port()).size() + 19 + big +
                                                            std::string_view("/__orvex/ready").size();
        EXPECT_NE(text.find(fmt::format("... ({} bytes)", shown)), std::string::npos) << text.substr(0, 300);
    }
}

TEST(TunnelsManagerPace, HeartbeatPause) {
    // The service's value is used as it is from 1 to 3600 seconds and clamped outside that range.
    // Zero or a negative value gives 1 s, so a bad answer cannot make the task send without pause,
    // and 1,000,000 is cut to an hour.
    EXPECT_EQ(mg::heartbeat_pause(30), 30s);
    EXPECT_EQ(mg::heartbeat_pause(5), 5s);
    EXPECT_EQ(mg::heartbeat_pause(0), 1s);
    EXPECT_EQ(mg::heartbeat_pause(-1), 1s);
    EXPECT_EQ(mg::heartbeat_pause(1'000'000), 3600s);
}

TEST(TunnelsManagerDispatch, QuickTunnelHostNames) {
    EXPECT_EQ(tunnels::quick_tunnel_hostname("https://a.trycloudflare.com/"), "a.trycloudflare.com");
    EXPECT_EQ(tunnels::quick_tunnel_hostname("https://https://http://x//"), "x");
    EXPECT_EQ(tunnels::quick_tunnel_hostname("a.b"), "a.b");
}

}  // namespace
}  // namespace orvex
