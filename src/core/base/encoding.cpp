/*
 * Turns bytes into Base64 text and back in four forms, differing in the last two alphabet
 * characters and in padding. Encoding walks a table here, while decoding screens the text itself
 * and then leaves the bit work and the padding check to libsodium. The one-argument overloads
 * forward to the padded standard form. No state is kept between calls, and empty input gives an
 * empty result both ways.
 */
#include "core/base/encoding.hpp"

#include <sodium.h>

namespace orvex::encoding {
namespace {

int sodium_variant(Base64Variant v) {
    switch (v) {
        case Base64Variant::Standard: return sodium_base64_VARIANT_ORIGINAL;
        case Base64Variant::StandardUnpadded: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Base64Variant::UrlSafe: return sodium_base64_VARIANT_URLSAFE;
        case Base64Variant::UrlSafeUnpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return base64_encode(bytes, Base64Variant::Standard); }

// A table encoder: libsodium's encoder runs in constant time, at a small fraction of
// this speed, and nothing encoded here is a secret key (answer bodies of many MiB are).
std::string base64_encode(std::string_view bytes, Base64Variant variant) {
    const bool url = variant == Base64Variant::UrlSafe || variant == Base64Variant::UrlSafeUnpadded;
    const bool padded = variant == Base64Variant::Standard || variant == Base64Variant::UrlSafe;
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size(), whole = n / 3 * 3, rest = n - whole;
    // The exact final length, as the loop writes through a raw pointer. Five bytes need 4 + 4 = 8
    // characters padded, or 4 + 3 = 7 unpadded.
    std::string out(n / 3 * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1), '\0');
    char* o = out.data();
    for (std::size_t i = 0; i < whole; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
        o += 4;
    }
    if (rest != 0) {
        // Missing low bytes count as zero, so the spare bits are zero, as the strict decoder
        // demands. The single byte 0x4D gives indexes 19 and 16: "TQ==", or "TQ" unpadded.
        const std::uint32_t v = (std::uint32_t(in[whole]) << 16) | (rest == 2 ? std::uint32_t(in[whole + 1]) << 8 : 0);
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
        else if (padded) *o++ = '=';
        if (padded) *o++ = '=';
    }
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
    return base64_decode_strict(text, Base64Variant::Standard);
}

std::optional<std::string> base64_decode_strict(std::string_view text, Base64Variant variant) {
    const bool url_safe = variant == Base64Variant::UrlSafe || variant == Base64Variant::UrlSafeUnpadded;
    const bool padded = variant == Base64Variant::Standard || variant == Base64Variant::UrlSafe;
    // libsodium 1.0.18 reads every byte from 0x80 up as the alphabet's last character:
    // only the alphabet (and "=" where the form pads) may reach it.
    const char c62 = url_safe ? '-' : '+';
    const char c63 = url_safe ? '_' : '/';
    for (const char c : text) {
        const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == c62 || c == c63 || (padded && c == '=');
        if (!in_alphabet) return std::nullopt;
    }
    // A lone last character carries six bits, too few for a byte.
    if (!padded && text.size() % 4 == 1) return std::nullopt;
    // An upper bound: the extra 3 covers a partial last group, so 7 unpadded characters get 6
    // bytes of room for 5 decoded.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can succeed before the text is used up: "TQ==TWFu" stops
    // after the padding. Comparing the end rejects such a tail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          /*ignore=*/nullptr, &len, &end, sodium_variant(variant)) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace orvex::encoding
