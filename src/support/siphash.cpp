/*
 * Computes keyed SipHash with chosen round counts. absorb seeds the state from the key, compresses
 * eight-byte little-endian words plus a closing length word, and runs the first finalization; the
 * 64-bit result folds that state, and the 128-bit one also flips v1 and finalizes again for its
 * second word.
 */
#include "support/siphash.h"

#include <bit>

namespace kivo::support {
namespace {

struct SipState {
    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;

    // One SipRound: changing the order of any step changes every hash.
    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void rounds(int count)
    {
        for (int i = 0; i < count; ++i)
            round();
    }

    [[nodiscard]] std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Up to eight bytes as a little-endian word.
std::uint64_t read_le64(std::span<const std::uint8_t> bytes)
{
    // Byte i lands at bits 8i, so {1,2} gives 0x0201; fewer than eight bytes leave the high bytes
    // zero.
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        word |= std::uint64_t { bytes[i] } << (8 * i);
    return word;
}

enum class Width { Bits64, Bits128 };

// Initialisation and compression, up to and including the finalization constant.
SipState absorb(SipRounds rounds, Width width, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes)
{
    SipState state {
        .v0 = k0 ^ 0x736f6d6570736575ULL,
        .v1 = k1 ^ 0x646f72616e646f6dULL,
        .v2 = k0 ^ 0x6c7967656e657261ULL,
        .v3 = k1 ^ 0x7465646279746573ULL,
    };
    if (width == Width::Bits128)
        state.v1 ^= 0xee;

    // Length rounded down to a multiple of eight: 13 bytes give one full block and a 5-byte tail.
    const std::size_t whole = bytes.size() - bytes.size() % 8;
    for (std::size_t offset = 0; offset < whole; offset += 8) {
        const std::uint64_t m = read_le64(bytes.subspan(offset, 8));
        state.v3 ^= m;
        state.rounds(rounds.compression);
        state.v0 ^= m;
    }
    // The tail has at most seven bytes, so the top byte is free for the length mod 256; 16 bytes
    // give a last word of 0x10 << 56.
    const std::uint64_t last = read_le64(bytes.subspan(whole)) | (std::uint64_t { bytes.size() & 0xff } << 56);
    state.v3 ^= last;
    state.rounds(rounds.compression);
    state.v0 ^= last;

    // The 128-bit variant marks finalization with 0xee, the 64-bit with 0xff.
    state.v2 ^= width == Width::Bits128 ? 0xee : 0xff;
    state.rounds(rounds.finalization);
    return state;
}

} // namespace

std::uint64_t siphash_64(SipRounds rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes)
{
    return absorb(rounds, Width::Bits64, k0, k1, bytes).fold();
}

SipHash128 siphash_128(SipRounds rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes)
{
    SipState state = absorb(rounds, Width::Bits128, k0, k1, bytes);
    SipHash128 result;
    result.h1 = state.fold();
    // The second word: v1 is flipped and the finalization rounds run again on the same state.
    state.v1 ^= 0xdd;
    state.rounds(rounds.finalization);
    result.h2 = state.fold();
    return result;
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return siphash_128(kSipHash13, k0, k1, std::span<const std::uint8_t>(data, bytes.size()));
}

} // namespace kivo::support
