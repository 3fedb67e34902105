// The tunnel records: their readers (object and positional forms, the readers' texts),
// their writers (declaration-order text, sorted value, null for an absent optional),
// the masked text of a lease, and the tunnel error's text forms.
#include "core/base/record.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/types.hpp"
#include "support/json_text.hpp"
#include "support/record_reading.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

using namespace tunnels::types;
using test::J;
using test::read_error;

// Reads JSON into the tunnel records, writes them back and compares exact texts. A record can be
// read from an object or from an array with its fields in declaration order; it is written as an
// object, either as text in that order or as a value with sorted keys. read_error gives "<read>"
// when reading succeeds, so accepted and refused input can share one table. Separate text
// functions mask the secrets of a lease, alone or inside a handle. The lease below serves several
// tests, with one optional field null and another set.
const char* kLease =
    R"({"lease_id":"l1","managed_tunnel_id":"m1","hostname":"h.example","route_prefix":"/r","public_url":"https://h.example",)"
    R"("local_host":"127.0.0.1","local_port":8000,"expires_at":"2025-03-01T08:15:00Z","tunnel_token":"tok",)"
    R"("access_client_id":null,"access_client_secret":"sec","gateway_port":8016,"state":"pending","diagnostics_hint":""})";

// An unset optional is written as null, not left out, so the text has its eight keys whether or
// not they are filled.
TEST(TunnelsRecords, QuickTunnelHandleText) {
    TunnelHandle h;
    h.url = "https://a.trycloudflare.com";
    h.hostname = "a.trycloudflare.com";
    h.local_port = 8000;
    h.backend = TunnelBackend::CloudflareQuick;
    h.process_id = 7;
    EXPECT_EQ(record::to_json_text(h),
              R"({"url":"https://a.trycloudflare.com","hostname":"a.trycloudflare.com","local_port":8000,)"
              R"("lease":null,"connector":null,"gateway":null,"backend":"cloudflare_quick","process_id":7})");
    EXPECT_EQ(tunnel_handle_text(h), record::to_json_text(h));  // nothing to hide without a lease
}

TEST(TunnelsRecords, OptionalFieldsReadAsAbsentAndAreWrittenAsNull) {
    auto c = test::read_ok<ConnectorStatus>(R"({"state":"connected"})");
    EXPECT_EQ(c.state, ConnectorState::Connected);
    // This tests presence, not value: a pid of 0 would count as present.
    EXPECT_FALSE(c.pid || c.connected_at || c.error);
    EXPECT_EQ(record::to_json_text(c), R"({"state":"connected","pid":null,"connected_at":null,"error":null})");

    auto lease = test::read_ok<LeaseInfo>(kLease);
    EXPECT_FALSE(lease.access_client_id);
    EXPECT_EQ(lease.access_client_secret, "sec");
    // The null for access_client_id was read as absent and comes back as null, so the value equals
    // its source. Key order plays no part in this comparison.
    EXPECT_EQ(record::to_value(lease), J(kLease));
}

TEST(TunnelsRecords, ReadersTexts) {
    // Both access_client keys are missing as well, but they are optional, so the error names the
    // hint alone.
    const std::string lease_without_hint = R"({"lease_id":"l1","managed_tunnel_id":"m1","hostname":"h","route_prefix":"/r",)"
                                           R"("public_url":"u","local_host":"h","local_port":1,"expires_at":"2025-03-01T08:15:00Z",)"
                                           R"("tunnel_token":"","gateway_port":8016,"state":"active"})";
    // Each row gives a reader, its input and the expected text. An object may leave out optional
    // fields, but an array needs a slot for each: three elements fail for GatewayStatus where a
    // fourth, null, makes it read, and a fifth is too many. A route has only the array form, with
    // exactly three elements. State words are matched by case, though Diagnostics takes free text
    // for its states. 4294967296 is 2^32, one more than u32 holds.
    test::check_reads({
        {read_error<LeaseInfo>, lease_without_hint, "missing field `diagnostics_hint`"},
        {read_error<Diagnostics>,
         R"({"lease_id":"l","tunnel_id":"t","client_instance_id":"c","hostname":"h","connector_state":"any",)"
         R"("gateway_state":"any","lease_state":"any"})",
         "missing field `logs`"},
        {read_error<Diagnostics>,
         R"({"lease_id":"l","tunnel_id":"t","client_instance_id":"c","hostname":"h","connector_state":"any",)"
         R"("gateway_state":"any","lease_state":"any","logs":[]})",
         "<read>"},
        {read_error<GatewayStatus>, R"({"routes":[]})", "missing field `state`"},
        {read_error<GatewayStatus>, R"(["running",8000,[],null])", "<read>"},
        {read_error<GatewayStatus>, R"(["running",8000,[]])", "invalid length 3, expected struct GatewayStatus with 4 elements"},
        {read_error<GatewayStatus>, R"(["running",8000,[],null,1])", "invalid length 5, expected fewer elements in array"},
        {read_error<GatewayStatus>, R"({"state":"running","port":1,"routes":[["/a","127.0.0.1",8000]]})", "<read>"},
        {read_error<GatewayStatus>, R"({"state":"running","port":1,"routes":[{"prefix":"/a"}]})",
         "invalid type: map, expected a tuple of size 3"},
        {read_error<GatewayStatus>, R"({"state":"running","port":1,"routes":[["/a","h"]]})",
         "invalid length 2, expected a tuple of size 3"},
        {read_error<GatewayStatus>, R"({"state":"running","port":1,"routes":[["/a","h",1,2]]})",
         "invalid length 4, expected fewer elements in array"},
        {read_error<GatewayStatus>, R"({"state":"Running","port":1,"routes":[]})",
         "unknown variant `Running`, expected one of `stopped`, `starting`, `running`, `error`"},
        {read_error<GatewayStatus>, R"({"state":{"running":null},"port":1,"routes":[]})", "<read>"},
        {read_error<GatewayStatus>, R"({"state":5,"port":1,"routes":[]})", "invalid type: integer `5`, expected string or map"},
        {read_error<ConnectorStatus>, R"(null)", "invalid type: null, expected struct ConnectorStatus"},
        {read_error<TunnelHandle>, R"("x")", "invalid type: string \"x\", expected struct TunnelHandle"},
        {read_error<LeaseInfo>, "[]", "invalid length 0, expected struct LeaseInfo with 14 elements"},
        {read_error<Diagnostics>, "[]", "invalid length 0, expected struct Diagnostics with 9 elements"},
        {read_error<TunnelHandle>, "[]", "invalid length 0, expected struct TunnelHandle with 8 elements"},
        {read_error<ConnectorStatus>, "[]", "invalid length 0, expected struct ConnectorStatus with 4 elements"},
        {read_error<ConnectorStatus>, R"({"state":"stopped","connected_at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {read_error<ConnectorStatus>, R"({"state":"stopped","pid":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        // A key that names no field is skipped, whatever its value.
        {read_error<ConnectorStatus>, R"({"zzz":{"deep":[1,{"x":null}]},"state":"error"})", "<read>"},
    });
}

TEST(TunnelsRecords, PortsAndIntegers) {
    // The argument goes into the JSON as it stands, so it can be a negative number, a fraction or,
    // with its own quotes, a string.
    auto port_reads = [](std::string v) {
        return read_error<GatewayStatus>(R"({"state":"stopped","routes":[],"port":)" + v + "}");
    };
    EXPECT_EQ(port_reads("65535"), "<read>");
    // One past 65535, the largest u16. An integer out of range is an invalid value; the other
    // kinds below are an invalid type, even 80.0.
    EXPECT_EQ(port_reads("65536"), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(port_reads("-1"), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(port_reads("8000.5"), "invalid type: floating point `8000.5`, expected u16");
    EXPECT_EQ(port_reads("80.0"), "invalid type: floating point `80.0`, expected u16");
    EXPECT_EQ(port_reads("\"8000\""), "invalid type: string \"8000\", expected u16");
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit integer; a detour through a
    // signed integer or a double would change it.
    auto h = test::read_ok<TunnelHandle>(
        R"({"url":"u","hostname":"h","local_port":1,"backend":"orvex_tunnel","process_id":18446744073709551615})");
    EXPECT_EQ(h.process_id, 18446744073709551615ULL);
    EXPECT_EQ(h.backend, TunnelBackend::OrvexTunnel);
    EXPECT_EQ(word(h.backend), "orvex_tunnel");
}

TEST(TunnelsRecords, TimeStampsAreWrittenInUtc) {
    // The offset is applied and then gone: 10:15 at +02:00 is 08:15 in UTC.
    auto c = test::read_ok<ConnectorStatus>(R"({"state":"connected","connected_at":"2025-03-01T10:15:00+02:00"})");
    EXPECT_EQ(record::to_json_text(c), R"({"state":"connected","pid":null,"connected_at":"2025-03-01T08:15:00Z","error":null})");
    // The reader takes a space for the T and a lower-case utc for the Z. The fraction .25 is
    // written with three digits, as .250.
    c = test::read_ok<ConnectorStatus>(R"({"state":"connected","connected_at":"2025-03-01 08:15:00.25 utc"})");
    EXPECT_EQ(record::to_value(c)["connected_at"], "2025-03-01T08:15:00.250Z");
    // A fraction that needs microseconds gets six digits, and its trailing zero stays.
    c = test::read_ok<ConnectorStatus>(R"({"state":"connected","connected_at":"2025-03-01T08:15:00.000250z"})");
    EXPECT_EQ(record::to_value(c)["connected_at"], "2025-03-01T08:15:00.000250Z");
    EXPECT_NE(read_error<ConnectorStatus>(R"({"state":"connected","connected_at":"yesterday"})"), "<read>");
}

TEST(TunnelsRecords, ValueFormIsSortedAndTextFormInDeclarationOrder) {
    // A route is a triple and is written as an array, without names.
    GatewayStatus g{GatewayState::Running, 8016, {{"/a", "127.0.0.1", 8000}}, std::nullopt};
    EXPECT_EQ(record::to_json_text(g), R"({"state":"running","port":8016,"routes":[["/a","127.0.0.1",8000]],"error":null})");
    json::Value v = record::to_value(g);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "port", "routes", "state"}));
}

TEST(TunnelsRecords, NestedRecordsInEitherForm) {
    auto lease_value = J(kLease);
    // The array form has no names, so these keys must keep the order of declaration; a swap would
    // put a value into the wrong field or fail to read.
    json::Value positional = json::Value::array();
    for (const char* k : {"lease_id", "managed_tunnel_id", "hostname", "route_prefix", "public_url", "local_host",
                          "local_port", "expires_at", "tunnel_token", "access_client_id", "access_client_secret",
                          "gateway_port", "state", "diagnostics_hint"})
        positional.push_back(lease_value[k]);
    // The connector is in array form in both readings, so the two forms can also be mixed within
    // one record.
    json::Value handle = J(R"({"url":"u","hostname":"h","local_port":1,"backend":"cloudflare_managed_lease",
                              "connector":["connected",5,null,null],"gateway":null,"process_id":null})");
    handle["lease"] = lease_value;
    auto by_object = record::read<TunnelHandle>(handle);
    handle["lease"] = positional;
    auto by_array = record::read<TunnelHandle>(handle);
    ASSERT_TRUE(by_object && by_array);
    EXPECT_EQ(*by_object, *by_array);
    EXPECT_EQ(by_object->connector->pid, 5u);

    LeaseInfo copy = *by_object->lease;
    by_object->lease->tunnel_token = "changed";
    EXPECT_EQ(copy.tunnel_token, "tok");  // a copy is independent
}

TEST(TunnelsRecords, TextOfALeaseHidesItsSecrets) {
    auto lease = test::read_ok<LeaseInfo>(kLease);
    const std::string text = lease_text(lease);
    EXPECT_NE(text.find(R"("tunnel_token":"***")"), std::string::npos);
    // An absent secret stays null and a present one turns into ***, so the text still tells
    // whether it was set.
    EXPECT_NE(text.find(R"("access_client_id":null,"access_client_secret":"***")"), std::string::npos);
    // The closing quote matters: tok alone is found in the key tunnel_token, and sec in
    // access_client_secret, though neither value is shown.
    EXPECT_EQ(text.find("tok\""), std::string::npos);
    EXPECT_EQ(text.find("sec\""), std::string::npos);
    lease.access_client_secret.reset();
    EXPECT_NE(lease_text(lease).find(R"("access_client_secret":null)"), std::string::npos);
    EXPECT_EQ(lease.tunnel_token, "tok");  // the record keeps its values

    TunnelHandle h;
    // The lease now has its access secret reset but still holds a token, which must be masked
    // inside a handle too; the lease id stays readable.
    h.lease = lease;
    EXPECT_NE(tunnel_handle_text(h).find(R"("lease":{"lease_id":"l1")"), std::string::npos);
    EXPECT_NE(tunnel_handle_text(h).find(R"("tunnel_token":"***")"), std::string::npos);
}

TEST(TunnelsErrorText, KindsPrefixesAndMessages) {
    using K = tunnels::TunnelError::Kind;
    const std::pair<K, const char*> kinds[] = {
        {K::Config, "tunnel config error: m"}, {K::Api, "tunnel API error: m"},     {K::Lease, "lease error: m"},
        {K::Connector, "connector error: m"},  {K::Gateway, "gateway error: m"},     {K::LocalApp, "local app error: m"},
        {K::Dns, "dns error: m"},              {K::Process, "process error: m"},     {K::WebSocket, "websocket error: m"},
    };
    for (const auto& [kind, text] : kinds) EXPECT_EQ(tunnels::TunnelError(kind, "m").to_string(), text);
    // The named function sets the kind; message gives the bare text, and to_string adds the
    // prefix.
    auto e = tunnels::TunnelError::connector("timeout waiting for cloudflared connection");
    EXPECT_EQ(e.kind(), K::Connector);
    EXPECT_EQ(e.message(), "timeout waiting for cloudflared connection");
    EXPECT_EQ(e.to_string(), "connector error: timeout waiting for cloudflared connection");
    EXPECT_EQ(tunnels::TunnelError::lease("").to_string(), "lease error: ");
}

}  // namespace
}  // namespace orvex
