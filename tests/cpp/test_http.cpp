// The HTTP transport and the service HTTP client against a real HTTP server on
// 127.0.0.1 (tests/python/support/service_stub.py, run as a child process).
#include "core/base/encoding.hpp"
#include "core/base/env.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "core/http.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "support/json_text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvex::json::Value;
using namespace orvex::http;

namespace {

// ---------------------------------------------------------------- the stand-in server

using Stub = orvex::testing::ServiceStub;
using orvex::testing::run;
using orvex::testing::stub;

Value body_json(const Response& r) { return orvex::test::parse(r.body); }

using orvex::testing::header_values;

std::optional<std::string> header_value(const Value& rec, std::string_view name) {
    auto v = header_values(rec, name);
    if (v.empty()) return std::nullopt;
    return v.front();
}

// The requests the given server received since the last call.
Value take_log(int which = 1) {
    HttpTransport t;
    Request req;
    req.url = stub().base(which) + "/__log";
    auto r = run(t.send(req));
    if (!r) throw std::runtime_error(r.error().message);
    return body_json(*r);
}

Response send_ok(const HttpTransport& t, Request req) {
    auto r = run(t.send(std::move(req)));
    if (!r) throw std::runtime_error("request failed: " + r.error().message);
    return std::move(*r);
}

Request get_request(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// A port on 127.0.0.1 where nobody listens: bound once, then closed.
std::uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The next chunk of a stream, "<end>" at its end.
std::string next_text(BodyStream& body) {
    auto c = run(body.next());
    if (!c) throw std::runtime_error("stream failed: " + c.error().message);
    return c->value_or("<end>");
}

// Open descriptors of this process whose link starts with `kind` ("socket:").
std::size_t open_descriptors(std::string_view kind) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(kind)) ++n;
    }
    return n;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits (at most `limit`) until `done()` holds; its last value.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A bare TCP server on 127.0.0.1 for exchanges the stub cannot stage: the test reads
// each request and writes each answer byte by byte, and sees when the client closes.
class RawServer {
public:
    RawServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawServer() {
        for (int c : conns_) close(c);
        close(fd_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    // The next connection (throws after 10 s without one).
    int accept_one() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) throw std::runtime_error("no connection came");
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) throw std::runtime_error("accept failed");
        conns_.push_back(c);
        return c;
    }

    // The head of the next request on `c` (throws after 10 s without one).
    std::string read_request(int c) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            char buf[4096];
            ssize_t n = poll(&p, 1, 10000) == 1 ? recv(c, buf, sizeof buf, 0) : -1;
            if (n <= 0) throw std::runtime_error("no request came");
            head.append(buf, static_cast<std::size_t>(n));
        }
        return head;
    }

    static void write_all(int c, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // True when the client closes `c` within 10 s (anything it still sends is skipped).
    static bool closed_by_client(int c) {
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return false;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::vector<int> conns_;
};

// Work on a strand of the runtime with a cancellation slot; `cancel` emits the
// terminal cancellation on that strand.
template <class T>
struct Cancellable {
    explicit Cancellable(asio::awaitable<T> aw)
        : result(asio::co_spawn(strand, std::move(aw), asio::bind_cancellation_slot(signal.slot(), asio::use_future))) {}
    void cancel() {
        asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
    }
    asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(orvex::rt::runtime());
    asio::cancellation_signal signal;
    std::future<T> result;
};

const char* const kEnvNames[] = {"ORVEX_USER_ID", "X_USER_ID", "ORVEX_ORG_ID", "X_ORG_ID",   "http_proxy",
                                 "HTTP_PROXY",    "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy",      "NO_PROXY",  "REQUEST_METHOD"};

// Every test starts and ends without identity or proxy variables.
class Http : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        stub();
        take_log(1);
        take_log(2);
    }
    void TearDown() override { clear(); }
    static void clear() {
        for (auto n : kEnvNames) orvex::env::unset(n);
    }

    static HttpClient client(std::string_view key = "sk-test", std::uint64_t timeout = 30) {
        auto c = HttpClient::create(stub().base(), key, timeout);
        if (!c) throw std::runtime_error(c.error().to_string());
        return *c;
    }
};

// ---------------------------------------------------------------- URLs and answers

TEST(HttpAbsUrl, JoinsPathsToTheBase) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;
    } cases[] = {
        {"http://h//", "jobs", "http://h/jobs"},
        {"http://h", "/jobs", "http://h/jobs"},
        {"http://h", "///jobs/1", "http://h/jobs/1"},
        {"http://h/api", "/api/jobs", "http://h/api/jobs"},
        {"http://h/api", "api/jobs", "http://h/api/jobs"},
        {"http://h/api", "api", "http://h/api/api"},
        {"http://h/api", "api/", "http://h/api/"},
        {"http://h/api", "//api/api/x", "http://h/api/api/x"},
        {"http://h/API", "/api/jobs", "http://h/API/api/jobs"},
        {"http://h/v1api", "api/jobs", "http://h/v1api/api/jobs"},
        {"http://h", "HTTP://other/x", "http://h/HTTP://other/x"},
        {"http://h", "https://other/x", "https://other/x"},
        {"http://h", "http://other", "http://other"},
        {"http://h", "", "http://h/"},
        {"http://h", "///", "http://h/"},
        {"/", "x", "/x"},
        {"", "", "/"},
    };
    for (const auto& c : cases) {
        auto client = HttpClient::create(c.base, "", 5);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->abs_url(c.path), c.want) << c.base << " + " << c.path;
    }
}

TEST(HttpParseJson, AnswersAndTheirErrors) {
    const std::string url = "http://h/x";
    auto ok = HttpClient::parse_json(200, url, " {\"a\": [1, 2.5]}\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(orvex::json::dump(*ok), "{\"a\":[1,2.5]}");

    struct Case {
        std::uint16_t status;
        std::string body;
        HttpError::Kind kind;
        std::string text;  // whole text, or its end when `suffix`
        bool suffix;
    } cases[] = {
        {404, "not here", HttpError::Kind::Response, "HTTP 404 for http://h/x: request_failed | body[0:200]=not here",
         false},
        {500, "", HttpError::Kind::Response, "HTTP 500 for http://h/x: request_failed | body[0:200]=", false},
        {199, "{}", HttpError::Kind::Response, "HTTP 199 for http://h/x: request_failed | body[0:200]={}", false},
        {300, "{}", HttpError::Kind::Response, "HTTP 300 for http://h/x: request_failed | body[0:200]={}", false},
        {404, "bad \xff byte", HttpError::Kind::Response, "body[0:200]=bad \xEF\xBF\xBD byte", true},
        {204, "", HttpError::Kind::JsonParse, ": ", true},
        {200, std::string(300, 'x'), HttpError::Kind::JsonParse, ": " + std::string(100, 'x'), true},
        // Byte 100 falls inside "é": the cut goes before it.
        {200, std::string(99, 'y') + "\xC3\xA9" + std::string(50, 'z'), HttpError::Kind::JsonParse,
         ": " + std::string(99, 'y'), true},
        {200, "{} trailing", HttpError::Kind::JsonParse, ": {} trailing", true},
        {200, "\"\xff\"", HttpError::Kind::JsonParse, ": \"\xEF\xBF\xBD\"", true},
    };
    for (const auto& c : cases) {
        auto r = HttpClient::parse_json(c.status, url, c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.body;
        std::string text = r.error().to_string();
        if (c.suffix) {
            EXPECT_TRUE(text.ends_with(c.text)) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        if (c.kind == HttpError::Kind::JsonParse) {
            EXPECT_TRUE(text.starts_with("json parse error: ")) << text;
        }
    }
    // The snippet holds at most 100 bytes of the body, whatever its length.
    auto long_err = HttpClient::parse_json(200, url, std::string(300, 'x'));
    EXPECT_EQ(long_err.error().text().find(std::string(101, 'x')), std::string::npos);
}

TEST(HttpParseJson, ReaderErrorsAreJsonParseErrors) {
    struct ReadError {
        std::string message;
    };
    auto read_id = [](const Value& v) -> std::expected<std::int64_t, ReadError> {
        if (!v.is_object() || !v.contains("id")) return std::unexpected(ReadError{"missing field `id`"});
        return v.at("id").get<std::int64_t>();
    };
    auto ok = HttpClient::parse_json(200, "u", "{\"id\": 7}", read_id);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    auto bad = HttpClient::parse_json(200, "u", "{\"name\": 1}", read_id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "json parse error: missing field `id`: {\"name\": 1}");
    auto status = HttpClient::parse_json(503, "u", "busy", read_id);
    EXPECT_EQ(status.error().kind(), HttpError::Kind::Response);
}

TEST(HttpError, TextsAndSnippets) {
    orvex::TransportError te;
    te.message = "boom";
    te.is_connect = true;
    EXPECT_EQ(HttpError::request(te).to_string(), "request failed: boom (is_connect=true, is_timeout=false)");
    EXPECT_EQ(HttpError::invalid_url("x").to_string(), "invalid url: x");
    EXPECT_EQ(HttpError::json_parse("y").to_string(), "json parse error: y");

    std::string long_body;
    for (int i = 0; i < 5000; ++i) long_body += "\xC3\xA9";
    auto d = HttpError::from_response(418, "http://h", long_body);
    EXPECT_EQ(d.message, "request_failed");
    ASSERT_TRUE(d.body_snippet);
    EXPECT_EQ(d.body_snippet->size(), 4096u * 2);  // 4096 characters of two bytes each
    EXPECT_FALSE(HttpError::from_response(418, "http://h", std::nullopt).body_snippet);
    // The text form shows at most 200 characters of the snippet.
    auto text = HttpError::response(d).to_string();
    EXPECT_EQ(text.size(), std::string("HTTP 418 for http://h: request_failed | body[0:200]=").size() + 400);
}

TEST(HttpMediaType, Table) {
    struct Case {
        const char* s;
        bool ok;
    } cases[] = {
        {"text/plain", true},
        {"image/png", true},
        {"application/vnd.api+json", true},
        {"text/plain; charset=utf-8", true},
        {"text/plain;charset=\"a b\"", true},
        {"multipart/mixed; boundary=x; a=b", true},
        {"", false},
        {"text", false},
        {"text/", false},
        {"/plain", false},
        {"te xt/plain", false},
        {"text/plain; charset", false},
        {"text/plain; charset=\"open", false},
        {"not a media type", false},
        {"text/plain\r\nX-Evil: 1", false},
        {"t\xC3\xA9xt/plain", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_media_type(c.s), c.ok) << c.s;
}

// ---------------------------------------------------------------- default headers

TEST_F(Http, ApiKeyCharacters) {
    auto lf = HttpClient::create(stub().base(), "key\n", 5);
    ASSERT_FALSE(lf);
    // The text names the key, not the URL.
    EXPECT_EQ(lf.error().kind(), HttpError::Kind::InvalidInput);
    EXPECT_EQ(lf.error().to_string(), "invalid api key characters");
    EXPECT_EQ(to_core_error(lf.error()).to_string(), "invalid input: invalid api key characters");
    EXPECT_FALSE(HttpClient::create(stub().base(), "key\x7f", 5));
    EXPECT_FALSE(HttpClient::create(stub().base(), std::string("k\0y", 3), 5));

    for (std::string key : {std::string("a\tb"), std::string("cl\xC3\xA9")}) {
        auto c = HttpClient::create(stub().base(), key, 5);
        ASSERT_TRUE(c) << key;
        auto rec = run(c->get("/echo"));
        ASSERT_TRUE(rec);
        EXPECT_EQ(header_values(*rec, "Authorization"), std::vector<std::string>{"Bearer " + key});
    }
    auto none = run(client("").get("/echo"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(header_values(*none, "Authorization").empty());
}

TEST_F(Http, IdentityHeadersFromTheEnvironment) {
    using orvex::env::set;
    using orvex::env::unset;
    // An empty ORVEX_USER_ID counts: it is sent empty and X_USER_ID is not read.
    set("ORVEX_USER_ID", "");
    set("X_USER_ID", "fallback-user");
    set("ORVEX_ORG_ID", "org-1");
    auto c1 = client();
    // A value with a control byte is left out; the fallback is not read either.
    unset("ORVEX_USER_ID");
    set("ORVEX_ORG_ID", "org\x01");
    set("X_ORG_ID", "fallback-org");
    auto c2 = client();
    // Changing the environment later does not change a built client.
    set("ORVEX_USER_ID", "later");

    auto r1 = run(c1.get("/echo"));
    ASSERT_TRUE(r1);
    EXPECT_EQ(header_values(*r1, "X-User-ID"), std::vector<std::string>{""});
    EXPECT_EQ(header_values(*r1, "X-Org-ID"), std::vector<std::string>{"org-1"});
    EXPECT_EQ(header_values(*r1, "Authorization"), std::vector<std::string>{"Bearer sk-test"});

    auto r2 = run(c2.get("/echo"));
    ASSERT_TRUE(r2);
    EXPECT_EQ(header_values(*r2, "X-User-ID"), std::vector<std::string>{"fallback-user"});
    EXPECT_TRUE(header_values(*r2, "X-Org-ID").empty());
}

TEST_F(Http, ServiceTransportSettings) {
    auto c = client();
    const auto& s = c.transport().settings();
    EXPECT_EQ(s.request_timeout, Millis(30000));
    EXPECT_EQ(s.connect_timeout, Millis(30000));
    EXPECT_EQ(s.max_idle_connections, 200);
    EXPECT_EQ(s.idle_lifetime, std::chrono::seconds(90));
    EXPECT_TRUE(s.tcp_keepalive);
    EXPECT_EQ(s.tcp_keepalive_idle, std::chrono::seconds(60));
    EXPECT_TRUE(s.tcp_nodelay);
    EXPECT_FALSE(c.has_payer());
}

TEST_F(Http, PooledClientHasNoDefaultHeaders) {
    orvex::env::set("ORVEX_USER_ID", "u1");
    orvex::env::set("ORVEX_ORG_ID", "o1");
    auto plain = build_pooled_client();
    EXPECT_EQ(plain.settings().request_timeout, Millis(300000));
    EXPECT_EQ(build_pooled_client(10).settings().request_timeout, Millis(10000));
    EXPECT_EQ(plain.settings().connect_timeout, Millis(30000));
    EXPECT_TRUE(plain.settings().default_headers.empty());
    auto rec = body_json(send_ok(plain, get_request(stub().base() + "/echo")));
    EXPECT_TRUE(header_values(rec, "Authorization").empty());
    EXPECT_TRUE(header_values(rec, "X-User-ID").empty());
    EXPECT_TRUE(header_values(rec, "X-Org-ID").empty());
}

// ---------------------------------------------------------------- request shape

TEST_F(Http, LibcurlAddsNoHeadersOfItsOwn) {
    auto get = run(client("").get("/echo"));
    ASSERT_TRUE(get);
    std::vector<std::string> names;
    for (const auto& h : get->at("headers")) names.push_back(h.at(0).get<std::string>());
    EXPECT_EQ(names, std::vector<std::string>{"Host"});

    // A body over 1 MiB would make libcurl ask for "100-continue".
    Value big = {{"blob", std::string(2 << 20, 'b')}};
    auto post = run(client("").post_json("/echo", big));
    ASSERT_TRUE(post);
    EXPECT_TRUE(header_values(*post, "Expect").empty());
    EXPECT_TRUE(header_values(*post, "Accept").empty());
    EXPECT_TRUE(header_values(*post, "User-Agent").empty());
    EXPECT_EQ(header_values(*post, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(post->at("body").get<std::string>().size(), orvex::json::dump(big).size());

    // A raw body without a content type goes without one (no form type added).
    Request raw;
    raw.method = "PUT";
    raw.url = stub().base() + "/echo";
    raw.body = "raw bytes";
    auto rec = body_json(send_ok(HttpTransport(), raw));
    EXPECT_EQ(rec.at("method"), "PUT");
    EXPECT_EQ(rec.at("body"), "raw bytes");
    EXPECT_TRUE(header_values(rec, "Content-Type").empty());
}

TEST_F(Http, RequestHeadersReplaceDefaults) {
    orvex::env::set("ORVEX_USER_ID", "u1");
    auto c = client();
    HeaderList extra = {{"authorization", "Bearer other"},
                        {"content-type", "application/vnd.test+json"},
                        {"X-Empty", ""},
                        {"X-Multi", "1"},
                        {"X-Multi", "2"}};
    auto rec = run(c.post_json_with_headers("/echo", Value{{"a", 1}}, extra));
    ASSERT_TRUE(rec);
    EXPECT_EQ(header_values(*rec, "Authorization"), std::vector<std::string>{"Bearer other"});
    EXPECT_EQ(header_values(*rec, "Content-Type"), std::vector<std::string>{"application/vnd.test+json"});
    EXPECT_EQ(header_values(*rec, "X-Empty"), std::vector<std::string>{""});
    EXPECT_EQ(header_values(*rec, "X-Multi"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(header_values(*rec, "X-User-ID"), std::vector<std::string>{"u1"});
    // Only for that request.
    auto next = run(c.get("/echo"));
    ASSERT_TRUE(next);
    EXPECT_EQ(header_values(*next, "Authorization"), std::vector<std::string>{"Bearer sk-test"});
}

TEST_F(Http, ControlBytesInHeadersAreRefused) {
    auto c = client();
    const std::string bad_values[] = {"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3), "a\x7f", "\x1b[0m", "a\rb"};
    for (const auto& v : bad_values) {
        auto r = run(c.post_json_with_headers("/echo", Value::object(), HeaderList{{"X-Test", v}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
        EXPECT_NE(r.error().to_string().find("control characters"), std::string::npos) << r.error().to_string();
    }
    for (const char* name : {"Bad Name", "X:Y", "", "X\r\nY"}) {
        auto r = run(c.post_json_with_headers("/echo", Value::object(), HeaderList{{name, "v"}}));
        EXPECT_FALSE(r) << name;
    }
    EXPECT_TRUE(take_log().empty());  // nothing reached the server
    // Tab and bytes from 0x80 up are fine.
    auto ok = run(c.post_json_with_headers("/echo", Value::object(), HeaderList{{"X-Test", "a\tb \xC3\xA9"}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(header_values(*ok, "X-Test"), std::vector<std::string>{"a\tb \xC3\xA9"});
}

TEST_F(Http, QueryPairsAreFormEncodedInOrder) {
    auto c = client();
    QueryPairs q = {{"b", "2"}, {"a", "x y&z=1"}, {"\xC3\xA9", "\xC3\xBC/~*"}, {"empty", ""}};
    auto r = run(c.get("/echo", q));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("query"), "b=2&a=x+y%26z%3D1&%C3%A9=%C3%BC%2F%7E*&empty=");
    auto after = run(c.get("/echo?z=0", QueryPairs{{"k", "v"}}));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("query"), "z=0&k=v");
    auto none = run(c.get("/echo", QueryPairs{}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->at("target"), "/echo");
}

TEST_F(Http, UrlsAreParsedBeforeSending) {
    auto c = client();
    // Written back in their standard form: a space in the path is percent-encoded.
    auto spaced = run(c.get("/echo/a b", QueryPairs{{"q", "1"}}));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->at("target"), "/echo/a%20b?q=1");
    // A base that is not a URL fails each request before anything is sent.
    for (const char* base : {"http://[::1", "http://exa mple.com", "not a url"}) {
        auto bad = HttpClient::create(base, "", 5);
        ASSERT_TRUE(bad);
        auto r = run(bad->get("/x"));
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
        EXPECT_TRUE(r.error().to_string().starts_with("request failed: builder error: ")) << r.error().to_string();
        EXPECT_FALSE(run(bad->delete_("/x")));
    }
}

TEST_F(Http, JsonBodiesAndMethods) {
    auto c = client();
    Value body = {{"b", 1}, {"a", {1.5, "x", nullptr}}};
    auto post = run(c.post_json("/echo", body));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->at("method"), "POST");
    EXPECT_EQ(post->at("body"), "{\"a\":[1.5,\"x\",null],\"b\":1}");

    orvex::json::Ordered ordered;
    ordered["z"] = 1;
    ordered["a"] = 1e16;
    auto patch = run(c.patch_json("/echo", ordered));
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->at("method"), "PATCH");
    EXPECT_EQ(patch->at("body"), "{\"z\":1,\"a\":1e16}");
    EXPECT_EQ(header_values(*patch, "Content-Type"), std::vector<std::string>{"application/json"});

    auto get = run(c.get("/echo"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->at("method"), "GET");
    EXPECT_EQ(get->at("body"), "");
    EXPECT_TRUE(header_values(*get, "Content-Length").empty());

    EXPECT_TRUE(run(c.delete_("/echo")));
    EXPECT_EQ(take_log().back().at("method"), "DELETE");
}

// The parts of a multipart body: their header lines and content.
struct Part {
    std::vector<std::string> headers;
    std::string content;
};

std::vector<Part> split_multipart(const std::string& body, const std::string& content_type) {
    auto b = content_type.find("boundary=");
    if (b == std::string::npos) return {};
    std::string delim = "--" + content_type.substr(b + 9);
    std::vector<Part> parts;
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        std::size_t end = body.find("\r\n" + delim, pos);
        if (end == std::string::npos) break;
        std::string part = body.substr(pos, end - pos);
        Part p;
        std::size_t hdr_end = part.find("\r\n\r\n");
        std::string hdrs = part.substr(0, hdr_end);
        p.content = part.substr(hdr_end + 4);
        std::size_t s = 0;
        while (s <= hdrs.size()) {
            std::size_t e = hdrs.find("\r\n", s);
            if (e == std::string::npos) e = hdrs.size();
            p.headers.push_back(hdrs.substr(s, e - s));
            s = e + 2;
        }
        parts.push_back(p);
        pos = end + 2;
    }
    return parts;
}

TEST_F(Http, MultipartPartsAndContentTypes) {
    auto c = client();
    std::vector<std::pair<std::string, std::string>> fields = {{"name", "value"}, {"second", "2"}};
    std::vector<MultipartFile> files;
    files.emplace_back("file", "notes.txt", "hello", std::nullopt);
    files.emplace_back("img", "p.png", "PNGDATA", "image/png");
    files.emplace_back("bad", "b.bin", "zz", "not a media type");
    files.emplace_back("csv", "c.csv", "1,2", "text/csv; charset=utf-8");
    files.emplace_back("quote", "we\"ird\r\n.txt", "q", std::nullopt);
    files.emplace_back("typed\"", "x\".png", "t", "image/png");
    auto r = run(c.post_multipart("/echo", fields, files));
    ASSERT_TRUE(r);
    auto ctype = header_value(*r, "Content-Type");
    ASSERT_TRUE(ctype);
    EXPECT_TRUE(ctype->starts_with("multipart/form-data; boundary=")) << *ctype;
    EXPECT_EQ(header_values(*r, "Authorization"), std::vector<std::string>{"Bearer sk-test"});

    auto parts = split_multipart(r->at("body").get<std::string>(), *ctype);
    ASSERT_EQ(parts.size(), 8u);
    struct Want {
        const char* disposition;
        const char* content_type;  // nullptr: no content type
        const char* content;
    } want[] = {
        {"form-data; name=\"name\"", nullptr, "value"},
        {"form-data; name=\"second\"", nullptr, "2"},
        {"form-data; name=\"file\"; filename=\"notes.txt\"", nullptr, "hello"},
        {"form-data; name=\"img\"; filename=\"p.png\"", "image/png", "PNGDATA"},
        {"form-data; name=\"bad\"; filename=\"b.bin\"", nullptr, "zz"},
        {"form-data; name=\"csv\"; filename=\"c.csv\"", "text/csv; charset=utf-8", "1,2"},
        {"form-data; name=\"quote\"; filename=\"we%22ird%0D%0A.txt\"", nullptr, "q"},
        {"form-data; name=\"typed%22\"; filename=\"x%22.png\"", "image/png", "t"},
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::vector<std::string> expect_headers = {std::string("Content-Disposition: ") + want[i].disposition};
        if (want[i].content_type) expect_headers.push_back(std::string("Content-Type: ") + want[i].content_type);
        EXPECT_EQ(parts[i].headers, expect_headers) << "part " << i << ": " << parts[i].headers.front() << " | "
                                                    << parts[i].headers.back();
        EXPECT_EQ(parts[i].content, want[i].content) << "part " << i;
    }
}

// ---------------------------------------------------------------- answers with errors

TEST_F(Http, ErrorAnswers) {
    auto c = client();
    const std::string base = stub().base();

    auto nf = run(c.get("/status/404", QueryPairs{{"body", "not here"}, {"ctype", "text/plain"}}));
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error().to_string(), "HTTP 404 for " + base + "/status/404: request_failed | body[0:200]=not here");
    ASSERT_TRUE(nf.error().detail());
    EXPECT_EQ(nf.error().detail()->status, 404);

    auto empty = run(c.post_json("/status/204", Value::object()));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), HttpError::Kind::JsonParse);
    EXPECT_TRUE(empty.error().to_string().ends_with(": ")) << empty.error().to_string();

    auto text = run(c.get("/status/200", QueryPairs{{"body", std::string(300, 'x')}}));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().to_string().ends_with(": " + std::string(100, 'x'))) << text.error().to_string();

    auto blank = run(c.delete_("/status/500?body=%20%20%20"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "HTTP 500 for " + base + "/status/500?body=%20%20%20: request_failed");
    auto gone = run(c.delete_("/status/410?body=gone"));
    ASSERT_FALSE(gone);
    ASSERT_TRUE(gone.error().detail()) << gone.error().to_string();
    EXPECT_EQ(gone.error().detail()->body_snippet, "gone");
    EXPECT_TRUE(run(c.delete_("/status/200?body=anything")));
    take_log();

    // A 402 without payer is an answer error; the request is sent once.
    auto paid = run(c.post_json("/status/402", Value::object()));
    ASSERT_FALSE(paid);
    ASSERT_TRUE(paid.error().detail()) << paid.error().to_string();
    EXPECT_EQ(paid.error().detail()->status, 402);
    std::vector<MultipartFile> files;
    files.emplace_back("f", "a.bin", "x", std::nullopt);
    auto paid_upload = run(c.post_multipart("/status/402", {}, files));
    ASSERT_FALSE(paid_upload);
    ASSERT_TRUE(paid_upload.error().detail()) << paid_upload.error().to_string();
    EXPECT_EQ(paid_upload.error().detail()->status, 402);
    EXPECT_EQ(take_log().size(), 2u);

    // The sender returns the answer whatever its status, with its headers and body.
    Request req = get_request(base + "/status/402?body=pay&header=PAYMENT-REQUIRED:abc");
    auto answer = run(c.send_with_x402_retry(req));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 402);
    EXPECT_EQ(answer->header("payment-required"), "abc");
    EXPECT_EQ(answer->body, "pay");
}

// ---------------------------------------------------------------- transport failures

TEST_F(Http, ConnectionRefusedIsAConnectError) {
    auto c = HttpClient::create("http://127.0.0.1:" + std::to_string(closed_port()), "", 5);
    auto r = run(c->get("/echo"));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), HttpError::Kind::Request);
    EXPECT_TRUE(r.error().transport()->is_connect);
    EXPECT_FALSE(r.error().transport()->is_timeout);
    EXPECT_TRUE(r.error().to_string().ends_with("(is_connect=true, is_timeout=false)")) << r.error().to_string();
    // The message names what failed and why; the headline only what, the cause only why.
    const orvex::TransportError& t = *r.error().transport();
    const std::string headline = "error sending request for url (" + c->base_url() + "/echo)";
    EXPECT_EQ(t.headline(), headline);
    EXPECT_FALSE(t.cause.empty());
    EXPECT_EQ(t.message, headline + ": " + t.cause);
}

TEST_F(Http, TimeOuts) {
    // The client's whole-request time-out, in seconds.
    auto slow = run(client("", 1).get("/slow", QueryPairs{{"delay", "4"}}));
    ASSERT_FALSE(slow);
    ASSERT_EQ(slow.error().kind(), HttpError::Kind::Request);
    EXPECT_TRUE(slow.error().transport()->is_timeout);
    EXPECT_FALSE(slow.error().transport()->is_connect);

    // The transport's, in milliseconds; it covers the body too.
    TransportSettings s;
    s.request_timeout = 200ms;
    HttpTransport t(s);
    auto r = run(t.send(get_request(stub().base() + "/slow?delay=3")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout);
    EXPECT_FALSE(r.error().cause.empty());  // libcurl's words, or ours when our deadline came first
    EXPECT_EQ(r.error().headline(), "error sending request for url (" + stub().base() + "/slow?delay=3)");
    auto body = run(t.send(get_request(stub().base() + "/stream?chunks=3&delay=1")));
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_timeout);
    EXPECT_FALSE(body.error().is_connect);
}

TEST_F(Http, ZeroTimeOutFailsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(client("", 0).get("/slow", QueryPairs{{"delay", "5"}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().transport()->is_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(take_log().empty());  // never sent

    TransportSettings s;
    s.connect_timeout = 0ms;
    auto c = run(HttpTransport(s).send(get_request(stub().base() + "/echo")));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is_timeout);
    EXPECT_TRUE(c.error().is_connect);
    EXPECT_EQ(c.error().headline(), "error sending request for url (" + stub().base() + "/echo)");
    EXPECT_EQ(c.error().message, std::string(c.error().headline()) + ": connect timed out");

    // A text without a cause is its own headline.
    EXPECT_EQ((orvex::TransportError{"the HTTP transport is closed"}).headline(), "the HTTP transport is closed");
}

TEST_F(Http, RequestsMayGiveTheirOwnTimeOut) {
    // A stream of four chunks a quarter of a second apart: well beyond 300 ms.
    const std::string stream_url = stub().base() + "/stream?chunks=4&delay=0.25";
    const std::string whole = "chunk0\nchunk1\nchunk2\nchunk3\n";
    struct Case {
        const char* name;
        std::optional<Millis> transport;
        std::optional<RequestTimeout> request;
        bool completes;
    };
    const Case cases[] = {
        {"the transport's cuts the stream", 300ms, std::nullopt, false},
        {"none outlasts the transport's", 300ms, RequestTimeout::none(), true},
        {"a longer one outlasts the transport's", 300ms, RequestTimeout::after(30s), true},
        {"its own cuts the stream", std::nullopt, RequestTimeout::after(300ms), false},
        {"its own, shorter than the transport's", 30s, RequestTimeout::after(300ms), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportSettings s;
        s.request_timeout = c.transport;
        HttpTransport t(s);
        for (bool streamed : {true, false}) {
            SCOPED_TRACE(streamed ? "streamed" : "whole");
            Request req = get_request(stream_url);
            req.timeout = c.request;
            TransportResult<std::string> body;
            if (streamed) {
                auto r = run(t.send_streamed(req));
                ASSERT_TRUE(r) << r.error().message;  // the head comes at once
                EXPECT_EQ(r->status, 200);
                body = run(r->body->read_all());
            } else {
                auto r = run(t.send(req));
                if (r) body = std::move(r->body);
                else body = std::unexpected(r.error());
            }
            if (c.completes) {
                ASSERT_TRUE(body) << body.error().message;
                EXPECT_EQ(*body, whole);
            } else {
                ASSERT_FALSE(body);
                EXPECT_TRUE(body.error().is_timeout) << body.error().message;
                EXPECT_FALSE(body.error().is_connect) << body.error().message;
            }
        }
    }

    // A zero total fails at once and sends nothing, whatever the transport's.
    take_log();
    HttpTransport patient;
    Request now = get_request(stub().base() + "/slow?delay=5");
    now.timeout = RequestTimeout::after(0ms);
    auto start = std::chrono::steady_clock::now();
    auto zero = run(patient.send_streamed(now));
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().is_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(take_log().empty());

    // The connect time-out still applies to a request without a deadline.
    TransportSettings no_connect;
    no_connect.connect_timeout = 0ms;
    Request unbounded = get_request(stream_url);
    unbounded.timeout = RequestTimeout::none();
    auto c = run(HttpTransport(no_connect).send_streamed(unbounded));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is_timeout);
    EXPECT_TRUE(c.error().is_connect);

    // Through the service client: its whole-request time-out (1 s) gives way to the
    // request's.
    auto client = HttpClient::create(stub().base(), "", 1);
    ASSERT_TRUE(client);
    Request long_stream = get_request(stub().base() + "/stream?chunks=3&delay=0.75");
    long_stream.timeout = RequestTimeout::none();
    auto through = run(client->send_with_x402_retry(long_stream));
    ASSERT_TRUE(through) << through.error().to_string();
    EXPECT_EQ(through->body, "chunk0\nchunk1\nchunk2\n");
}

TEST_F(Http, OnlyHttpAndHttpsAreSent) {
    HttpTransport t;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
        auto r = run(t.send(get_request(url)));
        ASSERT_FALSE(r) << url;
        EXPECT_NE(r.error().message.find("scheme is not allowed"), std::string::npos) << r.error().message;
    }
    auto no_scheme = run(t.send(get_request("127.0.0.1:" + std::to_string(stub().port1) + "/echo")));
    EXPECT_FALSE(no_scheme);
    auto file_client = HttpClient::create("file:///etc", "", 5);
    auto r = run(file_client->get("passwd"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Http, UrlsAndPartNamesWithANulByteAreNotSent) {
    HttpTransport t;
    const std::string nul("\0", 1);
    auto url = run(t.send(get_request(stub().base() + "/echo" + nul + "/other")));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "invalid URL: embedded null byte");
    std::vector<MultipartForm> forms(4);
    forms[0].fields = {{"f" + nul, "v"}};
    forms[1].files.push_back({"f" + nul, "a.txt", "x", std::nullopt});
    forms[2].files.push_back({"f", "a" + nul + ".txt", "x", std::nullopt});
    forms[3].files.push_back({"f", "a" + nul + ".txt", "x", "text/plain"});
    for (auto& form : forms) {
        Request req = get_request(stub().base() + "/echo");
        req.method = "POST";
        req.multipart = std::move(form);
        auto r = run(t.send(std::move(req)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid name of a multipart part: embedded null byte");
    }
    // A value is data: sent whole.
    Request data = get_request(stub().base() + "/echo");
    data.method = "POST";
    data.multipart = MultipartForm{{{"f", "a" + nul + "b"}}, {}};
    send_ok(t, std::move(data));
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
}

// ---------------------------------------------------------------- redirects

TEST_F(Http, RedirectsWithinTheOriginKeepHeaders) {
    orvex::env::set("ORVEX_USER_ID", "u1");
    auto c = client();
    auto r = run(c.get("/redirect", QueryPairs{{"to", "/echo?hop=1"}, {"code", "302"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("path"), "/echo");
    EXPECT_EQ(r->at("query"), "hop=1");
    EXPECT_EQ(header_values(*r, "Authorization"), std::vector<std::string>{"Bearer sk-test"});
    EXPECT_EQ(header_values(*r, "X-User-ID"), std::vector<std::string>{"u1"});
    // A relative Location resolves against the URL that answered.
    auto rel = send_ok(HttpTransport(), get_request(stub().base() + "/redirect?to=echo%3Fx%3D1"));
    EXPECT_EQ(rel.status, 200);
    EXPECT_EQ(rel.url, stub().base() + "/echo?x=1");
}

TEST_F(Http, RedirectsToAnotherOriginDropSensitiveHeaders) {
    orvex::env::set("ORVEX_USER_ID", "u1");
    orvex::env::set("ORVEX_ORG_ID", "o1");
    auto c = client();
    const std::string other = stub().base(2);
    // There and back again: once dropped, the headers stay dropped.
    std::string back = stub().base(1) + "/echo";
    std::string there = other + "/redirect?to=" + back;
    Request req = get_request(stub().base(1) + "/redirect?to=" + there);
    req.headers = {{"X-Keep", "yes"}};
    auto r = run(c.send_with_x402_retry(req));
    ASSERT_TRUE(r);
    auto rec = body_json(*r);
    EXPECT_EQ(rec.at("server_port"), stub().port1);
    EXPECT_TRUE(header_values(rec, "Authorization").empty());
    EXPECT_TRUE(header_values(rec, "X-User-ID").empty());
    EXPECT_TRUE(header_values(rec, "X-Org-ID").empty());
    EXPECT_EQ(header_values(rec, "X-Keep"), std::vector<std::string>{"yes"});
    // The first hop did carry them; the second (other origin) did not.
    auto first = take_log(1);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(header_values(first[0], "Authorization"), std::vector<std::string>{"Bearer sk-test"});
    auto second = take_log(2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(header_values(second[0], "Authorization").empty());
    EXPECT_EQ(header_values(second[0], "X-Keep"), std::vector<std::string>{"yes"});
}

// Header names that carry a credential by convention, in any case, and names that do not.
const std::vector<std::string> secret_headers = {
    // the system's own: the key, cookies, who the caller is, the payment, the worker
    // token and the container key
    "Authorization", "Cookie", "X-User-ID", "X-Org-ID", "PAYMENT-SIGNATURE", "X-OrvexTunnel-Worker-Token",
    "X-Orvex-Container-Authorization",
    // whoever else sets them
    "Proxy-Authorization", "X-API-Key", "Api-Key", "apikey", "X-Auth-Token", "x-access-token", "Cookie2",
    "X-CSRF-TOKEN", "X-Client-Secret", "X-Session-Id", "Session", "X-Amz-Signature", "X-Goog-Signature",
    "X-Hub-Signature-256", "WWW-Authenticate", "X-Keycloak", "X-User-Id"};
const std::vector<std::string> plain_headers = {"X-Keep",         "Accept",  "Content-Type", "X-Request-Id",
                                                "User-Agent",     "X-Trace", "Referer",      "X-Orvex-Lease",
                                                "X-Organisation", "X-Users", "X-Signed",     "X-Tok"};

TEST(HttpHeaders, TheHeadersThatCarryACredentialByConvention) {
    for (const auto& name : secret_headers) EXPECT_TRUE(is_sensitive_header(name)) << name;
    for (const auto& name : plain_headers) EXPECT_FALSE(is_sensitive_header(name)) << name;
}

TEST_F(Http, EveryHeaderThatCarriesASecretStaysWithItsOrigin) {
    // Whoever sets them (here a plain transport's caller).
    Request req = get_request(stub().base(1) + "/redirect?code=307&to=" + stub().base(2) + "/echo");
    req.method = "POST";
    req.body = "{}";
    for (const auto& name : secret_headers) req.headers.emplace_back(name, "secret-" + name);
    for (const auto& name : plain_headers) req.headers.emplace_back(name, "plain-" + name);
    auto rec = body_json(send_ok(HttpTransport(), req));
    EXPECT_EQ(rec.at("server_port"), stub().port2);
    EXPECT_EQ(rec.at("method"), "POST");  // still followed, as the status says
    auto first = take_log(1);
    ASSERT_EQ(first.size(), 1u);
    for (const auto& name : secret_headers) {
        EXPECT_FALSE(header_values(first[0], name).empty()) << name;
        EXPECT_TRUE(header_values(rec, name).empty()) << name;
    }
    for (const auto& name : plain_headers)
        EXPECT_EQ(header_values(rec, name), std::vector<std::string>{"plain-" + name}) << name;
    take_log(2);
    // Within the origin every one of them follows.
    Request same = get_request(stub().base(1) + "/redirect?code=307&to=/echo");
    for (const auto& name : secret_headers) same.headers.emplace_back(name, "secret-" + name);
    auto kept = body_json(send_ok(HttpTransport(), same));
    for (const auto& name : secret_headers) EXPECT_FALSE(header_values(kept, name).empty()) << name;
    take_log(1);
}

TEST_F(Http, RedirectMethodRules) {
    HttpTransport t;
    struct Case {
        const char* method;
        int code;
        const char* want_method;
        bool keeps_body;
    } cases[] = {
        {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
        {"PUT", 303, "GET", false},  {"PUT", 302, "PUT", true},   {"POST", 307, "POST", true},
        {"PATCH", 308, "PATCH", true},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.url = stub().base() + "/redirect?code=" + std::to_string(c.code) + "&to=/echo";
        req.body = "{\"k\":1}";
        req.headers = {{"Content-Type", "application/json"}};
        auto rec = body_json(send_ok(t, req));
        EXPECT_EQ(rec.at("method"), c.want_method) << c.method << " " << c.code;
        EXPECT_EQ(rec.at("body"), c.keeps_body ? "{\"k\":1}" : "") << c.method << " " << c.code;
        EXPECT_EQ(header_values(rec, "Content-Type").size(), c.keeps_body ? 1u : 0u) << c.method << " " << c.code;
    }
    // A multipart body is sent again on 307.
    Request mp;
    mp.method = "POST";
    mp.url = stub().base() + "/redirect?code=307&to=/echo";
    mp.multipart = MultipartForm{{{"a", "1"}}, {}};
    auto rec = body_json(send_ok(t, mp));
    EXPECT_NE(rec.at("body").get<std::string>().find("name=\"a\""), std::string::npos);
}

// A redirect's body is never waited for: the next hop goes out once the redirect's head
// is in, whatever its body does (announced and never sent, or never ending), and the
// redirect's connection is dropped. A redirect without a body keeps its connection.
TEST_F(Http, RedirectBodiesAreNeverWaitedFor) {
    TransportSettings settings;
    settings.request_timeout = std::chrono::seconds(30);
    const HttpTransport t(settings);
    for (const bool streamed : {false, true}) {
        for (const char* body : {"Content-Length: 100\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n"}) {
            RawServer server;
            auto serving = std::async(std::launch::async, [&] {
                const int c = server.accept_one();
                const std::string head = server.read_request(c);
                RawServer::write_all(c, std::string("HTTP/1.1 302 Found\r\nLocation: ") + server.url("/ok") + "\r\n" + body);
                const int d = server.accept_one();
                const std::string second = server.read_request(d);
                RawServer::write_all(d, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                return std::make_pair(RawServer::closed_by_client(c), head.substr(0, head.find("\r\n")) + " then " +
                                                                          second.substr(0, second.find("\r\n")));
            });
            const auto t0 = std::chrono::steady_clock::now();
            std::optional<std::string> got;
            if (streamed) {
                auto r = run(t.send_streamed(get_request(server.url("/start"))));
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->status, 200);
                auto all = run(r->body->read_all());
                ASSERT_TRUE(all) << all.error().message;
                got = *all;
            } else {
                auto r = run(t.send(get_request(server.url("/start"))));
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->status, 200);
                EXPECT_EQ(r->url, server.url("/ok"));
                got = r->body;
            }
            EXPECT_EQ(got, "ok");
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << body;
            auto [closed, lines] = serving.get();
            EXPECT_TRUE(closed) << body;
            EXPECT_EQ(lines, "GET /start HTTP/1.1 then GET /ok HTTP/1.1");
        }
    }
    // No body: the hops share one connection.
    take_log();
    auto hops = body_json(send_ok(t, get_request(stub().base() + "/hops?n=2")));
    EXPECT_EQ(hops.at("done"), true);
    auto log = take_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].at("client_port"), log[2].at("client_port"));
}

// ---------------------------------------------------------------- one reading of a URL

// libcurl is handed the URL as the project's parser reads it (url::request_form), never
// the text as given: where an RFC 3986 reader would see another host or user, the request
// still goes where the parser says.
TEST_F(Http, TheUrlGoesOutAsTheParserReadsIt) {
    const HttpTransport t;
    const std::string p = std::to_string(stub().port1);
    const auto basic = [](std::string_view credentials) { return "Basic " + orvex::encoding::base64_encode(credentials); };
    struct Case {
        std::string url;
        std::string target;
        std::vector<std::string> authorization;
    };
    const Case cases[] = {
        // "\\" ends the authority: what follows is the path, no user information.
        {"http://127.0.0.1:" + p + "\\echo\\u:pw@127.0.0.2:9/x", "/echo/u:pw@127.0.0.2:9/x", {}},
        // The last "@" ends the user information; "@" and ":" inside it are escaped.
        {"http://us@er:p@ss:x@127.0.0.1:" + p + "/echo", "/echo", {basic("us@er:p@ss:x")}},
        {"http://u%5Cser:pa%5Css@127.0.0.1:" + p + "/echo", "/echo", {basic("u\\ser:pa\\ss")}},
        {"http://u:p ss|^[]@127.0.0.1:" + p + "/echo", "/echo", {basic("u:p ss|^[]")}},
        // After the authority, the path and query go as written (no dot segment
        // resolved, no escape added); no fragment is sent.
        {"http://127.0.0.1:" + p + "/echo/a/../c|d%2e?q=\\|`{}^#frag", "/echo/a/../c|d%2e?q=\\|`{}^", {}},
        {"HTTP://127.1:" + p + "/echo\\x", "/echo\\x", {}},
        // A "\\" that ends the authority: the serialisation's path.
        {"http://127.0.0.1:" + p + "\\echo\\..\\echo\\y?z", "/echo/y?z", {}},
    };
    for (const auto& c : cases) {
        auto r = run(t.send(get_request(c.url)));
        ASSERT_TRUE(r) << c.url << ": " << r.error().message;
        const auto rec = body_json(*r);
        EXPECT_EQ(rec.at("target"), c.target) << c.url;
        EXPECT_EQ(header_values(rec, "Host"), std::vector<std::string>{"127.0.0.1:" + p}) << c.url;
        EXPECT_EQ(header_values(rec, "Authorization"), c.authorization) << c.url;
    }
    take_log();
    // A text the parser refuses is refused, and its text shows nothing before its "@".
    for (const std::string& bad : std::vector<std::string>{"http://user:pa\\ss-SECRET@127.0.0.1:" + p + "/echo",
                                                           "http://user:p#ss-SECRET@127.0.0.1:" + p + "/echo",
                                                           "http://[::1/x"}) {
        auto r = run(t.send(get_request(bad)));
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("invalid URL: ")) << r.error().message;
        EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Http, RedirectLimitsAndSchemes) {
    HttpTransport t;
    auto ten = send_ok(t, get_request(stub().base() + "/hops?n=10"));
    EXPECT_EQ(ten.status, 200);
    auto eleven = run(t.send(get_request(stub().base() + "/hops?n=11")));
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().message.find("too many redirects"), std::string::npos);

    auto file = run(t.send(get_request(stub().base() + "/redirect?to=file:///etc/passwd")));
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("scheme is not allowed: file"), std::string::npos) << file.error().message;

    TransportSettings none;
    none.max_redirects = 0;
    auto kept = send_ok(HttpTransport(none), get_request(stub().base() + "/redirect?to=/echo"));
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(kept.header("Location"), "/echo");
    EXPECT_EQ(kept.body, "moved");
}

// ---------------------------------------------------------------- pools and concurrency

TEST_F(Http, ConcurrentRequestsOnOneClient) {
    auto c = client();
    constexpr int n = 8;
    std::vector<std::future<HttpResult<orvex::json::Tree>>> futures;
    for (int i = 0; i < n; ++i)
        futures.push_back(asio::co_spawn(orvex::rt::runtime(),
                                         c.get("/barrier", QueryPairs{{"n", std::to_string(n)}, {"timeout", "10"}}),
                                         asio::use_future));
    for (auto& f : futures) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().to_string();  // all n waited at the server at once
        EXPECT_EQ(r->at("released"), true);
    }
}

TEST_F(Http, EachClientHasItsOwnPool) {
    auto a = client();
    auto b = client();
    EXPECT_FALSE(a.transport().same_pool(b.transport()));
    auto port = [](const HttpClient& c) { return run(c.get("/echo"))->at("client_port").get<int>(); };
    int a1 = port(a);
    int a2 = port(a);
    EXPECT_EQ(a1, a2);  // the idle connection was reused
    int b1 = port(b);
    EXPECT_NE(b1, a1);  // but not by another client
    EXPECT_EQ(port(a), a1);
    HttpClient copy = a;
    EXPECT_TRUE(copy.transport().same_pool(a.transport()));
}

TEST_F(Http, ManyConcurrentRequestsOnOneTransport) {
    // Coroutines on the runtime and plain threads waiting on it share one pool, and
    // every answer reaches the request it belongs to.
    HttpTransport t;
    auto one = [&t](int i) -> asio::awaitable<int> {
        Request req = get_request(stub().base() + "/echo?i=" + std::to_string(i));
        req.headers = {{"X-I", std::to_string(i)}};
        auto r = co_await t.send(std::move(req));
        if (!r || r->status != 200) co_return -1;
        auto rec = orvex::test::parse(r->body);
        if (rec.at("query") != "i=" + std::to_string(i)) co_return -2;
        if (header_values(rec, "X-I") != std::vector<std::string>{std::to_string(i)}) co_return -3;
        co_return i;
    };
    constexpr int spawned = 48, threads = 4, per_thread = 12;
    std::vector<std::future<int>> futures;
    for (int i = 0; i < spawned; ++i)
        futures.push_back(asio::co_spawn(orvex::rt::runtime(), one(i), asio::use_future));
    std::vector<int> answered(threads * per_thread, -1);
    std::vector<std::thread> callers;
    for (int k = 0; k < threads; ++k)
        callers.emplace_back([&, k] {
            for (int j = 0; j < per_thread; ++j) answered[k * per_thread + j] = run(one(1000 + k * per_thread + j));
        });
    for (int i = 0; i < spawned; ++i) EXPECT_EQ(futures[i].get(), i);
    for (auto& c : callers) c.join();
    for (int i = 0; i < threads * per_thread; ++i) EXPECT_EQ(answered[i], 1000 + i);
}

TEST_F(Http, SequentialRequestsKeepToOneConnectionAfterABurst) {
    HttpTransport t;
    auto port = [&t] { return body_json(send_ok(t, get_request(stub().base() + "/echo"))).at("client_port").get<int>(); };
    port();
    std::vector<std::future<TransportResult<Response>>> burst;
    for (int i = 0; i < 16; ++i)
        burst.push_back(asio::co_spawn(orvex::rt::runtime(),
                                       t.send(get_request(stub().base() + "/barrier?n=16&timeout=10")),
                                       asio::use_future));
    for (auto& f : burst) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);  // all sixteen were at the server at once
    }
    int after = port();
    EXPECT_EQ(port(), after);
    EXPECT_EQ(port(), after);
}

TEST_F(Http, ConcurrentStreamsPauseAndResumeEachOnItsOwn) {
    TransportSettings s;
    s.stream_buffer_limit = 32 * 1024;
    HttpTransport t(s);
    constexpr int streams = 6;
    std::vector<StreamedResponse> open;
    std::vector<std::future<TransportResult<StreamedResponse>>> pending;
    for (int i = 0; i < streams; ++i)
        pending.push_back(asio::co_spawn(orvex::rt::runtime(),
                                         t.send_streamed(get_request(stub().base() + "/stream?chunks=64&size=8192")),
                                         asio::use_future));
    for (auto& f : pending) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
        open.push_back(std::move(*r));
    }
    // Read them in turns, a chunk at a time: each pauses at its limit and resumes alone.
    std::vector<std::string> bodies(streams);
    std::vector<bool> ended(streams, false);
    for (int left = streams; left > 0;) {
        for (int i = 0; i < streams; ++i) {
            if (ended[i]) continue;
            auto c = run(open[i].body->next());
            ASSERT_TRUE(c) << c.error().message;
            if (!*c) {
                ended[i] = true;
                --left;
            } else {
                bodies[i] += **c;
            }
        }
    }
    for (const auto& b : bodies) {
        ASSERT_EQ(b.size(), 64u * 8192);
        for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(b[k * 8192], static_cast<char>('a' + k % 26)) << k;
    }
}

TEST(HttpTransportStart, ConstructionStartsNothing) {
    const bool runtime_before = orvex::rt::runtime_started();
    const auto threads = thread_count();
    const auto sockets = open_descriptors("socket:");
    {
        HttpTransport a;
        HttpTransport b = a;
        HttpTransport c(TransportSettings{});
        EXPECT_TRUE(b.same_pool(a));
        EXPECT_FALSE(c.same_pool(a));
    }
    EXPECT_EQ(orvex::rt::runtime_started(), runtime_before);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(open_descriptors("socket:"), sockets);
}

TEST_F(Http, PoolsCloseTheirConnectionsWhenTheLastUserGoes) {
    // Requests in flight and streams keep the pool of a dropped handle; once they are
    // done too, its connections are closed.
    RawServer server;
    std::optional<HttpTransport> t(std::in_place);
    auto whole = asio::co_spawn(orvex::rt::runtime(), t->send(get_request(server.url("/whole"))), asio::use_future);
    auto streamed =
        asio::co_spawn(orvex::rt::runtime(), t->send_streamed(get_request(server.url("/streamed"))), asio::use_future);
    int whole_conn = -1, streamed_conn = -1;
    for (int i = 0; i < 2; ++i) {
        int c = server.accept_one();
        (server.read_request(c).starts_with("GET /whole ") ? whole_conn : streamed_conn) = c;
    }
    ASSERT_GE(whole_conn, 0);
    ASSERT_GE(streamed_conn, 0);
    t.reset();  // both requests are in flight

    RawServer::write_all(whole_conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    RawServer::write_all(streamed_conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
    auto w = whole.get();
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->body, "ok");
    auto s = streamed.get();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(next_text(*s->body), "one");
    RawServer::write_all(streamed_conn, "3\r\ntwo\r\n0\r\n\r\n");
    auto rest = run(s->body->read_all());
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, "two");

    s->body.reset();  // the last user of the pool
    EXPECT_TRUE(RawServer::closed_by_client(whole_conn));
    EXPECT_TRUE(RawServer::closed_by_client(streamed_conn));
}

TEST_F(Http, DroppedTransportsLeaveNoSocketsOpen) {
    const auto baseline = open_descriptors("socket:");
    for (int round = 0; round < 5; ++round) {
        HttpTransport t;
        std::vector<std::future<TransportResult<Response>>> futures;
        for (int i = 0; i < 4; ++i)
            futures.push_back(asio::co_spawn(orvex::rt::runtime(), t.send(get_request(stub().base() + "/echo")),
                                             asio::use_future));
        for (auto& f : futures) {
            auto r = f.get();
            ASSERT_TRUE(r) << r.error().message;
        }
        EXPECT_GT(open_descriptors("socket:"), baseline);  // the idle connections wait in the pool
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors("socket:") == baseline; }));
}

TEST_F(Http, CancelledRequestsDropTheirConnection) {
    struct Case {
        const char* when;
        std::string answer;  // what the server sends before the request is cancelled
    } cases[] = {
        {"before the answer", ""},
        {"inside the headers", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
    };
    HttpTransport t;
    for (const auto& c : cases) {
        RawServer server;
        Cancellable<TransportResult<Response>> request(t.send(get_request(server.url("/hang"))));
        int conn = server.accept_one();
        server.read_request(conn);
        RawServer::write_all(conn, c.answer);
        request.cancel();
        auto r = request.result.get();
        ASSERT_FALSE(r) << c.when;
        EXPECT_EQ(r.error().message, "request cancelled") << c.when;
        EXPECT_TRUE(RawServer::closed_by_client(conn)) << c.when;
        // The pool goes on serving.
        EXPECT_EQ(send_ok(t, get_request(stub().base() + "/echo")).status, 200) << c.when;
    }
    // A request cancelled on its second hop (a redirect to an answer that would take 5 s).
    Cancellable<TransportResult<Response>> redirected(
        t.send(get_request(stub().base() + "/redirect?to=/slow%3Fdelay%3D5")));
    ASSERT_TRUE(eventually([] {
        auto log = take_log();
        return !log.empty() && log.back().at("path") == "/slow";
    }));
    redirected.cancel();
    auto r = redirected.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "request cancelled");
}

TEST_F(Http, OneCancelledRequestLeavesTheOthers) {
    HttpTransport t;
    RawServer server;
    Cancellable<TransportResult<Response>> doomed(t.send(get_request(server.url("/hang"))));
    int conn = server.accept_one();
    server.read_request(conn);
    std::vector<std::future<TransportResult<Response>>> others;
    for (int i = 0; i < 6; ++i)
        others.push_back(asio::co_spawn(orvex::rt::runtime(), t.send(get_request(stub().base() + "/slow?delay=0.3")),
                                        asio::use_future));
    doomed.cancel();
    EXPECT_FALSE(doomed.result.get());
    for (auto& f : others) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
    }
}

// ---------------------------------------------------------------- streamed bodies

TEST_F(Http, StreamedBodiesArriveInChunks) {
    HttpTransport t;
    auto r = run(t.send_streamed(get_request(stub().base() + "/stream?chunks=3&delay=0.3")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/plain");
    std::vector<std::string> chunks;
    for (;;) {
        auto c = run(r->body->next());
        ASSERT_TRUE(c);
        if (!*c) break;
        chunks.push_back(**c);
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"chunk0\n", "chunk1\n", "chunk2\n"}));
    auto end = run(r->body->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    auto nf = run(t.send_streamed(get_request(stub().base() + "/nowhere")));
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404);
    EXPECT_EQ(run(nf->body->read_all()), "no such route");

    auto redirected = run(t.send_streamed(get_request(stub().base() + "/redirect?to=/stream%3Fchunks%3D2")));
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->status, 200);
    EXPECT_EQ(run(redirected->body->read_all()), "chunk0\nchunk1\n");
}

// ---------------------------------------------------------------- bodies held in memory

// Answers the next request of `server` with `head`, then with chunks of 1 MiB as fast as
// the socket takes them: `chunks` of them and the last chunk (none: until the client
// goes away). Runs on a thread of its own; `sent` counts the body's bytes.
class Flood {
public:
    Flood(RawServer& server, std::string head, std::optional<std::size_t> chunks = std::nullopt)
        : thread_([this, &server, head = std::move(head), chunks] {
              try {
                  int c = server.accept_one();
                  server.read_request(c);
                  RawServer::write_all(c, head);
                  const std::string data(1 << 20, 'x');
                  const std::string frame = "100000\r\n" + data + "\r\n";
                  for (std::size_t i = 0; !chunks || i < *chunks; ++i) {
                      RawServer::write_all(c, frame);
                      sent += data.size();
                  }
                  RawServer::write_all(c, "0\r\n\r\n");
              } catch (const std::runtime_error&) {
                  // the client went away
              }
          }) {}
    ~Flood() { thread_.join(); }
    std::atomic<std::size_t> sent{0};

private:
    std::thread thread_;
};

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::string_view chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(Http, ABodyPastTheLimitFailsTheRequestAtOnce) {
    ASSERT_EQ(body_limit(), max_body_bytes);
    ASSERT_EQ(max_body_bytes, 256 * mib);
    const std::string too_large = "body exceeds the limit of 268435456 bytes";
    HttpTransport t;
    {
        // Sent as fast as the socket takes it, without end: cut at the limit.
        RawServer server;
        Flood flood(server, std::string(chunked_head));
        auto r = run(t.send(get_request(server.url("/endless"))));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "error reading response body for url (" + server.url("/endless") + "): " + too_large);
        EXPECT_FALSE(r.error().is_connect || r.error().is_timeout);
        EXPECT_LT(flood.sent.load(), max_body_bytes + 64 * mib);
    }
    {
        // Announced longer: refused before any of it comes.
        RawServer server;
        auto sent = asio::co_spawn(orvex::rt::runtime(), t.send(get_request(server.url("/announced"))), asio::use_future);
        int c = server.accept_one();
        server.read_request(c);
        RawServer::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n");
        auto r = sent.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "error reading response body for url (" + server.url("/announced") + "): " + too_large);
        EXPECT_TRUE(RawServer::closed_by_client(c));
    }
    {
        // Up to the limit exactly is an answer.
        RawServer server;
        Flood flood(server, std::string(chunked_head), max_body_bytes / mib);
        auto r = run(t.send(get_request(server.url("/exact"))));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body.size(), max_body_bytes);
    }
}

TEST_F(Http, ReadingAStreamWholeStopsAtTheLimit) {
    RawServer server;
    HttpTransport t;
    Flood flood(server, std::string(chunked_head));
    auto r = run(t.send_streamed(get_request(server.url("/endless"))));
    ASSERT_TRUE(r) << r.error().message;
    auto all = run(r->body->read_all());
    ASSERT_FALSE(all);
    const std::string text = "error reading response body for url (" + server.url("/endless") +
                             "): body exceeds the limit of 268435456 bytes";
    EXPECT_EQ(all.error().message, text);
    // The transfer has ended: the stream says so from now on, and the server is cut off.
    auto next = run(r->body->next());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, text);
    r->body.reset();
}

TEST_F(Http, SlowReaderPausesTheTransfer) {
    TransportSettings s;
    s.stream_buffer_limit = 64 * 1024;
    HttpTransport t(s);
    auto r = run(t.send_streamed(get_request(stub().base() + "/stream?chunks=256&size=16384")));
    ASSERT_TRUE(r);
    auto read_slowly = [](BodyStream& body) -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::string all;
        for (int i = 0;; ++i) {
            auto c = co_await body.next();
            if (!c || !*c) break;
            all += **c;
            if (i % 32 == 0) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        co_return all;
    };
    std::string all = run(read_slowly(*r->body));
    ASSERT_EQ(all.size(), 256u * 16384);
    for (std::size_t i = 0; i < 256; ++i)
        ASSERT_EQ(all[i * 16384], static_cast<char>('a' + i % 26)) << i;
}

TEST_F(Http, CancelledStreamWaitLeavesTheStreamUsable) {
    RawServer server;
    HttpTransport t;
    auto pending =
        asio::co_spawn(orvex::rt::runtime(), t.send_streamed(get_request(server.url("/events"))), asio::use_future);
    int conn = server.accept_one();
    server.read_request(conn);
    RawServer::write_all(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(next_text(*r->body), "first");

    Cancellable<TransportResult<std::optional<std::string>>> wait(r->body->next());
    wait.cancel();
    auto cancelled = wait.result.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "read cancelled");

    RawServer::write_all(conn, "6\r\nsecond\r\n0\r\n\r\n");
    auto rest = run(r->body->read_all());
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, "second");
}

TEST_F(Http, DroppedStreamsAndCancelledRequestsEndCleanly) {
    HttpTransport t;
    {
        auto r = run(t.send_streamed(get_request(stub().base() + "/stream?chunks=50&delay=0.1")));
        ASSERT_TRUE(r);
        auto first = run(r->body->next());
        ASSERT_TRUE(first && *first);
    }  // dropped mid-body
    EXPECT_EQ(send_ok(t, get_request(stub().base() + "/echo")).status, 200);

    // A request raced against a timer is cancelled when the timer wins.
    using namespace asio::experimental::awaitable_operators;
    auto race = [&t]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (t.send(get_request(stub().base() + "/slow?delay=5")) ||
                           timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(race()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(send_ok(t, get_request(stub().base() + "/echo")).status, 200);
}

// ---------------------------------------------------------------- waits lent by the calling thread

// Runs `aw` as a blocked Python call runs its work: its steps on the calling thread,
// which, having nothing else to do, sleeps in its lent wait (rt::LentWait) and so
// handles the sockets that the transport lends it. Handlers that other threads post
// are picked up at the next wake or within a few milliseconds.
template <class T>
T run_here(asio::awaitable<T> aw) {
    asio::io_context steps;
    auto lent = orvex::rt::LentWait::open_for_this_thread();
    if (!lent) throw std::runtime_error("no lent wait");
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(steps, std::move(aw), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
        done = true;
    });
    {
        orvex::rt::LentWait::Scope scope(lent);
        while (!done) {
            steps.restart();
            steps.poll();
            if (!done) lent->wait(std::chrono::steady_clock::now() + 2ms);
        }
    }
    lent->close();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// Keeps every worker thread of the runtime busy until released: nothing that needs the
// runtime's reactor or timers can happen meanwhile.
class RuntimeHeld {
public:
    RuntimeHeld() {
        const unsigned n = orvex::rt::available_cores();  // the runtime's worker count
        for (unsigned i = 0; i < n; ++i)
            asio::post(orvex::rt::runtime(), [s = state_] {
                std::unique_lock lock(s->mu);
                ++s->held;
                s->cv.notify_all();
                s->cv.wait(lock, [&] { return s->released; });
                --s->held;
                s->cv.notify_all();
            });
        std::unique_lock lock(state_->mu);
        if (!state_->cv.wait_for(lock, 10s, [&] { return state_->held == n; })) {
            state_->released = true;  // the workers it holds go back to the runtime
            state_->cv.notify_all();
            throw std::runtime_error("runtime not held");
        }
    }
    ~RuntimeHeld() {
        std::unique_lock lock(state_->mu);
        state_->released = true;
        state_->cv.notify_all();
        state_->cv.wait(lock, [&] { return state_->held == 0; });
    }
    RuntimeHeld(const RuntimeHeld&) = delete;
    RuntimeHeld& operator=(const RuntimeHeld&) = delete;

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        unsigned held = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(Http, AWaitingThreadHandlesItsOwnSockets) {
    HttpTransport t;
    auto port = [&t] {
        auto r = run_here(t.send(get_request(stub().base() + "/echo")));
        if (!r) throw std::runtime_error(r.error().message);
        return body_json(*r).at("client_port").get<int>();
    };
    const int first = port();
    {
        // With every runtime thread held, the answers can only come through the
        // waiting thread: a kept connection, a new one, a redirect, a streamed body.
        RuntimeHeld held;
        for (int i = 0; i < 20; ++i) ASSERT_EQ(port(), first) << i;
        RawServer fresh;
        auto pending = std::async(std::launch::async, [&] {
            int c = fresh.accept_one();
            fresh.read_request(c);
            RawServer::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return c;
        });
        auto r = run_here(t.send(get_request(fresh.url("/new"))));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "ok");
        pending.get();
        // (A redirect without a body, whose connection stays.)
        auto redirected = run_here(t.send(get_request(stub().base() + "/hops?n=1")));
        ASSERT_TRUE(redirected) << redirected.error().message;
        EXPECT_EQ(redirected->status, 200);
        auto read = [&t]() -> asio::awaitable<TransportResult<std::string>> {
            auto r = co_await t.send_streamed(get_request(stub().base() + "/stream?chunks=3&delay=0.05"));
            if (!r) co_return std::unexpected(r.error());
            co_return co_await r->body->read_all();
        };
        auto body = run_here(read());
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, "chunk0\nchunk1\nchunk2\n");
    }
    // The runtime's reactor takes the same connection up again.
    EXPECT_EQ(body_json(send_ok(t, get_request(stub().base() + "/echo"))).at("client_port").get<int>(), first);
    EXPECT_EQ(port(), first);
}

TEST_F(Http, SocketsGoBackToTheReactorWhenTheWaitEnds) {
    // A stream opened by a waiting call outlives it: the rest of its body comes through
    // the reactor, read from a runtime thread; then again through another waiting call.
    HttpTransport t;
    RawServer server;
    auto accepted = std::async(std::launch::async, [&] {
        int c = server.accept_one();
        server.read_request(c);
        RawServer::write_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        return c;
    });
    auto r = run_here(t.send_streamed(get_request(server.url("/events"))));
    ASSERT_TRUE(r) << r.error().message;
    int conn = accepted.get();
    EXPECT_EQ(run_here(r->body->next())->value_or("<end>"), "first");
    auto later = asio::co_spawn(orvex::rt::runtime(), r->body->next(), asio::use_future);
    RawServer::write_all(conn, "6\r\nsecond\r\n");
    auto second = later.get();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->value_or("<end>"), "second");
    RawServer::write_all(conn, "5\r\nthird\r\n0\r\n\r\n");
    auto rest = run_here(r->body->read_all());
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, "third");
}

TEST_F(Http, ManyWaitingThreadsShareOneTransport) {
    HttpTransport t;
    constexpr int threads = 6, each = 25;
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            for (int k = 0; k < each; ++k) {
                auto r = run_here(t.send(get_request(stub().base() + "/echo")));
                if (r && r->status == 200) ++ok;
            }
        });
    // Meanwhile the runtime's own requests go through the same pool.
    for (int k = 0; k < each; ++k) EXPECT_EQ(send_ok(t, get_request(stub().base() + "/echo")).status, 200);
    for (auto& th : pool) th.join();
    EXPECT_EQ(ok.load(), threads * each);
}

TEST_F(Http, RuntimeThreadsWaitingForTheirAnswersLeaveTheRuntimeFree) {
    // A runtime thread that has sent a request waits a moment for the answer itself.
    // Answers held back longer come through the reactor, and meanwhile the runtime
    // serves other requests, with as many requests out as it has threads.
    HttpTransport t;
    RawServer server;
    const unsigned n = std::max(2u, orvex::rt::available_cores());
    std::vector<std::future<TransportResult<Response>>> held;
    for (unsigned i = 0; i < n; ++i)
        held.push_back(asio::co_spawn(orvex::rt::runtime(), t.send(get_request(server.url("/held"))), asio::use_future));
    std::vector<int> conns;
    for (unsigned i = 0; i < n; ++i) {
        conns.push_back(server.accept_one());
        server.read_request(conns.back());
    }
    for (int k = 0; k < 5; ++k) EXPECT_EQ(send_ok(t, get_request(stub().base() + "/echo")).status, 200);
    for (int c : conns) RawServer::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
    for (auto& f : held) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "held");
    }
}

TEST_F(Http, AWaitingThreadCancelsAndTimesOut) {
    HttpTransport t;
    // Cancelled (a timer wins the race): the connection is dropped, the pool goes on.
    RawServer server;
    auto accepted = std::async(std::launch::async, [&] {
        int c = server.accept_one();
        server.read_request(c);
        return c;
    });
    using namespace asio::experimental::awaitable_operators;
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (t.send(get_request(server.url("/hang"))) || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
    };
    EXPECT_EQ(run_here(race()), 1);
    EXPECT_TRUE(RawServer::closed_by_client(accepted.get()));
    EXPECT_EQ(run_here(t.send(get_request(stub().base() + "/echo")))->status, 200);

    // Timed out by the transport's timer, which runs on the runtime.
    TransportSettings s;
    s.request_timeout = 200ms;
    HttpTransport quick(s);
    auto slow = run_here(quick.send(get_request(stub().base() + "/slow?delay=3")));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().is_timeout);
    EXPECT_EQ(run_here(quick.send(get_request(stub().base() + "/echo")))->status, 200);
}

// ---------------------------------------------------------------- addresses and proxies

TEST_F(Http, ResolveOverridesPinHostNames) {
    TransportSettings s;
    s.resolve = {{"stub.test", stub().port1, "127.0.0.1"}};
    auto url = "http://stub.test:" + std::to_string(stub().port1) + "/echo";
    auto rec = body_json(send_ok(HttpTransport(s), get_request(url)));
    EXPECT_EQ(header_values(rec, "Host"), std::vector<std::string>{"stub.test:" + std::to_string(stub().port1)});
    // Another transport knows nothing of the override.
    auto other = run(HttpTransport().send(get_request(url)));
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is_connect);
}

TEST_F(Http, ProxiesComeFromTheEnvironmentLock) {
    orvex::env::set("http_proxy", stub().base(2));
    auto proxied = body_json(send_ok(HttpTransport(), get_request("http://service.invalid/echo?q=1")));
    EXPECT_EQ(proxied.at("proxied"), true);
    EXPECT_EQ(proxied.at("target"), "http://service.invalid/echo?q=1");
    EXPECT_EQ(proxied.at("server_port"), stub().port2);

    // Bypass: no proxy whatever the environment says.
    TransportSettings direct;
    direct.use_proxy = false;
    auto rec = body_json(send_ok(HttpTransport(direct), get_request(stub().base(1) + "/echo")));
    EXPECT_EQ(rec.at("proxied"), false);
    EXPECT_EQ(rec.at("server_port"), stub().port1);

    // NO_PROXY names hosts reached directly.
    orvex::env::set("NO_PROXY", "127.0.0.1");
    rec = body_json(send_ok(HttpTransport(), get_request(stub().base(1) + "/echo")));
    EXPECT_EQ(rec.at("server_port"), stub().port1);
    orvex::env::unset("NO_PROXY");

    // Under CGI, HTTP_PROXY is a client's header, never a proxy.
    orvex::env::unset("http_proxy");
    orvex::env::set("HTTP_PROXY", stub().base(2));
    orvex::env::set("REQUEST_METHOD", "GET");
    rec = body_json(send_ok(HttpTransport(), get_request(stub().base(1) + "/echo")));
    EXPECT_EQ(rec.at("server_port"), stub().port1);
    orvex::env::unset("REQUEST_METHOD");
    rec = body_json(send_ok(HttpTransport(), get_request(stub().base(1) + "/echo")));
    EXPECT_EQ(rec.at("server_port"), stub().port2);
}

}  // namespace
