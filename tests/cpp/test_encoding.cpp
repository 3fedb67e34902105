#include "core/encoding.hpp"

#include <gtest/gtest.h>

using orvex::encoding::base64_decode_strict;
using orvex::encoding::base64_encode;

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [raw, b64] : cases) {
        EXPECT_EQ(base64_encode(raw), b64);
        EXPECT_EQ(base64_decode_strict(b64), raw) << b64;
    }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    for (const char* bad : {"YQ", "YQ=", "QR==", "YW I=", "YWI=\n", "Y-I=", "YWJj="}) {
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    }
}
