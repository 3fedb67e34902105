// The rules of requests handed on to the local app: the URL from parts (no text of a
// request can name another host), the redirects that stay on the local origin, hop-by-hop
// headers, no proxy, and the bounded bodies; against the stand-in service as local app.
#include "core/env.hpp"
#include "core/tunnels/forward.hpp"
#include "core/url.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvex {
namespace {

namespace fw = tunnels::forward;
using testing::run;

fw::LocalOrigin stub_origin(int which = 1) {
    return {"127.0.0.1", which == 1 ? testing::stub().port1 : testing::stub().port2};
}

TEST(GatewayForwardUrl, BuiltFromPartsTheAuthorityNeverMoves) {
    const fw::LocalOrigin o{"127.0.0.1", 9000};
    struct Case {
        std::string_view path;
        std::optional<std::string_view> query;
        std::string_view url;
    };
    const Case cases[] = {
        {"/", std::nullopt, "http://127.0.0.1:9000/"},
        {"/x", "y=1", "http://127.0.0.1:9000/x?y=1"},
        {"/x", "", "http://127.0.0.1:9000/x?"},
        {"/@169.254.169.254/x", std::nullopt, "http://127.0.0.1:9000/@169.254.169.254/x"},
        {"//169.254.169.254/x", std::nullopt, "http://127.0.0.1:9000//169.254.169.254/x"},
        {"/\\169.254.169.254/x", std::nullopt, "http://127.0.0.1:9000//169.254.169.254/x"},
        {"/a b#c\"<>", std::nullopt, "http://127.0.0.1:9000/a%20b%23c%22%3C%3E"},
        {"/a/../../b/./c", std::nullopt, "http://127.0.0.1:9000/b/c"},
        {"/p", "q=#frag", "http://127.0.0.1:9000/p?q=%23frag"},
        {"/%2e%2E/x", std::nullopt, "http://127.0.0.1:9000/x"},
    };
    for (const auto& c : cases) {
        auto u = fw::local_url(o, c.path, c.query);
        ASSERT_TRUE(u) << c.path << ": " << u.error();
        EXPECT_EQ(*u, c.url) << c.path;
        auto parsed = url::Url::parse(*u);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->host_and_port(), "127.0.0.1:9000") << c.path;
        EXPECT_FALSE(parsed->fragment()) << c.path;
    }
    // A path that does not begin with "/" is refused, whatever follows.
    for (std::string_view bad : {"", "@169.254.169.254/x", "x", "http://evil/", "?q"})
        EXPECT_FALSE(fw::local_url(o, bad, std::nullopt)) << bad;
}

TEST(GatewayForwardUrl, LocalHostForms) {
    EXPECT_EQ(fw::local_url({"localhost", 80}, "/a", std::nullopt).value(), "http://localhost/a");
    EXPECT_EQ(fw::local_url({"::1", 8080}, "/a", std::nullopt).value(), "http://[::1]:8080/a");
    EXPECT_EQ(fw::local_url({"[::1]", 8080}, "/a", std::nullopt).value(), "http://[::1]:8080/a");
    EXPECT_EQ(fw::origin_text({"LocalHost", 81}).value(), "http://localhost:81");
    for (std::string_view host : {"", "127.0.0.1:80", "user@127.0.0.1", "h/x", "h?x", "h#x", "a b", "[evil]"})
        EXPECT_FALSE(fw::local_url({std::string(host), 80}, "/", std::nullopt)) << host;
}

TEST(GatewayForwardUrl, SplitTarget) {
    auto t = fw::split_target("/a/b?x=1?y");
    EXPECT_EQ(t.path, "/a/b");
    EXPECT_EQ(t.query, "x=1?y");
    EXPECT_EQ(fw::split_target("/a").query, std::nullopt);
    EXPECT_EQ(fw::split_target("/a?").query, "");
}

TEST(GatewayForwardRedirect, FollowedOnlyOnTheLocalOrigin) {
    const fw::LocalOrigin o{"127.0.0.1", 9000};
    const std::string cur = "http://127.0.0.1:9000/a/b?q";
    auto loc = [](std::string v) { return http::HeaderMap{{"location", std::move(v)}}; };
    EXPECT_EQ(fw::same_origin_redirect(o, cur, 302, loc("/c")), "http://127.0.0.1:9000/c");
    EXPECT_EQ(fw::same_origin_redirect(o, cur, 301, loc("d?x=1#f")), "http://127.0.0.1:9000/a/d?x=1");
    EXPECT_EQ(fw::same_origin_redirect(o, cur, 308, loc("http://127.0.0.1:9000/e")), "http://127.0.0.1:9000/e");
    for (std::uint16_t s : {303, 307}) EXPECT_TRUE(fw::same_origin_redirect(o, cur, s, loc("/c")));
    // Another origin, another scheme, credentials, or a status that is no redirect.
    for (std::string v : {"http://localhost:9000/c", "https://127.0.0.1:9000/c", "//127.0.0.1:9001/c",
                          "http://169.254.169.254/latest", "//evil.example/x", "http://u:p@127.0.0.1:9000/c",
                          "http://[", "file:///etc/passwd"})
        EXPECT_FALSE(fw::same_origin_redirect(o, cur, 302, loc(v))) << v;
    EXPECT_FALSE(fw::same_origin_redirect(o, cur, 300, loc("/c")));
    EXPECT_FALSE(fw::same_origin_redirect(o, cur, 200, loc("/c")));
    EXPECT_FALSE(fw::same_origin_redirect(o, cur, 302, {}));
}

TEST(GatewayForwardRules, HopByHopAndBounds) {
    for (std::string_view n : {"connection", "Keep-Alive", "PROXY-AUTHENTICATE", "proxy-authorization", "te", "Trailers",
                               "transfer-encoding", "Upgrade"})
        EXPECT_TRUE(fw::is_hop_by_hop(n)) << n;
    for (std::string_view n : {"host", "content-length", "trailer", "tes", "x-connection", "proxy-connection2", ""})
        EXPECT_FALSE(fw::is_hop_by_hop(n)) << n;

    std::string body = "ab";
    EXPECT_TRUE(fw::append_bounded(body, "cd", 4));
    EXPECT_FALSE(fw::append_bounded(body, "e", 4));
    EXPECT_EQ(body, "abcd");
    EXPECT_TRUE(fw::append_bounded(body, "", 4));
    EXPECT_EQ(fw::max_body_bytes, 64u * 1024 * 1024);
}

// ---------------------------------------------------------------- against a local app

struct Answer {
    std::uint16_t status = 0;
    http::HeaderMap headers;
    std::string body;
};

fw::Result<Answer> send_whole(fw::LocalRequest req, const fw::LocalOrigin& o = stub_origin(),
                              std::size_t answer_limit = fw::max_body_bytes, std::size_t request_limit = fw::max_body_bytes) {
    http::HttpTransport t(fw::local_transport_settings());
    return run([](http::HttpTransport t, fw::LocalOrigin o, fw::LocalRequest req, std::size_t al,
                  std::size_t rl) -> boost::asio::awaitable<fw::Result<Answer>> {
        auto r = co_await fw::send(t, o, std::move(req), rl);
        if (!r) co_return std::unexpected(std::move(r.error()));
        auto body = co_await fw::read_body(*r->body, al);
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return Answer{r->status, std::move(r->headers), std::move(*body)};
    }(std::move(t), o, std::move(req), answer_limit, request_limit));
}

fw::LocalRequest request(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    auto t = fw::split_target(target);
    fw::LocalRequest r;
    r.method = std::move(method);
    r.path = std::string(t.path);
    if (t.query) r.query = std::string(*t.query);
    r.body = std::move(body);
    return r;
}

TEST(GatewayForwardSend, SameOriginRedirectsAreFollowedWithTheMethodRules) {
    // 302 after a POST: a body-less GET; 307: method and body kept.
    auto a = send_whole(request("POST", "/redirect?code=302&to=/echo/after", "payload"));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 200);
    auto rec = test::parse(a->body);
    EXPECT_EQ(rec["method"], "GET");
    EXPECT_EQ(rec["path"], "/echo/after");
    EXPECT_EQ(rec["body"], "");
    auto b = send_whole(request("POST", "/redirect?code=307&to=/echo/kept", "payload"));
    ASSERT_TRUE(b);
    rec = test::parse(b->body);
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["body"], "payload");
    // Ten in a row are followed, the eleventh is not.
    auto ten = send_whole(request("GET", "/hops?n=10"));
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->status, 200);
    auto eleven = send_whole(request("GET", "/hops?n=11"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, fw::FailureKind::TooManyRedirects);
}

TEST(GatewayForwardSend, OtherRedirectsAreHandedBackUnchanged) {
    testing::stub_log(testing::stub().base(2));
    const std::string elsewhere = testing::stub().base(2) + "/echo/stolen";
    auto a = send_whole(request("GET", "/redirect?code=302&to=" + elsewhere));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 302);
    EXPECT_EQ(a->headers.find("location")->second, elsewhere);
    EXPECT_EQ(a->body, "moved");
    EXPECT_TRUE(testing::stub_log(testing::stub().base(2)).empty());  // never reached
}

TEST(GatewayForwardSend, NoProxyFromTheEnvironment) {
    env::set("http_proxy", "http://127.0.0.1:1");
    env::set("HTTP_PROXY", "http://127.0.0.1:1");
    auto a = send_whole(request("GET", "/echo/direct?x=1"));
    env::unset("http_proxy");
    env::unset("HTTP_PROXY");
    ASSERT_TRUE(a) << a.error().message;
    auto rec = test::parse(a->body);
    EXPECT_EQ(rec["proxied"], false);
    EXPECT_EQ(rec["query"], "x=1");
}

TEST(GatewayForwardSend, FailuresByKind) {
    auto refused = send_whole(request("GET", "/"), {"127.0.0.1", testing::closed_port()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, fw::FailureKind::Unreachable);

    auto bad = send_whole(request("GET", "x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, fw::FailureKind::BadTarget);

    auto big = send_whole(request("POST", "/echo", std::string(11, 'x')), stub_origin(), fw::max_body_bytes, 10);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, fw::FailureKind::RequestTooLarge);
    auto fits = send_whole(request("POST", "/echo", std::string(10, 'x')), stub_origin(), fw::max_body_bytes, 10);
    EXPECT_TRUE(fits);

    // An answer one byte beyond the bound; one exactly at it.
    auto over = send_whole(request("GET", "/stream?chunks=3&size=1000"), stub_origin(), 2999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, fw::FailureKind::AnswerTooLarge);
    auto at = send_whole(request("GET", "/stream?chunks=3&size=1000"), stub_origin(), 3000);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->body.size(), 3000u);

    // A body cut short by the app: no answer at all, never a truncated one.
    testing::CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    auto short_body = send_whole(request("GET", "/"), {"127.0.0.1", cut.port});
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().kind, fw::FailureKind::Unreadable);
}

TEST(GatewayForwardSend, HeadersAndQueryPassAsGiven) {
    auto req = request("PATCH", "/echo/h?a=1&b=%20");
    req.headers = {{"Host", "public.example"}, {"X-Two", "1"}, {"X-Two", "2"}};
    req.body = "{}";
    auto a = send_whole(std::move(req));
    ASSERT_TRUE(a);
    auto rec = test::parse(a->body);
    EXPECT_EQ(rec["method"], "PATCH");
    EXPECT_EQ(rec["query"], "a=1&b=%20");
    EXPECT_EQ(testing::header_values(rec, "host"), std::vector<std::string>{"public.example"});
    EXPECT_EQ(testing::header_values(rec, "x-two"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace orvex
