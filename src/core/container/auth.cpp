/*
 * Checks the Bearer token that a request header carries, and encrypts secrets to an X25519 public
 * key. A header value goes through prefix removal, key list parsing, token splitting, key choice,
 * signature check, claim rules and scope check, and the failing step gives the error. Token
 * contents count as proven only once the signature has verified under a configured key; the footer
 * is read before that, but merely narrows the candidate keys. The state shared between calls is a
 * mutex-guarded cache of token and key pairs that verified. Encryption uses none of this.
 */
#include "core/container/auth.hpp"

#include "core/base/encoding.hpp"
#include "core/base/env.hpp"
#include "core/base/text.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

namespace orvex::container::auth {

// ---------------------------------------------------------------- PASETO v4.public

namespace paseto {
namespace {

// Writes n as eight bytes, lowest first: 300 (0x012C) gives 2C 01 and six zero bytes.
void append_le64(std::string& out, std::uint64_t n) {
    n &= 0x7FFFFFFFFFFFFFFFULL;  // the top bit is always clear
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

}  // namespace

// Splits the token into message, signature and footer without checking the signature;
// verify_v4_public does that on the result.
std::optional<UntrustedToken> parse_v4_public(std::string_view token) {
    if (!token.starts_with(v4_public_header)) return std::nullopt;
    std::string_view rest = token.substr(v4_public_header.size());
    const auto dot = rest.find('.');
    // Without a dot the position is npos, and substr then takes the whole rest as the body.
    const std::string_view body = rest.substr(0, dot);
    std::optional<std::string_view> footer_text;
    if (dot != std::string_view::npos) {
        footer_text = rest.substr(dot + 1);
        // One footer part, and not an empty one (a token without a footer has no dot).
        if (footer_text->empty() || footer_text->find('.') != std::string_view::npos) return std::nullopt;
    }
    auto decoded = encoding::base64_decode_strict(body, encoding::Base64Variant::UrlSafeUnpadded);
    if (!decoded || decoded->size() < signature_size) return std::nullopt;
    UntrustedToken out;
    // The size check above keeps this subtraction from wrapping. The signature is the tail of the
    // body: with Ed25519's 64 bytes, a 100-byte body holds a 36-byte message.
    const std::size_t message_size = decoded->size() - signature_size;
    std::copy_n(reinterpret_cast<const unsigned char*>(decoded->data()) + message_size, signature_size,
                out.signature.begin());
    // Cuts the signature off, so it has to be copied out before this.
    decoded->resize(message_size);
    out.message = std::move(*decoded);
    if (footer_text) {
        auto footer = encoding::base64_decode_strict(*footer_text, encoding::Base64Variant::UrlSafeUnpadded);
        if (!footer || footer->empty()) return std::nullopt;
        out.footer = std::move(*footer);
    }
    return out;
}

// Writes the number of pieces, then each piece after its length, so bytes cannot move between
// neighbours unnoticed: {"ab", "c"} and {"a", "bc"} give different texts. The first takes 8 + 10 +
// 9 = 27 bytes.
std::string pae(std::span<const std::string_view> pieces) {
    std::size_t size = 8;
    for (const auto p : pieces) size += 8 + p.size();
    std::string out;
    out.reserve(size);
    append_le64(out, pieces.size());
    for (const auto p : pieces) {
        append_le64(out, p.size());
        out.append(p);
    }
    return out;
}

// The signature covers header, message, footer and implicit assertion in this order. A missing
// footer still counts as an empty piece, so the encoded count stays four.
bool verify_v4_public(const UntrustedToken& token, const PublicKey& key, std::string_view implicit_assertion) {
    // sodium_init may be called repeatedly and returns 1 when already done, so just a negative
    // result is a failure.
    if (sodium_init() < 0) return false;
    const std::string_view footer = token.footer ? std::string_view(*token.footer) : std::string_view();
    const std::string_view pieces[] = {v4_public_header, token.message, footer, implicit_assertion};
    const std::string m2 = pae(pieces);
    return crypto_sign_verify_detached(token.signature.data(), reinterpret_cast<const unsigned char*>(m2.data()),
                                       m2.size(), key.data()) == 0;
}

}  // namespace paseto

// ---------------------------------------------------------------- token checks

namespace {

CoreError bearer_error() { return CoreError::authentication(fmt::format("{} must be a Bearer token", header_name)); }

// Tokens whose signature verified under a key, remembered so that a container that gets
// the same token on every request checks its signature once. Only the signature is
// remembered: the claims (times, audience, issuer, scopes) and the key list are checked
// anew on every call. Direct-mapped: a new entry replaces the one in its slot.
class VerifiedSignatures {
public:
    static constexpr std::size_t slots = 256;
    // Longer tokens are not stored and get their signature checked on every call. This bounds the
    // cached token text to 256 × 8192 bytes, 2 MiB.
    static constexpr std::size_t max_token_size = 8192;

    bool contains(std::string_view token, const PublicKey& key) {
        const std::size_t i = slot(token, key);
        std::lock_guard g(mu_);
        // Different pairs can share a slot, so the full key and token are compared; a matching
        // slot alone proves nothing.
        return entries_[i].key == key && entries_[i].token == token;
    }

    // Call this only after verify_v4_public has accepted the token under this same key, because a
    // later contains() stands in for that check.
    void add(std::string_view token, const PublicKey& key) {
        if (token.size() > max_token_size) return;
        const std::size_t i = slot(token, key);
        std::lock_guard g(mu_);
        entries_[i].token.assign(token);
        entries_[i].key = key;
    }

private:
    struct Entry {
        std::string token;  // empty: free (no token is empty)
        PublicKey key{};
    };

    // Mixes the key's hash into the token's, so one token under two keys tends to use two slots.
    // The unsigned arithmetic may wrap, which does no harm to a slot number.
    static std::size_t slot(std::string_view token, const PublicKey& key) {
        std::size_t h = std::hash<std::string_view>{}(token);
        h ^= std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
             0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h % slots;
    }

    std::mutex mu_;
    std::array<Entry, slots> entries_;
};

VerifiedSignatures& verified_signatures() {
    // Created on first use and never deleted, so the cache stays valid for threads still running
    // while statics are destroyed at exit.
    static VerifiedSignatures* cache = new VerifiedSignatures();
    return *cache;
}

// The time claim `name` of `claims`: an RFC 3339 text.
std::expected<datetime::UtcTime, std::string> time_claim(const json::Value& claims, std::string_view name) {
    const json::Value* v = json::find(claims, name);
    if (!v) return std::unexpected(fmt::format("claim `{}` is missing", name));
    if (!v->is_string()) return std::unexpected(fmt::format("claim `{}` is not an RFC 3339 time", name));
    auto t = datetime::parse_rfc3339(v->get_ref<const std::string&>());
    if (!t) return std::unexpected(fmt::format("claim `{}` is not an RFC 3339 time", name));
    return *t;
}

// A missing claim or one that is not a string counts as different, so an "aud" array is refused
// even if it contains the expected audience.
bool text_claim_equals(const json::Value& claims, std::string_view name, std::string_view expected) {
    const json::Value* v = json::find(claims, name);
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// The claim rules: the times, then audience and issuer. Nothing when they hold, else the
// reason.
std::optional<std::string> claims_problem(const json::Value& claims, std::string_view issuer,
                                          const datetime::UtcTime& now) {
    // Text that did not parse as JSON arrives here as a null value and is refused by this test.
    if (!claims.is_object()) return "the claims are not a JSON object";
    auto exp = time_claim(claims, "exp");
    if (!exp) return exp.error();
    auto nbf = time_claim(claims, "nbf");
    if (!nbf) return nbf.error();
    auto iat = time_claim(claims, "iat");
    if (!iat) return iat.error();
    // The limits are inclusive and without leeway: a token with exp 12:00:00 still passes at
    // exactly 12:00:00, and nbf or iat equal to now passes too.
    if (now > *exp) return "the token has expired";
    if (*nbf > now) return "the token is not valid yet";
    if (*iat > now) return "the token was issued in the future";
    if (!text_claim_equals(claims, "aud", expected_audience)) return "the audience does not match";
    if (!text_claim_equals(claims, "iss", issuer)) return "the issuer does not match";
    return std::nullopt;
}

// Takes a string as one scope and an array as one scope per string element, skipping other types
// and blank texts. A string is not split at spaces: "read write" is a single scope.
void add_scope_values(const json::Value* claim, std::vector<std::string>& out) {
    if (!claim) return;
    auto add = [&out](const std::string& s) {
        const std::string_view t = text::trim(s);
        if (!t.empty()) out.emplace_back(t);
    };
    if (claim->is_string()) {
        add(claim->get_ref<const std::string&>());
    } else if (claim->is_array()) {
        for (const auto& e : *claim)
            if (e.is_string()) add(e.get_ref<const std::string&>());
    }
}

}  // namespace

// Tries the four base64 variants in turn and returns the first that decodes; blank text, or text
// that none accepts, gives nothing.
std::optional<std::string> decode_base64_bytes(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t.empty()) return std::nullopt;
    using V = encoding::Base64Variant;
    for (const V v : {V::Standard, V::StandardUnpadded, V::UrlSafe, V::UrlSafeUnpadded}) {
        if (auto bytes = encoding::base64_decode_strict(t, v)) return bytes;
    }
    return std::nullopt;
}

// Reads comma-separated entries, each "kid:key" or just "key". One bad entry fails the whole list
// instead of being skipped.
Result<std::vector<TrustedContainerPublicKey>> parse_trusted_keys(std::string_view value) {
    std::vector<TrustedContainerPublicKey> out;
    for (const std::string_view piece : text::split_trimmed(value, ',')) {
        std::optional<std::string> kid;
        std::optional<std::string> bytes;
        const auto colon = piece.find(':');
        // A colon belongs to neither base64 alphabet, so it can only separate a key id from its
        // key.
        if (colon != std::string_view::npos) {
            const std::string_view id = text::trim(piece.substr(0, colon));
            if (!id.empty()) {
                bytes = decode_base64_bytes(piece.substr(colon + 1));
                if (bytes) kid = std::string(id);
            }
        }
        // Entries without a colon are decoded here. One with an empty id or an undecodable key
        // also arrives here, but its colon makes it fail and end in the error below.
        if (!bytes) bytes = decode_base64_bytes(piece);
        if (!bytes)
            return std::unexpected(
                CoreError::invalid_input(fmt::format("{} contains invalid base64 key entry", trusted_keys_var)));
        // The copy below reads exactly 32 bytes, so the length must be settled first.
        if (bytes->size() != 32)
            return std::unexpected(CoreError::invalid_input(
                fmt::format("{} entry is not a valid Ed25519 public key", trusted_keys_var)));
        TrustedContainerPublicKey k;
        k.kid = std::move(kid);
        std::copy_n(reinterpret_cast<const unsigned char*>(bytes->data()), 32, k.key.begin());
        out.push_back(std::move(k));
    }
    return out;
}

// An issuer variable that is unset or blank gives the default issuer.
std::string expected_issuer() {
    if (auto v = env::get(issuer_var)) {
        const std::string_view t = text::trim(*v);
        if (!t.empty()) return std::string(t);
    }
    return std::string(default_issuer);
}

// Collects from both claim names, "scopes" first; duplicates stay, which is harmless for a
// membership test.
std::vector<std::string> scope_claim_values(const json::Value& claims) {
    std::vector<std::string> out;
    add_scope_values(json::find(claims, "scopes"), out);
    add_scope_values(json::find(claims, "scope"), out);
    return out;
}

Result<void> verify_container_paseto_header(std::string_view header_value,
                                            std::optional<std::string_view> required_scope) {
    // The environment and the clock are read on every call, so a changed key list applies to the
    // next check. The string must outlive the call below, which receives a view of it.
    const auto keys = env::get(trusted_keys_var);
    return verify_container_paseto_header_with(header_value, required_scope,
                                               keys ? std::optional<std::string_view>(*keys) : std::nullopt,
                                               expected_issuer(), datetime::UtcTime::now());
}

Result<void> verify_container_paseto_header_with(std::string_view header_value,
                                                 std::optional<std::string_view> required_scope,
                                                 std::optional<std::string_view> keys_value, std::string_view issuer,
                                                 datetime::UtcTime now) {
    // 1. The token: the value without a "Bearer " prefix (any letter case). "Bearer"
    // alone names the scheme without a token.
    std::string_view token = text::trim(header_value);
    // Trimming has already turned "Bearer " into "Bearer", which is too short for this test, so
    // the next branch catches it; otherwise the word itself would be parsed as a token.
    if (token.size() >= 7 && text::iequals_ascii(token.substr(0, 7), "bearer ")) token = text::trim(token.substr(7));
    else if (text::iequals_ascii(token, "bearer")) token = {};
    if (token.empty()) return std::unexpected(bearer_error());

    // 2. The trusted keys.
    auto keys = parse_trusted_keys(keys_value.value_or(std::string_view()));
    // Key list errors come before any look at the token's parts, so a bad configuration is
    // reported even for a malformed token.
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (keys->empty())
        return std::unexpected(CoreError::config(fmt::format("{} is not configured", trusted_keys_var)));

    // 4. The token's parts.
    auto parsed = paseto::parse_v4_public(token);
    if (!parsed) return std::unexpected(CoreError::authentication("container token is malformed or unsupported"));

    // 5. The candidate keys: those with the footer's key id, else all.
    std::optional<std::string> kid;
    if (parsed->footer) {
        // A footer that is not a JSON object, or has no string "kid", is no error: kid stays unset
        // and all keys are tried.
        if (auto footer = json::parse(*parsed->footer); footer && footer->is_object()) {
            if (const json::Value* k = json::find(*footer, "kid"); k && k->is_string())
                kid = k->get_ref<const std::string&>();
        }
    }
    // These point into *keys, which must not change while they are in use.
    std::vector<const TrustedContainerPublicKey*> candidates;
    // Once the token names a kid, keys configured without an id are left out. Several entries with
    // the same kid all remain candidates.
    for (const auto& k : *keys)
        if (!kid || (k.kid && *k.kid == *kid)) candidates.push_back(&k);
    // The key list is not empty, so this happens only when kid is set, and it can be dereferenced
    // for the message.
    if (candidates.empty())
        return std::unexpected(
            CoreError::authentication(fmt::format("container token kid '{}' is not trusted", text::quote_word(*kid))));

    // 6. Signature, then the claim rules, key by key; the first that passes wins.
    std::optional<json::Value> claims;
    // Empty after the loop means that a key passed, since there is at least one candidate and each
    // failure sets a reason. When all fail, it holds the reason of the last key tried.
    std::string last_error;
    auto& verified = verified_signatures();
    for (const auto* k : candidates) {
        if (!verified.contains(token, k->key)) {
            if (!paseto::verify_v4_public(*parsed, k->key)) {
                last_error = "the signature does not verify";
                continue;
            }
            verified.add(token, k->key);
        }
        // The message is parsed only after a signature has verified, and once, as it is the same
        // for every key.
        if (!claims) {
            auto value = json::parse(parsed->message);
            claims = value ? std::move(*value) : json::Value();
        }
        if (auto problem = claims_problem(*claims, issuer, now)) {
            last_error = std::move(*problem);
            continue;
        }
        last_error.clear();
        break;
    }
    if (!last_error.empty())
        return std::unexpected(CoreError::authentication(fmt::format("container token verification failed: {}", last_error)));

    // 7. The claims object.
    if (!claims || !claims->is_object()) return std::unexpected(CoreError::authentication("container token claims missing"));

    // 8. The scope.
    if (required_scope) {
        // An absent or blank scope asks for no check. Otherwise one value must match exactly,
        // letter case included: "jobs" does not satisfy "jobs:read".
        const std::string_view wanted = text::trim(*required_scope);
        if (!wanted.empty()) {
            bool found = false;
            for (const auto& s : scope_claim_values(*claims))
                if (s == wanted) found = true;
            if (!found)
                return std::unexpected(
                    CoreError::authentication(fmt::format("container token missing required scope '{}'", wanted)));
        }
    }
    return {};
}

// ---------------------------------------------------------------- sealed boxes

Result<std::string> encrypt_for_backend(std::string_view pubkey_b64, std::string_view secret) {
    // A sealed box uses a fresh key pair each time, so the same secret gives a different text on
    // every call, and only the holder of the private key can open it.
    const std::string_view key_text = text::trim(pubkey_b64);
    if (key_text.empty()) return std::unexpected(CoreError::invalid_input("public key must be a non-empty base64 string"));
    if (secret.empty()) return std::unexpected(CoreError::invalid_input("secret must not be empty"));
    auto key = encoding::base64_decode_strict(key_text);
    if (!key) return std::unexpected(CoreError::invalid_input("public key must be base64-encoded"));
    // crypto_box_seal reads this many bytes through a bare pointer, so a shorter key would be read
    // past its end.
    if (key->size() != crypto_box_PUBLICKEYBYTES)
        return std::unexpected(CoreError::invalid_input("public key must be 32 bytes for X25519"));
    if (sodium_init() < 0) return std::unexpected(CoreError::internal("failed to init libsodium"));
    // The box adds 48 bytes, a 32-byte ephemeral public key and a 16-byte tag: a 20-byte secret
    // seals to 68 bytes before base64.
    std::string sealed(secret.size() + crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                        reinterpret_cast<const unsigned char*>(key->data())) != 0)
        // A point of small order, which no key pair has.
        return std::unexpected(CoreError::invalid_input("public key is not a valid X25519 public key"));
    return encoding::base64_encode(sealed);
}

}  // namespace orvex::container::auth
