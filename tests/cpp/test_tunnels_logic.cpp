// The pure parts of the tunnels: log lines and their ring, the patterns looked for in
// them, the command lines, budgets and texts, the DNS setting, the base normaliser.
#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/child.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/tunnels/log_lines.hpp"
#include "core/tunnels/ports.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

namespace orvex {
namespace {

namespace cf = tunnels::cloudflared;

// Checks the text side of the tunnels with fixed inputs and exact expected results; no child
// process is started. The log line tests go through split_all, which feeds one LineSplitter the
// pieces between ascending cut offsets and then finishes it, so a cut stream can be compared with
// the whole one. The URL and connect line searches run on such lines, on literals and on a
// LogRing. The DNS tests pass their input through a process-wide environment variable, so their
// fixture clears it after each test.
std::vector<std::string> split_all(std::string_view bytes, const std::vector<std::size_t>& cuts,
                                   std::size_t limit = cf::LineSplitter::default_max_line_bytes) {
    std::vector<std::string> lines;
    auto push = [&](std::string l) { lines.push_back(std::move(l)); };
    cf::LineSplitter s(limit);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // The offsets must ascend and stay within the bytes: cut - at is unsigned, so a smaller
        // cut would wrap to a huge length and feed part of the text twice.
        s.feed(bytes.substr(at, cut - at), push);
        at = cut;
    }
    s.feed(bytes.substr(at), push);
    // A last line without a line feed comes out only here; in "a\nb" the b would be lost without
    // it.
    s.finish(push);
    return lines;
}

TEST(TunnelsLogLines, Splitting) {
    using V = std::vector<std::string>;
    // A carriage return goes only when a line feed follows it directly, so the one inside c\rd
    // stays; the blank line between b and c is kept.
    EXPECT_EQ(split_all("a\r\nb\n\nc\rd\ne", {}), (V{"a", "b", "", "c\rd", "e"}));
    EXPECT_EQ(split_all("x\r\r\n", {}), (V{"x\r"}));  // one carriage return is removed, not two
    EXPECT_EQ(split_all("", {}), V{});
    EXPECT_EQ(split_all("\n", {}), V{""});
    EXPECT_EQ(split_all("ok\nbad \xff\xfe end\nafter\n", {}), (V{"ok", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "after"}));
    // A character cut between two reads is put back together.
    EXPECT_EQ(split_all("\xC3\xA9t\xC3\xA9\n", {1, 4}), V{"\xC3\xA9t\xC3\xA9"});
}

TEST(TunnelsLogLines, AnySplitGivesTheSameLines) {
    // Random cuts can fall inside the carriage return and line feed pair or the three-byte
    // character, where the splitter has to remember what it saw in the piece before.
    const std::string bytes = "INF https://abc.trycloudflare.com x\r\n\n\xE2\x82\xAC\xff tail\r\nlast";
    const auto whole = split_all(bytes, {});
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < bytes.size(); ++i)
            if (rng() % 3 == 0) cuts.push_back(i);
        EXPECT_EQ(split_all(bytes, cuts), whole);
    }
}

TEST(TunnelsLogLines, LongLinesAreCutAtTheLimit) {
    using V = std::vector<std::string>;
    const std::size_t k64 = 64 * 1024;
    EXPECT_EQ(cf::LineSplitter::default_max_line_bytes, k64);
    // The rest of a long line starts the next line; a line of exactly the limit is whole.
    EXPECT_EQ(split_all(std::string(k64, 'a') + "\n", {}), V{std::string(k64, 'a')});
    EXPECT_EQ(split_all(std::string(k64 + 1, 'a') + "b\nc", {}), (V{std::string(k64, 'a'), "ab", "c"}));
    EXPECT_EQ(split_all(std::string(2 * k64 + 5, 'z'), {1000, k64 + 3}),
              (V{std::string(k64, 'z'), std::string(k64, 'z'), "zzzzz"}));

    // A character across the limit goes whole to the next line; so does an invalid
    // byte's replacement (decoded text is what is measured).
    const std::string euro = "\xE2\x82\xAC";
    // Nine letters and the three bytes of the euro sign make 12, over the limit of 10, so the
    // first line ends at nine and the sign opens the next.
    EXPECT_EQ(split_all(std::string(9, 'a') + euro + "b\n", {}, 10), (V{std::string(9, 'a'), euro + "b"}));
    EXPECT_EQ(split_all(std::string(9, 'a') + euro + "b\n", {10, 11}, 10), (V{std::string(9, 'a'), euro + "b"}));
    // Raw, the eight letters and two bad bytes would be just 10 bytes; decoded, the first
    // replacement already makes 8 + 3 = 11 and moves on.
    EXPECT_EQ(split_all("abcdefgh\xff\xffz\n", {}, 10), (V{"abcdefgh", "\xEF\xBF\xBD\xEF\xBF\xBDz"}));
    // A carriage return just past the limit, before the line feed, is no part of the line.
    EXPECT_EQ(split_all("0123456789\r\nx\n", {}, 10), (V{"0123456789", "x"}));
    // The cut parts the carriage return from its line feed, so the splitter must hold it back
    // until it sees the next byte.
    EXPECT_EQ(split_all("0123456789\r\nx\n", {11}, 10), (V{"0123456789", "x"}));
    EXPECT_EQ(split_all("0123456789\rx\n", {11}, 10), (V{"0123456789", "\rx"}));
    // At the end of the stream a carriage return held past a full line is dropped and makes no
    // line of its own.
    EXPECT_EQ(split_all("0123456789\r", {}, 10), V{"0123456789"});
}

TEST(TunnelsLogLines, AnySplitGivesTheSameCutLines) {
    std::string bytes;
    std::mt19937 rng(11);
    const std::vector<std::string> atoms = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xff",
                                            "\xE2\x82", "\r", "\r\n", "\n", "https://x.trycloudflare.com "};
    for (int i = 0; i < 3000; ++i) bytes += atoms[rng() % atoms.size()];
    // Four is the smallest limit that holds the longest UTF-8 character; with less, a line could
    // not take it whole.
    for (std::size_t limit : {4u, 7u, 33u, 64u}) {
        const auto whole = split_all(bytes, {}, limit);
        for (const auto& l : whole) {
            EXPECT_LE(l.size(), limit);
            EXPECT_TRUE(text::is_valid_utf8(l));
        }
        for (int round = 0; round < 50; ++round) {
            std::vector<std::size_t> cuts;
            for (std::size_t i = 1; i < bytes.size(); ++i)
                if (rng() % 5 == 0) cuts.push_back(i);
            ASSERT_EQ(split_all(bytes, cuts, limit), whole) << limit;
        }
    }
}

TEST(TunnelsLogLines, PatternsAreFoundInCutLines) {
    // A URL after 100 KiB of text on its line, and a connect line after a long one.
    const std::string url = "https://late-url.trycloudflare.com";
    // The line is 102445 bytes long, so the cut at the limit falls among the dots; the second line
    // has the 36864 dots left and then the URL in one piece.
    auto lines = split_all(std::string(100 * 1024, '.') + " INF |  " + url + "  |\n", {8192, 65536});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(cf::find_quick_tunnel_url(std::deque<std::string>(lines.begin(), lines.end())), url);
    auto connect = split_all(std::string(70000, '-') + "\nINF Registered tunnel connection connIndex=0\n", {});
    EXPECT_TRUE(cf::has_connect_line(std::deque<std::string>(connect.begin(), connect.end())));
}

TEST(TunnelsLogLines, RingKeepsTheLast200) {
    cf::LogRing ring;
    for (int i = 1; i <= 201; ++i) cf::push_log(ring, "line " + std::to_string(i));
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 201");
}

TEST(TunnelsLogLines, QuickTunnelUrl) {
    using L = std::deque<std::string>;
    EXPECT_EQ(cf::find_quick_tunnel_url(L{"INF |  https://bright-sky-12.trycloudflare.com/ok  |"}),
              "https://bright-sky-12.trycloudflare.com");
    // A capital letter in the name spoils the match, and the search goes on to the next line.
    EXPECT_EQ(cf::find_quick_tunnel_url(L{"https://Upper.trycloudflare.com", "https://lower.trycloudflare.com"}),
              "https://lower.trycloudflare.com");
    EXPECT_EQ(cf::find_quick_tunnel_url(L{"https://a.trycloudflare.com https://b.trycloudflare.com", "https://c.trycloudflare.com"}),
              "https://a.trycloudflare.com");
    for (std::string line : {"http://a.trycloudflare.com", "https://a.trycloudflareXcom", "https://.trycloudflare.com",
                             "https://a_b.trycloudflare.com", "https://a.example.com"})
        EXPECT_FALSE(cf::find_quick_tunnel_url(L{line})) << line;
    // A URL that has left the ring is not found.
    cf::LogRing ring;
    cf::push_log(ring, "https://gone.trycloudflare.com");
    for (int i = 0; i < 200; ++i) cf::push_log(ring, "filler");
    EXPECT_FALSE(ring.scan([](const auto& lines) { return cf::find_quick_tunnel_url(lines); }));
}

TEST(TunnelsLogLines, ConnectLines) {
    EXPECT_TRUE(cf::is_connect_line("INF Registered tunnel connection connIndex=0"));
    EXPECT_TRUE(cf::is_connect_line("Connection 1f registered"));
    EXPECT_TRUE(cf::is_connect_line("x Connection a b c registered y"));
    EXPECT_FALSE(cf::is_connect_line("Connection registered"));
    EXPECT_FALSE(cf::is_connect_line("registered tunnel connection"));
    EXPECT_FALSE(cf::is_connect_line("connection 1 registered"));
}

TEST(TunnelsCommandLines, QuickAndToken) {
    // With /dev/null as its configuration cloudflared reads an empty file, so settings in the
    // user's home cannot change a quick tunnel.
    EXPECT_EQ(cf::quick_tunnel_args("/x/cloudflared", 8000),
              (std::vector<std::string>{"/x/cloudflared", "tunnel", "--config", "/dev/null", "--url", "http://127.0.0.1:8000"}));
    // The token is not among the arguments, which other users could read in a process listing; it
    // travels in the environment variable named below.
    EXPECT_EQ(cf::token_tunnel_args("/x/cloudflared"), (std::vector<std::string>{"/x/cloudflared", "tunnel", "run"}));
    EXPECT_EQ(cf::token_env_name, "TUNNEL_TOKEN");
}

TEST(TunnelsTexts, VerifiedStatuses) {
    for (int s : {200, 400, 401, 403, 404, 405}) EXPECT_TRUE(cf::is_verified_status(s)) << s;
    for (int s : {201, 204, 301, 402, 500, 502, 503, 530}) EXPECT_FALSE(cf::is_verified_status(s)) << s;
}

TEST(TunnelsTexts, NormalizeBackendBase) {
    // The cases fit one order: trailing slashes go first, then a final /v1, then a final /api. So
    // /api/v1/ loses both, but /v1/api keeps its /v1, which was not last when it was looked for.
    // Only whole segments count, which leaves /apiv1 alone, and the input need not be a URL.
    const std::pair<const char*, const char*> cases[] = {
        {"https://b.example/api/v1/", "https://b.example"}, {"https://b.example/api", "https://b.example"},
        {"https://b.example/v1", "https://b.example"},      {"https://b.example/v1/api", "https://b.example/v1"},
        {"https://b.example//api//", "https://b.example"},  {"", ""},
        {"not a url/api", "not a url"},                     {"https://b.example/apiv1", "https://b.example/apiv1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cf::normalize_backend_base(in), out) << in;
}

TEST(TunnelsTexts, ConflictBehaviors) {
    using tunnels::ports::ConflictBehavior;
    EXPECT_EQ(tunnels::ports::parse_conflict_behavior("fail"), ConflictBehavior::Fail);
    EXPECT_EQ(tunnels::ports::parse_conflict_behavior("evict"), ConflictBehavior::Evict);
    EXPECT_EQ(tunnels::ports::parse_conflict_behavior("find_new"), ConflictBehavior::FindNew);
    for (const char* bad : {"Fail", "EVICT", "find-new", ""}) EXPECT_FALSE(tunnels::ports::parse_conflict_behavior(bad));
}

class TunnelsDnsSetting : public ::testing::Test {
protected:
    void TearDown() override { env::unset("ORVEX_TUNNEL_DNS_SERVERS"); }
    static auto parse(const char* v) {
        env::set("ORVEX_TUNNEL_DNS_SERVERS", v);
        return cf::dns_servers_setting();
    }
};

TEST_F(TunnelsDnsSetting, Entries) {
    using NS = cf::NameServer;
    env::unset("ORVEX_TUNNEL_DNS_SERVERS");
    // The result has two layers: the outer one fails on a bad entry, the inner one is empty when
    // nothing is set.
    auto unset = cf::dns_servers_setting();
    ASSERT_TRUE(unset);
    EXPECT_FALSE(*unset);
    EXPECT_FALSE(*parse("   "));  // blank counts as unset
    // Spaces around an entry are dropped and a missing port becomes 53. An IPv6 address needs
    // brackets to carry a port; the bare ::2 is read as an address from end to end.
    auto r = parse(" 127.0.0.1:5353, 10.0.0.1 ,[::1]:54,::2,[fe80::1]");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (std::vector<NS>{{"127.0.0.1", 5353}, {"10.0.0.1", 53}, {"::1", 54}, {"::2", 53}, {"fe80::1", 53}}));
    // Host names are refused along with ports outside 1 to 65535, unclosed or trailed brackets, a
    // list of nothing but commas and an octet over 255.
    for (const char* bad : {"dns.example", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:x", "[::1", "[::1]x", ",,", "300.1.1.1"}) {
        auto e = parse(bad);
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().kind(), tunnels::TunnelError::Kind::Dns);
    }
    EXPECT_EQ(parse("nope").error().message(), "invalid ORVEX_TUNNEL_DNS_SERVERS entry: nope");
}

TEST_F(TunnelsDnsSetting, ResolverOrder) {
    using R = std::vector<std::optional<cf::NameServer>>;
    env::unset("ORVEX_TUNNEL_DNS_SERVERS");
    // Without the setting: the two public servers, then the system's own configuration.
    EXPECT_EQ(*cf::resolver_order(), (R{cf::NameServer{"1.1.1.1", 53}, cf::NameServer{"8.8.8.8", 53}, std::nullopt}));
    // With it: those servers alone, each in a resolver of its own.
    env::set("ORVEX_TUNNEL_DNS_SERVERS", "127.0.0.1:5353,127.0.0.2");
    // No nullopt ends the list, so the system's servers are not asked when the setting names some.
    EXPECT_EQ(*cf::resolver_order(), (R{cf::NameServer{"127.0.0.1", 5353}, cf::NameServer{"127.0.0.2", 53}}));
    env::set("ORVEX_TUNNEL_DNS_SERVERS", "x");
    EXPECT_FALSE(cf::resolver_order());
}

}  // namespace
}  // namespace orvex
