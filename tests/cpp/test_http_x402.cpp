// The paid second send of the service HTTP client against a real HTTP server on
// 127.0.0.1 (tests/python/support/service_stub.py, run as a child process; its /paid
// route verifies each PAYMENT-SIGNATURE with eth-account).
#include "core/base/env.hpp"
#include "support/run.hpp"
#include "support/service_stub.hpp"
#include "core/http.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sodium.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>


using orvex::json::Value;
using namespace orvex::http;

namespace {

// The tests set this key both with a 0x prefix and bare: the first form must give a client a
// payer, the second must end in a signature that the stub accepts.
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The address that belongs to kKey, as the stub recovers it from a signature. The two constants
// must change together, and the comparison below is exact, letter case included.
constexpr const char* kPayer = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

using Stub = orvex::testing::ServiceStub;
using orvex::testing::run;
using orvex::testing::stub;

// Sodium's encoded length counts a terminating NUL: three input bytes ask for five characters,
// four of text and the NUL. Left in the string, that NUL would be counted by size() and end up in
// the URL as %00.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Escapes everything but letters and digits, so the +, / and = of base64 become %2B, %2F and %3D
// and cannot be taken for query syntax. The loop variable is unsigned because isalnum is undefined
// for negative values other than EOF.
std::string percent(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string requirement() {
    Value accepted = {{"scheme", "exact"},
                      {"network", "eip155:8453"},
                      {"asset", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},
                      {"amount", "2500"},
                      {"payTo", "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"},
                      {"maxTimeoutSeconds", 30}};
    // Value::array spells out the one-element list. Bare braces around a single value can be read
    // as a copy of that value instead of a list holding it.
    Value doc = {{"x402Version", 2}, {"accepts", Value::array({accepted})}};
    return base64(orvex::json::dump(doc));
}

using orvex::testing::header_values;

// The callers count on a read emptying the record and not appearing in it: after two sends a read
// gives 2, and after one more send the next read gives 1. A failed read throws, so the test fails
// there instead of judging an empty log.
Value take_client_log(const HttpClient& c) {
    auto r = run(c.get("/__log"));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

class HttpPayment : public ::testing::Test {
protected:
    // Runs before a client is created, because the payer is taken at construction. Identity, key
    // and proxy variables inherited from the shell would otherwise change what the client sends or
    // where it sends it.
    void SetUp() override {
        for (auto name : {"ORVEX_X402_PRIVATE_KEY", "ORVEX_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY", "ORVEX_USER_ID",
                          "X_USER_ID", "ORVEX_ORG_ID", "X_ORG_ID", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            orvex::env::unset(name);
        stub();
    }
    // Removes the one variable the tests set, so that a client made later in the same process does
    // not find a payer by accident.
    void TearDown() override { orvex::env::unset("ORVEX_X402_PRIVATE_KEY"); }
};

}  // namespace

TEST_F(HttpPayment, PayerComesFromTheEnvironmentAtConstruction) {
    auto without = HttpClient::create(stub().base(), "", 10);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->has_payer());
    orvex::env::set("ORVEX_X402_PRIVATE_KEY", std::string("0x") + kKey);
    auto with = HttpClient::create(stub().base(), "", 10);
    ASSERT_TRUE(with);
    EXPECT_TRUE(with->has_payer());
    // Asked again now that the variable is set: a client that read the environment at each call,
    // and not once in create, would answer true here.
    EXPECT_FALSE(without->has_payer());
    orvex::env::set("ORVEX_X402_PRIVATE_KEY", "0x1234");  // malformed: no payer, no error
    auto bad = HttpClient::create(stub().base(), "", 10);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->has_payer());
}

TEST_F(HttpPayment, SecondSendCarriesExactlyOneSignatureAndTheSameBody) {
    orvex::env::set("ORVEX_X402_PRIVATE_KEY", kKey);
    auto c = HttpClient::create(stub().base(), "sk-1", 10);
    ASSERT_TRUE(c);
    // Drops what earlier tests left in the stub's record, so that the positions and the size
    // checked below start from this request.
    take_client_log(*c);

    Request req;
    req.method = "PUT";
    req.url = stub().base() + "/paid?req=" + percent(requirement());
    // The header name is in lower case on purpose. The second send must replace the caller's value
    // whatever its case; adding beside it would leave two signatures, which the size check below
    // would show.
    req.headers = {{"payment-signature", "caller-set"}, {"X-Extra", "kept"}};
    req.body = "raw body";
    auto r = run(c->send_with_x402_retry(req));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);

    Value log = take_client_log(*c);
    // Fatal on a wrong size, since log[0] and log[1] are read next.
    ASSERT_EQ(log.size(), 2u);
    const Value& first = log[0];
    const Value& second = log[1];
    EXPECT_EQ(header_values(first, "PAYMENT-SIGNATURE"), std::vector<std::string>{"caller-set"});
    ASSERT_EQ(header_values(second, "PAYMENT-SIGNATURE").size(), 1u);
    EXPECT_NE(header_values(second, "PAYMENT-SIGNATURE")[0], "caller-set");
    EXPECT_EQ(header_values(second, "X-Extra"), std::vector<std::string>{"kept"});
    EXPECT_EQ(header_values(second, "Authorization"), std::vector<std::string>{"Bearer sk-1"});
    EXPECT_EQ(second.at("method"), "PUT");
    EXPECT_EQ(second.at("body"), "raw body");
    EXPECT_EQ(second.at("target"), first.at("target"));
    // The stub's check of the signature (eth-account) is in the record of the first
    // send that carried a real one.
    const Value& payment = second.at("payments").at(0);
    // Checked first and with the whole record printed, because at() on an absent member would
    // throw and hide the stub's reason.
    ASSERT_FALSE(payment.contains("error")) << payment.dump();
    EXPECT_EQ(payment.at("recovered"), kPayer);
    EXPECT_EQ(payment.at("from"), kPayer);
}

TEST_F(HttpPayment, AnswersThatAreNotPaid) {
    orvex::env::set("ORVEX_X402_PRIVATE_KEY", kKey);
    // The base ends in a slash and the paths begin with one, so this client also exercises the
    // joining of the two.
    auto c = HttpClient::create(stub().base() + "/", "", 10);
    ASSERT_TRUE(c);
    take_client_log(*c);
    const std::string paid = "/paid?req=" + percent(requirement());

    // A second 402 comes back as it is; never a third send.
    auto again = run(c->get(paid + "&again=1"));
    ASSERT_FALSE(again);
    // The detail is asserted before it is dereferenced; a transport failure without an HTTP status
    // would otherwise be read through an empty value.
    ASSERT_TRUE(again.error().detail()) << again.error().to_string();
    EXPECT_EQ(again.error().detail()->status, 402);
    EXPECT_EQ(take_client_log(*c).size(), 2u);

    // A multipart body is sent once.
    std::vector<MultipartFile> files;
    files.emplace_back("f", "a.bin", "x", std::nullopt);
    auto upload = run(c->post_multipart(paid, {}, std::move(files)));
    ASSERT_FALSE(upload);
    ASSERT_TRUE(upload.error().detail()) << upload.error().to_string();
    EXPECT_EQ(upload.error().detail()->status, 402);
    EXPECT_EQ(take_client_log(*c).size(), 1u);

    // Another host name for the same server is another origin.
    auto other = run(c->get("http://localhost:" + std::to_string(stub().port1) + paid));
    ASSERT_FALSE(other);
    ASSERT_TRUE(other.error().detail()) << other.error().to_string();
    EXPECT_EQ(other.error().detail()->status, 402);
    Value log = take_client_log(*c);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(header_values(log[0], "PAYMENT-SIGNATURE").empty());
}
