/*
 * Checks the SipHash functions against fixed rows: each row hashes a counting message of its
 * length under the reference key, and the output words are written as little-endian hex so they
 * compare with bytes listed in the reference's order. Both round counts are covered with 64-bit
 * and 128-bit outputs, and the text overload siphash13_128 is checked against the byte-vector
 * form.
 */
#include "support/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kivo::support::siphash13_128;
using kivo::support::siphash_128;
using kivo::support::siphash_64;
using kivo::support::SipRounds;

// The reference key 00 01 .. 0f, as the two little-endian words.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Builds the message 00 01 02 ... of the given length; a byte would wrap past 255, which the
// longest row, 63, never reaches.
std::vector<std::uint8_t> counting_message(std::size_t length)
{
    std::vector<std::uint8_t> message(length);
    for (std::size_t i = 0; i < length; ++i)
        message[i] = static_cast<std::uint8_t>(i);
    return message;
}

// Writes the word's eight bytes lowest first, two lowercase hex digits each, so kK0 =
// 0x0706050403020100 becomes "0001020304050607", the byte order in which the reference lists its
// output.
std::string little_endian_hex(std::uint64_t word)
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((word >> (8 * i)) & 0xff));
        text += byte;
    }
    return text;
}

// One table row: which rounds to run, the length of the counting message, and the expected hex.
struct Vector {
    SipRounds rounds;
    std::size_t length;
    const char* output; // the output bytes in the reference's order
};

// SipHash-2-4 rows: the reference implementation's 64- and 128-bit tables (message 00 01 .. of
// the given length). SipHash-1-3 rows: computed with tests/support/siphash_reference.py, a
// separate implementation written from the paper that first reproduces the 2-4 rows.
constexpr Vector k64BitVectors[] = {
    { kivo::support::kSipHash24, 0, "310e0edd47db6f72" },
    { kivo::support::kSipHash24, 1, "fd67dc93c539f874" },
    { kivo::support::kSipHash24, 7, "37d1018bf50002ab" },
    { kivo::support::kSipHash24, 8, "6224939a79f5f593" },
    { kivo::support::kSipHash24, 15, "e545be4961ca29a1" },
    { kivo::support::kSipHash24, 63, "724506eb4c328a95" },
    { kivo::support::kSipHash13, 0, "dcc40f055801acab" },
    { kivo::support::kSipHash13, 15, "5699512a6dd820d3" },
};

// The lengths sit around SipHash's 8-byte blocks: 0 is empty, 7 is a lone partial block, 8 is one
// full block, 15 is a block plus 7 bytes, and 63 is seven blocks plus 7.
constexpr Vector k128BitVectors[] = {
    { kivo::support::kSipHash24, 0, "a3817f04ba25a8e66df67214c7550293" },
    { kivo::support::kSipHash24, 1, "da87c1d86b99af44347659119b22fc45" },
    { kivo::support::kSipHash24, 7, "a1f1ebbed8dbc153c0b84aa61ff08239" },
    { kivo::support::kSipHash24, 8, "3b62a9ba6258f5610f83e264f31497b4" },
    { kivo::support::kSipHash24, 15, "5493e99933b0a8117e08ec0f97cfc3d9" },
    { kivo::support::kSipHash24, 63, "5150d1772f50834a503e069a973fbd7c" },
    { kivo::support::kSipHash13, 0, "e77ebcb22788a5befd62db6add303001" },
    { kivo::support::kSipHash13, 15, "c17e5505b2bd526c2921cdec1e7e0109" },
};

TEST(SipHash, MatchesTheReferenceVectorsWithA64BitOutput)
{
    for (const Vector& vector : k64BitVectors) {
        const auto message = counting_message(vector.length);
        // The failure message prints rounds.compression and rounds.finalization, so a failing row
        // names its variant and its length.
        EXPECT_EQ(little_endian_hex(siphash_64(vector.rounds, kK0, kK1, message)), vector.output)
            << "SipHash-" << vector.rounds.compression << "-" << vector.rounds.finalization << ", length "
            << vector.length;
    }
}

TEST(SipHash, MatchesTheReferenceVectorsWithA128BitOutput)
{
    for (const Vector& vector : k128BitVectors) {
        const auto message = counting_message(vector.length);
        const auto hash = siphash_128(vector.rounds, kK0, kK1, message);
        // The 128-bit result is h1 followed by h2, each written little-endian, so h1 gives the
        // first eight bytes of the reference output.
        EXPECT_EQ(little_endian_hex(hash.h1) + little_endian_hex(hash.h2), vector.output)
            << "SipHash-" << vector.rounds.compression << "-" << vector.rounds.finalization << "-128, length "
            << vector.length;
    }
}

TEST(SipHash, HashesTheBytesOfATextWithTheTableKeyLayout)
{
    // k0 = 0 and k1 = the table key, as the embedded file table uses it; value from the same script.
    const auto hash = siphash13_128(0, 0x6b69766f2d617373ULL, "/index.html");
    EXPECT_EQ(little_endian_hex(hash.h1) + little_endian_hex(hash.h2), "08cc698b7dd8616ad9bffcb656cdd471");

    // The text overload over the same bytes as counting_message(15) must equal siphash_128 with
    // kSipHash13, which ties siphash13_128 to the 1-3 rounds and the 128-bit output over the
    // string's bytes.
    const auto message = counting_message(15);
    const std::string text(message.begin(), message.end());
    EXPECT_EQ(siphash13_128(kK0, kK1, text), siphash_128(kivo::support::kSipHash13, kK0, kK1, message));
}

} // namespace
