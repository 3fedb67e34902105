/*
 * Tests the x402 payment code from its small parts, Keccak-256, address text, chain ids and
 * amounts, up to the finished signature header. Most payer tests follow one path: requirement()
 * and required_doc() build a document, encode() turns it into header text, the payer answers, and
 * decode_payload() opens that answer. The signature is then checked by rebuilding the typed data
 * with authorization_of(), hashing it and recovering the signer with recover(). Some tests also
 * compare results with eth-account through run_oracle(). Payers are built from process environment
 * variables, so KeyEnv has to save, clear and restore them around each use. Tests that compare
 * exact text pass fixed_inputs() so that clock and nonce do not vary.
 */
#include "core/x402.hpp"

#include "core/base/env.hpp"
#include "core/base/json.hpp"
#include "support/json_text.hpp"
#include "support/oracle.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvex;
using namespace orvex::x402;
using Kind = X402Error::Kind;

// ------------------------------------------------------------------ helpers

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Must stay the EIP-55 address of kKey: the payer tests compare both the payer's own address and
// the recovered signer with it, so the two constants change together.
constexpr const char* kKeyAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
// Used where a test must tell which variable was read. It yields an address other than
// kKeyAddress, and unlike kKey it carries the 0x prefix.
constexpr const char* kOtherKey = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

constexpr const char* kAsset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
// Has to be written in EIP-55 mixed case, because the authorization's "to" is compared with it as
// text, even when the requirement gave the address in lower case.
constexpr const char* kPayTo = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";

std::string b64(std::string_view bytes) {
    // The length from libsodium includes the terminating NUL, which is cut off again below. One
    // byte "A" gives a capacity of 5 and the 4 characters "QQ==".
    const std::size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);
    return out;
}

std::string unb64(std::string_view text) {
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough. It is cut to the decoded length afterwards.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // With no end pointer passed, libsodium fails on text it cannot consume to the end. A failure
    // is recorded by EXPECT_EQ but does not stop the calling test.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(len);
    return out;
}

// Builds one valid "accepts" entry and lays the overrides over it. An override replaces the whole
// member without merging: {"extra": {"name": "Token"}} also drops the default version.
json::Value requirement(json::Value overrides = json::Value::object()) {
    json::Value r = {{"scheme", "exact"},        {"network", "eip155:84532"}, {"asset", kAsset},
                     {"amount", "10000"},        {"payTo", kPayTo},           {"maxTimeoutSeconds", 60},
                     {"extra", {{"name", "USDC"}, {"version", "2"}}}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        // A null override removes the member, so this function cannot produce an explicit null at
        // the top level. A test that needs one sets it on the result.
        if (it.value().is_null()) r.erase(it.key());
        else r[it.key()] = it.value();
    }
    return r;
}

// The entries keep the order in which they are passed, which matters to tests on the choice among
// several. An empty vector gives an empty "accepts" list, not a missing one.
json::Value required_doc(std::vector<json::Value> accepts) {
    return {{"x402Version", 2},
            {"error", "payment required"},
            {"resource", {{"url", "https://api.example/v1/jobs"}, {"description", "a job"}}},
            {"accepts", accepts}};
}

std::string encode(const json::Value& doc) { return b64(json::dump(doc)); }

// Sets the three key variables for one test and restores them afterwards.
class KeyEnv {
public:
    // Saves the old values before clearing, in the order of kNames, so that a key set in the
    // developer's shell cannot influence a test. The environment belongs to the whole process, so
    // two live KeyEnv objects on different threads would disturb each other.
    KeyEnv() {
        for (const char* n : kNames) saved_.push_back(env::get_raw(n));
        clear();
    }
    ~KeyEnv() {
        for (std::size_t i = 0; i < 3; ++i) {
            // An empty optional means the variable was not set before, so it is unset again and
            // not left behind as an empty string.
            if (saved_[i]) env::set(kNames[i], *saved_[i]);
            else env::unset(kNames[i]);
        }
    }
    void clear() {
        for (const char* n : kNames) env::unset(n);
    }
    // The index is a position in kNames and must be 0, 1 or 2; it is not checked.
    void set(int index, std::string_view v) { env::set(kNames[index], v); }

private:
    // The order is the order of precedence that the from_env tests expect, so index 0 is the
    // variable that wins over the others.
    static constexpr const char* kNames[3] = {"ORVEX_X402_PRIVATE_KEY", "ORVEX_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY"};
    // Runs parallel to kNames: entry i holds the former value of variable i.
    std::vector<std::optional<std::string>> saved_;
};

// Builds a payer from one key through the same environment path as from_env(). The variables are
// restored when this function returns, so the payer must hold its own key by then.
X402Payer payer_for(std::string_view key) {
    KeyEnv e;
    e.set(0, key);
    auto p = X402Payer::from_env();
    // Throws because the ASSERT macros work only in functions that return void; gtest reports the
    // exception as a failure of the running test.
    if (!p) throw std::runtime_error("test key not accepted");
    return std::move(*p);
}

// The decoded PaymentPayload: its text and its value.
struct Decoded {
    // Kept next to the parsed value because member order and exact spelling can be checked only on
    // the text.
    std::string text;
    json::Value value;
};

Decoded decode_payload(const std::string& header) {
    Decoded d;
    d.text = unb64(header);
    d.value = orvex::test::parse(d.text);
    return d;
}

Address address_of(const std::string& text) {
    auto a = parse_address(text);
    EXPECT_TRUE(a.has_value()) << text;
    // On failure the test is already marked as failed, and the zero address merely lets the caller
    // run on.
    return a.value_or(Address{});
}

// Expects 64 hex digits without a prefix, so callers strip "0x" first. Each pair of digits becomes
// one byte: "a5" gives 0xA5.
Bytes32 bytes32_hex(std::string_view hex) {
    Bytes32 b{};
    for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return b;
}

// The typed data rebuilt from a decoded payload (domain from "accepted").
TransferAuthorization authorization_of(const json::Value& payload, std::string name, std::string version) {
    // The domain name and version are parameters and are not read from "extra". Each test thus
    // states which domain it expects to have been signed, defaults included.
    const auto& auth = payload["payload"]["authorization"];
    const auto& acc = payload["accepted"];
    TransferAuthorization a;
    a.domain_name = std::move(name);
    a.domain_version = std::move(version);
    // value() throws if the text does not parse, which ends the test instead of hashing a made-up
    // chain id.
    a.chain_id = parse_chain_id(acc["network"].get<std::string>()).value();
    a.verifying_contract = address_of(acc["asset"].get<std::string>());
    a.from = address_of(auth["from"].get<std::string>());
    a.to = address_of(auth["to"].get<std::string>());
    a.value = parse_amount(auth["value"].get<std::string>()).value();
    // The two time limits travel as decimal strings in the JSON, not as numbers, so they are
    // converted here before hashing.
    a.valid_after = std::stoull(auth["validAfter"].get<std::string>());
    a.valid_before = std::stoull(auth["validBefore"].get<std::string>());
    a.nonce = bytes32_hex(auth["nonce"].get<std::string>().substr(2));
    return a;
}

std::array<std::uint8_t, 65> signature_bytes(const std::string& text) {
    std::array<std::uint8_t, 65> s{};
    // The offset 2 skips "0x". Byte 64, the last one, comes from characters 130 and 131, so the
    // text must have 132 characters.
    for (std::size_t i = 0; i < 65; ++i) s[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 + 2 * i, 2), nullptr, 16));
    return s;
}

// The address whose key made `sig` over `digest`, recovered with libsecp256k1.
std::optional<std::string> recover(const Bytes32& digest, const std::array<std::uint8_t, 65>& sig) {
    // Created on first use and kept until the process ends, so every recovery shares one context.
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Ethereum writes the recovery id as 27 or 28, while libsecp256k1 wants 0 or 1; hence the
    // subtraction below. Another value gives no address.
    if (sig[64] != 27 && sig[64] != 28) return std::nullopt;
    secp256k1_ecdsa_recoverable_signature rs;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig.data(), sig[64] - 27)) return std::nullopt;
    secp256k1_pubkey pub;
    if (!secp256k1_ecdsa_recover(ctx, &pub, &rs, digest.data())) return std::nullopt;
    std::array<std::uint8_t, 65> point{};
    std::size_t len = point.size();
    secp256k1_ec_pubkey_serialize(ctx, point.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The uncompressed key is a 0x04 marker followed by 32 bytes each of x and y. Ethereum hashes
    // only the 64 coordinate bytes, so the marker is skipped.
    const Bytes32 h = keccak256(std::span<const std::uint8_t>(point.data() + 1, 64));
    Address a{};
    // The address is the last 20 bytes of the 32-byte hash, so copying starts at byte 12.
    std::copy(h.begin() + 12, h.end(), a.begin());
    return to_checksum_address(a);
}

// Pins the two inputs that otherwise change on each call. With the default time and a 60 second
// timeout, the window runs from 1699999970 to 1700000060, figures that the expected texts below
// contain.
SigningInputs fixed_inputs(std::int64_t now = 1'700'000'000, std::uint8_t fill = 0xA5) {
    SigningInputs in;
    in.now_secs = now;
    in.nonce.fill(fill);
    return in;
}

// Runs the eth-account checker on one request and returns its answer.
json::Value run_oracle(const json::Value& request) {
    return orvex::testing::run_python_oracle("x402_verify.py", request, "is eth-account installed?");
}

// ------------------------------------------------------------------ Keccak-256, EIP-55

TEST(X402Keccak256, KnownVectors) {
    // The hash of no bytes still processes one block made of padding alone, so this also checks
    // the padding when there is no data.
    EXPECT_EQ(to_hex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(to_hex(keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    // Not SHA3-256 (whose digest of "" is a7ffc6f8...).
    EXPECT_NE(to_hex(keccak256("")).substr(0, 8), "a7ffc6f8");
}

// Keccak-256 absorbs 136 bytes per block. 135 bytes leave a single byte for the padding, 136 fill
// the block so that the padding needs a block of its own, 137 spill over by one, and 272 fill two
// blocks exactly.
TEST(X402Keccak256, RateBoundariesMatchEthAccount) {
    std::vector<std::string> inputs;
    json::Value hex = json::Value::array();
    for (std::size_t len : {1u, 135u, 136u, 137u, 272u, 1000u}) {
        std::string s;
        // The multiplier is odd, so the pattern runs through all 256 byte values before it
        // repeats. It starts 7, 38, 69, and long inputs include zero bytes and bytes above 0x7F.
        for (std::size_t i = 0; i < len; ++i) s += static_cast<char>((i * 31 + 7) & 0xFF);
        inputs.push_back(s);
        // Sent as hex because the raw bytes are in general not valid UTF-8 and could not travel in
        // a JSON string.
        hex.push_back(to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
    }
    const json::Value answer = run_oracle({{"op", "keccak"}, {"inputs", hex}});
    // Answers are matched to inputs by position, so the oracle has to keep the order of the
    // request.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(to_hex(keccak256(inputs[i])), answer["digests"][i].get<std::string>()) << "length " << inputs[i].size();
}

TEST(X402Eip55, PublishedVectors) {
    // The list includes addresses whose letters all come out upper case and others whose letters
    // all come out lower case, besides the mixed ones.
    for (const char* expected : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                                 "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                                 "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
                                 "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26"}) {
        std::string lower = expected;
        // Lower-casing removes the checksum, so the expected capitals must come from the hash and
        // cannot be copied from the input. The cast to unsigned char is needed because tolower is
        // undefined for negative values.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(to_checksum_address(address_of(lower)), expected);
    }
}

TEST(X402Eip55, MatchesEthAccount) {
    json::Value addrs = json::Value::array();
    std::vector<Address> raw;
    for (int k = 0; k < 8; ++k) {
        Address a{};
        // Gives eight different addresses without random data: address 0 starts with the bytes 5,
        // 18, 31, and address 1 starts with 102.
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>((k * 97 + i * 13 + 5) & 0xFF);
        raw.push_back(a);
        addrs.push_back("0x" + to_hex(a));
    }
    const json::Value answer = run_oracle({{"op", "checksum"}, {"addresses", addrs}});
    for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(to_checksum_address(raw[i]), answer["addresses"][i].get<std::string>());
}

// ------------------------------------------------------------------ addresses, chain ids, amounts

TEST(X402ParseAddress, Forms) {
    // The digits of kAsset in lower case. Every accepted form in the table spells this same
    // address, so one comparison serves them all.
    const std::string digits = "036cbd53842c5426634e7929541ec2318f3dcf7e";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"0x" + digits, true},
        {digits, true},                                   // no prefix
        {"  0x" + digits + "\n", true},                   // white space trimmed
        {"0x036CbD53842c5426634e7929541eC2318f3dCF7E", true},  // wrong checksum accepted
        {"0X" + digits, false},                           // upper-case X
        {"0x" + digits.substr(1), false},                 // 39 digits
        {"0x" + digits + "0", false},                     // 41 digits
        {digits.substr(1), false},
        {"0x" + digits.substr(1) + "g", false},
        {"", false},
        {"0x", false},
    };
    for (const auto& c : cases) {
        auto r = parse_address(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // An accepted form must give the same 20 bytes whatever its prefix, letter case or outer
        // white space; a refused one returns its input text in the error.
        if (c.ok) EXPECT_EQ(to_hex(*r), digits) << c.text;
        else EXPECT_EQ(r.error(), (X402Error{Kind::InvalidAddress, c.text}));
    }
}

// White space is trimmed around the whole text but not after the colon. The prefix is matched with
// its case, the number is decimal with an optional plus sign, and it must fit in 64 bits: 2^64 - 1
// passes and 2^64 does not.
TEST(X402ParseChainId, Forms) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {"eip155:8453", 8453},
        {" eip155:84532\n", 84532},
        {"eip155:+1", 1},
        {"eip155:18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"eip155:18446744073709551616", std::nullopt},  // 2^64
        {"eip155:", std::nullopt},
        {"eip155:+", std::nullopt},
        {"eip155:-1", std::nullopt},
        {"EIP155:1", std::nullopt},
        {"eip155:0x10", std::nullopt},
        {"eip155: 1", std::nullopt},
        {"eip155:1 2", std::nullopt},
        {"solana:1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_chain_id(c.text);
        // A case without an id expects InvalidValue carrying the text it was given. The ASSERTs
        // guard the next line, since value and error may be read only in the matching state.
        if (c.id) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(*r, *c.id);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), (X402Error{Kind::InvalidValue, c.text}));
        }
    }
}

TEST(X402ParseAmount, Forms) {
    // This is 2^256 - 1, the largest value that 32 bytes hold, and the next constant is one more.
    // The pair fixes the limit from both sides.
    const std::string max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
    const std::string two_256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
    auto ok = parse_amount(max);
    ASSERT_TRUE(ok);
    for (auto b : *ok) EXPECT_EQ(b, 0xFF);

    auto small = parse_amount(" 1000 \n");
    ASSERT_TRUE(small);
    // The amount is a 32-byte big-endian number. 1000 is 0x03E8, so only the last two bytes, hex
    // digits 60 to 63, are not zero.
    EXPECT_EQ(to_hex(*small).substr(60), "03e8");
    EXPECT_EQ(to_hex(*small).substr(0, 60), std::string(60, '0'));
    EXPECT_TRUE(parse_amount("0"));
    // Leading zeros are allowed, so the text need not be the shortest form of the number.
    EXPECT_TRUE(parse_amount("000000000000000000000000000000000000000000000000000000000000000000000000000000001"));

    // Unlike a chain id, an amount takes no plus sign. Digit separators, exponents, fractions and
    // hex are refused as well, and so is text that is blank after trimming.
    for (std::string bad : {two_256, std::string("1e6"), std::string("1,000"), std::string("1_000"), std::string("+1"),
                            std::string("-1"), std::string(""), std::string("   "), std::string("1.0"), std::string("0x10")}) {
        auto r = parse_amount(bad);
        ASSERT_FALSE(r) << bad;
        // The error holds the text as it came in, before trimming: three spaces are reported as
        // three spaces.
        EXPECT_EQ(r.error(), (X402Error{Kind::InvalidValue, bad}));
    }
}

// ------------------------------------------------------------------ reading the requirement

http::HeaderMap headers(std::initializer_list<std::pair<std::string, std::string>> list) {
    http::HeaderMap m;
    for (const auto& [k, v] : list) m.emplace(k, v);
    return m;
}

// A present header beats the body even when its value is empty. A value with bytes other than tab
// and 0x20 to 0x7E counts as unclean, and an unclean PAYMENT-REQUIRED sends the search straight to
// the body, past X-PAYMENT-REQUIRED. In the body, a "detail" member of whatever type, null
// included, is the only place searched; the top level counts only without it.
TEST(X402ExtractRequirement, HeaderPrecedenceAndBodyFallback) {
    const std::string body_with = R"({"detail":{"x402":{"payment_required_header":"FROM-BODY"}}})";
    struct Case {
        const char* name;
        http::HeaderMap hs;
        std::string body;
        std::optional<std::string> expected;
    } cases[] = {
        {"both headers: PAYMENT-REQUIRED wins",
         headers({{"payment-required", "A"}, {"x-payment-required", "B"}}), body_with, "A"},
        {"only X-PAYMENT-REQUIRED", headers({{"x-payment-required", "B"}}), body_with, "B"},
        {"first of several values", headers({{"payment-required", "A1"}, {"payment-required", "A2"}}), "", "A1"},
        {"tab and spaces are clean", headers({{"payment-required", "\t A \t"}}), "", "\t A \t"},
        {"empty value gives empty text", headers({{"payment-required", ""}}), body_with, ""},
        {"byte above 0x7E: body, even with a clean X- header",
         headers({{"payment-required", "A\x80"}, {"x-payment-required", "B"}}), body_with, "FROM-BODY"},
        {"control byte: body", headers({{"payment-required", "A\x01"}}), body_with, "FROM-BODY"},
        {"DEL: body", headers({{"payment-required", "A\x7F"}}), body_with, "FROM-BODY"},
        {"unclean header and no body requirement", headers({{"payment-required", "A\x80"}}), "{}", std::nullopt},
        {"no header: detail.x402", {}, body_with, "FROM-BODY"},
        {"no header: top-level x402", {}, R"({"x402":{"payment_required_header":"TOP"}})", "TOP"},
        {"detail without x402 hides top-level x402", {},
         R"({"detail":{"other":1},"x402":{"payment_required_header":"TOP"}})", std::nullopt},
        {"detail a string hides top-level x402", {},
         R"({"detail":"pay up","x402":{"payment_required_header":"TOP"}})", std::nullopt},
        {"detail null is a root too", {}, R"({"detail":null,"x402":{"payment_required_header":"TOP"}})", std::nullopt},
        {"x402 not an object", {}, R"({"x402":"TOP"})", std::nullopt},
        {"header member not a string", {}, R"({"x402":{"payment_required_header":5}})", std::nullopt},
        {"trailing white space allowed", {}, "{\"x402\":{\"payment_required_header\":\"T\"}} \n", "T"},
        {"trailing garbage", {}, R"({"x402":{"payment_required_header":"T"}} x)", std::nullopt},
        {"body not JSON", {}, "payment required", std::nullopt},
        {"empty body", {}, "", std::nullopt},
        {"array body", {}, R"([{"x402":{"payment_required_header":"T"}}])", std::nullopt},
    };
    // Only the header text is extracted at this stage and it is not decoded, which is why
    // placeholders such as "A" are enough.
    for (const auto& c : cases) EXPECT_EQ(extract_payment_required_header(c.hs, c.body), c.expected) << c.name;
}

TEST(X402DecodeRequirement, ReadsTheRecords) {
    // The additional member "z" inside "extra" must survive, because "extra" is free-form. The
    // unknown member added to the document itself below is dropped without an error.
    json::Value doc = required_doc({requirement({{"extra", {{"name", "USD Coin"}, {"version", "2"}, {"z", {1, 2}}}}})});
    doc["extensions"] = {{"bazaar", {{"info", true}}}};
    doc["unknownKey"] = "ignored";
    auto r = decode_payment_required_header(encode(doc));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->x402_version, 2);
    EXPECT_EQ(r->error, "payment required");
    ASSERT_TRUE(r->resource);
    EXPECT_EQ(r->resource->url, "https://api.example/v1/jobs");
    EXPECT_EQ(r->resource->description, "a job");
    // An optional member missing from the JSON must read as empty, so that it can be told apart
    // from an empty string.
    EXPECT_EQ(r->resource->mime_type, std::nullopt);
    ASSERT_EQ(r->accepts.size(), 1u);
    const auto& a = r->accepts[0];
    EXPECT_EQ(a.scheme, "exact");
    EXPECT_EQ(a.network, "eip155:84532");
    EXPECT_EQ(a.asset, kAsset);
    EXPECT_EQ(a.amount, "10000");
    EXPECT_EQ(a.pay_to, kPayTo);
    EXPECT_EQ(a.max_timeout_seconds, 60);
    EXPECT_EQ(a.extra, (json::Value{{"name", "USD Coin"}, {"version", "2"}, {"z", {1, 2}}}));
    EXPECT_EQ(r->extensions, doc["extensions"]);
}

TEST(X402DecodeRequirement, PositionalArrayForms) {
    // PaymentRequired as [version, error, resource, accepts], a requirement as an array
    // without its trailing optional "extra", a resource with only its url.
    json::Value doc = json::Value::array({1, nullptr, json::Value::array({"https://r"}),
                                          json::Value::array({json::Value::array(
                                              {"exact", "eip155:1", kAsset, "5", kPayTo, 30})})});
    // The outer array has four elements, so the fifth field, "extensions", is missing and reads as
    // absent. The null in second place reads as an absent error.
    auto r = decode_payment_required_header(encode(doc));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->error, std::nullopt);
    EXPECT_EQ(r->resource->url, "https://r");
    EXPECT_EQ(r->accepts[0].max_timeout_seconds, 30);
    EXPECT_EQ(r->accepts[0].extra, std::nullopt);
    EXPECT_EQ(r->extensions, std::nullopt);

    // "accepts" is required, also in the array form.
    EXPECT_EQ(decode_payment_required_header(encode(json::Value::array({1, nullptr, nullptr}))).error().kind, Kind::Json);
}

TEST(X402DecodeRequirement, WhiteSpaceAndBase64Strictness) {
    const std::string good = encode(required_doc({requirement()}));
    // White space is trimmed only at the two ends; the table further down shows that a blank or
    // line break inside the text is an error.
    EXPECT_TRUE(decode_payment_required_header("  " + good + "\r\n"));
    EXPECT_TRUE(decode_payment_required_header("\u00A0\u2003" + good + "\u3000"));  // Unicode White_Space

    // The canonical encoding of this document ends in padding; cut it off.
    json::Value padded = required_doc({requirement()});
    // Base64 pads unless the byte count is a multiple of three. If the document happens to have
    // such a length, one more "x" in "error" makes padding appear, so the loop runs at most once.
    std::string text = encode(padded);
    while (!text.ends_with("=")) {
        padded["error"] = padded["error"].get<std::string>() + "x";
        text = encode(padded);
    }
    std::string cut = text;
    while (cut.ends_with("=")) cut.pop_back();
    // Padding is mandatory: the same data without its "=" is refused at the Base64 stage.
    EXPECT_EQ(decode_payment_required_header(cut).error().kind, Kind::Base64);

    // Non-canonical trailing bits: "QQ==" is "A"; "QR==" sets a spare bit.
    EXPECT_EQ(decode_payment_required_header("QQ==").error().kind, Kind::Json);
    // The error kind tells the stages apart. "QQ==" passes Base64 and then fails as JSON, while
    // this text must fail before any JSON is read.
    EXPECT_EQ(decode_payment_required_header("QR==").error().kind, Kind::Base64);
    // The same pair with one "=": "QUI=" decodes to "AB" and fails only as JSON, while "QUJ="
    // differs in a spare bit and fails as Base64.
    EXPECT_EQ(decode_payment_required_header("QUI=").error().kind, Kind::Json);
    EXPECT_EQ(decode_payment_required_header("QUJ=").error().kind, Kind::Base64);

    struct Bad {
        const char* name;
        std::string text;
    } bad[] = {
        {"white space inside", good.substr(0, 8) + " " + good.substr(8)},
        {"line break inside", good.substr(0, 8) + "\n" + good.substr(8)},
        {"extra padding", good + "="},
        {"too much padding", "QQ==="},
        {"padding in the middle", "QQ==QQ=="},
        {"one character left over", "QUJDR"},
        {"url-safe alphabet", "-_-_"},
        {"not Base64", "payment!"},
        {"ill-formed UTF-8 around", "\xff" + good + "\xc3"},
    };
    // Text that is not valid UTF-8 gets the same error kind as bad Base64, so callers need not
    // tell the two apart.
    for (const auto& b : bad) EXPECT_EQ(decode_payment_required_header(b.text).error().kind, Kind::Base64) << b.name;
}

// Null stands for absent in an optional member such as "resource" or "error", but not in the
// required "accepts". The version may be any integer, even negative, but 2.0 and "2" are refused.
// Repeated keys are errors at each level tested here.
TEST(X402DecodeRequirement, RecordRules) {
    struct Case {
        const char* name;
        // Held as raw text because a json::Value cannot represent a repeated key or trailing
        // characters.
        std::string json_text;
        bool ok;
    } cases[] = {
        {"accepts empty", R"({"x402Version":2,"accepts":[]})", true},
        {"resource null is absent", R"({"x402Version":2,"resource":null,"accepts":[]})", true},
        {"error null is absent", R"({"x402Version":2,"error":null,"accepts":[]})", true},
        {"unknown key ignored", R"({"x402Version":2,"accepts":[],"foo":{"bar":[1]}})", true},
        {"negative version", R"({"x402Version":-1,"accepts":[]})", true},
        {"accepts missing", R"({"x402Version":2})", false},
        {"accepts null", R"({"x402Version":2,"accepts":null})", false},
        {"version missing", R"({"accepts":[]})", false},
        {"version a float", R"({"x402Version":2.0,"accepts":[]})", false},
        {"version a string", R"({"x402Version":"2","accepts":[]})", false},
        {"duplicate key", R"({"x402Version":2,"accepts":[],"accepts":[]})", false},
        {"duplicate key nested", R"({"x402Version":2,"accepts":[],"resource":{"url":"a","url":"b"}})", false},
        {"resource without url", R"({"x402Version":2,"accepts":[],"resource":{"description":"d"}})", false},
        {"resource a string", R"({"x402Version":2,"accepts":[],"resource":"r"})", false},
        {"not an object", R"("hello")", false},
        {"trailing garbage", R"({"x402Version":2,"accepts":[]} x)", false},
        {"invalid UTF-8", "{\"x402Version\":2,\"accepts\":[],\"error\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        auto r = decode_payment_required_header(b64(c.json_text));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        // error() may be read only when there is no value. If a bad document is wrongly accepted,
        // the expectation above reports it and this block is skipped.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().kind, Kind::Json) << c.name;
        }
    }
    // The wording itself is checked here, so changing these messages breaks the test.
    EXPECT_EQ(decode_payment_required_header(b64(R"({"x402Version":2})")).error().text, "missing field `accepts`");
    EXPECT_EQ(decode_payment_required_header(b64(R"({"x402Version":2,"accepts":[],"accepts":[]})")).error().text,
              "duplicate field `accepts`");
}

// The timeout must be an integer in the range of i64: 2^63 - 1 passes, while 2^63 and 60.0 fail.
// Negative timeouts are accepted at this stage and dealt with when the validity window is
// computed. An override of nullptr makes the member missing.
TEST(X402DecodeRequirement, RequirementFieldRules) {
    struct Case {
        const char* name;
        json::Value overrides;
        bool ok;
    } cases[] = {
        {"maxTimeoutSeconds with a fraction", {{"maxTimeoutSeconds", 60.0}}, false},
        {"maxTimeoutSeconds beyond i64", {{"maxTimeoutSeconds", 9223372036854775808ull}}, false},
        {"maxTimeoutSeconds i64 max", {{"maxTimeoutSeconds", 9223372036854775807ll}}, true},
        {"maxTimeoutSeconds negative", {{"maxTimeoutSeconds", -10}}, true},
        {"maxTimeoutSeconds a string", {{"maxTimeoutSeconds", "60"}}, false},
        {"amount a number", {{"amount", 10000}}, false},
        {"payTo missing", {{"payTo", nullptr}}, false},
        {"scheme missing", {{"scheme", nullptr}}, false},
        {"extra missing", {{"extra", nullptr}}, true},
        {"extra a number", {{"extra", 5}}, true},
    };
    for (const auto& c : cases) {
        auto r = decode_payment_required_header(encode(required_doc({requirement(c.overrides)})));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().kind, Kind::Json) << c.name;
        }
    }
    // "extra": null reads as absent.
    json::Value with_null = requirement();
    // Assigned directly because requirement() would treat a null override as a request to erase
    // the member.
    with_null["extra"] = nullptr;
    auto r = decode_payment_required_header(encode(required_doc({with_null})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accepts[0].extra, std::nullopt);
}

TEST(X402WriteRecords, TableOrderAbsentOptionalsLeftOutSortedFreeForm) {
    // The amount keeps its blanks in the output, since records are written back as received.
    // Record members follow a fixed order, while the keys within "extra" come out sorted at each
    // depth.
    PaymentRequirements req{"exact", "eip155:1", "a", " 5 ", "p", 60,
                            json::Value{{"zeta", 1}, {"alpha", {{"y", 1}, {"b", 2}}}}};
    EXPECT_EQ(record::to_json_text(req),
              R"({"scheme":"exact","network":"eip155:1","asset":"a","amount":" 5 ","payTo":"p",)"
              R"("maxTimeoutSeconds":60,"extra":{"alpha":{"b":2,"y":1},"zeta":1}})");
    // An empty optional leaves its key out altogether and is not written as null.
    req.extra.reset();
    EXPECT_EQ(record::to_json_text(req),
              R"({"scheme":"exact","network":"eip155:1","asset":"a","amount":" 5 ","payTo":"p","maxTimeoutSeconds":60})");
    EXPECT_EQ(record::to_json_text(ResourceInfo{"u", std::nullopt, std::nullopt}), R"({"url":"u"})");
    EXPECT_EQ(record::to_json_text(ResourceInfo{"u", "d", "text/plain"}),
              R"({"url":"u","description":"d","mimeType":"text/plain"})");
}

// ------------------------------------------------------------------ the payer

TEST(X402PayerFromEnv, KeyVariablesAndForms) {
    // Its constructor has already cleared all three variables, which the next expectation depends
    // on.
    KeyEnv e;
    EXPECT_FALSE(X402Payer::from_env()) << "no variable set";

    e.set(0, kKey);
    ASSERT_TRUE(X402Payer::from_env());
    EXPECT_EQ(X402Payer::from_env()->address(), kKeyAddress);

    // A key is 64 hex digits in either letter case with an optional lower-case 0x, trimmed at the
    // ends. Its value must lie from 1 to the group order minus 1, so zero and the order itself are
    // refused and the number just below the order passes.
    struct Case {
        const char* name;
        std::string value;
        bool ok;
    } forms[] = {
        {"0x prefix", std::string("0x") + kKey, true},
        {"white space around", std::string(" \t0x") + kKey + "\n", true},
        {"upper-case hex", "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318", true},
        {"0X prefix", std::string("0X") + kKey, false},
        {"63 digits", std::string(kKey).substr(1), false},
        {"65 digits", std::string(kKey) + "0", false},
        {"66 digits", std::string(kKey) + "00", false},
        {"non-hex", std::string(kKey).substr(1) + "g", false},
        {"zero", std::string(64, '0'), false},
        {"group order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},
        {"group order - 1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},
        {"white space inside", std::string(kKey).substr(0, 10) + " " + std::string(kKey).substr(10), false},
    };
    for (const auto& f : forms) {
        // Each form is tried with the other two variables unset, so a refused value cannot be
        // covered up by a fallback.
        e.clear();
        e.set(0, f.value);
        EXPECT_EQ(X402Payer::from_env().has_value(), f.ok) << f.name;
    }

    // Order of the variables; blank ones are passed over; the first non-blank decides.
    e.clear();
    e.set(1, kOtherKey);
    e.set(2, kKey);
    auto second = X402Payer::from_env();
    ASSERT_TRUE(second);
    // A different address proves that the second variable was used, although the third holds kKey.
    EXPECT_NE(second->address(), kKeyAddress);

    e.clear();
    e.set(2, kKey);
    ASSERT_TRUE(X402Payer::from_env());
    EXPECT_EQ(X402Payer::from_env()->address(), kKeyAddress);

    e.clear();
    // Blanks and the empty string both count as not set, so the search goes on to the third
    // variable.
    e.set(0, "   ");
    e.set(1, "");
    e.set(2, kKey);
    ASSERT_TRUE(X402Payer::from_env());
    EXPECT_EQ(X402Payer::from_env()->address(), kKeyAddress);

    e.clear();
    // The two later variables hold valid keys, so getting no payer shows that the search ends at
    // the first value that is not blank, even when that value is unusable.
    e.set(0, std::string(kKey).substr(1));  // 63 digits
    e.set(1, kOtherKey);
    e.set(2, kKey);
    EXPECT_FALSE(X402Payer::from_env()) << "a malformed first key leaves no payer";
}

TEST(X402PayerFromEnv, AddressMatchesEthAccount) {
    // The last two keys are the two ends of the valid range, 1 and the group order minus 1.
    const std::vector<std::string> keys = {kKey, kOtherKey, "0000000000000000000000000000000000000000000000000000000000000001",
                                           "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"};
    const json::Value answer = run_oracle({{"op", "address"}, {"private_keys", keys}});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const X402Payer p = payer_for(keys[i]);
        EXPECT_EQ(p.address(), answer["addresses"][i].get<std::string>()) << keys[i];
        // "0x" and 40 hex digits make 42 characters.
        EXPECT_EQ(p.address().size(), 42u);
    }
}

TEST(X402PayerFromEnv, MovedFromPayerHoldsNoSecret) {
    X402Payer a = payer_for(kKey);
    X402Payer b = std::move(a);
    EXPECT_EQ(b.address(), kKeyAddress);
    const Bytes32 digest{};
    // The moved-from payer's secret is zeroed: signing with it fails.
    EXPECT_EQ(a.sign_digest(digest).error().kind, Kind::Signing);  // NOLINT(bugprone-use-after-move)
    // The same digest signs with the new owner, so the failure above comes from the moved-from
    // object and not from the digest.
    EXPECT_TRUE(b.sign_digest(digest));
}

TEST(X402Payer, PayloadShapeAndSignature) {
    const X402Payer payer = payer_for(kKey);
    // The members of "extra" are listed out of order on purpose: the expected text has them sorted
    // as b, name, version, with a before z inside b.
    json::Value doc = required_doc({requirement({{"extra", {{"version", "2"}, {"name", "USD Coin"}, {"b", {{"z", 1}, {"a", 2}}}}}})});
    doc["extensions"] = {{"k2", 1}, {"k1", {3, 2}}};
    auto header = payer.build_payment_signature_header(encode(doc), fixed_inputs());
    ASSERT_TRUE(header) << static_cast<int>(header.error().kind);
    const Decoded d = decode_payload(*header);

    // Spells out the nonce of fixed_inputs(): the byte 0xA5 repeated 32 times, written as
    // lower-case hex.
    std::string nonce_hex = "0x";
    for (int i = 0; i < 32; ++i) nonce_hex += "a5";

    // The signature is taken from the output and put into the expected text, so the comparison
    // covers everything around it. The signature itself is checked separately at the end of the
    // test.
    const std::string sig = d.value["payload"]["signature"].get<std::string>();
    // Compares the payload byte for byte. The outer records keep their fixed member order, while
    // the authorization is sorted by key. Its times are strings, 1700000000 - 30 and 1700000000 +
    // 60.
    const std::string expected_text =
        std::string(R"({"x402Version":2,"payload":{"authorization":{"from":")") + kKeyAddress + R"(","nonce":")" + nonce_hex +
        R"(","to":")" + kPayTo + R"(","validAfter":"1699999970","validBefore":"1700000060","value":"10000"},"signature":")" +
        sig + R"("},"accepted":{"scheme":"exact","network":"eip155:84532","asset":")" + kAsset +
        R"(","amount":"10000","payTo":")" + kPayTo +
        R"(","maxTimeoutSeconds":60,"extra":{"b":{"a":2,"z":1},"name":"USD Coin","version":"2"}},)" +
        R"("resource":{"url":"https://api.example/v1/jobs","description":"a job"},"extensions":{"k1":[3,2],"k2":1}})";
    EXPECT_EQ(d.text, expected_text);

    // Signature: 0x + 130 lowercase hex digits, v 27 or 28, s in the lower half.
    ASSERT_EQ(sig.size(), 132u);
    // The search starts at position 2 so that the "x" of the prefix is not reported as a wrong
    // character.
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    const auto bytes = signature_bytes(sig);
    EXPECT_TRUE(bytes[64] == 27 || bytes[64] == 28);
    // Half the order of the secp256k1 group, big-endian. For each valid signature the one with s
    // replaced by the order minus s is valid too, and Ethereum accepts only the lower of the two
    // in transactions.
    static constexpr std::array<std::uint8_t, 32> half_order = {
        0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};
    // Bytes 32 to 63 are s. Both numbers are big-endian and equally long, so comparing them byte
    // by byte is the same as comparing their values; equality is allowed as well.
    EXPECT_TRUE(std::lexicographical_compare(bytes.begin() + 32, bytes.begin() + 64, half_order.begin(), half_order.end()) ||
                std::equal(bytes.begin() + 32, bytes.begin() + 64, half_order.begin()));

    // It recovers to the payer over the digest of the typed data with the "extra" domain.
    EXPECT_EQ(recover(typed_data_digest(authorization_of(d.value, "USD Coin", "2")), bytes), kKeyAddress);
}

// Name and version fall back independently, to "USDC" and "1", whenever the member is missing or
// is not a string. A payload with only a name therefore still signs version "1".
TEST(X402Payer, DomainNameAndVersionFromExtra) {
    const X402Payer payer = payer_for(kKey);
    struct Case {
        const char* name;
        json::Value extra;  // null: absent
        std::string domain_name, domain_version;
    } cases[] = {
        {"extra absent", nullptr, "USDC", "1"},
        {"extra not an object", json::Value::array({"USD Coin", "2"}), "USDC", "1"},
        {"name a number", {{"name", 5}, {"version", 3}}, "USDC", "1"},
        {"name only", {{"name", "Token"}}, "Token", "1"},
        {"version only", {{"version", "7"}}, "USDC", "7"},
        {"both strings", {{"name", "USD Coin"}, {"version", "2"}}, "USD Coin", "2"},
    };
    for (const auto& c : cases) {
        auto header = payer.build_payment_signature_header(encode(required_doc({requirement({{"extra", c.extra}})})),
                                                           fixed_inputs());
        ASSERT_TRUE(header) << c.name;
        const Decoded d = decode_payload(*header);
        const auto sig = signature_bytes(d.value["payload"]["signature"].get<std::string>());
        // The domain is part of the digest, so a wrong name or version would recover some other
        // address. This is how the test sees defaults that the payload never spells out.
        EXPECT_EQ(recover(typed_data_digest(authorization_of(d.value, c.domain_name, c.domain_version)), sig), kKeyAddress)
            << c.name;
        // Defaults enter only the signed domain. "accepted" shows "extra" as it was received, and
        // an absent one stays absent.
        if (c.extra.is_null()) EXPECT_FALSE(d.value["accepted"].contains("extra")) << c.name;
        else EXPECT_EQ(d.value["accepted"]["extra"], c.extra) << c.name;
    }
}

// The window opens at now - 30, but not below 0, and closes at now plus the timeout, where a
// timeout below 1 counts as 1. The sum stops at the i64 maximum and does not overflow. With now =
// 10 and a timeout of 5 this gives 0 and 15.
TEST(X402Payer, ValidityWindow) {
    const X402Payer payer = payer_for(kKey);
    struct Case {
        std::int64_t now;
        json::Value max_timeout;
        std::string after, before;
    } cases[] = {
        {1'700'000'000, 60, "1699999970", "1700000060"},
        {1'700'000'000, 0, "1699999970", "1700000001"},
        {1'700'000'000, -10, "1699999970", "1700000001"},
        {1'700'000'000, std::numeric_limits<std::int64_t>::min(), "1699999970", "1700000001"},
        {10, 5, "0", "15"},  // validAfter not below 0
        {1'700'000'000, std::numeric_limits<std::int64_t>::max(), "1699999970", "9223372036854775807"},
    };
    for (const auto& c : cases) {
        auto header = payer.build_payment_signature_header(
            encode(required_doc({requirement({{"maxTimeoutSeconds", c.max_timeout}})})), fixed_inputs(c.now));
        ASSERT_TRUE(header);
        // Must be a copy: the decoded payload is a temporary, and a reference into it would dangle
        // after this statement.
        const auto auth = decode_payload(*header).value["payload"]["authorization"];
        EXPECT_EQ(auth["validAfter"], c.after) << c.max_timeout;
        EXPECT_EQ(auth["validBefore"], c.before) << c.max_timeout;
    }

    // The clock of the plain overload: now - 30 and now + 60.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto header = payer.build_payment_signature_header(encode(required_doc({requirement()})));
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(header);
    const auto auth = decode_payload(*header).value["payload"]["authorization"];
    const auto va = std::stoll(auth["validAfter"].get<std::string>());
    const auto vb = std::stoll(auth["validBefore"].get<std::string>());
    EXPECT_GE(va, before - 30);
    EXPECT_LE(va, after - 30);
    // The 60 second timeout plus the 30 seconds of leeway. The exact difference also requires both
    // ends to come from one reading of the clock.
    EXPECT_EQ(vb - va, 90);
}

TEST(X402Payer, ChoosesFirstExactRequirement) {
    const X402Payer payer = payer_for(kKey);
    // Placed first and with the smallest amount, so the test would notice a choice by position
    // alone or by price.
    json::Value other = requirement({{"scheme", "upto"}, {"amount", "1"}});
    // The null inside "extra" has to survive into "accepted": only members of the record itself
    // treat null as absent, not free-form content.
    json::Value exact = requirement({{"amount", "42"}, {"extra", {{"name", "X"}, {"q", nullptr}}}});
    json::Value later = requirement({{"amount", "43"}});
    auto header = payer.build_payment_signature_header(encode(required_doc({other, exact, later})), fixed_inputs());
    ASSERT_TRUE(header);
    const Decoded d = decode_payload(*header);
    EXPECT_EQ(d.value["accepted"], exact);
    EXPECT_EQ(d.value["payload"]["authorization"]["value"], "42");

    // The scheme is compared exactly, without folding case or trimming, in contrast to addresses
    // and amounts, where outer white space is ignored.
    auto r = payer.build_payment_signature_header(encode(required_doc({requirement({{"scheme", "Exact"}})})), fixed_inputs());
    EXPECT_EQ(r.error(), (X402Error{Kind::UnsupportedScheme, "Exact"}));
    r = payer.build_payment_signature_header(encode(required_doc({requirement({{"scheme", " exact"}})})), fixed_inputs());
    EXPECT_EQ(r.error().kind, Kind::UnsupportedScheme);
    // An empty list has an error kind of its own, distinct from a list in which no scheme fits.
    r = payer.build_payment_signature_header(encode(required_doc({})), fixed_inputs());
    EXPECT_EQ(r.error().kind, Kind::NoRequirements);
}

// The fields are checked in the order network, asset, payTo, amount. Cases with two bad fields pin
// this down: asset "a" together with payTo "b" must report "a". Each error carries the offending
// text unchanged.
TEST(X402Payer, ErrorsInStepOrder) {
    const X402Payer payer = payer_for(kKey);
    struct Case {
        const char* name;
        json::Value overrides;
        X402Error expected;
    } cases[] = {
        {"network without digits", {{"network", "eip155:"}}, {Kind::InvalidValue, "eip155:"}},
        {"network upper-case prefix", {{"network", "EIP155:1"}}, {Kind::InvalidValue, "EIP155:1"}},
        {"network before asset", {{"network", "eip155:-1"}, {"asset", "nope"}}, {Kind::InvalidValue, "eip155:-1"}},
        {"asset 0X", {{"asset", "0X036cbd53842c5426634e7929541ec2318f3dcf7e"}},
         {Kind::InvalidAddress, "0X036cbd53842c5426634e7929541ec2318f3dcf7e"}},
        {"asset before payTo", {{"asset", "a"}, {"payTo", "b"}}, {Kind::InvalidAddress, "a"}},
        {"payTo before amount", {{"payTo", "b"}, {"amount", "x"}}, {Kind::InvalidAddress, "b"}},
        {"amount with exponent", {{"amount", "1e6"}}, {Kind::InvalidValue, "1e6"}},
        {"amount with separator", {{"amount", "1,000"}}, {Kind::InvalidValue, "1,000"}},
        {"amount with sign", {{"amount", "+5"}}, {Kind::InvalidValue, "+5"}},
        {"amount empty", {{"amount", ""}}, {Kind::InvalidValue, ""}},
        {"amount 2^256",
         {{"amount", "115792089237316195423570985008687907853269984665640564039457584007913129639936"}},
         {Kind::InvalidValue, "115792089237316195423570985008687907853269984665640564039457584007913129639936"}},
    };
    for (const auto& c : cases) {
        auto r = payer.build_payment_signature_header(encode(required_doc({requirement(c.overrides)})), fixed_inputs());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // Decoding failures come first.
    EXPECT_EQ(payer.build_payment_signature_header("QR==", fixed_inputs()).error().kind, Kind::Base64);
    // "{}" is valid Base64 content and valid JSON but lacks the required members, so it fails
    // while the record is read, before a requirement is chosen.
    EXPECT_EQ(payer.build_payment_signature_header(b64("{}"), fixed_inputs()).error().kind, Kind::Json);
}

TEST(X402Payer, AcceptedFormsSignTheirParsedValues) {
    const X402Payer payer = payer_for(kKey);
    // The digits of kPayTo in lower case, so the expected "to" can come only from applying the
    // checksum again.
    const std::string pay_to_lower = "209693bc6afc0c5328ba36faf03c514ef312287c";
    // Every field uses an unusual but accepted spelling: a padded amount with leading zeros, outer
    // blanks, an asset without prefix and a chain id with a plus sign. The null removes "extra",
    // so the default domain is signed.
    const json::Value req = requirement({{"amount", " 0010000\n"},
                                         {"payTo", "  0x" + pay_to_lower + " "},
                                         {"asset", "036cbd53842c5426634e7929541ec2318f3dcf7e"},
                                         {"network", " eip155:+84532 "},
                                         {"extra", nullptr}});
    auto header = payer.build_payment_signature_header(encode(required_doc({req})), fixed_inputs());
    ASSERT_TRUE(header);
    const Decoded d = decode_payload(*header);
    // "accepted" is the requirement exactly as received.
    EXPECT_EQ(d.value["accepted"], req);
    // The authorization carries the values that were signed, in canonical form.
    const auto& auth = d.value["payload"]["authorization"];
    // The received " 0010000\n" is written as "10000", the number that was hashed, while
    // "accepted" keeps the original spelling.
    EXPECT_EQ(auth["value"], "10000");
    EXPECT_EQ(auth["to"], kPayTo);
    EXPECT_EQ(auth["from"], kKeyAddress);

    TransferAuthorization a = authorization_of(d.value, "USDC", "1");
    // Checks that " eip155:+84532 " and "eip155:84532" mean the same chain, because the chain id
    // is part of the signed domain.
    EXPECT_EQ(a.chain_id, 84532u);
    EXPECT_EQ(recover(typed_data_digest(a), signature_bytes(d.value["payload"]["signature"].get<std::string>())),
              kKeyAddress);

    // The largest amount signs.
    auto max = payer.build_payment_signature_header(
        encode(required_doc({requirement(
            {{"amount", "115792089237316195423570985008687907853269984665640564039457584007913129639935"}})})),
        fixed_inputs());
    // 2^256 - 1 must pass through the whole path, not only through parse_amount().
    EXPECT_TRUE(max);
}

TEST(X402Payer, ResourceAndExtensionsLeftOutWhenAbsent) {
    const X402Payer payer = payer_for(kKey);
    json::Value doc = {{"x402Version", 1}, {"resource", nullptr}, {"accepts", {requirement()}}};
    auto header = payer.build_payment_signature_header(encode(doc), fixed_inputs());
    ASSERT_TRUE(header);
    const Decoded d = decode_payload(*header);
    // The document says version 1, yet the answer says 2: the payer writes its own version and
    // does not echo the one received.
    EXPECT_EQ(d.value["x402Version"], 2);
    EXPECT_FALSE(d.value.contains("resource"));
    EXPECT_FALSE(d.value.contains("extensions"));
    // Searching the text finds a null at any depth, so an absent member written as null would be
    // noticed wherever it stands.
    EXPECT_EQ(d.text.find("null"), std::string::npos);
}

TEST(X402Payer, DeterministicSignaturesFreshNonces) {
    const X402Payer payer = payer_for(kKey);
    const std::string text = encode(required_doc({requirement()}));
    // RFC 6979: the same inputs give the same signature.
    EXPECT_EQ(payer.build_payment_signature_header(text, fixed_inputs()), payer.build_payment_signature_header(text, fixed_inputs()));

    // The overload without inputs supplies its own time and nonce. Both calls may fall within the
    // same second, so the nonce is what must set them apart.
    auto a = payer.build_payment_signature_header(text);
    auto b = payer.build_payment_signature_header(text);
    ASSERT_TRUE(a && b);
    const auto pa = decode_payload(*a).value["payload"];
    const auto pb = decode_payload(*b).value["payload"];
    EXPECT_NE(pa["authorization"]["nonce"], pb["authorization"]["nonce"]);
    // The nonce is part of the signed data, so different nonces lead to different signatures even
    // for the same key and requirement.
    EXPECT_NE(pa["signature"], pb["signature"]);
    const std::string nonce = pa["authorization"]["nonce"].get<std::string>();
    // "0x" and two hex digits for each of the 32 bytes make 66 characters.
    EXPECT_EQ(nonce.size(), 66u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

// The independent judge: eth-account rebuilds the typed data from what we send,
// hashes it, recovers the signer, and signs the same digest itself.
TEST(X402Payer, EthAccountRecoversTheSigner) {
    const X402Payer payer = payer_for(kKey);
    // Covers the default domain, a name outside ASCII, the largest 64-bit chain id, the largest
    // amount, and loosely written fields with a timeout of zero.
    const json::Value reqs[] = {
        requirement(),
        requirement({{"extra", nullptr}, {"network", "eip155:8453"}}),
        requirement({{"extra", {{"name", "Ünïcode ₮oken"}, {"version", "2.1"}}}, {"network", "eip155:18446744073709551615"}}),
        requirement({{"amount", "115792089237316195423570985008687907853269984665640564039457584007913129639935"}}),
        requirement({{"amount", " 0000123 "}, {"payTo", " 209693bc6afc0c5328ba36faf03c514ef312287c "}, {"maxTimeoutSeconds", 0}}),
    };
    json::Value sent = json::Value::array();
    for (const auto& req : reqs) {
        // Uses the overload with the real clock and nonce, so the headers differ from run to run.
        // The oracle therefore gets the finished headers and works from what they contain.
        auto header = payer.build_payment_signature_header(encode(required_doc({req})));
        ASSERT_TRUE(header);
        sent.push_back(*header);
    }
    // The key goes along because the oracle also signs the data itself, for the comparison of
    // signatures at the end.
    const json::Value results = run_oracle({{"op", "verify"}, {"headers", sent}, {"private_key", kKey}})["results"];
    // Has to stop the test on a mismatch, since the loop below indexes the answers by the position
    // of the request.
    ASSERT_EQ(results.size(), std::size(reqs));
    for (std::size_t i = 0; i < std::size(reqs); ++i) {
        const json::Value& req = reqs[i];
        const json::Value& answer = results[i];
        const Decoded d = decode_payload(sent[i].get<std::string>());
        EXPECT_EQ(answer["recovered"], kKeyAddress) << json::dump(req);
        EXPECT_EQ(answer["from"], kKeyAddress);

        // Repeats the payer's fallback rule for these requests. Here a member of "extra" that is
        // present is a string, so value() with a default is enough.
        std::string name = "USDC", version = "1";
        if (req.contains("extra") && req["extra"].is_object()) {
            name = req["extra"].value("name", name);
            version = req["extra"].value("version", version);
        }
        const Bytes32 ours = typed_data_digest(authorization_of(d.value, name, version));
        // Comparing digests separately shows whether a mismatch lies in the typed data or in the
        // signing step.
        EXPECT_EQ("0x" + to_hex(ours), answer["digest"].get<std::string>()) << json::dump(req);
        // Same RFC 6979 nonce and low-s normalisation as eth-account.
        EXPECT_EQ(d.value["payload"]["signature"], answer["reference_signature"]);
    }
}

// ------------------------------------------------------------------ seam for the sender

TEST(X402PaymentSignatureFor, PaysOrGivesNothing) {
    // payment_signature_for() joins extraction and building, and any failure becomes an empty
    // result without an error kind. The cases fail at different stages: nothing found, broken
    // Base64, an empty list and an unsupported scheme.
    const X402Payer payer = payer_for(kKey);
    const std::string good = encode(required_doc({requirement()}));

    auto from_header = payment_signature_for(payer, headers({{"payment-required", good}}), "");
    ASSERT_TRUE(from_header);
    EXPECT_EQ(decode_payload(*from_header).value["payload"]["authorization"]["from"], kKeyAddress);

    const std::string body = json::dump(json::Value{{"detail", {{"x402", {{"payment_required_header", good}}}}}});
    EXPECT_TRUE(payment_signature_for(payer, {}, body));

    EXPECT_FALSE(payment_signature_for(payer, {}, "{}"));
    // Dropping the last character leaves a length that is not a multiple of four, so the header is
    // refused as Base64.
    EXPECT_FALSE(payment_signature_for(payer, headers({{"payment-required", good.substr(0, good.size() - 1)}}), ""));
    EXPECT_FALSE(payment_signature_for(payer, headers({{"payment-required", encode(required_doc({}))}}), ""));
    EXPECT_FALSE(payment_signature_for(payer, headers({{"payment-required", encode(required_doc({requirement({{"scheme", "upto"}})}))}}), ""));
}

// Scheme, host and port must all agree, while path, query, fragment and user info do not count.
// Scheme and host ignore letter case, and a missing port means 80 for http and 443 for https. The
// whole host is compared, so example.com.evil does not match example.com. Two equal ftp or file
// addresses still give false, as does text that is not a URL.
TEST(X402SameOrigin, SchemeHostPort) {
    struct Case {
        const char* url;
        const char* base;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8000/api/v1/jobs", "http://127.0.0.1:8000", true},
        {"http://127.0.0.1:8000/x?y#z", "http://127.0.0.1:8000/api", true},
        {"HTTP://LOCALHOST:8000/x", "http://localhost:8000", true},
        {"http://example.com:80/x", "http://example.com", true},
        {"https://example.com:443/x", "https://example.com/api", true},
        {"http://user:pw@example.com/x", "http://example.com", true},
        {"http://127.0.0.1:8001/x", "http://127.0.0.1:8000", false},
        {"https://example.com/x", "http://example.com", false},
        {"http://evil.example/x", "http://example.com", false},
        {"http://example.com.evil/x", "http://example.com", false},
        {"ftp://example.com/x", "ftp://example.com", false},
        {"file:///etc/passwd", "file:///etc", false},
        {"not a url", "http://example.com", false},
        {"http://example.com/x", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, c.base), c.same) << c.url << " vs " << c.base;
}

}  // namespace
