// Byte encodings shared by the whole system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::encoding {

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padding included.
std::string base64_encode(std::string_view bytes);

// Strict standard Base64: "=" padding required, the last character's spare bits zero,
// nothing else in the text (no white space inside). Nothing when the text is not that.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace orvex::encoding
