/*
 * Cuts UTF-8 text after n characters by skipping continuation bytes (10xxxxxx), returning a view
 * into the input.
 */
#include "core/text.hpp"

namespace orvex::text {

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

}  // namespace orvex::text
