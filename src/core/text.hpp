// Unicode text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::text {

// The first `n` characters (Unicode scalar values) of valid UTF-8 text; the whole
// text when it is shorter.
std::string_view take_chars(std::string_view s, std::size_t n);

}  // namespace orvex::text
