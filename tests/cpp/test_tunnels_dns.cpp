// Name resolution of the tunnel checks against the stand-in DNS server (never a public
// or the system's resolver: every test sets ORVEX_TUNNEL_DNS_SERVERS), the verification
// on a fake clock, and the client instance id.
#include "core/env.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/tunnels/orvex_tunnel.hpp"
#include "support/dns_stub.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

namespace cf = tunnels::cloudflared;
namespace fs = std::filesystem;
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

class TunnelDns : public ::testing::Test {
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

TEST_F(TunnelDns, AddressChoice) {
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

TEST_F(TunnelDns, ServersAreAskedInTurn) {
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

TEST_F(TunnelDns, HostsFileIsAskedFirst) {
    // Only a server that never answers: "localhost" comes from the hosts file at once.
    SilentServer silent;
    env::set("ORVEX_TUNNEL_DNS_SERVERS", silent.server());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("localhost"), "127.0.0.1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

TEST_F(TunnelDns, TheSettingMustBeUsable) {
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

TEST_F(TunnelDns, VerificationRetriesResolutionUntilTheDeadline) {
    auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
    auto waits = std::make_shared<std::atomic<int>>(0);
    auto r = run(cf::verify_tunnel_dns_resolution("https://missing.test/", 5.0, std::nullopt,
                                                  counting_clock(ns, waits), quick()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), R"(dns error: dns verification timeout: missing.test (Some("Domain name not found")))");
    EXPECT_EQ(waits->load(), 6);  // attempts at 0, 1, ..., 5 s, one second apart
}

TEST_F(TunnelDns, VerificationFailureTextIsQuoted) {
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

// ---------------------------------------------------------------- client instance id

class TunnelClientId : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / fmt::format("tunnel-id-{}-{}", ::getpid(), n_++);
        fs::create_directories(home_);
        old_ = env::get_raw("HOME");
        env::set("HOME", home_.string());
    }
    void TearDown() override {
        if (old_) env::set("HOME", *old_);
        else env::unset("HOME");
        fs::remove_all(home_);
    }
    fs::path file() const { return home_ / ".orvex" / "client_instance_id"; }
    void write(std::string_view s) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << s;
    }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path home_;
    std::optional<std::string> old_;
    static inline int n_ = 0;
};

TEST_F(TunnelClientId, NewIdIsStoredPrivately) {
    const std::string id = tunnels::orvex_tunnel::get_client_instance_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("client-[0-9a-f]{16}"))) << id;
    EXPECT_EQ(read(), id);  // no line end
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tunnels::orvex_tunnel::get_client_instance_id(), id);
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TunnelClientId, ExistingIds) {
    write("  client-abc \n");
    EXPECT_EQ(tunnels::orvex_tunnel::get_client_instance_id(), "client-abc");  // 10 bytes: accepted, trimmed
    write("12345678");
    EXPECT_EQ(tunnels::orvex_tunnel::get_client_instance_id(), "12345678");
    const std::string other = "client-0123456789abcdef0123456789abcdef";
    write(other);
    EXPECT_EQ(tunnels::orvex_tunnel::get_client_instance_id(), other);
    for (std::string_view unusable : {std::string_view("client-"), std::string_view("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7")}) {
        write(unusable);
        const std::string id = tunnels::orvex_tunnel::get_client_instance_id();
        EXPECT_TRUE(std::regex_match(id, std::regex("client-[0-9a-f]{16}")));
        EXPECT_EQ(read(), id);  // replaced
    }
}

TEST_F(TunnelClientId, ConcurrentFirstUsersGetOneId) {
    std::vector<std::thread> threads;
    std::mutex mu;
    std::set<std::string> ids;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto id = tunnels::orvex_tunnel::get_client_instance_id();
            std::lock_guard g(mu);
            ids.insert(id);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(read(), *ids.begin());
}

TEST_F(TunnelClientId, NothingStoredWhenTheDirectoryCannotBeMade) {
    std::ofstream(home_ / ".orvex") << "a file where the directory should be";
    auto a = tunnels::orvex_tunnel::get_client_instance_id();
    auto b = tunnels::orvex_tunnel::get_client_instance_id();
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_regular_file(home_ / ".orvex"));
}

TEST_F(TunnelClientId, HomeFromTheUserDatabaseWhenHomeIsEmpty) {
    env::set("HOME", "");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    EXPECT_EQ(tunnels::orvex_tunnel::client_instance_id_path(), fs::path(pw->pw_dir) / ".orvex" / "client_instance_id");
}

}  // namespace
}  // namespace orvex
