#pragma once

#include "support/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::window_shell::updater {

// An Ed25519 public key with the key id that signatures name.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// The four lines of a signature file, decoded. Only the prehashed "ED" form is accepted.
struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// A public-key file: an "untrusted comment: " line and the base64 of "Ed", the key id and the key.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The compiled-in form: the base64 of a whole public-key file, one line.
[[nodiscard]] Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64_of_file);

// A signature file; the legacy whole-file "Ed" form is refused.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// BLAKE2b-512 of a file, read in pieces.
[[nodiscard]] Result<Blake2b512Digest> blake2b512_of_file(const std::filesystem::path& file);
[[nodiscard]] Result<Blake2b512Digest> blake2b512_of(std::string_view bytes);

// The signature must name the key's id; checked before anything is fetched.
[[nodiscard]] Status check_signature_key(const MinisignPublicKey& key, const MinisignSignature& signature);

// The global signature over the signature and the trusted comment; needs nothing of the file.
[[nodiscard]] Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// The key id must match, the signature must verify over the digest and the global signature
// over the signature and the trusted comment.
[[nodiscard]] Status verify_minisign(
    const MinisignPublicKey& key, const MinisignSignature& signature, const Blake2b512Digest& digest);

// Strict standard base64 with padding; nothing but the alphabet.
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

} // namespace kivo::window_shell::updater
