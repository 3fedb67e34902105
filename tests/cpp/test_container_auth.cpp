// Container tokens (PASETO v4.public) and sealed boxes. pyseto mints the tokens the
// checks read and verifies the tokens this side's encoding produces.
#include "core/container/auth.hpp"
#include "core/base/encoding.hpp"
#include "core/base/env.hpp"
#include "support/json_text.hpp"
#include "support/oracle.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdexcept>

namespace container_auth_test {

using namespace orvex;
using namespace orvex::container::auth;
using orvex::test::J;

// ------------------------------------------------------------------ keys and tokens

struct KeyPair {
    // The key pair is derived from this seed, which also goes to the oracle as hex so that pyseto
    // signs with the same key.
    std::array<unsigned char, 32> seed{};
    PublicKey pk{};
    // libsodium's Ed25519 secret key is 64 bytes long, the seed followed by the public key.
    std::array<unsigned char, 64> sk{};

    // Writes two lowercase digits per byte, high half first: a seed filled with 21 (0x15) becomes
    // "15" repeated 32 times, 64 characters in all.
    std::string seed_hex() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (unsigned char c : seed) {
            s += digits[c >> 4];
            s += digits[c & 15];
        }
        return s;
    }
    // The default standard, padded form is what the oracle is given. Other variants let a test put
    // the same key into a key list in another spelling.
    std::string pk_b64(encoding::Base64Variant v = encoding::Base64Variant::Standard) const {
        return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()), v);
    }
};

// Builds the same pair each time for a given fill byte, so tests can tell keys apart by number and
// failures repeat exactly.
KeyPair key_pair(unsigned char fill) {
    KeyPair k;
    k.seed.fill(fill);
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), k.seed.data());
    return k;
}

// A token encoded and signed here (the layer under test is only the PAE and Base64).
std::string sign_here(const KeyPair& k, std::string_view message, std::string_view footer = {},
                      std::string_view implicit = {}) {
    // The order is part of the signed data: header, message, footer, implicit assertion. The
    // implicit assertion is signed but not put in the token, so a verifier has to supply the same
    // text itself.
    const std::string_view pieces[] = {paseto::v4_public_header, message, footer, implicit};
    const std::string m2 = paseto::pae(pieces);
    unsigned char sig[64];
    // The signature covers the PAE bytes, not the bare message. A changed footer or implicit
    // assertion therefore breaks it, even though the message is untouched.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m2.data()), m2.size(), k.sk.data());
    std::string body(message);
    // The token body is the message followed directly by the 64 signature bytes, with no
    // separator. A reader finds the boundary by counting back from the end.
    body.append(reinterpret_cast<const char*>(sig), 64);
    std::string token = std::string(paseto::v4_public_header) +
                        encoding::base64_encode(body, encoding::Base64Variant::UrlSafeUnpadded);
    // With no footer the second dot must be left out as well, because the parser refuses a token
    // that ends in an empty footer part.
    if (!footer.empty()) token += "." + encoding::base64_encode(footer, encoding::Base64Variant::UrlSafeUnpadded);
    return token;
}

// Sends one JSON request to the Python script. The last argument is a hint about the likely cause,
// for when the script cannot do its work.
json::Value run_oracle(const json::Value& request) {
    return orvex::testing::run_python_oracle("paseto_oracle.py", request, "is pyseto installed?");
}

// One token to be minted. The key is borrowed, so the KeyPair must outlive the call to mint, and
// it must not be null because mint reads the seed through it.
struct MintSpec {
    const KeyPair* key;
    std::string payload;
    std::string footer;
    std::string implicit;
};

// Tokens minted by pyseto, in the order asked.
std::vector<std::string> mint(const std::vector<MintSpec>& specs) {
    // All specs go out in a single request, so a suite pays for one oracle run however many tokens
    // it needs.
    json::Value items = json::Value::array();
    for (const auto& s : specs)
        items.push_back({{"seed", s.key->seed_hex()}, {"payload", s.payload}, {"footer", s.footer}, {"implicit", s.implicit}});
    const json::Value answer = run_oracle({{"op", "mint"}, {"tokens", items}});
    std::vector<std::string> out;
    for (const auto& t : answer["tokens"]) out.push_back(t.get<std::string>());
    // Compares the public key pyseto derived from each seed with libsodium's. Without this, a
    // disagreement about the seed would show up later only as signatures that do not verify.
    for (std::size_t i = 0; i < specs.size(); ++i)
        EXPECT_EQ(answer["public_keys"][i].get<std::string>(), specs[i].key->pk_b64());
    return out;
}

// The text must be a valid RFC 3339 time, since the parse result is dereferenced straight away.
datetime::UtcTime at(std::string_view rfc3339) { return *datetime::parse_rfc3339(rfc3339); }

// Claims valid from 2030-01-01T00:00 to 01:00.
json::Value claims(json::Value changes = json::Value::object()) {
    // The defaults form a token that passes each claim check at kNow, so a test that changes one
    // claim knows which rule caused the refusal.
    json::Value c = {{"iss", "orvex-backend"},           {"aud", "orvex-container"},
                     {"iat", "2030-01-01T00:00:00+00:00"}, {"nbf", "2030-01-01T00:00:00+00:00"},
                     {"exp", "2030-01-01T01:00:00+00:00"}, {"sub", "job_1"}};
    // A null in the changes removes the claim, and other values replace or add one. For example
    // {"nbf":null} yields claims without nbf, while {"scope":"read write"} adds a claim the
    // defaults lack.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null()) c.erase(it.key());
        else c[it.key()] = it.value();
    }
    return c;
}

// The middle of the default window, 30 minutes from either end, so a claim moved to 00:10 or 00:40
// falls clearly on one side of it.
const datetime::UtcTime kNow = at("2030-01-01T00:30:00Z");

// Runs the header check with a fixed clock and issuer, so the result depends on neither the
// environment nor the real time. The keys come before the scope here, but after it in the function
// called.
Result<void> check(std::string_view header, std::string_view keys, std::optional<std::string_view> scope = std::nullopt,
                   datetime::UtcTime now = kNow, std::string_view issuer = "orvex-backend") {
    return verify_container_paseto_header_with(header, scope, keys, issuer, now);
}

// Folds both outcomes into one string, so a single comparison checks the result and an unexpected
// refusal prints its reason.
std::string refusal(const Result<void>& r) { return r ? "accepted" : r.error().to_string(); }

// ------------------------------------------------------------------ the token layer

TEST(ContainerAuthPaseto, PaeEncodesCountsAndLengthsAsLittleEndian) {
    using namespace std::string_literals;
    // The encoding opens with the number of pieces as a 64-bit little-endian integer, so no pieces
    // still gives eight zero bytes, not an empty string.
    EXPECT_EQ(paseto::pae({}), std::string(8, '\0'));
    const std::string_view one_empty[] = {""};
    // One empty piece is 16 bytes, the count 1 and then the length 0, which keeps it distinct from
    // no pieces at all.
    EXPECT_EQ(paseto::pae(one_empty), "\x01"s + std::string(7, '\0') + std::string(8, '\0'));
    const std::string_view one[] = {"test"};
    // Eight bytes of count, eight of length (4) and the four letters: 20 bytes.
    EXPECT_EQ(paseto::pae(one), "\x01"s + std::string(7, '\0') + "\x04"s + std::string(7, '\0') + "test");
}

// Checks the encoding direction. With the 64 signature bytes added, the first three messages make
// bodies of 66, 67 and 71 bytes, which leave remainders of 0, 1 and 2 when divided by 3.
TEST(ContainerAuthPaseto, PysetoVerifiesTokensEncodedHere) {
    const KeyPair k = key_pair(7);
    struct Case {
        std::string message, footer, implicit;
    };
    // Message lengths around every Base64 remainder, with and without footer and
    // implicit assertion (pyseto refuses an empty message).
    const std::vector<Case> cases = {
        {"{}", "", ""},
        {"{} ", "", ""},
        {"{\"a\":1}", "{\"kid\":\"k1\"}", ""},
        {claims().dump(), "", "bound-to-request"},
        {std::string(1000, 'x'), "f", "i"},
        {"\xff\x00\x01", "footer with bytes \x7f", ""},
    };
    json::Value items = json::Value::array();
    for (const auto& c : cases)
        items.push_back({{"token", sign_here(k, c.message, c.footer, c.implicit)}, {"public_key", k.pk_b64()},
                         {"implicit", c.implicit}});
    // The answers are matched to the cases by index, so the oracle has to keep the order of the
    // request.
    const json::Value results = run_oracle({{"op", "verify"}, {"tokens", items}})["results"];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(results[i]["ok"].get<bool>()) << i << ": " << results[i];
        // The byte 0xff is never valid UTF-8 and so cannot travel as JSON text. For that message
        // only the ok flag is checked.
        if (cases[i].message.find('\xff') == std::string::npos) EXPECT_EQ(results[i]["payload"], cases[i].message);
    }
}

// Checks the reading direction: pyseto signs, and this side has to recover message and footer and
// then verify. Parsing alone proves nothing about the signature, which is why the two steps are
// tested apart.
TEST(ContainerAuthPaseto, ReadsAndVerifiesTokensMintedByPyseto) {
    const KeyPair k = key_pair(1);
    const KeyPair other = key_pair(2);
    const std::vector<MintSpec> specs = {
        {&k, claims().dump(), "", ""},
        {&k, claims().dump(), "{\"kid\":\"k1\"}", ""},
        {&k, "plain text payload", "raw footer", ""},
        {&k, claims().dump(), "", "implicit"},
        {&k, std::string(333, 'y'), "", ""},
    };
    const auto tokens = mint(specs);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        auto t = paseto::parse_v4_public(tokens[i]);
        ASSERT_TRUE(t) << tokens[i];
        EXPECT_EQ(t->message, specs[i].payload);
        // A token without a footer part has no footer value, which is treated here as equal to the
        // empty footer that was asked for.
        EXPECT_EQ(t->footer.value_or(""), specs[i].footer);
        EXPECT_TRUE(paseto::verify_v4_public(*t, k.pk, specs[i].implicit)) << i;
        EXPECT_FALSE(paseto::verify_v4_public(*t, other.pk, specs[i].implicit)) << i;
        // The extra "x" makes even an empty implicit assertion differ from the one signed.
        EXPECT_FALSE(paseto::verify_v4_public(*t, k.pk, specs[i].implicit + "x")) << i;
        // A footer changed after signing no longer verifies.
        auto changed = *t;
        // Works for tokens with and without a footer: "raw footer" becomes "raw footer!", and a
        // missing footer becomes "!".
        changed.footer = changed.footer.value_or("") + "!";
        EXPECT_FALSE(paseto::verify_v4_public(changed, k.pk, specs[i].implicit)) << i;
    }
}

// Each case is a well-formed token with one thing altered, or a bare piece of one.
TEST(ContainerAuthPaseto, RefusesEveryOtherShape) {
    const KeyPair k = key_pair(3);
    const std::string good = sign_here(k, "{}");
    const std::string with_footer = sign_here(k, "{}", "f");
    // The body is "{}" plus the signature, 66 bytes, which is exactly 88 Base64 characters and
    // needs no padding. Its first 80 characters decode to 60 bytes, too few for a 64-byte
    // signature.
    const std::string body = good.substr(paseto::v4_public_header.size());
    const std::string cases[] = {
        "",
        "v4.public.",
        "v4.public",
        "v3.public." + body,
        "v4.local." + body,
        "V4.public." + body,
        "v4.public." + body + ".",                  // an empty footer part
        with_footer + ".x",                          // two footer parts
        "v4.public." + body + "=",                   // padding
        "v4.public." + body.substr(0, 80),           // shorter than a signature
        "v4.public." + body.substr(0, body.size() - 1) + "+",  // standard alphabet
        "v4.public. " + body,
        " " + good,
    };
    for (const auto& c : cases) EXPECT_FALSE(paseto::parse_v4_public(c)) << c;
    // The two tokens the cases were built from do parse, so the refusals above come from the
    // alterations.
    EXPECT_TRUE(paseto::parse_v4_public(good));
    EXPECT_TRUE(paseto::parse_v4_public(with_footer));
}

// ------------------------------------------------------------------ key lists

TEST(ContainerAuthKeys, DecodesBase64InAnyOfFourForms) {
    // These three bytes encode to "+/8B", which uses both characters that differ between the
    // standard and URL-safe alphabets.
    const std::string raw = "\xfb\xff\x01";
    for (const char* text : {"+/8B", "-_8B", " +/8B\t"}) EXPECT_EQ(decode_base64_bytes(text), raw) << text;
    EXPECT_EQ(decode_base64_bytes("YQ=="), "a");
    EXPECT_EQ(decode_base64_bytes("YQ"), "a");
    // The URL-safe alphabet is accepted with padding as well as without it, although the two are
    // seldom combined.
    EXPECT_EQ(decode_base64_bytes("-w=="), "\xfb");
    EXPECT_EQ(decode_base64_bytes("-w"), "\xfb");
    // In order: nothing, only blanks, a lone character that holds just 6 bits, half the padding,
    // two alphabets mixed, a space inside, and leftover bits that are not zero ("YQ==" is the
    // proper spelling of "a").
    for (const char* bad : {"", "   ", "Y", "YQ=", "+_8B", "Y Q==", "YR=="}) EXPECT_FALSE(decode_base64_bytes(bad)) << bad;
}

TEST(ContainerAuthKeys, ParsesPiecesWithAndWithoutKeyIds) {
    const KeyPair a = key_pair(10), b = key_pair(11);
    // Blank pieces between commas are skipped, blanks around an id or key are trimmed, and each
    // key may use its own Base64 form.
    auto keys = parse_trusted_keys("  k1: " + a.pk_b64() + " , ,  " + b.pk_b64(encoding::Base64Variant::UrlSafeUnpadded) + ",");
    ASSERT_TRUE(keys) << keys.error().to_string();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].kid, "k1");
    EXPECT_EQ((*keys)[0].key, a.pk);
    // A piece without a colon is a key with no id, which is kept apart from having an empty id.
    EXPECT_FALSE((*keys)[1].kid);
    EXPECT_EQ((*keys)[1].key, b.pk);
    // A blank list parses successfully to no keys. It is the header check that turns an empty list
    // into a configuration error.
    EXPECT_TRUE(parse_trusted_keys("   ")->empty());

    // Valid Base64 of the wrong length, so it passes decoding and reaches the separate key check
    // with its own message.
    const std::string short_key = encoding::base64_encode(std::string(31, 'x'));
    const std::pair<std::string, std::string> bad[] = {
        {" :" + a.pk_b64(), "invalid input: ORVEX_CONTAINER_TRUSTED_PUBKEYS contains invalid base64 key entry"},
        {"k1:not base64!", "invalid input: ORVEX_CONTAINER_TRUSTED_PUBKEYS contains invalid base64 key entry"},
        {a.pk_b64() + ",%%%", "invalid input: ORVEX_CONTAINER_TRUSTED_PUBKEYS contains invalid base64 key entry"},
        {"k1:" + short_key, "invalid input: ORVEX_CONTAINER_TRUSTED_PUBKEYS entry is not a valid Ed25519 public key"},
        {short_key, "invalid input: ORVEX_CONTAINER_TRUSTED_PUBKEYS entry is not a valid Ed25519 public key"},
    };
    // One bad piece fails the entire list, even after a good key, and the message does not repeat
    // the entry's text.
    for (const auto& [value, message] : bad) {
        auto r = parse_trusted_keys(value);
        ASSERT_FALSE(r) << value;
        EXPECT_EQ(r.error().to_string(), message) << value;
    }
}

// ------------------------------------------------------------------ header checks

class ContainerAuthHeader : public ::testing::Test {
protected:
    // Static because the tokens are minted once for the suite and all tests share them. Tests only
    // read them.
    static inline KeyPair k1, k2, k3;
    static inline std::vector<std::string> t;  // minted by pyseto, see SetUpTestSuite

    // The names index both specs and t. A new entry goes before Count, which sizes the vector, and
    // needs its own spec, since an unfilled one has a null key.
    enum : std::size_t {
        Good, WithKid, Expired, NotYet, IssuedLater, NoNbf, NoExp, BadTime, WrongAud, WrongIss, CustomIss,
        ScopeText, ScopesArray, SignedBySecond, KidK9, FooterNotJson, NotAnObject, AudNotText, Count
    };

    // GoogleTest runs this once before the suite's first test, so the keys exist before any token
    // is minted from them.
    static void SetUpTestSuite() {
        k1 = key_pair(21);
        k2 = key_pair(22);
        k3 = key_pair(23);
        std::vector<MintSpec> specs(Count);
        auto c = [](const char* changes) { return claims(J(changes)).dump(); };
        specs[Good] = {&k1, claims().dump(), "", ""};
        specs[WithKid] = {&k1, claims().dump(), "{\"kid\":\"k1\"}", ""};
        specs[Expired] = {&k1, c(R"({"exp":"2030-01-01T00:10:00+00:00"})"), "", ""};
        specs[NotYet] = {&k1, c(R"({"nbf":"2030-01-01T00:40:00+00:00"})"), "", ""};
        specs[IssuedLater] = {&k1, c(R"({"iat":"2030-01-01T00:40:00Z"})"), "", ""};
        specs[NoNbf] = {&k1, c(R"({"nbf":null})"), "", ""};
        specs[NoExp] = {&k1, c(R"({"exp":null})"), "", ""};
        // A JSON number where the check expects text, so it is refused for its type before any
        // comparison with the clock.
        specs[BadTime] = {&k1, c(R"({"exp":1893459600})"), "", ""};
        specs[WrongAud] = {&k1, c(R"({"aud":"someone-else"})"), "", ""};
        // The trailing space shows that the token's issuer is compared as it stands, without
        // trimming.
        specs[WrongIss] = {&k1, c(R"({"iss":"orvex-backend "})"), "", ""};
        specs[CustomIss] = {&k1, c(R"({"iss":"my-issuer"})"), "", ""};
        specs[ScopeText] = {&k1, c(R"({"scope":"read write"})"), "", ""};
        // Mixes an entry with blanks around it, a non-text entry and an empty one, with a separate
        // "scope" claim beside the array.
        specs[ScopesArray] = {&k1, c(R"({"scopes":[" read ", 5, "", "write"], "scope":"admin"})"), "", ""};
        specs[SignedBySecond] = {&k2, claims().dump(), "", ""};
        specs[KidK9] = {&k1, claims().dump(), "{\"kid\":\"k9\"}", ""};
        specs[FooterNotJson] = {&k1, claims().dump(), "kid:k1", ""};
        specs[NotAnObject] = {&k1, "[1,2]", "", ""};
        // An array that contains the right audience is still refused: the claim has to be a plain
        // string.
        specs[AudNotText] = {&k1, c(R"({"aud":["orvex-container"]})"), "", ""};
        t = mint(specs);
    }
};

TEST_F(ContainerAuthHeader, AcceptsAGoodTokenWithOrWithoutBearer) {
    const std::string keys = k1.pk_b64();
    // The word Bearer is matched in any letter case, may be followed by several spaces, and may be
    // missing altogether.
    for (const std::string& h : {"Bearer " + t[Good], "bearer " + t[Good], "BEARER   " + t[Good] + "  ", t[Good],
                                 "  " + t[Good]})
        EXPECT_EQ(refusal(check(h, keys)), "accepted") << h;
}

TEST_F(ContainerAuthHeader, RefusesAMissingToken) {
    // The bare word counts as a prefix with nothing after it, not as a token named "Bearer".
    for (const char* h : {"", "   ", "Bearer", "Bearer    ", "bearer \t "})
        EXPECT_EQ(refusal(check(h, k1.pk_b64())),
                  "authentication failed: X-Orvex-Container-Authorization must be a Bearer token")
            << h;
    // A tab after the word is no prefix: the whole text is the token.
    EXPECT_EQ(refusal(check("Bearer\t" + t[Good], k1.pk_b64())),
              "authentication failed: container token is malformed or unsupported");
}

TEST_F(ContainerAuthHeader, KeyListFaultsComeBeforeTheToken) {
    // A malformed token is passed on purpose. The configuration error wins, so a broken setup is
    // not reported as a bad token.
    EXPECT_EQ(refusal(check("not a token", "")), "config error: ORVEX_CONTAINER_TRUSTED_PUBKEYS is not configured");
    EXPECT_EQ(refusal(check("not a token", " , ")), "config error: ORVEX_CONTAINER_TRUSTED_PUBKEYS is not configured");
    EXPECT_EQ(refusal(check("not a token", "k1:%%")),
              "invalid input: ORVEX_CONTAINER_TRUSTED_PUBKEYS contains invalid base64 key entry");
    EXPECT_EQ(refusal(check("not a token", k1.pk_b64())),
              "authentication failed: container token is malformed or unsupported");
    auto r = check("x", "");
    ASSERT_FALSE(r);
    // The kind separates a setup fault from a failed authentication without relying on the message
    // text.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
}

TEST_F(ContainerAuthHeader, AppliesTheTimeRules) {
    const std::string keys = k1.pk_b64();
    const std::string failed = "authentication failed: container token verification failed: ";
    EXPECT_EQ(refusal(check(t[Expired], keys)), failed + "the token has expired");
    EXPECT_EQ(refusal(check(t[NotYet], keys)), failed + "the token is not valid yet");
    EXPECT_EQ(refusal(check(t[IssuedLater], keys)), failed + "the token was issued in the future");
    // All the time claims tested here are mandatory: leaving out nbf or exp does not mean an
    // open-ended token.
    EXPECT_EQ(refusal(check(t[NoNbf], keys)), failed + "claim `nbf` is missing");
    EXPECT_EQ(refusal(check(t[NoExp], keys)), failed + "claim `exp` is missing");
    EXPECT_EQ(refusal(check(t[BadTime], keys)), failed + "claim `exp` is not an RFC 3339 time");
    EXPECT_EQ(refusal(check(t[NotAnObject], keys)), failed + "the claims are not a JSON object");
    // The window's ends.
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, at("2030-01-01T00:00:00Z"))), "accepted");
    // Both ends of the window are inclusive. A token expiring at 01:00:00 still passes at that
    // instant and fails one millisecond later.
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, at("2030-01-01T01:00:00Z"))), "accepted");
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, at("2030-01-01T01:00:00.001Z"))), failed + "the token has expired");
    // At this time iat lies in the future too, so the message also shows that nbf is checked
    // before iat.
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, at("2029-12-31T23:59:59Z"))), failed + "the token is not valid yet");
}

TEST_F(ContainerAuthHeader, ComparesAudienceAndIssuerExactly) {
    const std::string keys = k1.pk_b64();
    const std::string failed = "authentication failed: container token verification failed: ";
    EXPECT_EQ(refusal(check(t[WrongAud], keys)), failed + "the audience does not match");
    EXPECT_EQ(refusal(check(t[AudNotText], keys)), failed + "the audience does not match");
    EXPECT_EQ(refusal(check(t[WrongIss], keys)), failed + "the issuer does not match");
    EXPECT_EQ(refusal(check(t[CustomIss], keys)), failed + "the issuer does not match");
    EXPECT_EQ(refusal(check(t[CustomIss], keys, std::nullopt, kNow, "my-issuer")), "accepted");
    // The issuer passed in replaces the default, so a token from the default issuer is now
    // refused.
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, kNow, "my-issuer")), failed + "the issuer does not match");
}

TEST_F(ContainerAuthHeader, ChoosesCandidatesByTheFootersKeyId) {
    // The id k1 names the key that signed the tokens, and k0 names an unrelated key placed before
    // it.
    const std::string labelled = "k0:" + k2.pk_b64() + ",k1:" + k1.pk_b64();
    EXPECT_EQ(refusal(check(t[WithKid], labelled)), "accepted");
    // The key id names no configured key, or one configured only without an id.
    EXPECT_EQ(refusal(check(t[KidK9], labelled)), "authentication failed: container token kid 'k9' is not trusted");
    // The right key is configured here, but without an id. A token that names an id accepts only a
    // key carrying that id, so there is no fallback to unnamed keys.
    EXPECT_EQ(refusal(check(t[WithKid], k1.pk_b64())), "authentication failed: container token kid 'k1' is not trusted");
    // The key id selects a wrong key: it is not tried against the others.
    EXPECT_EQ(refusal(check(t[WithKid], "k1:" + k2.pk_b64() + "," + k1.pk_b64())),
              "authentication failed: container token verification failed: the signature does not verify");
    // A footer that is no JSON names no key id: every key is a candidate.
    EXPECT_EQ(refusal(check(t[FooterNotJson], "kx:" + k1.pk_b64())), "accepted");
    // Without a footer every key is tried, in order.
    EXPECT_EQ(refusal(check(t[SignedBySecond], k1.pk_b64() + "," + k2.pk_b64() + "," + k3.pk_b64())), "accepted");
    // The signer's key is not in the list, so each candidate fails and the token is refused.
    EXPECT_EQ(refusal(check(t[SignedBySecond], k1.pk_b64() + "," + k3.pk_b64())),
              "authentication failed: container token verification failed: the signature does not verify");
    // The last candidate's error is the one reported.
    EXPECT_EQ(refusal(check(t[Expired], k2.pk_b64() + "," + k1.pk_b64())),
              "authentication failed: container token verification failed: the token has expired");
    // The same two keys in the other order. The expiry is found with k1, but k2 is tried last, so
    // its signature error hides the more useful one.
    EXPECT_EQ(refusal(check(t[Expired], k1.pk_b64() + "," + k2.pk_b64())),
              "authentication failed: container token verification failed: the signature does not verify");
}

TEST_F(ContainerAuthHeader, RequiresTheScopeWhenOneIsGiven) {
    const std::string keys = k1.pk_b64();
    // "scope" is one value, not split at spaces.
    EXPECT_EQ(refusal(check(t[ScopeText], keys, "read")), "authentication failed: container token missing required scope 'read'");
    // The required scope is trimmed and then compared whole: "read write" matches the single value
    // "read write", while "read" alone does not.
    EXPECT_EQ(refusal(check(t[ScopeText], keys, " read write ")), "accepted");
    EXPECT_EQ(refusal(check(t[ScopesArray], keys, "read")), "accepted");
    EXPECT_EQ(refusal(check(t[ScopesArray], keys, "admin")), "accepted");
    // Scopes are compared with letter case taken into account.
    EXPECT_EQ(refusal(check(t[ScopesArray], keys, "Read")), "authentication failed: container token missing required scope 'Read'");
    // A blank scope counts as no requirement, so even a token without scope claims passes.
    EXPECT_EQ(refusal(check(t[Good], keys, "  ")), "accepted");
    EXPECT_EQ(refusal(check(t[Good], keys, " x ")), "authentication failed: container token missing required scope 'x'");
    // Values from "scopes" come first and the one from "scope" last, whatever their order in the
    // JSON. Blank and non-text entries are dropped and the rest trimmed.
    EXPECT_EQ(scope_claim_values(J(R"({"scope":" a ","scopes":["b", " ", {"c":1}, " d"]})")),
              (std::vector<std::string>{"b", "d", "a"}));
    // Claims of the wrong type yield no scopes instead of an error, so a required scope is then
    // simply missing.
    EXPECT_TRUE(scope_claim_values(J(R"({"scope":7,"scopes":{"a":"b"}})")).empty());
}

TEST_F(ContainerAuthHeader, RemembersOnlySignaturesAndChecksTheRestEachTime) {
    const std::string keys = k1.pk_b64();
    // This acceptance has to come first, so that whatever is remembered from it is already in
    // place when the checks below try to get past on it.
    ASSERT_EQ(refusal(check(t[Good], keys)), "accepted");
    // The same token under another key, later, with another issuer or scope.
    EXPECT_EQ(refusal(check(t[Good], k2.pk_b64())),
              "authentication failed: container token verification failed: the signature does not verify");
    // Past the 01:00 expiry: an earlier success must not extend a token's life.
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, at("2030-01-01T02:00:00Z"))),
              "authentication failed: container token verification failed: the token has expired");
    EXPECT_EQ(refusal(check(t[Good], keys, std::nullopt, kNow, "other")),
              "authentication failed: container token verification failed: the issuer does not match");
    // One character changed in the signature.
    std::string tampered = t[Good];
    // The last character may hold only some signature bits, but the one before it holds six in
    // every case. Choosing between A and B guarantees a real change.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_NE(refusal(check(tampered, keys)), "accepted");
    // A refused altered token leaves the genuine one usable.
    EXPECT_EQ(refusal(check(t[Good], keys)), "accepted");
}

TEST_F(ContainerAuthHeader, ReadsKeysAndIssuerFromTheEnvironment) {
    // The destructor clears both variables on every way out, including a failed assertion, so
    // later tests in the same process do not inherit them.
    struct Restore {
        ~Restore() {
            env::unset(trusted_keys_var);
            env::unset(issuer_var);
        }
    } restore;
    // The real clock: a token valid for a day around now.
    const auto now = datetime::UtcTime::now();
    // Starting 60 seconds back keeps iat and nbf in the past when the header is checked.
    const auto from = *datetime::UtcTime::from_unix(now.unix_seconds() - 60);
    const auto to = *datetime::UtcTime::from_unix(now.unix_seconds() + 86400);
    json::Value c = claims();
    c["iat"] = c["nbf"] = datetime::to_rfc3339_offset(from);
    c["exp"] = datetime::to_rfc3339_offset(to);
    // Copied after the times are set, so the two tokens differ only in their issuer.
    json::Value custom = c;
    custom["iss"] = "issuer-x";
    const auto live = mint({{&k1, c.dump(), "", ""}, {&k1, custom.dump(), "", ""}});

    // Removed first because the variable may have been set before the test program started.
    env::unset(trusted_keys_var);
    EXPECT_EQ(refusal(verify_container_paseto_header(live[0], std::nullopt)),
              "config error: ORVEX_CONTAINER_TRUSTED_PUBKEYS is not configured");
    env::set(trusted_keys_var, " " + k1.pk_b64(encoding::Base64Variant::UrlSafeUnpadded) + " ");
    EXPECT_EQ(refusal(verify_container_paseto_header("Bearer " + live[0], std::nullopt)), "accepted");
    // A blank issuer counts as unset, so the default applies and the first token is still
    // accepted.
    env::set(issuer_var, "   ");
    EXPECT_EQ(expected_issuer(), "orvex-backend");
    EXPECT_EQ(refusal(verify_container_paseto_header(live[0], std::nullopt)), "accepted");
    env::set(issuer_var, " issuer-x ");
    EXPECT_EQ(refusal(verify_container_paseto_header(live[1], std::nullopt)), "accepted");
    // A configured issuer takes the place of the default and is not an additional choice.
    EXPECT_NE(refusal(verify_container_paseto_header(live[0], std::nullopt)), "accepted");
}

// ------------------------------------------------------------------ sealed boxes

TEST(ContainerAuthSealedBox, SealsToTheKeyAndOpensWithItsSecret) {
    unsigned char pk[32], sk[32];
    crypto_box_keypair(pk, sk);
    const std::string pk_b64 = encoding::base64_encode(std::string_view(reinterpret_cast<char*>(pk), 32));
    // Blanks and line ends around the key are ignored, as when it is read from a file.
    auto a = encrypt_for_backend("  " + pk_b64 + "\n", "0123456789");
    auto b = encrypt_for_backend(pk_b64, "0123456789");
    ASSERT_TRUE(a && b);
    // A sealed box adds 48 bytes, a 32-byte one-time public key and a 16-byte tag. The 10-byte
    // secret becomes 58 bytes, and padded Base64 turns those into 20 groups of 4, 80 characters.
    EXPECT_EQ(a->size(), 80u);
    // Each sealing uses a fresh one-time key pair, so equal secrets give different texts and
    // cannot be compared in sealed form.
    EXPECT_NE(*a, *b);
    auto sealed = encoding::base64_decode_strict(*a);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 58u);
    unsigned char opened[10];
    // Opening needs the recipient's public key as well as the secret one, and returns 0 only if
    // the tag is correct.
    ASSERT_EQ(crypto_box_seal_open(opened, reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), pk, sk), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 10), "0123456789");
}

TEST(ContainerAuthSealedBox, RefusesBadKeysAndEmptySecrets) {
    const std::string key32 = encoding::base64_encode(std::string(32, '\x09'));
    // Each case holds the key and the secret, then the message. With both empty the key's message
    // appears, so the key is checked first. The unpadded key is refused here, although the trusted
    // key list accepts that form.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"  ", "s"}, "invalid input: public key must be a non-empty base64 string"},
        {{key32, ""}, "invalid input: secret must not be empty"},
        {{"", ""}, "invalid input: public key must be a non-empty base64 string"},
        {{encoding::base64_encode(std::string(32, '\x09'), encoding::Base64Variant::UrlSafeUnpadded), "s"},
         "invalid input: public key must be base64-encoded"},
        {{encoding::base64_encode(std::string(31, '\x09')), "s"}, "invalid input: public key must be 32 bytes for X25519"},
    };
    for (const auto& [in, message] : cases) {
        auto r = encrypt_for_backend(in.first, in.second);
        ASSERT_FALSE(r) << in.first;
        EXPECT_EQ(r.error().to_string(), message);
    }
}

}  // namespace container_auth_test
