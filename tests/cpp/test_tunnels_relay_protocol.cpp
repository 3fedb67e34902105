// The relay protocol: the agent's messages as exact JSON text, and the reader of the
// relay's frames (object and array forms, field rules, and the reader's error texts).
#include "core/tunnels/relay_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

using namespace tunnels::orvex_tunnel;

// Reads a text that must be accepted. The failure is non-fatal and shows the text with the
// reader's error, and the caller still gets a value: a default RelayInbound, on which a std::get
// for another alternative throws and ends that test.
RelayInbound read_ok(std::string_view text) {
    auto r = read_message(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
    return r ? *r : RelayInbound{};
}

// The counterpart for texts that must be refused. If the reader accepts one, the result is an
// empty string, which equals none of the expected errors, so the comparison in the caller fails as
// well.
std::string read_err(std::string_view text) {
    auto r = read_message(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error();
}

TEST(TunnelsRelayProtocolWriter, AttachIsWrittenTypeFirstWithSortedValues) {
    tunnels::types::OrvexTunnelConfig config;
    config.lease_id = "lease-1";
    config.local_host = "127.0.0.1";
    config.local_port = 8080;
    // The whole text is compared because key order is part of what is pinned. At the top level it
    // is type, agent_id, leases, capabilities, which is not alphabetical; inside the lease and the
    // capabilities the keys are sorted. max_inflight was not set above, so the 16 is the config's
    // default.
    EXPECT_EQ(write_message(attach_message(config, "client-00000000000000ff")),
              R"({"type":"ATTACH","agent_id":"client-00000000000000ff","leases":[{"lease_id":"lease-1",)"
              R"("local_target":{"host":"127.0.0.1","port":8080}}],"capabilities":{"max_body_chunk_bytes":65536,)"
              R"("max_inflight":16,"streaming":true,"supports_cancel":true}})");
    config.max_inflight = 0;
    // Zero is written as given, neither left out nor replaced by the default 16.
    EXPECT_NE(write_message(attach_message(config, "a")).find(R"("max_inflight":0,)"), std::string::npos);
}

TEST(TunnelsRelayProtocolWriter, AnswerMessages) {
    // An empty header list is still written, as [], rather than dropped from the message.
    EXPECT_EQ(write_message(RespHeaders{"l", "r1", 204, {}}),
              R"({"type":"RESP_HEADERS","lease_id":"l","rid":"r1","status":204,"headers":[]})");
    // Headers go out as an array of pairs, not as an object, so two set-cookie values both survive
    // and keep their order.
    EXPECT_EQ(write_message(RespHeaders{"l", "r1", 200, {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}}),
              R"({"type":"RESP_HEADERS","lease_id":"l","rid":"r1","status":200,"headers":[["set-cookie","a=1"],["set-cookie","b=2"]]})");
    EXPECT_EQ(write_message(RespBody{"l", "r1", "aGk=", false}),
              R"({"type":"RESP_BODY","lease_id":"l","rid":"r1","chunk_b64":"aGk=","eof":false})");
    EXPECT_EQ(write_message(RespEnd{"l", "r1"}), R"({"type":"RESP_END","lease_id":"l","rid":"r1"})");
    EXPECT_EQ(write_message(RespError{"l", "r\"1", "LOCAL_CONNECT_FAILED", "no\nroute/é\x01"}),
              "{\"type\":\"RESP_ERROR\",\"lease_id\":\"l\",\"rid\":\"r\\\"1\",\"code\":\"LOCAL_CONNECT_FAILED\","
              "\"message\":\"no\\nroute/\xC3\xA9\\u0001\"}");
}

TEST(TunnelsRelayProtocolReader, ObjectFormWithTypeAnywhereAndExtraKeysIgnored) {
    EXPECT_EQ(std::get<ReqEnd>(read_ok(R"({"rid":"r1","type":"REQ_END"})")).rid, "r1");
    EXPECT_EQ(std::get<ReqEnd>(read_ok(R"({"type":"REQ_END","rid":"r1","x":{"a":[1,{"b":2}]},"y":[[]]})")).rid, "r1");
    // White space around the object is allowed, so the space and newline after the brace do not
    // count as trailing characters.
    EXPECT_EQ(std::get<Cancel>(read_ok(" {\"type\":\"CANCEL\",\"rid\":\"c\"} \n")).rid, "c");
    // agent_id may be absent; the message then equals a default-constructed one.
    EXPECT_EQ(std::get<AttachAck>(read_ok(R"({"type":"ATTACH_ACK"})")), AttachAck{});
    EXPECT_EQ(std::get<AttachAck>(read_ok(R"({"type":"ATTACH_ACK","agent_id":"x"})")).agent_id, "x");
}

TEST(TunnelsRelayProtocolReader, RequestHeadersFields) {
    auto h = std::get<ReqHeaders>(read_ok(R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r"})"));
    // Only lease_id and rid are required. The other five fields stay nullopt when their keys are
    // missing.
    EXPECT_EQ(h, (ReqHeaders{"l", "r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    h = std::get<ReqHeaders>(read_ok(
        R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","method":null,"path":"/p","query":"a=1","headers":[["a","1"],["a","2"]],"deadline_ms":18446744073709551615})"));
    // An explicit null reads the same as a missing key.
    EXPECT_FALSE(h.method);
    EXPECT_EQ(h.path, "/p");
    EXPECT_EQ(h.query, "a=1");
    EXPECT_EQ(h.headers, (HeaderPairs{{"a", "1"}, {"a", "2"}}));
    // This is 2^64 - 1, the largest u64. It would not survive a detour through a signed integer or
    // a double.
    EXPECT_EQ(h.deadline_ms, 18446744073709551615ull);
    // An empty list is kept as a present, empty value, distinct from the nullopt that a missing
    // headers key gives.
    EXPECT_EQ(std::get<ReqHeaders>(read_ok(R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","deadline_ms":0,"headers":[]})")).headers,
              HeaderPairs{});
}

TEST(TunnelsRelayProtocolReader, FieldErrorsCarryNoPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    // When several fields are missing, the first in field order is named: lease_id, even if rid is
    // absent too. In the array form the tag is not counted, so ["REQ_END"] has length 0, and
    // optional fields must still hold their place: REQ_HEADERS with two values is refused although
    // the object form accepts just those two.
    const Case cases[] = {
        {R"({"type":"REQ_HEADERS","rid":"r"})", "missing field `lease_id`"},
        {R"({"type":"REQ_HEADERS"})", "missing field `lease_id`"},
        {R"({"type":"REQ_END"})", "missing field `rid`"},
        {R"({"type":"REQ_END","rid":"a","rid":"b"})", "duplicate field `rid`"},
        {R"({"type":"REQ_END","rid":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","deadline_ms":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","deadline_ms":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","deadline_ms":"1"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","headers":["a"]})",
         "invalid type: string \"a\", expected a tuple of size 2"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"REQ_HEADERS","lease_id":"l","rid":"r","headers":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"REQ_BODY","rid":"r","chunk_b64":false})", "invalid type: boolean `false`, expected a string"},
        {R"(["REQ_END"])", "invalid length 0, expected struct variant RelayInbound::REQ_END with 1 element"},
        {R"(["REQ_HEADERS","l","r"])", "invalid length 2, expected struct variant RelayInbound::REQ_HEADERS with 7 elements"},
        {R"(["REQ_END","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["REQ_BODY","a",null,1])", "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_err(c.text), c.error) << c.text;
}

TEST(TunnelsRelayProtocolReader, ArrayForm) {
    EXPECT_EQ(std::get<ReqEnd>(read_ok(R"(["REQ_END","r1"])")).rid, "r1");
    EXPECT_EQ(std::get<ReqBody>(read_ok(R"(["REQ_BODY","r1",null])")), (ReqBody{"r1", std::nullopt}));
    // The seven values after the tag follow the field order, with null holding the place of a
    // field that is not given.
    auto h = std::get<ReqHeaders>(read_ok(R"(["REQ_HEADERS","l","r","PUT",null,null,[["k","v"]],7])"));
    EXPECT_EQ(h.method, "PUT");
    EXPECT_EQ(h.headers, (HeaderPairs{{"k", "v"}}));
    EXPECT_EQ(h.deadline_ms, 7u);
}

TEST(TunnelsRelayProtocolReader, TextAndTypeErrorsCarryThePosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The nesting limit from both sides: 127 open arrays are still parsed, so the error is about
    // the type, while the 128th opening bracket stops the reader at column 128.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // Errors about the type are placed where the text ends, not at the offending key: the
    // duplicate type begins at column 19 but is reported at 45, the closing brace. Trailing
    // characters are placed at the first one that is not white space, so the second object after a
    // space gives column 30. In the long-word row, 9 characters before the word, 300 in it and 2
    // after make 311.
    const Case cases[] = {
        {R"({"rid":"r"})", "missing field `type` at line 1 column 11"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":"REQ_END","type":"REQ_END","rid":"r"})", "duplicate field `type` at line 1 column 45"},
        {R"({"type":"req_end","rid":"r"})",
         "unknown variant `req_end`, expected one of `ATTACH_ACK`, `REQ_HEADERS`, `REQ_BODY`, `REQ_END`, `CANCEL` at line 1 column 28"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 3"},
        {"\"REQ_END\"", "invalid type: string \"REQ_END\", expected internally tagged enum RelayInbound at line 1 column 9"},
        {"{\n\"rid\":\"r\"\n}", "missing field `type` at line 3 column 1"},
        {R"({"type":"REQ_END","rid":"r"}x)", "trailing characters at line 1 column 29"},
        {R"({"type":"REQ_END","rid":"r"} {})", "trailing characters at line 1 column 30"},
        {deep, "invalid type: sequence, expected variant identifier at line 1 column 254"},
        {too_deep, "recursion limit exceeded at line 1 column 128"},
        // A long word is quoted by its first 200 bytes.
        {R"({"type":")" + std::string(300, 'T') + R"("})",
         "unknown variant `" + std::string(200, 'T') +
             "...`, expected one of `ATTACH_ACK`, `REQ_HEADERS`, `REQ_BODY`, `REQ_END`, `CANCEL` at line 1 column 311"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_err(c.text), c.error) << c.text;
    // Syntax errors: the JSON reader's text with the position in the frame's form.
    const std::string bad = read_err(R"({"type":)");
    // Only the form of the position is pinned, not the wording before it. The next check makes
    // sure that the JSON reader's own "parse error" prefix does not reach the caller.
    EXPECT_TRUE(bad.find(" at line 1 column ") != std::string::npos) << bad;
    EXPECT_EQ(bad.find("parse error"), std::string::npos) << bad;
}

}  // namespace
}  // namespace orvex
