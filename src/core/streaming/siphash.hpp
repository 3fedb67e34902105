// SipHash-1-3 (one compression round per block, three finalisation rounds) with a
// 128-bit key given as two little-endian 64-bit halves.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvex::streaming {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace orvex::streaming
