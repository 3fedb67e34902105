// Name resolution of the tunnel checks against the stand-in DNS server (never a public
// or the system's resolver: every test sets ORVEX_TUNNEL_DNS_SERVERS), the verification
// on a fake clock.
#include "core/base/env.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "support/dns_stub.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex {
namespace {

namespace cf = tunnels::cloudflared;
using testing::run;
using namespace std::chrono_literals;
using tunnels::TunnelResult;

using testing::DnsStandIn;

// A UDP port that never answers (a name server that times out).
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string server() const { return fmt::format("127.0.0.1:{}", port); }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

const char* kZone = R"({"records": {"four.test": {"A": ["10.1.2.3", "10.1.2.4"], "AAAA": ["2001:db8::1"]},
                                     "six.test": {"AAAA": ["2001:db8::7", "2001:db8::8"]},
                                     "local.test": {"A": ["127.0.0.1"]}, "empty.test": {}}})";

class TunnelsDns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zone_ = new DnsStandIn(kZone); }
    static void TearDownTestSuite() {
        delete zone_;
        zone_ = nullptr;
    }
    void SetUp() override { env::set("ORVEX_TUNNEL_DNS_SERVERS", zone_->server()); }
    void TearDown() override {
        env::unset("ORVEX_TUNNEL_DNS_SERVERS");
    }

    static cf::ResolverOptions quick() { return {std::chrono::milliseconds(150), 2}; }
    static TunnelResult<std::string> resolve(std::string host) {
        return run(cf::resolve_hostname_with_explicit_resolvers(std::move(host), quick()));
    }
    static inline DnsStandIn* zone_ = nullptr;
};

TEST_F(TunnelsDns, AddressChoice) {
    EXPECT_EQ(resolve("four.test"), "10.1.2.3");  // IPv4 first, the answer's first address
    EXPECT_EQ(resolve("FOUR.test"), "10.1.2.3");
    EXPECT_EQ(resolve("six.test"), "2001:db8::7");  // IPv6 when there is no IPv4 address
    EXPECT_EQ(resolve("192.0.2.1"), "192.0.2.1");   // a literal is its own answer
    EXPECT_EQ(resolve("::1"), "::1");
    auto nx = resolve("missing.test");
    ASSERT_FALSE(nx);
    EXPECT_EQ(nx.error().to_string(), "dns error: Domain name not found");
    auto empty = resolve("empty.test");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "no ip resolved");
}

TEST_F(TunnelsDns, ServersAreAskedInTurn) {
    SilentServer silent;
    env::set("ORVEX_TUNNEL_DNS_SERVERS", silent.server() + "," + zone_->server());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("four.test"), "10.1.2.3");
    // Two sends of 150 ms to the silent one first, then the one that answers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    env::set("ORVEX_TUNNEL_DNS_SERVERS", silent.server());
    auto timed_out = resolve("four.test");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "Timeout while contacting DNS servers");
}

TEST_F(TunnelsDns, HostsFileIsAskedFirst) {
    // Only a server that never answers: "localhost" comes from the hosts file at once.
    SilentServer silent;
    env::set("ORVEX_TUNNEL_DNS_SERVERS", silent.server());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("localhost"), "127.0.0.1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

TEST_F(TunnelsDns, TheSettingMustBeUsable) {
    env::set("ORVEX_TUNNEL_DNS_SERVERS", "resolver.example");
    auto r = resolve("four.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid ORVEX_TUNNEL_DNS_SERVERS entry: resolver.example");
}

polling::PollTiming counting_clock(std::shared_ptr<std::atomic<std::int64_t>> ns, std::shared_ptr<std::atomic<int>> waits) {
    polling::PollTiming t;
    t.now = [ns] { return std::chrono::nanoseconds(ns->load()); };
    t.wait = [ns, waits](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
        waits->fetch_add(1);
        ns->fetch_add(std::chrono::nanoseconds(d).count());
        co_return;
    };
    return t;
}

TEST_F(TunnelsDns, VerificationRetriesResolutionUntilTheDeadline) {
    auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
    auto waits = std::make_shared<std::atomic<int>>(0);
    auto r = run(cf::verify_tunnel_dns_resolution("https://missing.test/", 5.0, std::nullopt,
                                                  counting_clock(ns, waits), quick()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), R"(dns error: dns verification timeout: missing.test (Some("Domain name not found")))");
    EXPECT_EQ(waits->load(), 6);  // attempts at 0, 1, ..., 5 s, one second apart
}

TEST_F(TunnelsDns, VerificationFailureTextIsQuoted) {
    auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
    auto waits = std::make_shared<std::atomic<int>>(0);
    // Nothing listens on port 9: the transport's text, quoted with its escapes.
    auto r = run(cf::verify_tunnel_dns_resolution("http://local.test:9/", 0.5, std::nullopt, counting_clock(ns, waits),
                                                  quick()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(r.error().message(),
                                 std::regex(R"(dns verification timeout: local\.test \(Some\("error sending request for url \(http://local\.test:9/\): .*"\)\))")))
        << r.error().message();
}

}  // namespace
}  // namespace orvex
