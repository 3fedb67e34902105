// Pay-per-request (x402): the payment requirement a service sends with HTTP 402, and
// the payer that answers it with a signed EIP-3009 transfer authorization.
//
// Read side: `extract_payment_required_header` finds the requirement text in an
// answer (headers "PAYMENT-REQUIRED", "X-PAYMENT-REQUIRED", else the JSON body at
// "x402"."payment_required_header", inside "detail" when the body has one);
// `decode_payment_required_header` turns it (strict Base64 of JSON) into a
// `PaymentRequired`.
//
// Signing side: `X402Payer` holds one secp256k1 key from the environment. For the
// first requirement of scheme "exact" it fills in a `TransferWithAuthorization`,
// hashes it under EIP-712 (Keccak-256), signs the digest (RFC 6979 nonce, low s,
// v = 27 + recovery id) and writes the Base64 JSON `PaymentPayload` that goes in the
// header "PAYMENT-SIGNATURE".
//
// The sender of the HTTP client uses `payment_signature_for` (every X402Error is
// dropped there: an unpayable 402 simply goes back to the caller) and pays only for
// requests to the client's own origin (`same_origin`).
#pragma once

#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::x402 {

// ------------------------------------------------------------------ errors

// The error of the payment module. No kind has a message of its own; `text` holds the
// offending scheme, address or value (or the decoder's reason for Base64 and Json).
// The sender drops every X402Error, so none is ever shown to a user.
struct X402Error {
    enum class Kind : std::uint8_t {
        NoRequirements,     // "accepts" is empty
        UnsupportedScheme,  // no requirement has the scheme "exact"
        Base64,             // the requirement text is not canonical Base64
        Json,               // the requirement is not a PaymentRequired, or the payload cannot be written
        InvalidAddress,     // "asset" or "payTo" is not an address
        InvalidValue,       // "network" is not "eip155:<id>", or "amount" is not a decimal amount
        Signing,            // the ECDSA signing step failed
    };
    Kind kind;
    std::string text;

    friend bool operator==(const X402Error&, const X402Error&) = default;
};

template <class T>
using X402Result = std::expected<T, X402Error>;

// ------------------------------------------------------------------ wire records

// What is being paid for.
struct ResourceInfo {
    std::string url;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ResourceInfo",
                      field("url", &ResourceInfo::url).required(),
                      field("description", &ResourceInfo::description).skip_if_absent(),
                      field("mimeType", &ResourceInfo::mime_type).skip_if_absent());
    }
    friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

// One way of paying that the service accepts.
struct PaymentRequirements {
    std::string scheme;
    std::string network;
    std::string asset;
    std::string amount;
    std::string pay_to;
    std::int64_t max_timeout_seconds = 0;
    std::optional<json::Tree> extra;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("PaymentRequirements",
                      field("scheme", &PaymentRequirements::scheme).required(),
                      field("network", &PaymentRequirements::network).required(),
                      field("asset", &PaymentRequirements::asset).required(),
                      field("amount", &PaymentRequirements::amount).required(),
                      field("payTo", &PaymentRequirements::pay_to).required(),
                      field("maxTimeoutSeconds", &PaymentRequirements::max_timeout_seconds).required(),
                      field("extra", &PaymentRequirements::extra).skip_if_absent());
    }
    friend bool operator==(const PaymentRequirements&, const PaymentRequirements&) = default;
};

// The requirement a service sends with HTTP 402 (read only).
struct PaymentRequired {
    std::int64_t x402_version = 0;
    std::optional<std::string> error;
    std::optional<ResourceInfo> resource;
    std::vector<PaymentRequirements> accepts;
    std::optional<json::Tree> extensions;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("PaymentRequired",
                      field("x402Version", &PaymentRequired::x402_version).required(),
                      field("error", &PaymentRequired::error).skip_if_absent(),
                      field("resource", &PaymentRequired::resource).skip_if_absent(),
                      field("accepts", &PaymentRequired::accepts).required(),
                      field("extensions", &PaymentRequired::extensions).skip_if_absent());
    }
};

// The signed EIP-3009 transfer authorization; every value is text. Fields are
// declared in ascending key order, which is the order they are written in.
struct Authorization {
    std::string from;
    std::string nonce;
    std::string to;
    std::string valid_after;
    std::string valid_before;
    std::string value;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Authorization",
                      field("from", &Authorization::from).required(),
                      field("nonce", &Authorization::nonce).required(),
                      field("to", &Authorization::to).required(),
                      field("validAfter", &Authorization::valid_after).required(),
                      field("validBefore", &Authorization::valid_before).required(),
                      field("value", &Authorization::value).required());
    }
};

// The "payload" member of a PaymentPayload (keys in ascending order).
struct ExactPayload {
    Authorization authorization;
    std::string signature;  // "0x" + r ‖ s ‖ v as 130 lowercase hex digits

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("ExactPayload",
                      field("authorization", &ExactPayload::authorization).required(),
                      field("signature", &ExactPayload::signature).required());
    }
};

// The record sent, as Base64 JSON, in the header "PAYMENT-SIGNATURE".
struct PaymentPayload {
    std::int64_t x402_version = 2;
    ExactPayload payload;
    PaymentRequirements accepted;
    std::optional<ResourceInfo> resource;
    std::optional<json::Tree> extensions;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("PaymentPayload",
                      field("x402Version", &PaymentPayload::x402_version).required(),
                      field("payload", &PaymentPayload::payload).required(),
                      field("accepted", &PaymentPayload::accepted).required(),
                      field("resource", &PaymentPayload::resource).skip_if_absent(),
                      field("extensions", &PaymentPayload::extensions).skip_if_absent());
    }
};

// ------------------------------------------------------------------ reading

// The requirement text of a 402 answer, or nothing. `headers` has lower-case names.
std::optional<std::string> extract_payment_required_header(const http::HeaderMap& headers,
                                                           std::string_view body);

// Trims white space, decodes strict canonical Base64 (standard alphabet, "="
// padding, zero trailing bits) and reads the bytes as one JSON PaymentRequired.
X402Result<PaymentRequired> decode_payment_required_header(std::string_view text);

// Writes the payload as compact JSON and encodes it as padded standard Base64.
X402Result<std::string> encode_payment_signature_header(const PaymentPayload& payload);

// ------------------------------------------------------------------ primitives

using Bytes32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;

// Keccak-256 as Ethereum uses it (pad byte 0x01, not SHA3-256's 0x06).
Bytes32 keccak256(std::span<const std::uint8_t> bytes);
Bytes32 keccak256(std::string_view bytes);

// An address: white space trimmed, "0x" (lower-case x) and 40 hex digits, or 40 hex
// digits alone; any case, no checksum test.
X402Result<Address> parse_address(std::string_view text);

// "0x" and the 40 hex digits in EIP-55 mixed case.
std::string to_checksum_address(const Address& address);

// Lowercase hex, without prefix.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The chain id of "eip155:<digits>" (white space trimmed, an optional "+", fits 64 bits).
X402Result<std::uint64_t> parse_chain_id(std::string_view network);

// A decimal amount (white space trimmed, digits only, below 2^256) as 32 big-endian bytes.
X402Result<Bytes32> parse_amount(std::string_view amount);

// The EIP-3009 TransferWithAuthorization being signed, with its EIP-712 domain.
struct TransferAuthorization {
    std::string domain_name;
    std::string domain_version;
    std::uint64_t chain_id = 0;
    Address verifying_contract{};
    Address from{};
    Address to{};
    Bytes32 value{};  // big-endian
    std::uint64_t valid_after = 0;
    std::uint64_t valid_before = 0;
    Bytes32 nonce{};
};

// keccak256(0x19 0x01 ‖ domain separator ‖ struct hash).
Bytes32 typed_data_digest(const TransferAuthorization& auth);

// ------------------------------------------------------------------ the payer

// The clock reading and nonce of one signature; drawn fresh by the plain overload.
struct SigningInputs {
    std::int64_t now_secs = 0;
    Bytes32 nonce{};
};

class X402Payer {
public:
    // The payer of the first of ORVEX_X402_PRIVATE_KEY, ORVEX_X402_EVM_PRIVATE_KEY and
    // X402_PRIVATE_KEY that holds a non-blank value; nothing when none does or when
    // that value is not a valid key (later variables are then not consulted).
    static std::optional<X402Payer> from_env();

    X402Payer(X402Payer&& other) noexcept;
    X402Payer& operator=(X402Payer&& other) noexcept;
    X402Payer(const X402Payer&) = delete;
    X402Payer& operator=(const X402Payer&) = delete;
    // Overwrites the secret.
    ~X402Payer();

    // The EIP-55 address text ("0x" + 40 hex digits).
    const std::string& address() const { return address_text_; }
    const Address& address_bytes() const { return address_; }

    // The "PAYMENT-SIGNATURE" value answering the requirement text. Reads the clock
    // and draws a fresh nonce.
    X402Result<std::string> build_payment_signature_header(std::string_view requirement_text) const;
    // The same with a given clock reading and nonce.
    X402Result<std::string> build_payment_signature_header(std::string_view requirement_text,
                                                           const SigningInputs& inputs) const;

    // The 65-byte signature r ‖ s ‖ v (v = 27 + recovery id) of a 32-byte digest.
    X402Result<std::array<std::uint8_t, 65>> sign_digest(const Bytes32& digest) const;

private:
    X402Payer() = default;
    // Steps 2-5 of loading: "0x" optional, 64 hex digits, a valid secp256k1 secret.
    static std::optional<X402Payer> from_key_text(std::string_view text);
    void wipe() noexcept;

    Bytes32 secret_{};
    Address address_{};
    std::string address_text_;
};

// ------------------------------------------------------------------ seam for the sender

// The "PAYMENT-SIGNATURE" value for a 402 answer with these headers and body, or
// nothing when it holds no requirement or the requirement cannot be paid.
std::optional<std::string> payment_signature_for(const X402Payer& payer, const http::HeaderMap& headers,
                                                 std::string_view body);

// True when both URLs parse, are http or https, and share scheme, host and port
// (default ports counted). Payment is offered only to the client's own origin.
bool same_origin(std::string_view url, std::string_view base_url);

}  // namespace orvex::x402
