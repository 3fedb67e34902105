// The masking of the caller's API keys in texts that quote a peer. A few keys are noted
// once (two that begin alike, one with characters that every encoding writes otherwise,
// one beyond ASCII, one too short to stand alone); the input is the text. Checks:
// - the masked text holds none of the keys, as it is or percent-encoded;
// - masking again changes nothing;
// - a text where no key begins (no "sk_" or "sk-", no "bearer" in any case) comes back
//   as it is.
#include "core/base/secrets.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view keys[] = {
    "sk_live_Zq4r8W2mKx0pLs7T",
    "sk_live_Zq4r8W2m",
    "sk_test_Q7/xT+9zR=e&c\"h\\o",
    "sk-\xC3\xA9t\xC3\xA9-\xF0\x9F\x94\x91-Zq4r8W",
    "q9",
};

bool noted = [] {
    for (auto key : keys) orvex::secrets::note_api_key(key);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)noted;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string masked = orvex::secrets::mask_api_keys(text);
    FUZZ_CHECK(orvex::secrets::mask_api_keys(masked) == masked, masked);

    // Every spelling of the long keys begins with "sk_" or "sk-".
    const bool any_start = orvex::text::ascii_lower(text).find("bearer") != std::string::npos ||
                           text.find("sk_") != std::string_view::npos || text.find("sk-") != std::string_view::npos;
    for (auto key : keys) {
        if (key.size() < orvex::secrets::standalone_key_bytes) continue;
        // Masked forms end in "...", which no key holds: a key in the masked text stood
        // in the text whole and was missed.
        FUZZ_CHECK(masked.find(key) == std::string::npos, masked);
        const std::string encoded = orvex::url::percent_encode(key, orvex::url::EncodeSet::NonUnreserved);
        FUZZ_CHECK(masked.find(encoded) == std::string::npos, masked);
    }
    if (!any_start) FUZZ_CHECK(masked == text, masked);
    return 0;
}
