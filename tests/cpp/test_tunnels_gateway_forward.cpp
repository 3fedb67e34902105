// The rules of requests handed on to the local app: the URL from parts (no text of a
// request can name another host), the redirects that stay on the local origin, hop-by-hop
// headers, no proxy, and the bounded bodies; against the stand-in service as local app.
#include "core/base/env.hpp"
#include "core/tunnels/forward.hpp"
#include "core/base/url.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <vector>

namespace orvex {
namespace {

namespace fw = tunnels::forward;
using testing::run;

// Any value of which other than 1 selects the stub's second port, so stub_origin(2) is a different
// origin on the same host.
fw::LocalOrigin stub_origin(int which = 1) {
    return {"127.0.0.1", which == 1 ? testing::stub().port1 : testing::stub().port2};
}

TEST(TunnelsGatewayForwardUrl, BuiltFromPartsWithTheExactBytes) {
    const fw::LocalOrigin o{"127.0.0.1", 9000};
    struct Case {
        std::string_view path;
        std::optional<std::string_view> query;
        std::string_view url;
    };
    // Bytes pass as they are; only those that a URL cannot carry as they are become
    // escapes (which the app decodes to the same bytes). Dot segments, "\", "%"
    // escapes are the app's to read.
    const Case cases[] = {
        {"/", std::nullopt, "http://127.0.0.1:9000/"},
        {"/x", "y=1", "http://127.0.0.1:9000/x?y=1"},
        {"/x", "", "http://127.0.0.1:9000/x?"},
        {"/@169.254.169.254/x", std::nullopt, "http://127.0.0.1:9000/@169.254.169.254/x"},
        {"//169.254.169.254/x", std::nullopt, "http://127.0.0.1:9000//169.254.169.254/x"},
        {"/\\169.254.169.254/x", std::nullopt, "http://127.0.0.1:9000/\\169.254.169.254/x"},
        {"/a b#c\"<>", std::nullopt, "http://127.0.0.1:9000/a%20b%23c%22%3C%3E"},
        {"/a/../../b/./c", std::nullopt, "http://127.0.0.1:9000/a/../../b/./c"},
        {"/%2e%2E/x", std::nullopt, "http://127.0.0.1:9000/%2e%2E/x"},
        {"/p", "q=#frag", "http://127.0.0.1:9000/p?q=%23frag"},
        {"/items/5\xff", std::nullopt, "http://127.0.0.1:9000/items/5%FF"},
        {"/pay", "to=x\xff", "http://127.0.0.1:9000/pay?to=x%FF"},
        {"/\x80\xc3\xa9", "\xc3\xa9=\x7f", "http://127.0.0.1:9000/%80%C3%A9?%C3%A9=%7F"},
        {"/a?b", std::nullopt, "http://127.0.0.1:9000/a%3Fb"},
        {"/`{}|^[]'!$&()*+,;=:@~%zz", "`{}|^[]'?/\"<>",
         "http://127.0.0.1:9000/%60%7B%7D|^[]'!$&()*+,;=:@~%zz?`{}|^[]'?/%22%3C%3E"},
        {"/\x01\t\x1f", "\r\n", "http://127.0.0.1:9000/%01%09%1F?%0D%0A"},
    };
    for (const auto& c : cases) {
        // An absent query and an empty one are different inputs: nullopt adds nothing, while ""
        // leaves a bare "?" at the end, as in "/x?".
        auto u = fw::local_url(o, c.path, c.query);
        ASSERT_TRUE(u) << c.path << ": " << u.error();
        EXPECT_EQ(*u, c.url) << c.path;
        auto parsed = url::Url::parse(*u);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->host_and_port(), "127.0.0.1:9000") << c.path;
        // A "#" in the path or query has to arrive as %23. Left raw, it would start a fragment,
        // and a client does not send the fragment to the server.
        EXPECT_FALSE(parsed->fragment()) << c.path;
        // Decoded, the app's path and query are the bytes that were given.
        const std::string sent(*u);
        const auto q = sent.find('?');
        EXPECT_EQ(url::percent_decode(sent.substr(21, q == std::string::npos ? std::string::npos : q - 21)),
                  url::percent_decode(c.path))
            << c.path;
        // Both sides are decoded because the given text may hold escapes of its own, which pass
        // through untouched: "/%2e%2E/x" gives "/../x" on either side. A sequence that is no
        // escape, such as "%zz", only has to decode the same way twice.
        if (c.query) EXPECT_EQ(url::percent_decode(sent.substr(q + 1)), url::percent_decode(*c.query)) << c.path;
    }
    // A path that does not begin with "/" is refused, whatever follows.
    for (std::string_view bad : {"", "@169.254.169.254/x", "x", "http://evil/", "?q"})
        EXPECT_FALSE(fw::local_url(o, bad, std::nullopt)) << bad;
}

// Two forms are served: a target starting with "/", and an absolute URL whose scheme and authority
// are dropped, so the host a caller names there has no effect on the path and query that are
// returned.
TEST(TunnelsGatewayForwardUrl, RequestTargetForms) {
    struct Case {
        std::string_view target;
        std::string_view path;
        std::optional<std::string_view> query;
    };
    const Case served[] = {
        {"/a/b?x=1?y", "/a/b", "x=1?y"},
        {"/", "/", std::nullopt},
        {"//evil/x", "//evil/x", std::nullopt},
        {"/a#b?c#d", "/a#b", "c#d"},
        {"http://host/t/a/x?q", "/t/a/x", "q"},
        {"HTTP://Host:8016/t/a/x", "/t/a/x", std::nullopt},
        {"https://u:p@[::1]:443/p?", "/p", ""},
        {"http://host", "", std::nullopt},
        {"http://host?q=1", "", "q=1"},
        {"x-y.z+1://h//p", "//p", std::nullopt},
    };
    for (const auto& c : served) {
        auto t = fw::parse_request_target(c.target);
        ASSERT_TRUE(t) << c.target;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->query, c.query) << c.target;
    }
    for (std::string_view refused : {"", "*", "@h", "@h/x", "h:443", "t/a/x", "http:/t/a", "http:t/a", "http:///t/a",
                                     "://h/x", "1http://h/x", "ht_tp://h/x", "http://h#f/x", "http://h\\x/p",
                                     "http://h\"/p", "?q"})
        EXPECT_FALSE(fw::parse_request_target(refused)) << refused;
}

TEST(TunnelsGatewayForwardUrl, LocalHostForms) {
    EXPECT_EQ(fw::local_url({"localhost", 80}, "/a", std::nullopt).value(), "http://localhost/a");
    // An IPv6 literal needs brackets in a URL, or its colons would run into the port. Bare "::1"
    // gains them and "[::1]" is not wrapped a second time, so both spellings give one origin.
    EXPECT_EQ(fw::local_url({"::1", 8080}, "/a", std::nullopt).value(), "http://[::1]:8080/a");
    EXPECT_EQ(fw::local_url({"[::1]", 8080}, "/a", std::nullopt).value(), "http://[::1]:8080/a");
    // The host is lowercased, so the case used in the configured origin does not matter.
    EXPECT_EQ(fw::origin_text({"LocalHost", 81}).value(), "http://localhost:81");
    // A configured host must be a host alone. A port, user info, path, query, fragment or space
    // inside it would shift where the authority ends, and brackets are accepted only around a real
    // address, not around "evil".
    for (std::string_view host : {"", "127.0.0.1:80", "user@127.0.0.1", "h/x", "h?x", "h#x", "a b", "[evil]"})
        EXPECT_FALSE(fw::local_url({std::string(host), 80}, "/", std::nullopt)) << host;
}

// The optional keeps "/a" apart from "/a?": the first has no query, the second an empty one. The
// request helper below relies on this to rebuild the same target.
TEST(TunnelsGatewayForwardUrl, SplitTarget) {
    auto t = fw::split_target("/a/b?x=1?y");
    EXPECT_EQ(t.path, "/a/b");
    EXPECT_EQ(t.query, "x=1?y");
    EXPECT_EQ(fw::split_target("/a").query, std::nullopt);
    EXPECT_EQ(fw::split_target("/a?").query, "");
}

TEST(TunnelsGatewayForwardRedirect, FollowedOnlyOnTheLocalOrigin) {
    const fw::LocalOrigin o{"127.0.0.1", 9000};
    const std::string cur = "http://127.0.0.1:9000/a/b?q";
    auto loc = [](std::string v) { return http::HeaderMap{{"location", std::move(v)}}; };
    EXPECT_EQ(fw::same_origin_redirect(o, cur, 302, loc("/c")), "http://127.0.0.1:9000/c");
    // A relative Location resolves against the current URL: "d" replaces the last segment of
    // "/a/b" to give "/a/d", the old query "q" goes, and the fragment "#f" is dropped.
    EXPECT_EQ(fw::same_origin_redirect(o, cur, 301, loc("d?x=1#f")), "http://127.0.0.1:9000/a/d?x=1");
    EXPECT_EQ(fw::same_origin_redirect(o, cur, 308, loc("http://127.0.0.1:9000/e")), "http://127.0.0.1:9000/e");
    for (std::uint16_t s : {303, 307}) EXPECT_TRUE(fw::same_origin_redirect(o, cur, s, loc("/c")));
    // Another origin, another scheme, credentials, or a status that is no redirect.
    for (std::string v : {"http://localhost:9000/c", "https://127.0.0.1:9000/c", "//127.0.0.1:9001/c",
                          "http://169.254.169.254/latest", "//evil.example/x", "http://u:p@127.0.0.1:9000/c",
                          "http://[", "file:///etc/passwd"})
        EXPECT_FALSE(fw::same_origin_redirect(o, cur, 302, loc(v))) << v;
    // 300 carries a Location here and is still not followed; only 301, 302, 303, 307 and 308
    // appear as followed in this test.
    EXPECT_FALSE(fw::same_origin_redirect(o, cur, 300, loc("/c")));
    EXPECT_FALSE(fw::same_origin_redirect(o, cur, 200, loc("/c")));
    EXPECT_FALSE(fw::same_origin_redirect(o, cur, 302, {}));
}

TEST(TunnelsGatewayForwardRules, ByteBudgetHoldsInSum) {
    fw::ByteBudget budget(100);
    {
        // Both holds draw on the one budget of 100, so what one has taken limits the other.
        fw::ByteBudget::Hold a(budget), b(budget);
        EXPECT_TRUE(a.grow_to(60));
        // grow_to names a total, not an increment. A smaller total succeeds and leaves the hold at
        // 60.
        EXPECT_TRUE(a.grow_to(40));  // never gives back while held
        EXPECT_EQ(a.size(), 60u);
        // 60 + 41 = 101 is over 100, while the 40 asked for next fits exactly. A refusal must
        // leave the count as it was, or failed attempts would use up the budget.
        EXPECT_FALSE(b.grow_to(41));  // refused whole: nothing taken
        EXPECT_EQ(budget.held(), 60u);
        EXPECT_TRUE(b.grow_to(40));
        EXPECT_FALSE(b.grow_to(41));
        // A move hands over the 40 bytes without counting them twice: the budget still shows 100,
        // and the emptied source must give nothing back when it is destroyed.
        fw::ByteBudget::Hold moved(std::move(b));
        EXPECT_EQ(moved.size(), 40u);
        EXPECT_EQ(budget.held(), 100u);
        a.release();
        EXPECT_EQ(budget.held(), 40u);
        // With 40 bytes held, adding the largest size_t would wrap to 39 and look as if it fits in
        // 100, so the check must not rely on a plain sum.
        EXPECT_FALSE(a.grow_to(std::size_t(-1)));  // no wrap-around
    }
    // The holds gave back their bytes as the scope ended, each share once; a double return from
    // the moved-from hold would show up here.
    EXPECT_EQ(budget.held(), 0u);
}

TEST(TunnelsGatewayForwardRules, HopByHopAndBounds) {
    // Names match without regard to case, and as whole names: "te" is hop-by-hop but "tes" is not,
    // and "trailers" is in the set while "trailer" is not.
    for (std::string_view n : {"connection", "Keep-Alive", "PROXY-AUTHENTICATE", "proxy-authorization", "te", "Trailers",
                               "transfer-encoding", "Upgrade"})
        EXPECT_TRUE(fw::is_hop_by_hop(n)) << n;
    for (std::string_view n : {"host", "content-length", "trailer", "tes", "x-connection", "proxy-connection2", ""})
        EXPECT_FALSE(fw::is_hop_by_hop(n)) << n;

    std::string body = "ab";
    // The limit applies to the resulting size, not to the piece added. 2 + 2 = 4 is allowed, one
    // more byte is refused with the body left unchanged, and adding nothing to a full body still
    // succeeds.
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

// Runs one exchange from sending to the last body byte. The two limits are separate: answer_limit
// goes to read_body and request_limit to send, so a test can tighten one while the other stays at
// its default.
fw::Result<Answer> send_whole(fw::LocalRequest req, const fw::LocalOrigin& o = stub_origin(),
                              std::size_t answer_limit = fw::max_body_bytes, std::size_t request_limit = fw::max_body_bytes) {
    http::HttpTransport t(fw::local_transport_settings());
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
    // frame across each suspension. The transport in particular has to outlast the body read, not
    // just the send.
    return run([](http::HttpTransport t, fw::LocalOrigin o, fw::LocalRequest req, std::size_t al,
                  std::size_t rl) -> boost::asio::awaitable<fw::Result<Answer>> {
        auto r = co_await fw::send(t, o, std::move(req), rl);
        if (!r) co_return std::unexpected(std::move(r.error()));
        auto body = co_await fw::read_body(*r->body, al);
        // Status and headers are handed out only after the whole body was read, so a failure
        // midway gives an error and no partial Answer.
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return Answer{r->status, std::move(r->headers), std::move(*body)};
    }(std::move(t), o, std::move(req), answer_limit, request_limit));
}

// Does not validate the target: "x" simply becomes the path, which lets a test see send itself
// refuse it.
fw::LocalRequest request(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    auto t = fw::split_target(target);
    fw::LocalRequest r;
    r.method = std::move(method);
    r.path = std::string(t.path);
    if (t.query) r.query = std::string(*t.query);
    r.body = std::move(body);
    return r;
}

// The echo route answers with a record of the request it received, so method, path and body are
// judged as the app saw them after the redirect.
TEST(TunnelsGatewayForwardSend, SameOriginRedirectsAreFollowedWithTheMethodRules) {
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

TEST(TunnelsGatewayForwardSend, OtherRedirectsAreHandedBackUnchanged) {
    // Reading the log also empties it, so this discarded call removes what earlier tests left
    // there. Without it, the emptiness check at the end could fail on their requests.
    testing::stub_log(testing::stub().base(2));
    const std::string elsewhere = testing::stub().base(2) + "/echo/stolen";
    auto a = send_whole(request("GET", "/redirect?code=302&to=" + elsewhere));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 302);
    EXPECT_EQ(a->headers.find("location")->second, elsewhere);
    EXPECT_EQ(a->body, "moved");
    EXPECT_TRUE(testing::stub_log(testing::stub().base(2)).empty());  // never reached
}

TEST(TunnelsGatewayForwardSend, NoProxyFromTheEnvironment) {
    // The variables are set before send_whole builds its transport. If they were honoured, the
    // request would go to port 1 instead of the stub.
    env::set("http_proxy", "http://127.0.0.1:1");
    env::set("HTTP_PROXY", "http://127.0.0.1:1");
    auto a = send_whole(request("GET", "/echo/direct?x=1"));
    // Unset before the first ASSERT, since a failing ASSERT returns from the test at once and
    // would leave the proxy set for the tests that run after it in this process.
    env::unset("http_proxy");
    env::unset("HTTP_PROXY");
    ASSERT_TRUE(a) << a.error().message;
    auto rec = test::parse(a->body);
    EXPECT_EQ(rec["proxied"], false);
    EXPECT_EQ(rec["query"], "x=1");
}

TEST(TunnelsGatewayForwardSend, FailuresByKind) {
    auto refused = send_whole(request("GET", "/"), {"127.0.0.1", testing::closed_port()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, fw::FailureKind::Unreachable);

    // The path "x" lacks the leading "/", so no URL can be built and the failure is BadTarget,
    // distinct from an app that cannot be reached.
    auto bad = send_whole(request("GET", "x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, fw::FailureKind::BadTarget);

    // The request limit is inclusive: 11 bytes against 10 fail, and 10 against 10 pass.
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

TEST(TunnelsGatewayForwardSend, AnswerBodiesAreHeldAgainstTheBudget) {
    fw::ByteBudget budget(5000);
    http::HttpTransport t(fw::local_transport_settings());
    // The transport is copied rather than moved because the lambda is called several times. The
    // hold goes in as a pointer and belongs to the caller, so its bytes stay reserved after the
    // read returns.
    auto read = [&](std::string target, fw::ByteBudget::Hold& hold, std::optional<std::size_t> expected) {
        return run([](http::HttpTransport t, fw::LocalOrigin o, fw::LocalRequest req, fw::ByteBudget::Hold* hold,
                      std::optional<std::size_t> expected) -> boost::asio::awaitable<fw::Result<std::string>> {
            auto r = co_await fw::send(t, o, std::move(req));
            if (!r) co_return std::unexpected(std::move(r.error()));
            co_return co_await fw::read_body(*r->body, fw::max_body_bytes, hold, expected);
        }(t, stub_origin(), request("GET", std::move(target)), &hold, expected));
    };
    fw::ByteBudget::Hold first(budget);
    auto a = read("/stream?chunks=3&size=1000", first, std::nullopt);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->size(), 3000u);
    // The comparison uses capacity, not size, because a growing string may allocate more than the
    // 3000 bytes it contains.
    EXPECT_GE(first.size(), a->capacity());  // what the buffer holds is held
    EXPECT_LE(first.size(), 5000u);
    // The rest of the budget cannot take another such body: refused as it grows...
    fw::ByteBudget::Hold second(budget);
    // first holds at least 3000 of the 5000 bytes, so at most 2000 are left for a body of 3000.
    auto b = read("/stream?chunks=3&size=1000", second, std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, fw::FailureKind::OverBudget);
    // ... or at once, by the length the answer announces.
    fw::ByteBudget::Hold third(budget);
    // Asks for one byte more than the budget has beside first: if first held 3000, this would be
    // 2001, and 3000 + 2001 = 5001. The refusal therefore does not depend on what second still
    // holds.
    auto c = read("/stream?chunks=3&size=1000", third, std::size_t(5001) - first.size());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, fw::FailureKind::OverBudget);
    EXPECT_EQ(third.size(), 0u);
    // Both are released because second may have kept what it took before it was refused; the next
    // read needs 3000 bytes free.
    first.release();
    second.release();
    auto d = read("/stream?chunks=3&size=1000", third, std::size_t(3000));
    ASSERT_TRUE(d) << d.error().message;
    // With the length known beforehand the hold is exactly 3000, with no extra for buffer growth
    // as in the first read.
    EXPECT_EQ(third.size(), 3000u);  // the announced length, reserved once
}

TEST(TunnelsGatewayForwardSend, HeadGoesWithoutABody) {
    // A HEAD that came with a body and its length: both stay here, and the answer (the
    // app's length, no body) is there at once rather than after a wait for a body.
    testing::stub_log(testing::stub_base());
    auto req = request("HEAD", "/echo/head");
    req.headers = {{"Content-Length", "7"}, {"X-Kept", "1"}};
    req.body = "payload";
    auto a = send_whole(std::move(req));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "");
    auto log = testing::stub_log(testing::stub_base());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "HEAD");
    EXPECT_EQ(log[0]["body"], "");
    // Content-Length 7 described a body that is not sent. Passing it on would leave the app
    // waiting for 7 bytes that do not come.
    EXPECT_TRUE(testing::header_values(log[0], "content-length").empty());
    EXPECT_EQ(testing::header_values(log[0], "x-kept"), std::vector<std::string>{"1"});
    // A length of 0 promises no bytes, so it is true of a request without a body and is passed on
    // as given.
    auto zero = request("HEAD", "/echo/head0");
    zero.headers = {{"Content-Length", "0"}};
    zero.body = "";
    ASSERT_TRUE(send_whole(std::move(zero)));
    log = testing::stub_log(testing::stub_base());
    // One entry again, not two, since the previous read of the log emptied it.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(testing::header_values(log[0], "content-length"), std::vector<std::string>{"0"});
}

// Answers the first request of its first connection and keeps that connection, then
// lets the next request on it die unanswered (as an app that closes an idle connection
// just as a request comes); every later connection gets 204 and is closed. Records the
// request line of every request it read.
class DyingKeepAlive {
public:
    // The thread is started in the constructor body, not in the initializer list, because mu_ and
    // lines_ are declared after thread_ and would not exist yet when the thread records its first
    // line.
    DyingKeepAlive() : fd_(testing::listen_local()) {
        port = testing::local_port_of(fd_);
        thread_ = std::thread([this] {
            // n counts connections, which are served one after another; a second client waits
            // until the first connection is closed.
            for (int n = 0;; ++n) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                record(testing::read_until(c, testing::has_head));
                if (n == 0) {
                    testing::send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                    // Waits for the next request on the kept connection, then falls through to the
                    // close without answering. If the client hangs up instead, the head is empty
                    // and record skips it.
                    record(testing::read_until(c, testing::has_head));
                } else {
                    testing::send_all(c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
                }
                ::close(c);
            }
        });
    }
    // The shutdown makes a blocked accept4 fail, which is the thread's only way out of its loop,
    // and the join must come after it or it would wait forever. The join also waits for a
    // connection still being served, so clients should be gone first.
    ~DyingKeepAlive() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // Returns a copy made under the lock, so the caller can go through it while the thread goes on
    // recording.
    std::vector<std::string> lines() {
        std::lock_guard g(mu_);
        return lines_;
    }
    std::uint16_t port = 0;

private:
    // Keeps only the text before the first line break, such as "GET /a HTTP/1.1". An empty head
    // means that no request was read and is not counted.
    void record(const std::string& head) {
        if (head.empty()) return;
        std::lock_guard g(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    int fd_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST(TunnelsGatewayForwardSend, AnEmptyQueryIsNeverDropped) {
    // libcurl sends a request again when the kept-alive connection it went on dies
    // unanswered, and drops an empty query when it does; such a request goes on a
    // connection of its own.
    DyingKeepAlive app;
    // Declared after app and so destroyed before it, which drops the client side before app joins
    // its thread.
    http::HttpTransport t(fw::local_transport_settings());
    const fw::LocalOrigin origin{"127.0.0.1", app.port};
    // The order matters: "/a" leaves the kept-alive connection behind, and "/x?" is the request
    // that could be sent on it and lost. Both go through copies of one transport, and the first
    // body is read to its end so that its connection can be reused.
    for (std::string target : {"/a", "/x?"}) {
        auto r = run([](http::HttpTransport t, fw::LocalOrigin o, fw::LocalRequest req) -> boost::asio::awaitable<bool> {
            auto a = co_await fw::send(t, o, std::move(req));
            if (!a) co_return false;
            co_return (co_await fw::read_body(*a->body)).has_value();
        }(t, origin, request("GET", target)));
        EXPECT_TRUE(r) << target;
    }
    const auto lines = app.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "GET /a HTTP/1.1");
    // The number of later lines is left open, but whichever requests arrived must still show the
    // "?"; a resend without it would read "GET /x HTTP/1.1".
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "GET /x? HTTP/1.1") << i;
}

TEST(TunnelsGatewayForwardSend, HeadersAndQueryPassAsGiven) {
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
