/*
 * Converts bytes to Base64 text and back through libsodium. The forms without a variant forward to
 * the variant forms with Standard, so each direction has one implementation. Decoding first
 * filters the characters, then lets the library decode, and accepts the result only if the whole
 * text was consumed.
 */
#include "core/encoding.hpp"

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
    return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return base64_encode(bytes, Base64Variant::Standard); }

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
    const int v = sodium_variant(variant);
    // The length includes the terminating NUL. One byte "A" in the Standard form gives 5: the four
    // characters "QQ==" and the NUL. Empty input gives 1, and so an empty result.
    const std::size_t cap = sodium_base64_encoded_len(bytes.size(), v);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
    out.resize(cap - 1);  // the terminating NUL
    // Unpadded forms: the encoded length without the padding sodium left out.
    if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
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
    // A single character left after the groups of four carries only 6 bits, too few for a byte.
    if (!padded && text.size() % 4 == 1) return std::nullopt;
    // An upper bound: three bytes for each full group, plus room for a partial one. The two
    // characters "QQ" get 3 bytes and use 1.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Because `end` is passed, the library reports where it stopped instead of failing on leftover
    // text. The comparison is what refuses "QQ==QQ==", where decoding stops after four characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          /*ignore=*/nullptr, &len, &end, sodium_variant(variant)) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace orvex::encoding
