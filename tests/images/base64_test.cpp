/*
 * Checks the standard base64 codec from both sides. Known pairs of bytes and text must encode and
 * decode into each other, and all 256 byte values must survive a round trip at each of the three
 * tail lengths. Any text other than the one canonical encoding must be refused, with an error that
 * begins by naming the fault and, where there is one, its offset.
 */
#include "support/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using kivo::support::decode_base64_standard;
using kivo::support::encode_base64_standard;

// The last pair puts "+" and "/" into the text, the two symbols where the standard and URL-safe
// alphabets differ.
TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { std::string("\xFB\xFF\x00", 3), "+/8A" },
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode_base64_standard(bytes), text);
        auto decoded = decode_base64_standard(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes) << text;
    }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // Dropping 0, 1 or 2 leading bytes leaves 256, 255 and 254 bytes, which are 1, 0 and 2 modulo
    // 3, so the text ends with two, none and one "=" in turn.
    for (std::size_t cut = 0; cut < 3; ++cut) {
        const std::string bytes = all.substr(cut);
        // value_or("?") makes a refused decode show up as a plain mismatch, since no input here
        // equals "?".
        EXPECT_EQ(decode_base64_standard(encode_base64_standard(bytes)).value_or("?"), bytes);
    }
}

TEST(Base64, RefusesEverythingButTheOneCanonicalText)
{
    // "Zh==" and "Zm9=" have a valid length and valid symbols but set bits past the last whole
    // byte, which the canonical text always leaves zero.
    const std::pair<std::string, std::string> refused[] = {
        { "Zg=", "invalid length 3" }, // padding missing
        { "Zg", "invalid length 2" },
        { "Zm9v\nYmFy", "invalid length 9" }, // line break
        { "Zm9v\nYmE", "invalid symbol 0x0a at offset 4" },
        { "Zm 9", "invalid symbol 0x20 at offset 2" },
        { "Zm9v-_8A", "invalid symbol 0x2d at offset 4" }, // URL-safe alphabet
        { "data:image/png;base64,Zm9v", "invalid length" },
        { "Zm=v", "invalid padding at offset 2" }, // "=" inside
        { "Zg==Zm9v", "invalid padding at offset 2" },
        { "Z===", "invalid padding at offset 1" },
        { "====", "invalid padding at offset 0" },
        { "Zh==", "non-zero trailing bits in the last symbol at offset 1" },
        { "Zm9=", "non-zero trailing bits in the last symbol at offset 2" },
        { std::string("Zm\0v", 4), "invalid symbol 0x00 at offset 2" },
        { "Zm9\xC3", "invalid symbol 0xc3 at offset 3" },
    };
    for (const auto& [text, error] : refused) {
        auto decoded = decode_base64_standard(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_THAT(decoded.error(), ::testing::StartsWith(error)) << text;
    }
}
