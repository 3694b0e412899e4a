#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::support {

// SipHash-c-d: c compression rounds per 8-byte block, d finalization rounds.
struct SipRounds {
    int compression = 2;
    int finalization = 4;
};

inline constexpr SipRounds kSipHash24 { .compression = 2, .finalization = 4 };
inline constexpr SipRounds kSipHash13 { .compression = 1, .finalization = 3 };

// The 128-bit output as the reference gives it: h1 is the first eight output bytes (little
// endian), h2 the last eight.
struct SipHash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;

    friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// The key is the 16 key bytes read as two little-endian words (k0 the first eight).
[[nodiscard]] std::uint64_t siphash_64(
    SipRounds rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
[[nodiscard]] SipHash128 siphash_128(
    SipRounds rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

[[nodiscard]] SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

} // namespace kivo::support
