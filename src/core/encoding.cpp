#include "core/encoding.hpp"

#include <sodium.h>

namespace orvex::encoding {

std::string base64_encode(std::string_view bytes) {
    const std::size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
    // libsodium 1.0.18 reads every byte from 0x80 up as "/": only the alphabet and "="
    // may reach it.
    for (const char c : text) {
        const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '+' || c == '/' || c == '=';
        if (!in_alphabet) return std::nullopt;
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          /*ignore=*/nullptr, &len, /*b64_end=*/nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace orvex::encoding
