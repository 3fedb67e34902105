// The relay's WebSocket client against a peer of raw bytes on 127.0.0.1 that completes
// the opening handshake and then does only what the test tells it: the URL read as a URI
// (one without a host fails before anything is looked up; the target is sent as
// written), a peer that stops reading (a write ends at its deadline and drops the
// connection, the read under way fails with it, a close is bounded), and an attach whose
// first answer is a control frame (it fails on that frame, unanswered).
#include "core/base/encoding.hpp"
#include "core/base/runtime.hpp"
#include "core/tunnels/relay_agent.hpp"
#include "core/tunnels/relay_socket.hpp"
#include "support/scoped.hpp"
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using tunnels::relay::OpenSettings;
using tunnels::relay::WsConnection;
using Clock = std::chrono::steady_clock;

// Accepts one connection, answers its WebSocket upgrade with 101, then runs `then` on
// the socket; the socket stays open (nothing more read) until the peer is destroyed.
class RawWsPeer {
public:
    explicit RawWsPeer(std::function<void(int)> then = {}, int receive_buffer = 0)
        : fd_(testing::listen_local()), then_(std::move(then)) {
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        port = testing::local_port_of(fd_);
        thread_ = std::thread([this] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            conn_ = c;
            head_ = testing::read_until(c, testing::has_head);
            head_seen_ = true;
            testing::send_all(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_key(head_) + "\r\n\r\n");
            if (then_) then_(c);
        });
    }
    ~RawWsPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        if (conn_ >= 0) ::close(conn_);
    }
    RawWsPeer(const RawWsPeer&) = delete;
    RawWsPeer& operator=(const RawWsPeer&) = delete;

    std::string url(std::string_view rest = "/agent") const { return fmt::format("ws://127.0.0.1:{}{}", port, rest); }
    // The opening request's head, once it has come.
    std::string head() const { return head_seen_ ? head_ : std::string(); }

    std::uint16_t port = 0;

private:
    static std::string accept_key(const std::string& head) {
        const std::string name = "Sec-WebSocket-Key: ";
        auto at = head.find(name);
        if (at == std::string::npos) return {};
        at += name.size();
        std::string key = head.substr(at, head.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }

    int fd_;
    int conn_ = -1;
    std::function<void(int)> then_;
    std::string head_;
    std::atomic<bool> head_seen_{false};
    std::thread thread_;
};

std::string open_error(const std::string& url) {
    auto opened = rt::block_on(WsConnection::open(url, "Bearer t"));
    if (opened) return "opened";
    return opened.error().message();
}

// A frame is shown by its kind and its payload, a long payload by its first 200 bytes
// (a character that the cut would split left out) and its length.
TEST(TunnelsRelayFrameText, ALongPayloadIsShownByItsFirstBytesAndLength) {
    using tunnels::relay::Frame;
    using tunnels::relay::frame_debug;
    using K = Frame::Kind;
    struct Case {
        Frame frame;
        std::string text;
    };
    const std::string b200(200, 'b');
    const Case cases[] = {
        {{K::Text, "ATTACH_ACK"}, R"(Text("ATTACH_ACK"))"},
        {{K::Ping, "hi"}, R"(Ping("hi"))"},
        {{K::Close, ""}, R"(Close(""))"},
        {{K::Binary, std::string("\x01\"", 2)}, R"(Binary("\x01\""))"},
        {{K::Text, b200}, "Text(\"" + b200 + "\")"},
        {{K::Binary, std::string(16 << 20, 'b')}, "Binary(\"" + b200 + "\"... 16777216 bytes)"},
        {{K::Text, std::string(199, 'b') + "\xc3\xa9" + "tail"}, "Text(\"" + std::string(199, 'b') + "\"... 205 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_debug(c.frame), c.text) << c.frame.payload.size();
}

TEST(TunnelsRelaySocketUrl, NoHostFailsBeforeAnythingIsLookedUp) {
    // Read as a URI: a WHATWG reading would find the host "nohost" in the first two.
    for (const char* url : {"ws:///nohost", "ws:nohost", "ws://", "ws://:8080/x", "wss://user@/x", "ws://?q",
                            "ws://h:65536/", "ws://a b/", "ws://h/%zz", "not a url"}) {
        SCOPED_TRACE(url);
        const std::string message = open_error(url);
        EXPECT_TRUE(message.starts_with("invalid ws url: ")) << message;
    }
    // A URI with a host but another scheme is no WebSocket URL: refused before a lookup.
    EXPECT_TRUE(open_error("http://127.0.0.1:1/").starts_with("ws connect failed: URL scheme not supported"));
    EXPECT_TRUE(open_error("WSS://127.0.0.1/").starts_with("ws connect failed: "));
}

TEST(TunnelsRelaySocketUrl, TargetAndHostAreSentAsWritten) {
    RawWsPeer peer;
    auto conn = rt::block_on(WsConnection::open(
        fmt::format("ws://user:pw@127.0.0.1:{}/a/../b/%7e?x=%2F&y", peer.port), "Bearer t"));
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string head = peer.head();
    EXPECT_TRUE(head.starts_with("GET /a/../b/%7e?x=%2F&y HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", peer.port)), std::string::npos) << head;
    EXPECT_EQ(head.find("user"), std::string::npos);
    EXPECT_NE(head.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
    (*conn)->abort();
}

TEST(TunnelsRelaySocketDeadline, AnOpeningTheRelayDoesNotAnswerEndsAtTheOpenTimeOut) {
    // A listening socket that never accepts: the kernel completes the TCP connection,
    // and nothing answers the TLS hello (wss) or the upgrade request (ws).
    const int fd = testing::listen_local();
    const auto port = testing::local_port_of(fd);
    OpenSettings settings;
    settings.open_timeout = 300ms;
    for (const char* scheme : {"wss", "ws"}) {
        SCOPED_TRACE(scheme);
        const auto t0 = Clock::now();
        auto opened = rt::block_on(WsConnection::open(fmt::format("{}://127.0.0.1:{}/agent", scheme, port), "Bearer t", settings));
        const auto took = Clock::now() - t0;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "ws connect failed: The socket was closed due to a timeout");
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
    }
    ::close(fd);
}

// A read under way on the connection's strand, as the connection loop keeps one.
std::future<std::expected<std::optional<tunnels::relay::Frame>, std::string>> read_in_background(
    const std::shared_ptr<WsConnection>& conn) {
    auto done = std::make_shared<std::promise<std::expected<std::optional<tunnels::relay::Frame>, std::string>>>();
    auto result = done->get_future();
    boost::asio::co_spawn(
        conn->executor(),
        [conn, done]() -> boost::asio::awaitable<void> { done->set_value(co_await conn->read()); },
        boost::asio::detached);
    return result;
}

TEST(TunnelsRelaySocketDeadline, AWriteTheRelayDoesNotTakeDropsTheConnection) {
    RawWsPeer peer({}, 4096);  // never reads after the upgrade
    OpenSettings settings;
    settings.write_timeout = 300ms;
    auto conn = rt::block_on(WsConnection::open(peer.url(), "Bearer t", settings));
    ASSERT_TRUE(conn) << conn.error().message();
    auto read = read_in_background(*conn);

    const auto t0 = Clock::now();
    auto written = rt::block_on((*conn)->write_text(std::string(16 << 20, 'x')));
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "the relay did not take a frame within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto item = read.get();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), "the relay did not take a frame within 300 ms");

    // The connection is gone: a later write fails at once.
    const auto t1 = Clock::now();
    EXPECT_FALSE(rt::block_on((*conn)->write_text("late")));
    EXPECT_FALSE(rt::block_on((*conn)->ping("late")));
    EXPECT_LT(Clock::now() - t1, 5s);
}

TEST(TunnelsRelaySocketDeadline, ACloseTheRelayDoesNotAnswerEndsAtTheCloseTimeOut) {
    RawWsPeer peer;  // takes the close frame (its buffer has room) and never answers it
    OpenSettings settings;
    settings.close_timeout = 300ms;
    settings.write_timeout = 60s;
    auto conn = rt::block_on(WsConnection::open(peer.url(), "Bearer t", settings));
    ASSERT_TRUE(conn) << conn.error().message();
    auto read = read_in_background(*conn);
    // A frame written first (taken at once) leaves its own, far deadline behind: the
    // close keeps its shorter one.
    EXPECT_TRUE(rt::block_on((*conn)->write_text("hello")));
    const auto t0 = Clock::now();
    EXPECT_FALSE(rt::block_on((*conn)->close()));
    EXPECT_LT(Clock::now() - t0, 5s);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto item = read.get();
    EXPECT_TRUE(!item || !*item) << "the read ends without a frame";
}

// The attach against a peer whose first frame after the ATTACH is `first` (raw bytes).
struct AttachOutcome {
    std::string message;
    std::chrono::nanoseconds took;
    std::string after;  // what the peer received after sending `first`, until the end
};

AttachOutcome attach_with_first_frame(std::string first) {
    testing::TempDir home;
    testing::ScopedVar h("HOME", home.str());
    std::promise<std::string> after;
    auto after_seen = after.get_future();
    RawWsPeer peer([&](int fd) {
        testing::read_until(fd, [](const std::string& s) { return s.size() >= 2; });  // the ATTACH begins
        ::usleep(50000);  // the rest of it
        char drain[65536];
        while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        testing::send_all(fd, first);
        after.set_value(testing::read_until(fd, [](const std::string&) { return false; }, 10s));
    });
    tunnels::types::OrvexTunnelConfig config;
    config.ws_url = peer.url();
    config.lease_id = "lease-1";
    config.local_host = "127.0.0.1";
    config.local_port = 1;
    tunnels::orvex_tunnel::AgentSettings settings;
    settings.ack_timeout = 8s;
    const auto t0 = Clock::now();
    auto attached = rt::block_on(tunnels::orvex_tunnel::connect_and_attach(config, settings));
    AttachOutcome out{attached ? std::string("attached") : attached.error().message(), Clock::now() - t0, {}};
    if (after_seen.wait_for(10s) == std::future_status::ready) out.after = after_seen.get();
    else out.after = "(the connection stayed open)";
    return out;
}

TEST(TunnelsRelayAttachFirstFrame, AControlFrameFailsTheAttachAtOnceUnanswered) {
    const struct {
        std::string frame;
        std::string message;
    } cases[] = {
        {std::string("\x89\x02hi", 4), "expected text ATTACH_ACK, got: Ping(\"hi\")"},
        {std::string("\x8A\x00", 2), "expected text ATTACH_ACK, got: Pong(\"\")"},
        {std::string("\x82\x01\x01", 3), "expected text ATTACH_ACK, got: Binary(\"\\x01\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto out = attach_with_first_frame(c.frame);
        EXPECT_EQ(out.message, c.message);
        EXPECT_LT(out.took, 6s);  // judged on the frame, not after the acknowledgement's time-out
        EXPECT_EQ(out.after, "") << "the connection is dropped without a pong or a close frame";
    }
}

// A stop of the agent (its token cancelled) ends a reconnection under way at once,
// whatever step it waits in: the TLS handshake or the upgrade to a relay that accepted
// the connection and answers nothing, or the acknowledgement of a relay that upgraded.
TEST(TunnelsRelayAttachStop, TheTokenEndsTheOpeningAndTheAttachAtOnce) {
    testing::TempDir home;
    testing::ScopedVar h("HOME", home.str());
    const int silent = testing::listen_local();  // the kernel accepts; nobody answers
    const auto silent_port = testing::local_port_of(silent);
    RawWsPeer upgraded;  // upgrades, then reads nothing and never acknowledges
    const std::string urls[] = {fmt::format("ws://127.0.0.1:{}/agent", silent_port),
                                fmt::format("wss://127.0.0.1:{}/agent", silent_port), upgraded.url()};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        tunnels::types::OrvexTunnelConfig config;
        config.ws_url = url;
        config.lease_id = "lease-1";
        config.local_host = "127.0.0.1";
        config.local_port = 1;
        tunnels::orvex_tunnel::CancelToken token;
        std::promise<std::string> outcome;
        auto attach = [&]() -> boost::asio::awaitable<void> {
            // The defaults: 30 s for the opening, 10 s for the acknowledgement.
            auto r = co_await tunnels::orvex_tunnel::connect_and_attach(config, {}, &token);
            outcome.set_value(r ? std::string("attached") : r.error().message());
        };
        // On a strand, as the supervisor runs it.
        auto task = tunnels::BackgroundTask::spawn(attach());
        std::this_thread::sleep_for(200ms);  // well into the step that waits
        const auto t0 = Clock::now();
        token.cancel();
        auto result = outcome.get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), "ws connect failed: the agent was stopped");
        EXPECT_LT(Clock::now() - t0, 5s);
        rt::block_on(task.join());
    }
    // Stopped before it began: nothing is opened.
    tunnels::orvex_tunnel::CancelToken stopped;
    stopped.cancel();
    tunnels::types::OrvexTunnelConfig config;
    config.ws_url = upgraded.url();
    auto r = rt::block_on(tunnels::orvex_tunnel::connect_and_attach(config, {}, &stopped));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ws connect failed: the agent was stopped");
    ::close(silent);
}

}  // namespace
}  // namespace orvex
