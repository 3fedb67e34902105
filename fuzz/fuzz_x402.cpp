// Pay-per-request requirements (x402), their Base64 and the payer's value readers.
// The input is taken as the JSON text of a requirement (sent Base64-encoded, as a
// service sends it), as a raw header text, as an answer body, and as an address, a
// network and an amount. Checks:
// - a requirement that reads is read the same with white space around its Base64;
// - a payment built for it carries the chosen requirement exactly as received, the
//   resource and extensions as received, the signed amount's digits and payee;
// - strict Base64 that decodes is the canonical encoding of what it decodes to, and
//   any bytes encode to a text that decodes to them;
// - an address that reads, written in checksum form, reads to the same bytes.
#include "core/base/encoding.hpp"
#include "core/base/env.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/base/text.hpp"
#include "core/x402.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace x402 = orvex::x402;
namespace encoding = orvex::encoding;

const x402::X402Payer* payer = nullptr;

bool same_required(const x402::PaymentRequired& a, const x402::PaymentRequired& b) {
    return a.x402_version == b.x402_version && a.error == b.error && a.resource == b.resource &&
           a.accepts == b.accepts && a.extensions == b.extensions;
}

std::string digits_of(std::string_view amount) {
    const std::string_view t = orvex::text::trim(amount);
    const auto first = t.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(t.substr(first));
}

void check_payment(const std::string& header_text, const x402::PaymentRequired& required, std::int64_t now) {
    x402::SigningInputs inputs;
    inputs.now_secs = now;
    inputs.nonce.fill(0x5a);
    auto header = payer->build_payment_signature_header(header_text, inputs);
    const auto chosen = std::find_if(required.accepts.begin(), required.accepts.end(),
                                     [](const x402::PaymentRequirements& r) { return r.scheme == "exact"; });
    if (!header) {
        FUZZ_CHECK(header.error().kind != x402::X402Error::Kind::Base64);
        return;
    }
    FUZZ_CHECK(chosen != required.accepts.end());
    auto bytes = encoding::base64_decode_strict(*header);
    FUZZ_CHECK(bytes.has_value(), *header);
    auto doc = orvex::json::parse(*bytes);
    FUZZ_CHECK(doc.has_value(), *bytes);
    auto payload = orvex::record::read<x402::PaymentPayload>(*doc);
    FUZZ_CHECK(payload.has_value(), *bytes);
    FUZZ_CHECK(payload->x402_version == 2);
    FUZZ_CHECK(payload->accepted == *chosen, *bytes);
    FUZZ_CHECK(payload->resource == required.resource, *bytes);
    FUZZ_CHECK(payload->extensions == required.extensions, *bytes);
    FUZZ_CHECK(payload->payload.signature.size() == 132 && payload->payload.signature.starts_with("0x"));
    FUZZ_CHECK(payload->payload.authorization.from == payer->address());
    FUZZ_CHECK(payload->payload.authorization.value == digits_of(chosen->amount), *bytes);
    auto to = x402::parse_address(chosen->pay_to);
    FUZZ_CHECK(to.has_value());
    FUZZ_CHECK(payload->payload.authorization.to == x402::to_checksum_address(*to));
    // Re-encoding the payload read back gives the header sent.
    auto again = x402::encode_payment_signature_header(*payload);
    FUZZ_CHECK(again.has_value() && *again == *header, *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A throw-away key that signs nothing but fuzz inputs.
    orvex::env::set("ORVEX_X402_PRIVATE_KEY", "0x1111111111111111111111111111111111111111111111111111111111111111");
    static std::optional<x402::X402Payer> p = x402::X402Payer::from_env();
    if (!p) std::abort();
    payer = &*p;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The input as the JSON of a requirement.
    const std::string header_text = encoding::base64_encode(input);
    auto required = x402::decode_payment_required_header(header_text);
    auto spaced = x402::decode_payment_required_header(" \t" + header_text + "\r\n");
    FUZZ_CHECK(required.has_value() == spaced.has_value());
    if (required) {
        FUZZ_CHECK(same_required(*required, *spaced));
        check_payment(header_text, *required, 1'700'000'000);
        check_payment(header_text, *required, std::numeric_limits<std::int64_t>::max());
        check_payment(header_text, *required, std::numeric_limits<std::int64_t>::min());
    } else {
        FUZZ_CHECK(required.error().kind != x402::X402Error::Kind::Base64);
    }

    // The input as a header's text, and as an answer's body.
    (void)x402::decode_payment_required_header(input);
    (void)x402::extract_payment_required_header({}, input);
    orvex::http::HeaderMap headers{{"x-payment-required", std::string(input)}};
    auto from_header = x402::extract_payment_required_header(headers, "");
    const bool clean = std::all_of(input.begin(), input.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
    FUZZ_CHECK(clean ? from_header == std::optional<std::string>(std::string(input)) : !from_header.has_value());
    (void)x402::payment_signature_for(*payer, {}, input);

    // Base64 both ways.
    if (auto decoded = encoding::base64_decode_strict(input))
        FUZZ_CHECK(encoding::base64_encode(*decoded) == input, std::string(input));
    auto back = encoding::base64_decode_strict(header_text);
    FUZZ_CHECK(back.has_value() && *back == input, header_text);

    // The payer's value readers.
    if (auto address = x402::parse_address(input)) {
        const std::string checksum = x402::to_checksum_address(*address);
        auto again = x402::parse_address(checksum);
        FUZZ_CHECK(again.has_value() && *again == *address, checksum);
    }
    (void)x402::parse_chain_id(input);
    (void)x402::parse_amount(input);
    (void)x402::same_origin(input, "https://api.example.com");
    return 0;
}
