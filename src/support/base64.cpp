/*
 * Encodes bytes as standard padded base64 and decodes it back strictly, so that only the canonical
 * text for each byte sequence is accepted. Both directions share one alphabet. A 256-entry reverse
 * table built at compile time maps each symbol to its 6-bit value and every other byte to
 * kInvalid. Decoding reports the first problem it meets, with its offset, through Result.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace kivo::support {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet, "=" included, stays kInvalid, which is how a "=" inside the
// data is caught.
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> values {};
    values.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = i;
    return values;
}();

// The byte is printed in hex so control or non-ASCII symbols stay readable; 64 chars hold the text
// for any size_t offset.
std::string invalid_symbol(unsigned char symbol, std::size_t offset)
{
    char text[64];
    std::snprintf(text, sizeof text, "invalid symbol 0x%02x at offset %zu", symbol, offset);
    return text;
}

} // namespace

std::string encode_base64_standard(std::string_view bytes)
{
    std::string text;
    // Exact output size: every started 3-byte group takes 4 symbols, so 5 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    // Each full group packs three bytes into 24 bits, which are taken out as four 6-bit indexes
    // from the top.
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8
            | static_cast<unsigned char>(bytes[at + 2]);
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += kAlphabet[group >> 6 & 63];
        text += kAlphabet[group & 63];
    }
    // One byte left gives 12 bits, written as 2 symbols plus "=="; two bytes give 18 bits, written
    // as 3 symbols plus "=". The unused low bits are zero, which is what the decoder demands.
    const std::size_t rest = bytes.size() - at;
    if (rest == 1) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += kAlphabet[group >> 6 & 63];
        text += '=';
    }
    return text;
}

Result<std::string> decode_base64_standard(std::string_view text)
{
    // An empty text passes this check and decodes to empty bytes.
    if (text.size() % 4 != 0)
        return fail("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
    std::size_t padding = 0;
    // At most two trailing "=" count as padding. In "A===" the "=" at offset 1 stays in the data
    // range and fails there as invalid padding.
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_symbols = text.size() - padding;

    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int held = 0;
    for (std::size_t i = 0; i < data_symbols; ++i) {
        const auto symbol = static_cast<unsigned char>(text[i]);
        const std::uint8_t value = kValues[symbol];
        if (value == kInvalid)
            return fail(symbol == '=' ? "invalid padding at offset " + std::to_string(i) : invalid_symbol(symbol, i));
        group = group << 6 | value;
        // held counts the symbols since the last full group; every fourth one completes 24 bits,
        // which are written as three bytes.
        if (++held == 4) {
            bytes += static_cast<char>(group >> 16 & 0xFF);
            bytes += static_cast<char>(group >> 8 & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            group = 0;
            held = 0;
        }
    }
    // Padding leaves two or three symbols: 12 bits for one byte, 18 bits for two.
    if (held == 2) {
        // Two symbols hold 12 bits: the top 8 are the byte and the low 4 must be zero. "QQ=="
        // gives 0x410, hence 0x41, while "QR==" gives 0x411 and is refused.
        if ((group & 0x0F) != 0)
            return fail("non-zero trailing bits in the last symbol at offset " + std::to_string(data_symbols - 1));
        bytes += static_cast<char>(group >> 4 & 0xFF);
    } else if (held == 3) {
        // Three symbols hold 18 bits: two bytes plus 2 spare bits that must be zero.
        if ((group & 0x03) != 0)
            return fail("non-zero trailing bits in the last symbol at offset " + std::to_string(data_symbols - 1));
        bytes += static_cast<char>(group >> 10 & 0xFF);
        bytes += static_cast<char>(group >> 2 & 0xFF);
    }
    // held is never 1 here: the length check and at most two padding symbols leave 0, 2 or 3 data
    // symbols in the last group, and 0 adds nothing.
    return bytes;
}

} // namespace kivo::support
