// Container tokens and sealed boxes.
//
// The service signs a container token, a PASETO v4.public token (Ed25519) with an
// expiry, and sends it in the header "X-Orvex-Container-Authorization". A container
// checks it against the public keys its operator trusts (ORVEX_CONTAINER_TRUSTED_PUBKEYS),
// with the audience "orvex-container", the issuer of ORVEX_CONTAINER_AUTH_ISSUER (or
// "orvex-backend") and an optional required scope. The other direction: a secret sealed
// to the service's X25519 public key (an anonymous sealed box) that only the service can
// open. No key is built in; the environment is read afresh on every check.
#pragma once

#include "core/base/datetime.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::auth {

inline constexpr std::string_view header_name = "X-Orvex-Container-Authorization";
inline constexpr std::string_view trusted_keys_var = "ORVEX_CONTAINER_TRUSTED_PUBKEYS";
inline constexpr std::string_view issuer_var = "ORVEX_CONTAINER_AUTH_ISSUER";
inline constexpr std::string_view expected_audience = "orvex-container";
inline constexpr std::string_view default_issuer = "orvex-backend";

using PublicKey = std::array<unsigned char, 32>;

struct TrustedContainerPublicKey {
    std::optional<std::string> kid;
    PublicKey key{};
};

// ---------------------------------------------------------------- PASETO v4.public

namespace paseto {

inline constexpr std::string_view v4_public_header = "v4.public.";
inline constexpr std::size_t signature_size = 64;

// A token taken apart, not yet trusted: the signed message, its signature and the
// footer (none when the token has no footer part).
struct UntrustedToken {
    std::string message;
    std::array<unsigned char, signature_size> signature{};
    std::optional<std::string> footer;
};

// "v4.public." followed by the unpadded URL-safe Base64 of message and signature and,
// optionally, "." and the unpadded URL-safe Base64 of a non-empty footer. Only that
// canonical form is read; nothing for any other text.
std::optional<UntrustedToken> parse_v4_public(std::string_view token);

// Pre-authentication encoding: the count of pieces, then each piece's length and
// bytes, the numbers as 64-bit little-endian with the top bit clear.
std::string pae(std::span<const std::string_view> pieces);

// The signature of `token` under `key`, over PAE("v4.public.", message, footer,
// implicit assertion).
bool verify_v4_public(const UntrustedToken& token, const PublicKey& key, std::string_view implicit_assertion = {});

}  // namespace paseto

// ---------------------------------------------------------------- token checks

// The trimmed text decoded as standard padded, standard unpadded, URL-safe padded or
// URL-safe unpadded Base64, the first that accepts it; nothing when it is empty or none
// does.
std::optional<std::string> decode_base64_bytes(std::string_view text);

// The keys of a value of ORVEX_CONTAINER_TRUSTED_PUBKEYS, in its order: comma-separated
// pieces "kid:key" or "key" (Base64, 32 bytes); InvalidInput for a piece that does not
// decode or a key of another length.
Result<std::vector<TrustedContainerPublicKey>> parse_trusted_keys(std::string_view value);

// The issuer tokens must name: ORVEX_CONTAINER_AUTH_ISSUER trimmed, unless unset or
// empty; else "orvex-backend".
std::string expected_issuer();

// The scope values of a token's claims: those of "scopes", then those of "scope"; a
// text gives itself trimmed, an array its text elements trimmed; blanks dropped.
std::vector<std::string> scope_claim_values(const json::Value& claims);

// The check of one header value with the trusted keys and the issuer from the
// environment, at the current time. Nothing on success (the claims are not handed
// back); every refusal is a CoreError whose kind and text say why.
Result<void> verify_container_paseto_header(std::string_view header_value,
                                            std::optional<std::string_view> required_scope);

// The same with the settings given; `keys_value` is the value of the key variable (none
// when unset). For tests and callers that hold the settings themselves.
Result<void> verify_container_paseto_header_with(std::string_view header_value,
                                                 std::optional<std::string_view> required_scope,
                                                 std::optional<std::string_view> keys_value, std::string_view issuer,
                                                 datetime::UtcTime now);

// ---------------------------------------------------------------- sealed boxes

// `secret` sealed to the X25519 public key `pubkey_b64` (standard padded Base64 of 32
// bytes) as an anonymous sealed box, returned as standard padded Base64.
Result<std::string> encrypt_for_backend(std::string_view pubkey_b64, std::string_view secret);

}  // namespace orvex::container::auth
