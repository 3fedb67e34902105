// The local gateway as a real server on a free port: its own paths, routing and the
// rest of the path, forwarding (methods, headers both ways, redirects, bodies and their
// bounds), and its start (a port held by another process, by this one, evicted).
#include "core/tunnels/cloudflared.hpp"
#include "core/tunnels/forward.hpp"
#include "core/tunnels/gateway.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <vector>

namespace orvex {
namespace {

namespace gw = tunnels::gateway;
namespace cf = tunnels::cloudflared;
using testing::run;
using tunnels::types::GatewayState;

http::Response send(std::uint16_t port, std::string method, std::string target, http::HeaderList headers = {},
                    std::optional<std::string> body = std::nullopt) {
    http::TransportSettings s;
    s.use_proxy = false;
    s.max_redirects = 0;
    s.request_timeout = std::chrono::seconds(20);
    http::HttpTransport t(std::move(s));
    http::Request r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}{}", port, target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto a = run(t.send(std::move(r)));
    if (!a) throw std::runtime_error("request failed: " + a.error().message);
    return std::move(*a);
}

std::uint16_t stub_port() { return testing::stub().port1; }

// A gateway serving on a free port, with a route to the stand-in service.
struct TunnelsGatewayServer : ::testing::Test {
    static void SetUpTestSuite() {
        gateway = new gw::TunnelGateway(testing::closed_port());
        auto r = run(gateway->start(false));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    static void TearDownTestSuite() {
        delete gateway;
        gateway = nullptr;
    }
    void SetUp() override {
        testing::reset_scripts(testing::stub_base());
        // Both ports' logs emptied: the one stand-in serves every test of the program.
        testing::stub_log(testing::stub_base());
        testing::stub_log(testing::stub().base(2));
        for (const auto& r : gateway->status().routes) gateway->remove_route(r.prefix);
    }
    std::uint16_t port() const { return gateway->port(); }
    json::Value last_request() {
        auto log = testing::stub_log(testing::stub_base());
        EXPECT_EQ(log.size(), 1u) << json::dump(log);
        return log.empty() ? json::Value() : log.back();
    }
    static inline gw::TunnelGateway* gateway = nullptr;
};

TEST_F(TunnelsGatewayServer, HealthPathWinsOverEveryRoute) {
    for (auto method : {"GET", "POST", "DELETE", "PURGE"}) {
        auto a = send(port(), method, "/__orvex/gateway/health?x=1");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, gw::health_body);
        EXPECT_EQ(a.header("content-type"), "application/json");
    }
    gateway->add_route("", "127.0.0.1", stub_port());
    EXPECT_EQ(send(port(), "GET", "/__orvex/gateway/health").body, gw::health_body);
    EXPECT_TRUE(testing::stub_log(testing::stub_base()).empty());
    // With a trailing "/" it is a path like any other (the stand-in has no such route).
    auto routed = send(port(), "GET", "/__orvex/gateway/health/");
    EXPECT_EQ(routed.status, 404);
    EXPECT_EQ(routed.body, "no such route");
}

TEST_F(TunnelsGatewayServer, ReadinessOfARoute) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());  // the stand-in's root answers 404
    auto ready = send(port(), "GET", "/t/a/__orvex/ready");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, fmt::format(R"({{"status":"ok","route":"/t/a","target":"127.0.0.1:{}"}})", stub_port()));
    EXPECT_EQ(last_request()["path"], "/");  // the probe asks the app's root
    EXPECT_EQ(send(port(), "GET", "/t/a/__orvex/ready/__orvex/ready").status, 200);
    testing::stub_log(testing::stub_base());

    testing::CannedServer failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    gateway->add_route("/t/down", "127.0.0.1", failing.port);
    gateway->add_route("/t/closed", "127.0.0.1", testing::closed_port());
    for (auto path : {"/t/down/__orvex/ready", "/t/closed/__orvex/ready"}) {
        auto a = send(port(), "GET", path);
        EXPECT_EQ(a.status, 503) << path;
        EXPECT_EQ(a.body, gw::unreachable_body);
    }
    for (auto path : {"/__orvex/ready", "/t/b/__orvex/ready", "/t/a/x/__orvex/ready"}) {
        auto a = send(port(), "GET", path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, gw::route_not_found_body) << path;
    }
    gateway->add_route("", "127.0.0.1", stub_port());
    EXPECT_EQ(send(port(), "GET", "/__orvex/ready").status, 200);
    // A prefix that JSON would need escaped stays valid JSON.
    EXPECT_EQ(gw::route_ready_body("/t/\"q\"", "h", 1), R"({"status":"ok","route":"/t/\"q\"","target":"h:1"})");
}

TEST_F(TunnelsGatewayServer, RoutingAndTheRestOfThePath) {
    gateway->add_route("/t/abc", "127.0.0.1", stub_port());
    struct Case {
        std::string_view sent;
        std::string_view target;  // as the app received it
    };
    const Case cases[] = {
        {"/t/abc", "/"},
        {"/t/abc/x?y=1", "/x?y=1"},
        {"/t/abcdef", "/def"},
        {"/t/abc?", "/?"},
        {"/t/abc/@169.254.169.254/x", "/@169.254.169.254/x"},
        {"/t/abc@169.254.169.254/x", "/@169.254.169.254/x"},
    };
    for (const auto& c : cases) {
        send(port(), "GET", std::string(c.sent));
        auto r = last_request();
        EXPECT_EQ(r["target"], c.target) << c.sent;
        EXPECT_EQ(r["server_port"], stub_port()) << c.sent;
    }
    // The request line the app gets, byte for byte: its own path, never another authority.
    testing::CannedServer raw("HTTP/1.1 204 No Content\r\n\r\n");
    gateway->add_route("/t/raw", "127.0.0.1", raw.port);
    send(port(), "GET", "/t/raw//evil.example/p");
    send(port(), "GET", "/t/raw/a%2Fb?q=%20");
    auto heads = raw.requests();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("GET //evil.example/p HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", port())), std::string::npos) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET /a%2Fb?q=%20 HTTP/1.1\r\n")) << heads[1];

    auto none = send(port(), "GET", "/t/ab");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, gw::no_route_body);
    // The longest prefix that begins the path wins.
    gateway->add_route("/t/abc/deep", "127.0.0.1", testing::stub().port2);
    send(port(), "GET", "/t/abc/deep/echo");
    auto log2 = testing::stub_log(testing::stub().base(2));
    ASSERT_EQ(log2.size(), 1u);
    EXPECT_EQ(log2[0]["path"], "/echo");

    gateway->add_route("/t/closed", "127.0.0.1", testing::closed_port());
    auto bad = send(port(), "GET", "/t/closed/x");
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.body, gw::bad_gateway_body);
}

TEST_F(TunnelsGatewayServer, RequestsPassWithTheirMethodHeadersAndBody) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    auto a = send(port(), "PURGE", "/t/a/echo/p",
                  {{"Host", "public.tunnels.test"}, {"X-Two", "1"}, {"x-two", "2"}, {"TE", "trailers"},
                   {"Keep-Alive", "timeout=5"}, {"Upgrade", "h2c"}, {"Proxy-Authorization", "Basic eA=="},
                   {"Trailers", "x"}, {"Content-Type", "text/plain"}},
                  "body bytes");
    EXPECT_EQ(a.status, 200);
    auto rec = test::parse(a.body);
    EXPECT_EQ(rec["method"], "PURGE");
    EXPECT_EQ(rec["body"], "body bytes");
    EXPECT_EQ(testing::header_values(rec, "host"), std::vector<std::string>{"public.tunnels.test"});
    EXPECT_EQ(testing::header_values(rec, "x-two"), (std::vector<std::string>{"1", "2"}));
    for (auto hop : {"te", "keep-alive", "upgrade", "proxy-authorization", "trailers", "transfer-encoding"})
        EXPECT_TRUE(testing::header_values(rec, hop).empty()) << hop;

    // A chunked body arrives whole, without the framing header; "connection" goes too.
    const std::string raw = "POST /t/a/echo/chunked HTTP/1.1\r\nHost: x\r\nConnection: close, X-Custom\r\n"
                            "Transfer-Encoding: chunked\r\nX-Custom: kept\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
    const std::string got = testing::exchange(port(), raw);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    auto body = test::parse(got.substr(got.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["body"], "abcdefg");
    EXPECT_TRUE(testing::header_values(body, "connection").empty());
    EXPECT_TRUE(testing::header_values(body, "transfer-encoding").empty());
}

TEST_F(TunnelsGatewayServer, AnswersPassReframed) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    // A chunked answer reaches the client with a length of the gateway's own.
    const std::string got = testing::exchange(port(), "GET /t/a/stream?chunks=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    const std::string head = got.substr(0, got.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 21"), std::string::npos) << head;
    EXPECT_TRUE(got.ends_with("chunk0\nchunk1\nchunk2\n"));

    // The app's own headers pass, its "connection" among them.
    testing::CannedServer closing(
        "HTTP/1.1 201 Created\r\nConnection: close\r\nX-App: 1\r\nContent-Length: 2\r\n\r\nok");
    gateway->add_route("/t/c", "127.0.0.1", closing.port);
    auto a = send(port(), "GET", "/t/c/");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_EQ(a.header("x-app"), "1");
    EXPECT_EQ(a.body, "ok");

    // An answer cut short is no answer: 502, never a truncated body with the app's status.
    testing::CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    gateway->add_route("/t/cut", "127.0.0.1", cut.port);
    auto c = send(port(), "GET", "/t/cut/x");
    EXPECT_EQ(c.status, 502);
    EXPECT_EQ(c.body, gw::bad_gateway_body);

    // HEAD: the app's length, no body.
    const std::string head_answer = testing::exchange(port(), "HEAD /t/a/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head_answer.starts_with("HTTP/1.1 200")) << head_answer;
    EXPECT_TRUE(head_answer.ends_with("\r\n\r\n")) << head_answer;
    const std::string own_head =
        testing::exchange(port(), "HEAD /__orvex/gateway/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(own_head.find(fmt::format("Content-Length: {}\r\n", gw::health_body.size())), std::string::npos) << own_head;
    EXPECT_TRUE(own_head.ends_with("\r\n\r\n")) << own_head;
}

TEST_F(TunnelsGatewayServer, RedirectsOnlyOnTheAppsOwnOrigin) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    auto a = send(port(), "POST", "/t/a/redirect?code=307&to=/echo/final", {}, "keep");
    EXPECT_EQ(a.status, 200);
    auto rec = test::parse(a.body);
    EXPECT_EQ(rec["path"], "/echo/final");
    EXPECT_EQ(rec["body"], "keep");
    EXPECT_EQ(send(port(), "GET", "/t/a/hops?n=10").status, 200);
    EXPECT_EQ(send(port(), "GET", "/t/a/hops?n=11").status, 502);
    // Another origin: handed back as it came, and that origin never asked.
    const std::string away = testing::stub().base(2) + "/echo/stolen";
    auto b = send(port(), "GET", "/t/a/redirect?to=" + away);
    EXPECT_EQ(b.status, 302);
    EXPECT_EQ(b.header("location"), away);
    EXPECT_TRUE(testing::stub_log(testing::stub().base(2)).empty());
}

TEST_F(TunnelsGatewayServer, BodiesAreBounded) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    // A declared length beyond the bound is refused before the body comes.
    const std::string got = testing::exchange(
        port(), fmt::format("POST /t/a/echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\nxx", tunnels::forward::max_body_bytes + 1));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_NE(got.find(gw::too_large_body), std::string::npos);
    // An answer beyond the bound.
    auto big = send(port(), "GET", "/t/a/stream?chunks=65&size=1048577");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, gw::too_large_body);
    EXPECT_TRUE(testing::stub_log(testing::stub_base()).size() == 1u);  // only the stream was asked for
}

TEST_F(TunnelsGatewayServer, ExpectContinueAndUnreadableBodies) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    int fd = testing::connect_local(port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "POST /t/a/echo/e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto cont = testing::read_until(fd, testing::has_head);
    EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
    testing::send_all(fd, "hello");
    auto rest = testing::read_until(fd, [](const std::string& s) { return s.find("\"hello\"") != std::string::npos; });
    ::close(fd);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest;
    auto rec = last_request();
    EXPECT_TRUE(testing::header_values(rec, "expect").empty());

    // A body that never comes whole: the connection closes, nothing reaches the app.
    int fd2 = testing::connect_local(port());
    testing::send_all(fd2, "POST /t/a/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b");
    ::shutdown(fd2, SHUT_WR);
    auto none = testing::read_until(fd2, [](const std::string&) { return false; });
    ::close(fd2);
    EXPECT_EQ(none, "");
    EXPECT_TRUE(testing::stub_log(testing::stub_base()).empty());
}

TEST_F(TunnelsGatewayServer, KeepAliveServesRequestsOneAfterTheOther) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    int fd = testing::connect_local(port());
    for (int i = 0; i < 3; ++i) {
        testing::send_all(fd, fmt::format("GET /t/a/echo/{} HTTP/1.1\r\nHost: x\r\n\r\n", i));
        auto got = testing::read_until(fd, [&](const std::string& s) { return s.find(fmt::format("/echo/{}\"", i)) != std::string::npos && s.ends_with("}"); });
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    }
    ::close(fd);
}

TEST_F(TunnelsGatewayServer, TargetsReachTheAppWithTheirExactBytesOrNotAtAll) {
    testing::CannedServer app("HTTP/1.1 204 No Content\r\n\r\n");
    gateway->add_route("/t/raw", "127.0.0.1", app.port);
    struct Case {
        std::string_view sent;     // the request target, as the client wrote it
        std::string_view arrived;  // the app's request target; empty: refused with 400
    };
    const Case cases[] = {
        // Bytes a URL cannot carry as they are become escapes of the same bytes.
        {"/t/raw/items/5\xff", "/items/5%FF"},
        {"/t/raw/pay?to=x\xff", "/pay?to=x%FF"},
        {"/t/raw/\x80\xfe\xc3\xa9?\xc3\xa9=\x80&b=\xff", "/%80%FE%C3%A9?%C3%A9=%80&b=%FF"},
        {"/t/raw/a#b?c#d", "/a%23b?c%23d"},
        {"/t/raw/q\"<>`{}?\"<>`{}", "/q%22%3C%3E%60%7B%7D?%22%3C%3E`{}"},
        // Everything else as it came: no other authority, no dot segment resolved,
        // "\" left to the app, no query dropped.
        {"/t/raw//evil", "//evil"},
        {"/t/raw//evil.example/p?x", "//evil.example/p?x"},
        {"/t/raw/@h", "/@h"},
        {"/t/raw@h/x", "/@h/x"},
        {"/t/raw/%2e%2e/secret", "/%2e%2e/secret"},
        {"/t/raw/%2E%2E%2Fsecret", "/%2E%2E%2Fsecret"},
        {"/t/raw/x/../y", "/x/../y"},
        {"/t/raw/../../etc/passwd", "/../../etc/passwd"},
        {"/t/raw/./x/.", "/./x/."},
        {"/t/raw/a\\b\\..\\c", "/a\\b\\..\\c"},
        {"/t/raw/x?", "/x?"},
        {"/t/raw?q=1&q=2", "/?q=1&q=2"},
        {"/t/raw/%zz%?a=%%", "/%zz%?a=%%"},
        // The absolute form is served by its path.
        {"http://public.example/t/raw/x?q=1", "/x?q=1"},
        {"HTTP://public.example:8443/t/raw", "/"},
        {"http://u@public.example/t/raw//evil", "//evil"},
        // Neither the origin nor the absolute form: 400, and the app gets nothing.
        {"@h", ""},
        {"@h/t/raw/x", ""},
        {"*", ""},
        {"public.example:443", ""},
        {"t/raw/x", ""},
        {"http:/t/raw/x", ""},
        {"http:///t/raw/x", ""},
        {"http://h#/t/raw/x", ""},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        const std::string got = testing::exchange(
            port(), fmt::format("GET {} HTTP/1.1\r\nHost: public.example\r\nConnection: close\r\n\r\n", c.sent));
        auto heads = app.requests();
        if (c.arrived.empty()) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << c.sent << ": " << got;
            EXPECT_TRUE(got.ends_with(gw::bad_request_body)) << c.sent << ": " << got;
            EXPECT_EQ(heads.size(), seen) << c.sent << " reached the app";
            continue;
        }
        EXPECT_TRUE(got.starts_with("HTTP/1.1 204")) << c.sent << ": " << got;
        ASSERT_EQ(heads.size(), seen + 1) << c.sent;
        EXPECT_TRUE(heads[seen].starts_with(fmt::format("GET {} HTTP/1.1\r\n", c.arrived))) << c.sent << ": " << heads[seen];
        EXPECT_NE(heads[seen].find("\r\nHost: public.example\r\n"), std::string::npos) << heads[seen];
        seen = heads.size();
    }
    // The gateway's own paths in the absolute form.
    const std::string health = testing::exchange(
        port(), "GET http://h/__orvex/gateway/health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200") && health.ends_with(gw::health_body)) << health;
}

TEST_F(TunnelsGatewayServer, HeadAndEmptyGetGoWithoutABody) {
    gateway->add_route("/t/a", "127.0.0.1", stub_port());
    // The app answers a HEAD with the length of its body and no body: the answer is
    // handed back at once, whether or not the HEAD declared an empty body.
    for (std::string_view declared : {"", "Content-Length: 0\r\n"}) {
        const std::string got = testing::exchange(
            port(), fmt::format("HEAD /t/a/echo/h HTTP/1.1\r\nHost: x\r\n{}Connection: close\r\n\r\n", declared),
            std::chrono::seconds(20));
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << declared << ": " << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
        EXPECT_NE(got.find("Content-Length: "), std::string::npos) << got;
        auto rec = last_request();
        EXPECT_EQ(rec["method"], "HEAD");
        EXPECT_EQ(rec["body"], "");
        EXPECT_EQ(testing::header_values(rec, "content-length").size(), declared.empty() ? 0u : 1u) << declared;
    }
    // A body that came with a HEAD stays here, and so does its length.
    const std::string with_body = testing::exchange(
        port(), "HEAD /t/a/echo/h HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        std::chrono::seconds(20));
    ASSERT_TRUE(with_body.starts_with("HTTP/1.1 200")) << with_body;
    auto rec = last_request();
    EXPECT_EQ(rec["body"], "");
    EXPECT_TRUE(testing::header_values(rec, "content-length").empty());
    // A GET with an empty body goes without one; its declared length passes.
    testing::CannedServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    gateway->add_route("/t/raw", "127.0.0.1", raw.port);
    const std::string get = testing::exchange(
        port(), "GET /t/raw/g HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(20));
    ASSERT_TRUE(get.starts_with("HTTP/1.1 200") && get.ends_with("ok")) << get;
    auto heads = raw.requests();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET /g HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nContent-Length: 0\r\n"), std::string::npos) << heads[0];
}

TEST_F(TunnelsGatewayServer, TheReadinessProbeFollowsNoRedirect) {
    // The app's root redirects to another host, whose root fails: what counts is the
    // app's own answer (below 500: ready), and the other host is never asked.
    testing::CannedServer elsewhere("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    testing::CannedServer app(fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/\r\nContent-Length: 0\r\n\r\n", elsewhere.port));
    gateway->add_route("/t/r", "127.0.0.1", app.port);
    auto a = send(port(), "GET", "/t/r/__orvex/ready");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(app.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    // The same holds for the probe the heartbeat uses.
    EXPECT_TRUE(run(gateway->probe("127.0.0.1", app.port)));
    EXPECT_TRUE(elsewhere.requests().empty());
}

// A gateway with small bounds: 4 connections, 4 MiB of bodies, and (started with
// `io_timeout`) a short time without progress.
struct TunnelsGatewayBounds : ::testing::Test {
    static constexpr std::size_t budget = std::size_t(4) << 20;
    void SetUp() override { start(std::chrono::seconds(60)); }
    void start(std::chrono::milliseconds io_timeout, std::size_t body_bytes = budget) {
        gw::GatewayLimits limits;
        limits.connections = 4;
        limits.body_bytes = body_bytes;
        limits.io_timeout = io_timeout;
        gateway.reset();
        gateway = std::make_unique<gw::TunnelGateway>(testing::closed_port(), limits);
        auto r = run(gateway->start(false));
        ASSERT_TRUE(r) << r.error().to_string();
        gateway->add_route("/t/a", "127.0.0.1", stub_port());
        testing::reset_scripts(testing::stub_base());
        testing::stub_log(testing::stub_base());
    }
    std::uint16_t port() const { return gateway->port(); }
    // A connection that has sent the head of a request declaring `length` bytes of body
    // and has been told to go on (so the gateway holds them); -1 when refused.
    int holding(std::size_t length) {
        int fd = testing::connect_local(port());
        testing::send_all(fd, fmt::format("POST /t/a/status/200 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                          "Content-Length: {}\r\n\r\n",
                                          length));
        auto cont = testing::read_until(fd, testing::has_head);
        EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
        return fd;
    }
    std::unique_ptr<gw::TunnelGateway> gateway;
};

bool refused_busy(const std::string& got) {
    return got.starts_with("HTTP/1.1 503") && got.find("\r\nConnection: close\r\n") != std::string::npos &&
           got.ends_with(gw::busy_body);
}

TEST_F(TunnelsGatewayBounds, ConnectionsBeyondTheBoundAreRefusedAnd503) {
    std::vector<int> served;
    for (int i = 0; i < 4; ++i) {
        int fd = testing::connect_local(port());
        testing::send_all(fd, fmt::format("GET /t/a/echo/{} HTTP/1.1\r\nHost: x\r\n\r\n", i));
        auto got = testing::read_until(fd, [&](const std::string& s) { return s.ends_with("}"); });
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        served.push_back(fd);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string got = testing::exchange(port(), "GET /t/a/echo/x HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(refused_busy(got)) << got;
    }
    // Those served go on being served; one that goes makes room for the next.
    testing::send_all(served[0], "GET /t/a/echo/again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(testing::read_until(served[0], [](const std::string& s) { return s.ends_with("}"); }).starts_with("HTTP/1.1 200"));
    ::close(served.back());
    served.pop_back();
    EXPECT_TRUE(testing::eventually([&] {
        return testing::exchange(port(), "GET /t/a/echo/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            .starts_with("HTTP/1.1 200");
    }));
    for (int fd : served) ::close(fd);
    auto log = testing::stub_log(testing::stub_base());
    for (const auto& r : log) EXPECT_NE(r["path"], "/echo/x");  // a refused request reached nothing
}

TEST_F(TunnelsGatewayBounds, BodiesBeyondTheSumAre503) {
    testing::stub_log(testing::stub_base());
    int a = holding(3'000'000);
    // A declared length beyond what is left: refused before its body comes.
    int b = testing::connect_local(port());
    testing::send_all(b, "POST /t/a/echo/b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1300000\r\n\r\n");
    const std::string got_b = testing::read_until(b, [](const std::string&) { return false; });
    ::close(b);
    EXPECT_TRUE(refused_busy(got_b)) << got_b;
    // A chunked body, refused as it grows beyond it.
    int c = testing::connect_local(port());
    testing::send_all(c, "POST /t/a/echo/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 100000, std::string(100000, 'c'));
    for (int i = 0; i < 13; ++i) testing::send_all(c, chunk);
    const std::string got_c = testing::read_until(c, [](const std::string&) { return false; });
    ::close(c);
    EXPECT_TRUE(refused_busy(got_c)) << got_c.substr(0, 200);
    // Answers too: one growing beyond it, one that announces a length beyond it.
    auto grown = send(port(), "GET", "/t/a/stream?chunks=13&size=100000");
    EXPECT_EQ(grown.status, 503);
    EXPECT_TRUE(grown.body == gw::busy_body) << grown.body.size();
    testing::CannedServer big("HTTP/1.1 200 OK\r\nContent-Length: 1300000\r\n\r\n" + std::string(1'300'000, 'b'));
    gateway->add_route("/t/big", "127.0.0.1", big.port);
    auto announced = send(port(), "GET", "/t/big/x");
    EXPECT_EQ(announced.status, 503);
    EXPECT_TRUE(announced.body == gw::busy_body) << announced.body.size();
    // The request that holds the bytes goes through whole.
    testing::send_all(a, std::string(3'000'000, 'a'));
    const std::string got_a = testing::read_until(a, testing::has_head);
    ::close(a);
    EXPECT_TRUE(got_a.starts_with("HTTP/1.1 200")) << got_a;
    auto log = testing::stub_log(testing::stub_base());
    ASSERT_EQ(log.size(), 2u) << json::dump(log).substr(0, 500);  // the stream, then a's request
    EXPECT_EQ(log[1]["path"], "/status/200");
    EXPECT_EQ(log[1]["body"].get<std::string>().size(), 3'000'000u);
    // Once it is done, its bytes are free again.
    auto after = send(port(), "GET", "/t/a/stream?chunks=13&size=100000");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body.size(), 1'300'000u);
    // (An answer's bytes are given back once its last write has completed, which is just
    // after the client may have read them.)
    EXPECT_TRUE(testing::eventually(
        [&] { return send(port(), "POST", "/t/a/status/200", {}, std::string(4'000'000, 'x')).status == 200; }));
}

TEST_F(TunnelsGatewayBounds, ABodyOrAnAnswerThatStallsIsCut) {
    start(std::chrono::seconds(1), std::size_t(32) << 20);
    // A body that stops coming: the connection is cut, and its bytes are free again.
    int a = testing::connect_local(port());
    testing::send_all(a, "POST /t/a/echo/stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 32000000\r\n\r\nonly ten b");
    const auto started = std::chrono::steady_clock::now();
    const std::string none = testing::read_until(a, [](const std::string&) { return false; }, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(a);
    EXPECT_EQ(none, "");
    EXPECT_LT(took, std::chrono::seconds(20));  // cut (after about 1 s), not left waiting
    auto full = send(port(), "POST", "/t/a/status/200", {}, std::string(32'000'000, 'x'));
    EXPECT_EQ(full.status, 200);

    // A client that stops reading its answer (more than the sockets' buffers take): cut
    // too.
    int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(h, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::size_t answer = 20'000'000;
    testing::send_all(h, "GET /t/a/stream?chunks=200&size=100000 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Its answer is on its way (held whole by the gateway) ...
    std::string got = testing::read_until(h, testing::has_head, std::chrono::seconds(20));
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    // ... and while it is held, another as large does not fit; once it is cut, it does.
    EXPECT_TRUE(testing::eventually(
        [&] { return send(port(), "GET", "/t/a/stream?chunks=200&size=100000").status == 200; },
        std::chrono::seconds(30)));
    got += testing::read_until(h, [](const std::string&) { return false; }, std::chrono::seconds(20));
    ::close(h);
    EXPECT_LT(got.size(), answer);  // it was cut before the end
}

TEST(TunnelsGatewayRoutes, TableOperations) {
    gw::TunnelGateway g(testing::closed_port());
    g.add_route("/t/a", "h1", 1);
    g.add_route("/t/a", "h2", 2);
    g.add_route("", "h0", 3);
    EXPECT_FALSE(g.remove_route("/t/none"));
    auto st = g.status();
    EXPECT_EQ(st.state, GatewayState::Stopped);
    ASSERT_EQ(st.routes.size(), 2u);
    EXPECT_EQ(st.routes[1].host, "h2");
    EXPECT_TRUE(g.remove_route("/t/a"));
    EXPECT_FALSE(g.remove_route("/t/a"));
    EXPECT_EQ(gw::ready_prefix("/t/a/__orvex/ready/__orvex/ready"), "/t/a");
    EXPECT_EQ(gw::ready_prefix("/__orvex/ready"), "");
    EXPECT_EQ(gw::rest_path("/t/abc", "/t/abc"), "/");
    EXPECT_EQ(gw::rest_path("/t/abcdef", "/t/abc"), "/def");
    EXPECT_EQ(gw::rest_path("/t/abc/x", "/t/abc"), "/x");
}

// A listener in a child process: python3 holding 127.0.0.1:port until it is ended.
cf::ManagedProcess hold_port(std::uint16_t port) {
    const std::string code = fmt::format(
        "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1',{}))\ns.listen(8)\nprint('ready',flush=True)\ntime.sleep(60)\n",
        port);
    auto p = run(cf::spawn_process({"python3", "-c", code}));
    if (!p) throw std::runtime_error(p.error().to_string());
    if (!testing::eventually([&] { return !p->logs->lines().empty(); }, std::chrono::seconds(60)))
        throw std::runtime_error("the listener never said it was ready");
    return std::move(*p);
}

TEST(TunnelsGatewayStart, APortHeldByAnotherProcess) {
    const std::uint16_t port = testing::closed_port();
    auto holder = hold_port(port);
    gw::TunnelGateway g(port);
    auto refused = run(g.start(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), fmt::format("gateway error: gateway port {} in use", port));
    EXPECT_EQ(g.status().state, GatewayState::Error);
    EXPECT_EQ(g.status().error, fmt::format("port {} in use", port));
    EXPECT_FALSE(holder.child->try_wait().value());  // untouched

    // Evicted: the holder ends, the gateway serves.
    auto started = run(g.start(true));
    ASSERT_TRUE(started) << started.error().to_string();
    auto ended = run(holder.child->wait());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code(), -15);  // SIGTERM was enough
    EXPECT_EQ(g.state(), GatewayState::Running);
    EXPECT_EQ(send(port, "GET", "/__orvex/gateway/health").status, 200);
    // Running: a start binds nothing anew.
    EXPECT_TRUE(run(g.start(false)));
}

TEST(TunnelsGatewayStart, APortHeldByThisProcessIsNeverEvicted) {
    int held = testing::listen_local();
    const std::uint16_t port = testing::local_port_of(held);
    gw::TunnelGateway g(port);
    auto r = run(g.start(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tunnels::TunnelError::Kind::Gateway);
    EXPECT_EQ(r.error().message(), "Address already in use");
    // Reported, never left starting.
    EXPECT_EQ(g.status().state, GatewayState::Error);
    EXPECT_EQ(g.status().error, "Address already in use");
    // This process's own listener still accepts.
    int c = testing::connect_local(port);
    EXPECT_GE(c, 0);
    ::close(c);
    ::close(held);
    // Freed: the next start begins again and binds.
    ASSERT_TRUE(run(g.start(false)));
    EXPECT_EQ(g.state(), GatewayState::Running);
}

}  // namespace
}  // namespace orvex
