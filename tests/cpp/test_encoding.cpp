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

// Found by fuzzing: bytes from 0x80 up were read as "/".
TEST(FuzzBase64, StrictDecodingRefusesEveryByteOutsideTheAlphabet) {
    for (int c = 0; c < 256; ++c) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        std::string text = "AAA";
        text += static_cast<char>(c);
        EXPECT_EQ(base64_decode_strict(text).has_value(), alphabet || c == '=') << "byte " << c;
        EXPECT_FALSE(base64_decode_strict(std::string(1, static_cast<char>(c)) + "AAA").has_value() && !alphabet)
            << "byte " << c;
    }
    EXPECT_FALSE(base64_decode_strict("++\xe4\xe4"));
    EXPECT_FALSE(base64_decode_strict("Zm9v\x80\x80\x80\x80"));
    EXPECT_EQ(base64_decode_strict("++//"), std::string("\xfb\xef\xff"));
}
