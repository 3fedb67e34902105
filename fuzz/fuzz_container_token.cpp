// Container tokens: any header text is refused cleanly or verified, never more. The
// input is taken as the header value (with a fixed trusted key list and clock), as a
// token, as a key list and as Base64. Checks:
// - a refusal has one of the kinds a check gives (authentication, invalid input,
//   configuration); an accepted header holds a token that reads and whose signature
//   verifies under a trusted key;
// - a token that reads is written back, from its parts, as exactly its text (only the
//   canonical form is read);
// - Base64 that decodes is the canonical text of its bytes in one of the four forms.
#include "core/container/auth.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "fuzz_check.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace auth = orvex::container::auth;
namespace encoding = orvex::encoding;
using orvex::CoreError;

struct Keys {
    auth::PublicKey first{};   // listed with the key id "k1"
    auth::PublicKey second{};  // listed without an id
    std::string list;
};

const Keys& keys() {
    static const Keys k = [] {
        Keys out;
        if (sodium_init() < 0) std::abort();
        unsigned char sk[64];
        unsigned char seed[32];
        for (auto& b : seed) b = 0x42;
        crypto_sign_seed_keypair(out.first.data(), sk, seed);
        for (auto& b : seed) b = 0x43;
        crypto_sign_seed_keypair(out.second.data(), sk, seed);
        auto b64 = [](const auth::PublicKey& pk) {
            return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
        };
        out.list = "k1:" + b64(out.first) + "," + b64(out.second);
        return out;
    }();
    return k;
}

// The seeds' tokens are valid from 2030-01-01T00:00:00Z to 01:00:00Z.
const orvex::datetime::UtcTime& now() {
    static const auto t = *orvex::datetime::parse_rfc3339("2030-01-01T00:30:00Z");
    return t;
}

void check_header(std::string_view header, std::optional<std::string_view> scope) {
    const Keys& k = keys();
    auto r = auth::verify_container_paseto_header_with(header, scope, k.list, "orvex-backend", now());
    if (!r) {
        const auto kind = r.error().kind();
        FUZZ_CHECK(kind == CoreError::Kind::Authentication || kind == CoreError::Kind::InvalidInput ||
                       kind == CoreError::Kind::Config,
                   r.error().to_string());
        return;
    }
    std::string_view token = orvex::text::trim(header);
    if (token.size() >= 7 && orvex::text::iequals_ascii(token.substr(0, 7), "bearer ")) token = orvex::text::trim(token.substr(7));
    auto parsed = auth::paseto::parse_v4_public(token);
    FUZZ_CHECK(parsed.has_value(), std::string(header));
    FUZZ_CHECK(auth::paseto::verify_v4_public(*parsed, k.first) || auth::paseto::verify_v4_public(*parsed, k.second),
               std::string(header));
}

void check_token_form(std::string_view text) {
    auto t = auth::paseto::parse_v4_public(text);
    if (!t) return;
    std::string body = t->message;
    body.append(reinterpret_cast<const char*>(t->signature.data()), t->signature.size());
    std::string again = std::string(auth::paseto::v4_public_header) +
                        encoding::base64_encode(body, encoding::Base64Variant::UrlSafeUnpadded);
    if (t->footer) {
        FUZZ_CHECK(!t->footer->empty(), std::string(text));
        again += "." + encoding::base64_encode(*t->footer, encoding::Base64Variant::UrlSafeUnpadded);
    }
    FUZZ_CHECK(again == text, std::string(text) + "\n -> " + again);
}

void check_base64(std::string_view text) {
    auto bytes = auth::decode_base64_bytes(text);
    if (!bytes) return;
    const std::string_view trimmed = orvex::text::trim(text);
    using V = encoding::Base64Variant;
    bool canonical = false;
    for (const V v : {V::Standard, V::StandardUnpadded, V::UrlSafe, V::UrlSafeUnpadded})
        if (encoding::base64_encode(*bytes, v) == trimmed) canonical = true;
    FUZZ_CHECK(canonical, std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_header(input, std::nullopt);
    // A scope: the text after the last NUL byte, when there is one.
    if (const auto nul = input.rfind('\0'); nul != std::string_view::npos)
        check_header(input.substr(0, nul), input.substr(nul + 1));
    check_token_form(input);
    (void)auth::parse_trusted_keys(input);
    check_base64(input);
    return 0;
}
