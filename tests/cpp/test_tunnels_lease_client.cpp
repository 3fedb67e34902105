// The lease API client: its readers (create and list answers, heartbeat answers), the
// requests it sends (URL, headers, bodies, queries, lease ids in paths) and how each
// answer status becomes a result; against the stand-in service.
#include "core/base/datetime.hpp"
#include "core/tunnels/lease_client.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvex {
namespace {

namespace lc = tunnels::lease_client;
using testing::run;
using tunnels::TunnelError;
using types_state = tunnels::types::LeaseState;

// The smallest create answer the tests build on. It leaves out gateway_port, diagnostics_hint and
// both access keys, so a test that reads it unchanged sees the defaults for those. The cases
// depend on its exact text: with() needs the closing brace to be the last character, and the date
// cases search for the literal timestamp.
constexpr std::string_view kPayload =
    R"({"lease_id":"lease-1","managed_tunnel_id":"mt-1","hostname":"l1.tunnels.test","route_prefix":"/t/l1",)"
    R"("public_url":"https://l1.tunnels.test/t/l1","expires_at":"2030-01-01T00:00:00Z","tunnel_token":"tok-1"})";

// Swaps the closing brace for a comma, the given members and a new brace, so extra is raw JSON
// without a leading comma: "gateway_port":0 yields ...,"tunnel_token":"tok-1","gateway_port":0}. A
// key that kPayload already holds is not replaced but appears twice, which the duplicate case
// relies on.
std::string with(std::string_view extra) {
    std::string s(kPayload);
    s.pop_back();
    return s + "," + std::string(extra) + "}";
}

// Gives "<read>" for a body that was accepted, so a case that wrongly succeeds shows up as a
// mismatch in the loop instead of calling error() on a result that holds a lease.
std::string create_error(const std::string& body) {
    auto r = lc::lease_from_create_answer(body, "127.0.0.1", 8000);
    return r ? "<read>" : r.error().to_string();
}

TEST(TunnelsLeaseClientReaders, CreateAnswer) {
    // Host and port are not in the answer. They are the caller's arguments copied into the lease,
    // hence the unusual values here.
    auto lease = lc::lease_from_create_answer(kPayload, "10.0.0.5", 9001).value();
    EXPECT_EQ(lease.lease_id, "lease-1");
    EXPECT_EQ(lease.local_host, "10.0.0.5");
    EXPECT_EQ(lease.local_port, 9001);
    EXPECT_EQ(lease.tunnel_token, "tok-1");
    EXPECT_EQ(lease.gateway_port, 8016);
    // A created lease starts as Pending, whereas a list entry without a state reads as Active (see
    // ListAnswer).
    EXPECT_EQ(lease.state, types_state::Pending);
    EXPECT_EQ(lease.diagnostics_hint, "");
    EXPECT_FALSE(lease.access_client_id || lease.access_client_secret);

    // A null port counts as absent and takes the default 8016, while an explicit 0 is a value and
    // is kept.
    EXPECT_EQ(lc::lease_from_create_answer(with(R"("gateway_port":null)"), "h", 1)->gateway_port, 8016);
    EXPECT_EQ(lc::lease_from_create_answer(with(R"("gateway_port":0)"), "h", 1)->gateway_port, 0);
    // The unknown key "extra" is skipped whatever its type, so a service that adds fields does not
    // break the reader.
    auto full = lc::lease_from_create_answer(
        with(R"("access_client_id":"cid","access_client_secret":"sec","diagnostics_hint":"hint","extra":[1])"), "h", 1);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->access_client_secret, "sec");
    EXPECT_EQ(full->diagnostics_hint, "hint");

    // Midnight of a new year at +02:00 is the old year's last evening in UTC.
    auto offset = lc::lease_from_create_answer(
        std::string(kPayload).replace(std::string(kPayload).find("2030-01-01T00:00:00Z"), 20, "2030-01-01T00:00:00+02:00"),
        "h", 1);
    ASSERT_TRUE(offset);
    EXPECT_EQ(datetime::to_rfc3339_z(offset->expires_at), "2029-12-31T22:00:00Z");

    // error is only a prefix of the expected text, so cases can leave out the parser's own detail
    // where it follows the colon.
    struct Case {
        std::string body;
        std::string error;
    };
    // 70000 does not fit the 16-bit port. The 20 in the date case is the length of the timestamp
    // being replaced. An array is read as the fields in order and must have exactly 11 elements: 6
    // is too short and 12 too long, each with its own message.
    const Case cases[] = {
        {with(R"("gateway_port":70000)"), "tunnel API error: invalid lease payload: "},
        {R"({"lease_id":"a","managed_tunnel_id":"m","hostname":"h","route_prefix":"/","public_url":"u","expires_at":"2030-01-01T00:00:00Z"})",
         "tunnel API error: invalid lease payload: missing field `tunnel_token`"},
        {std::string(kPayload).replace(std::string(kPayload).find("2030-01-01T00:00:00Z"), 20, "soon"),
         "tunnel API error: invalid expires_at: "},
        {with(R"("lease_id":"again")"), "tunnel API error: invalid lease payload: duplicate field `lease_id`"},
        {R"(["a","m","h","/","u","2030-01-01T00:00:00Z"])",
         "tunnel API error: invalid lease payload: invalid length 6, expected struct LeasePayload with 11 elements"},
        {R"(["a","m","h","/","u","2030-01-01T00:00:00Z","t",null,null,null,null,1])",
         "tunnel API error: invalid lease payload: invalid length 12, expected fewer elements in array"},
        // The lease carries its tokens: no value of the answer is quoted.
        {R"("text")", "tunnel API error: invalid lease payload: invalid type: string, expected struct LeasePayload"},
        {with(R"("gateway_port":"tok-secret")"), "tunnel API error: invalid lease payload: invalid type: string, expected u16"},
        {"", "tunnel API error: "},
        {"{} trailing", "tunnel API error: "},
    };
    for (const auto& c : cases) {
        const std::string got = create_error(c.body);
        EXPECT_TRUE(got.starts_with(c.error)) << c.body << " -> " << got;
        EXPECT_NE(got, "<read>") << c.body;
    }
    // The positional form reads when complete.
    auto positional = lc::lease_from_create_answer(
        R"(["a","m","h","/p","u","2030-01-01T00:00:00Z","t",null,"s",7,null])", "h", 1);
    // Optional fields still need their place in the array: the null in eighth position and the
    // last one are accepted, "s" in ninth is the access secret and 7 in tenth the gateway port.
    ASSERT_TRUE(positional) << positional.error().to_string();
    EXPECT_EQ(positional->gateway_port, 7);
    EXPECT_EQ(positional->access_client_secret, "s");
    // An unknown key given twice is no error.
    EXPECT_TRUE(lc::lease_from_create_answer(with(R"("x":1,"x":2)"), "h", 1));
}

TEST(TunnelsLeaseClientReaders, ListAnswer) {
    // Left without its closing brace so that each entry can append its own keys. It has no
    // tunnel_token, which a create answer must have but a list entry may lack.
    const std::string item =
        R"({"lease_id":"a","managed_tunnel_id":"m","hostname":"h","route_prefix":"/p","public_url":"u","expires_at":"2030-01-01T00:00:00Z")";
    auto list = lc::leases_from_list_answer("[" + item + R"(,"state":"expired","gateway_port":9},)" + item +
                                            R"(,"state":"ACTIVE"},)" + item + "}]");
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].state, types_state::Expired);
    EXPECT_EQ((*list)[0].gateway_port, 9);
    // "ACTIVE" is not matched as a word; it lands on Active through the fallback for unknown
    // states, as the third entry does by having no state at all.
    EXPECT_EQ((*list)[1].state, types_state::Active);
    EXPECT_EQ((*list)[2].state, types_state::Active);
    EXPECT_EQ((*list)[2].gateway_port, 8016);
    // A listing does not say where the local service runs or repeat the secrets, so these fields
    // hold placeholders. Port 0 and an empty token mean a listed lease cannot stand in for a
    // created one.
    for (const auto& l : *list) {
        EXPECT_EQ(l.local_host, "127.0.0.1");
        EXPECT_EQ(l.local_port, 0);
        EXPECT_EQ(l.tunnel_token, "");
        EXPECT_FALSE(l.access_client_id || l.access_client_secret);
    }
    EXPECT_TRUE(lc::leases_from_list_answer("[]")->empty());
    // The array must be the top level; a list wrapped in an object is refused, not taken as empty.
    EXPECT_EQ(lc::leases_from_list_answer(R"({"leases":[]})").error().to_string(),
              "tunnel API error: invalid lease list payload");
    // One unreadable entry fails the whole list: the first entry here is good, yet no partial
    // result comes back.
    auto bad = lc::leases_from_list_answer("[" + item + "}," + R"({"lease_id":"b"}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "tunnel API error: invalid lease list entry: missing field `managed_tunnel_id`");
    auto dup = lc::leases_from_list_answer("[" + item + R"(,"state":"failed","state":"failed"}])");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "tunnel API error: invalid lease list entry: duplicate field `state`");

    // Words match by exact case, so "Expired" becomes Active, not Expired. The first element is
    // spelled std::pair to fix the type that the other braces convert to.
    for (auto [word, state] : {std::pair{"pending", types_state::Pending}, {"released", types_state::Released},
                               {"expired", types_state::Expired}, {"failed", types_state::Failed},
                               {"active", types_state::Active}, {"Expired", types_state::Active}, {"", types_state::Active}})
        EXPECT_EQ(lc::lease_state_from_word(std::string(word)), state) << word;
    EXPECT_EQ(lc::lease_state_from_word(std::nullopt), types_state::Active);
}

TEST(TunnelsLeaseClientReaders, HeartbeatAnswer) {
    struct Case {
        std::string_view body;
        std::string_view action;
        std::int64_t next;
    };
    // Heartbeat reading has no error path: each field that is missing or of the wrong type falls
    // back on its own, to "none" or 30. 5.0 is not an integer and gives 30. The largest 64-bit
    // value is kept, and one more gives 30. Zero and negative values pass through unclamped, so a
    // caller cannot assume a positive interval.
    const Case cases[] = {
        {"{}", "none", 30},
        {R"({"action":"rotate","next_heartbeat_seconds":5})", "rotate", 5},
        {R"({"next_heartbeat_seconds":5.0})", "none", 30},
        {R"({"next_heartbeat_seconds":-1})", "none", -1},
        {R"({"next_heartbeat_seconds":0})", "none", 0},
        {R"({"next_heartbeat_seconds":9223372036854775807})", "none", 9223372036854775807},
        {R"({"next_heartbeat_seconds":9223372036854775808})", "none", 30},
        {R"({"next_heartbeat_seconds":"5","action":7})", "none", 30},
        {R"({"action":null})", "none", 30},
        {"[1,2]", "none", 30},
        {"null", "none", 30},
    };
    for (const auto& c : cases) {
        auto r = lc::heartbeat_from_answer(test::parse(c.body));
        EXPECT_EQ(r.action, c.action) << c.body;
        EXPECT_EQ(r.next_heartbeat_seconds, c.next) << c.body;
    }
}

TEST(TunnelsLeaseClientReaders, BaseUrls) {
    // Trailing slashes come off, then at most one /v1 and one /api, in that order from the end. So
    // /api/v1/ vanishes entirely, while in /v1/api only /api goes and /v1 stays as part of the
    // base.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://h/api/v1/", "http://h"}, {"http://h/api", "http://h"},   {"http://h/", "http://h"},
        {"http://h", "http://h"},         {"http://h/api//", "http://h"}, {"http://h/v1/api", "http://h/v1"},
        {"http://h/x/v1", "http://h/x"},  {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(lc::normalize_base_url(in), out) << in;
}

// ---------------------------------------------------------------- against the stand-in

struct TunnelsLeaseClientService : ::testing::Test {
    // Reading the log also empties it, so this call discards requests left from before and lets
    // one_request() count only the test's own.
    void SetUp() override {
        testing::reset_scripts(testing::stub_base());
        testing::stub_log(testing::stub_base());
    }
    void TearDown() override { testing::reset_scripts(testing::stub_base()); }

    // Each call builds a separate client with its own connection pool; a copy shares one, as the
    // last test shows. The suffix lets a test pass base URLs that need normalizing.
    lc::LeaseClient client(std::string base_suffix = "") {
        return lc::LeaseClient::create("key-1", testing::stub_base() + base_suffix, 30).value();
    }
    // replies is a JSON array served in order, one per request. The last one keeps being served,
    // which is why ListQueries can script a single reply and make three calls.
    void script(std::string_view method, std::string_view path, std::string_view replies) {
        testing::script(testing::stub_base(), method, path, test::parse(replies));
    }
    // Expects exactly one request since the log was last read, so call it after every request
    // whose successor is also checked. It returns a value, which rules out ASSERT macros; an empty
    // log is reported and yields a null value instead of indexing past the end.
    json::Value one_request() {
        auto log = testing::stub_log(testing::stub_base());
        EXPECT_EQ(log.size(), 1u) << json::dump(log);
        return log.empty() ? json::Value() : log[0];
    }
};

TEST_F(TunnelsLeaseClientService, CreateSendsAllSevenKeysSortedAndTheHeaders) {
    // Doubled braces are fmt's escape for single ones, so the script becomes [{"json":{...}}] with
    // kPayload inside.
    script("POST", "/api/v1/tunnels/lease", fmt::format(R"([{{"json":{}}}])", kPayload));
    // The TTL of -5 shows that the client forwards the number as given and leaves judging it to
    // the service.
    auto lease = run(client("/api/v1/").create_lease("cid", "127.0.0.1", 8000, std::nullopt, -5, true, std::nullopt));
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_EQ(lease->lease_id, "lease-1");
    auto r = one_request();
    EXPECT_EQ(r["path"], "/api/v1/tunnels/lease");
    // Compared as text, not as parsed JSON, so the key order and the explicit nulls for absent
    // options are part of the check.
    EXPECT_EQ(r["body"],
              R"({"app_name":null,"client_instance_id":"cid","idempotency_key":null,"local_host":"127.0.0.1",)"
              R"("local_port":8000,"requested_ttl_seconds":-5,"reuse_connector":true})");
    // The whole list of values is compared, so a header sent twice would fail too.
    EXPECT_EQ(testing::header_values(r, "authorization"), std::vector<std::string>{"Bearer key-1"});
    EXPECT_EQ(testing::header_values(r, "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(testing::header_values(r, "user-agent"), std::vector<std::string>{"orvex-core/0.1"});

    script("POST", "/v1/api/v1/tunnels/lease", fmt::format(R"([{{"json":{}}}])", kPayload));
    ASSERT_TRUE(run(client("/v1/api").create_lease("c", "h", 1, "app", 3600, false, "idem")));
    r = one_request();
    EXPECT_EQ(r["path"], "/v1/api/v1/tunnels/lease");  // /v1 before /api stays
    EXPECT_EQ(test::parse(r["body"].get<std::string>())["app_name"], "app");
}

TEST_F(TunnelsLeaseClientService, ListQueries) {
    script("GET", "/api/v1/tunnels/lease", R"([{"json":[]}])");
    auto c = client();
    EXPECT_TRUE(run(c.list_leases(std::nullopt, false))->empty());
    // The target is checked here, not the query, to show that without filters not even a bare "?"
    // is added.
    EXPECT_EQ(one_request()["target"], "/api/v1/tunnels/lease");
    ASSERT_TRUE(run(c.list_leases("a b", true)));
    // The space is form-encoded as "+", not %20 as in a path, and include_expired is sent only
    // when true.
    EXPECT_EQ(one_request()["query"], "client_instance_id=a+b&include_expired=true");
    ASSERT_TRUE(run(c.list_leases("", false)));
    // An empty id is still sent as an empty parameter; only nullopt leaves it out.
    EXPECT_EQ(one_request()["query"], "client_instance_id=");
}

TEST_F(TunnelsLeaseClientService, HeartbeatBodyAndItsLastError) {
    script("POST", "/api/v1/tunnels/lease/l-1/heartbeat", R"([{"json":{"action":"none","next_heartbeat_seconds":5}}])");
    auto c = client();
    auto r = run(c.heartbeat("l-1", true, false, true, std::nullopt));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->next_heartbeat_seconds, 5);
    EXPECT_EQ(one_request()["body"],
              R"({"connected_to_edge":true,"gateway_ready":false,"last_error":null,"local_ready":true})");

    ASSERT_TRUE(run(c.heartbeat("l-1", false, false, false, std::string(1500, 'e'))));
    auto sent = test::parse(one_request()["body"].get<std::string>());
    // A long error text is cut to its first 1000 characters instead of failing the heartbeat.
    EXPECT_EQ(sent["last_error"], std::string(1000, 'e'));
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";  // 1000 two-byte characters
    // The limit counts characters, not bytes: wide is 2000 bytes but 1000 characters, so it
    // survives whole and only the "x", the 1001st, is dropped. A byte limit would keep just 500 of
    // them.
    ASSERT_TRUE(run(c.heartbeat("l-1", false, false, false, wide + "x")));
    sent = test::parse(one_request()["body"].get<std::string>());
    EXPECT_EQ(sent["last_error"], wide);
}

TEST_F(TunnelsLeaseClientService, EmptySuccessfulAnswers) {
    script("POST", "/api/v1/tunnels/lease/l-1/heartbeat", R"([{"status":200,"text":""}])");
    script("POST", "/api/v1/tunnels/lease/l-1/release", R"([{"status":204}])");
    script("POST", "/api/v1/tunnels/lease", R"([{"status":200,"text":""}])");
    auto c = client();
    auto hb = run(c.heartbeat("l-1", false, false, false, std::nullopt));
    ASSERT_TRUE(hb) << hb.error().to_string();
    // An empty body on success counts as a reply with all defaults, since nothing in a heartbeat
    // answer is required.
    EXPECT_EQ(*hb, lc::HeartbeatReply{});
    EXPECT_TRUE(run(c.release("l-1")));
    // Create differs from the two calls above: without a body there is no lease to return, so a
    // 200 is still an error.
    auto created = run(c.create_lease("c", "h", 1, std::nullopt, 1, true, std::nullopt));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), TunnelError::Kind::Api);
    // Any JSON document is a release's success; text that is no JSON is not.
    script("POST", "/api/v1/tunnels/lease/l-2/release", R"([{"json":null}, {"text":"ok"}])");
    EXPECT_TRUE(run(c.release("l-2")));
    EXPECT_FALSE(run(c.release("l-2")));
}

TEST_F(TunnelsLeaseClientService, StatusesBecomeErrors) {
    auto c = client();
    // The stand-in answers unprogrammed /api/ paths 404: every operation is "lease not found".
    auto expect_gone = [](const auto& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "lease error: lease not found");
    };
    expect_gone(run(c.create_lease("c", "h", 1, std::nullopt, 1, true, std::nullopt)));
    expect_gone(run(c.list_leases(std::nullopt, false)));
    expect_gone(run(c.heartbeat("x", false, false, false, std::nullopt)));
    expect_gone(run(c.release("x")));

    // Three releases take these in turn. The 409 has no body, so its message ends at "body=", and
    // 599 has no standard reason phrase, so a placeholder takes its place.
    script("POST", "/api/v1/tunnels/lease/x/release", R"([{"status":500,"text":"boom"}, {"status":409}, {"status":599,"text":"odd"}])");
    EXPECT_EQ(run(c.release("x")).error().to_string(),
              "tunnel API error: backend error status=500 Internal Server Error body=boom");
    EXPECT_EQ(run(c.release("x")).error().to_string(), "tunnel API error: backend error status=409 Conflict body=");
    EXPECT_EQ(run(c.release("x")).error().to_string(),
              "tunnel API error: backend error status=599 <unknown status code> body=odd");
    // A 3xx that reaches the client is read like a success.
    script("POST", "/api/v1/tunnels/lease/y/release", R"([{"status":304}])");
    EXPECT_TRUE(run(c.release("y")));

    // With nothing listening on the port no status ever arrives; the transport failure is reported
    // with the same Api kind as a bad status.
    auto refused = lc::LeaseClient::create("k", fmt::format("http://127.0.0.1:{}", testing::closed_port()), 5).value();
    auto r = run(refused.release("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::Api);
    // A key that cannot be a header value never leaves this process.
    testing::stub_log(testing::stub_base());
    // create() accepts this key, so the failure appears only at the first request. The CR LF in it
    // would otherwise end the header and begin another one.
    auto bad_key = lc::LeaseClient::create("k\r\nX-Evil: 1", testing::stub_base(), 5).value();
    auto refused_key = run(bad_key.release("x"));
    ASSERT_FALSE(refused_key);
    EXPECT_EQ(refused_key.error().kind(), TunnelError::Kind::Api);
    // The log was emptied just before the call, so an empty log proves that nothing was sent.
    EXPECT_TRUE(testing::stub_log(testing::stub_base()).empty());
}

TEST_F(TunnelsLeaseClientService, LeaseIdsArePathSegments) {
    // The slash must travel as %2F: sent raw, the id would split into two path segments and match
    // another route. The second id holds only unreserved characters, which stay unescaped.
    script("POST", "/api/v1/tunnels/lease/a%20b%2Fc%3F/release", R"([{"json":{}}])");
    script("POST", "/api/v1/tunnels/lease/ok-1_2.3~/release", R"([{"json":{}}])");
    auto c = client();
    EXPECT_TRUE(run(c.release("a b/c?")));
    EXPECT_TRUE(run(c.release("ok-1_2.3~")));
    // An id that cannot stand as one segment would reach another route: refused, unsent.
    for (const char* id : {"", ".", ".."}) {
        auto h = run(c.heartbeat(id, false, false, false, std::nullopt));
        ASSERT_FALSE(h) << id;
        EXPECT_EQ(h.error().to_string(), std::string("lease error: invalid lease id \"") + id +
                                             "\": a lease id is one path segment and cannot be empty, \".\" or \"..\"");
        EXPECT_FALSE(run(c.release(id))) << id;
    }
    // Only the two releases above were logged; the six calls with refused ids left no trace.
    EXPECT_EQ(testing::stub_log(testing::stub_base()).size(), 2u);
    // Copying a client shares its connection pool, while a second client for the same base and key
    // gets a pool of its own.
    auto copy = c;
    EXPECT_TRUE(copy.same_pool(c));
    EXPECT_FALSE(client().same_pool(c));
}

}  // namespace
}  // namespace orvex
