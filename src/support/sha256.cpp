/*
 * Wraps an OpenSSL EVP context as an incremental SHA-256: construction starts the digest, update
 * feeds bytes, finish yields the 32 bytes once; every OpenSSL failure aborts. to_lower_hex gives
 * the hex forms.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kivo::support {

// Keeps the OpenSSL type out of the header.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    m_state->context = EVP_MD_CTX_new();
    if (!m_state->context || EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256()
{
    // Frees the context whether or not finish ran.
    EVP_MD_CTX_free(m_state->context);
}

void Sha256::update(std::string_view bytes)
{
    // An empty view is never passed to OpenSSL.
    if (!bytes.empty() && EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size()) != 1)
        std::abort();
}

std::array<unsigned char, 32> Sha256::finish()
{
    std::array<unsigned char, 32> digest {};
    unsigned int length = 0;
    // A digest of any length other than 32 bytes also aborts.
    if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1 || length != digest.size())
        std::abort();
    return digest;
}

std::string Sha256::finish_hex()
{
    const auto digest = finish();
    return to_lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

std::string to_lower_hex(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // High nibble first: byte 0x3A becomes "3a".
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0F]);
    }
    return hex;
}

} // namespace kivo::support
