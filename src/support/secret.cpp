/*
 * Makes random hex secrets and compares secrets without stopping at the first differing byte.
 */
#include "support/secret.h"

#include <cstdio>
#include <random>

namespace kivo::support {

std::string random_hex_secret(std::size_t hex_digits)
{
    std::random_device device;
    std::string secret;
    // Each draw gives eight zero-padded digits: 32 digits take four draws.
    for (std::size_t i = 0; i < hex_digits / 8; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        secret += part;
    }
    return secret;
}

bool secrets_equal(std::string_view offered, std::string_view expected)
{
    if (offered.size() != expected.size())
        return false;
    // Differences accumulate over every byte; the loop never exits early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < offered.size(); ++i)
        difference |= static_cast<unsigned char>(offered[i] ^ expected[i]);
    return difference == 0;
}

} // namespace kivo::support
