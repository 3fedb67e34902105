/*
 * Checks Base64 encoding and strict decoding in four forms: standard or URL-safe alphabet, with or
 * without padding. Strict means that a byte string has one accepted spelling per form, so the
 * tests pair known encodings and round trips with texts that must be refused. Two sweeps over byte
 * values guard the alphabet's edges, and the last test uses libsodium as an independent reference
 * for the encoder.
 */
#include "core/base/encoding.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

using orvex::encoding::base64_decode_strict;
using orvex::encoding::base64_encode;

TEST(EncodingBase64, EncodesWithPaddingAndRoundTrips) {
    // "ab" is 16 bits, split as 011000 010110 0010; two zero bits fill the last group, giving 24,
    // 22 and 8, or "YWI", and one "=" completes four characters. The last row passes its length
    // because the zero byte would otherwise end the string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [raw, b64] : cases) {
        EXPECT_EQ(base64_encode(raw), b64);
        EXPECT_EQ(base64_decode_strict(b64), raw) << b64;
    }
}

TEST(EncodingBase64, StrictDecodingRefusesNonCanonicalText) {
    // In "QR==" the R is 010001, and its low four bits lie beyond the single byte. They must be
    // zero, or "QR==" and "QQ==" would both decode to "A".
    for (const char* bad : {"YQ", "YQ=", "QR==", "YW I=", "YWI=\n", "Y-I=", "YWJj="}) {
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    }
}

// Found by fuzzing: bytes from 0x80 up were read as "/".
TEST(EncodingFuzzBase64, StrictDecodingRefusesEveryByteOutsideTheAlphabet) {
    // An int counter can reach 256 and end the loop, which an unsigned char could not.
    for (int c = 0; c < 256; ++c) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        std::string text = "AAA";
        text += static_cast<char>(c);
        // "=" is accepted in last place because "AAA=" is a valid spelling of two zero bytes.
        EXPECT_EQ(base64_decode_strict(text).has_value(), alphabet || c == '=') << "byte " << c;
        // In first place "=" must fail as well, since alphabet does not include it.
        EXPECT_FALSE(base64_decode_strict(std::string(1, static_cast<char>(c)) + "AAA").has_value() && !alphabet)
            << "byte " << c;
    }
    EXPECT_FALSE(base64_decode_strict("++\xe4\xe4"));
    EXPECT_FALSE(base64_decode_strict("Zm9v\x80\x80\x80\x80"));
    // A genuine "/" must still decode as 63 after the refusals above.
    EXPECT_EQ(base64_decode_strict("++//"), std::string("\xfb\xef\xff"));
}

TEST(EncodingBase64Variants, EncodeAndDecodeInEachForm) {
    using orvex::encoding::Base64Variant;
    // These bytes yield the values 62 and 63 and leave one byte over, so alphabet and padding both
    // show and the four texts differ.
    const std::string raw = "\xfb\xff\xbf\x01";
    const std::pair<Base64Variant, std::string> forms[] = {
        {Base64Variant::Standard, "+/+/AQ=="},
        {Base64Variant::StandardUnpadded, "+/+/AQ"},
        {Base64Variant::UrlSafe, "-_-_AQ=="},
        {Base64Variant::UrlSafeUnpadded, "-_-_AQ"},
    };
    for (const auto& [v, text] : forms) {
        EXPECT_EQ(base64_encode(raw, v), text);
        EXPECT_EQ(base64_decode_strict(text, v), raw) << text;
        for (const auto& [other, other_text] : forms)
            if (other_text != text) EXPECT_FALSE(base64_decode_strict(other_text, v)) << other_text;
    }
    // Lengths 0 to 6 meet each remainder modulo 3 at least twice.
    for (std::size_t n = 0; n < 7; ++n) {
        const std::string bytes(n, '\x5a');
        for (const auto& [v, text] : forms) EXPECT_EQ(base64_decode_strict(base64_encode(bytes, v), v), bytes);
    }
    // Spare bits set, a lone character, padding where none belongs.
    for (const char* bad : {"YR", "Y", "YQ=", "YQ==", "-_-_AQ=", " YQ"})
        EXPECT_FALSE(base64_decode_strict(bad, Base64Variant::UrlSafeUnpadded)) << bad;
    EXPECT_EQ(base64_decode_strict("YQ", Base64Variant::UrlSafeUnpadded), "a");
}

TEST(EncodingFuzzBase64, EveryFormRefusesBytesOutsideItsAlphabet) {
    using orvex::encoding::Base64Variant;
    for (const Base64Variant v : {Base64Variant::StandardUnpadded, Base64Variant::UrlSafe, Base64Variant::UrlSafeUnpadded}) {
        const bool url = v == Base64Variant::UrlSafe || v == Base64Variant::UrlSafeUnpadded;
        for (int c = 128; c < 256; ++c) {
            std::string text = "AAA";
            text += static_cast<char>(c);
            EXPECT_FALSE(base64_decode_strict(text, v)) << "byte " << c;
        }
        // Four characters fill a whole group in any form, so the alphabet alone decides here.
        EXPECT_EQ(base64_decode_strict("AA-_", v).has_value(), url);
        EXPECT_EQ(base64_decode_strict("AA+/", v).has_value(), !url);
    }
}

// The encoder against libsodium's, in every form, for every length of remainder and
// every byte value.
TEST(EncodingBase64Variants, EncodingAgreesWithLibsodium) {
    using orvex::encoding::Base64Variant;
    const std::pair<Base64Variant, int> forms[] = {
        {Base64Variant::Standard, sodium_base64_VARIANT_ORIGINAL},
        {Base64Variant::StandardUnpadded, sodium_base64_VARIANT_ORIGINAL_NO_PADDING},
        {Base64Variant::UrlSafe, sodium_base64_VARIANT_URLSAFE},
        {Base64Variant::UrlSafeUnpadded, sodium_base64_VARIANT_URLSAFE_NO_PADDING},
    };
    std::string bytes;
    // 151 is odd, so the first 256 steps produce each byte value once.
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xff);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string_view raw = std::string_view(bytes).substr(0, n);
        for (const auto& [v, sv] : forms) {
            std::string expected(sodium_base64_encoded_len(n, sv), '\0');
            sodium_bin2base64(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(raw.data()), n, sv);
            // The length from libsodium includes the terminating zero, which is cut off before
            // comparing.
            expected.resize(expected.find('\0'));
            ASSERT_EQ(base64_encode(raw, v), expected) << "length " << n << " form " << static_cast<int>(v);
        }
    }
}
