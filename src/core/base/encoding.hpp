// Byte encodings shared by the whole system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::encoding {

// The four Base64 forms of RFC 4648: the standard alphabet ("+" and "/") or the
// URL-safe one ("-" and "_"), each with "=" padding or without it.
enum class Base64Variant : std::uint8_t { Standard, StandardUnpadded, UrlSafe, UrlSafeUnpadded };

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padding included.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes, Base64Variant variant);

// Strict standard Base64: "=" padding required, the last character's spare bits zero,
// nothing else in the text (no white space inside). Nothing when the text is not that.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The same strictness in any of the four forms: only the form's alphabet (and "=" where
// it pads), canonical padding where it pads and none where it does not, spare bits
// zero. Nothing when the text is not that.
std::optional<std::string> base64_decode_strict(std::string_view text, Base64Variant variant);

}  // namespace orvex::encoding
