/*
 * Reads minisign public keys and signature files and verifies them through OpenSSL. A key file is
 * two lines whose second decodes to "Ed", an 8-byte key id and a 32-byte Ed25519 key. A signature
 * file is four lines: a 74-byte "ED" block with key id and a 64-byte signature, then a trusted
 * comment and its 64-byte global signature. verify_minisign matches the key ids, checks the
 * signature against a BLAKE2b-512 digest from blake2b512_of or blake2b512_of_file, and then checks
 * the global signature over the signature bytes followed by the comment.
 */
#include "plugins/updater/minisign.h"

#include "platform/durable_entries.h"
#include "platform/files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kivo::window_shell::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kBadKey = "update public key is not a valid signing key";
constexpr std::string_view kBadSignature = "update signature is malformed";
constexpr std::string_view kLegacySignature = "update signature uses the unsupported legacy form";
constexpr std::string_view kWrongKey = "update signature was made with another key";
constexpr std::string_view kSignatureMismatch = "update signature does not match the package";
constexpr std::string_view kCommentMismatch = "update signature's trusted comment does not verify";
// A signature file is four short lines; a public-key file two.
constexpr std::size_t kSignatureFileLimit = 4096;

// Only the standard alphabet is accepted; "=" and the URL-safe "-" and "_" return -1, and the
// caller handles "=" itself.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The lines of a text, each without its line feed; a last line feed ends the text, it does not
// start an empty line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Exactly N bytes are copied; each caller passes a view whose length was checked beforehand to be
// at least N.
template <std::size_t N> void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from)
{
    std::memcpy(out.data(), from.data(), N);
}

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One-shot Ed25519: only 1 from EVP_DigestVerify is a valid signature; 0 and negative values
// (malformed input, internal faults) are all refusals.
bool ed25519_verifies(
    const MinisignPublicKey& key, const std::uint8_t* signature, const std::uint8_t* message, std::size_t length)
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 uses no separate digest, so the digest type is null and the whole message goes to
    // the one-shot EVP_DigestVerify.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // The signature length is fixed at 64 bytes, the Ed25519 size; message is the bytes being
    // checked.
    return EVP_DigestVerify(context.get(), signature, 64, message, length) == 1;
}

// Wraps a BLAKE2b-512 digest context. m_ok turns false at the first failure and stays false, so
// later updates are skipped and finish reports the failure once.
class Blake2b {
public:
    Blake2b()
        : m_context(EVP_MD_CTX_new())
    {
        EVP_MD* blake2b = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
        m_ok = m_context && blake2b && EVP_DigestInit_ex(m_context.get(), blake2b, nullptr) == 1;
        // The fetched digest is released right after initialization; EVP_MD_free accepts null when
        // the fetch failed.
        EVP_MD_free(blake2b);
    }
    void update(const void* data, std::size_t size)
    {
        m_ok = m_ok && EVP_DigestUpdate(m_context.get(), data, size) == 1;
    }
    Result<Blake2b512Digest> finish()
    {
        Blake2b512Digest digest {};
        unsigned int length = 0;
        // Besides the call's success, the written length must equal the 64-byte digest size.
        if (!m_ok || EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 || length != digest.size())
            return fail("BLAKE2b-512 is not available");
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> m_context;
    bool m_ok = false;
};

} // namespace

// Strict decoding: the length must be a multiple of four, and "=" may appear only as the last one
// or two characters. "TWE=" decodes to "Ma".
Result<std::string> decode_base64(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return fail("invalid base64");
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // "TW=E" fails: its last character is not "=", so padding is 0 and the "=" in third
            // place is no padding.
            if (c == '=' && last && j >= 4 - padding) {
                values[j] = 0;
                continue;
            }
            values[j] = base64_value(c);
            if (values[j] < 0)
                return fail("invalid base64");
        }
        // Four 6-bit values form one 24-bit group, from which up to three bytes are taken, high
        // byte first.
        const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18)
            | (static_cast<std::uint32_t>(values[1]) << 12) | (static_cast<std::uint32_t>(values[2]) << 6)
            | static_cast<std::uint32_t>(values[3]);
        out.push_back(static_cast<char>(group >> 16));
        // The second byte is dropped for two padding characters and the third for one or two.
        if (!last || padding < 2)
            out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (!last || padding < 1)
            out.push_back(static_cast<char>(group & 0xff));
        // Bits that padding drops must be zero, so that one text has one decoding.
        if (last && ((padding == 2 && (group & 0xffff) != 0) || (padding == 1 && (group & 0xff) != 0)))
            return fail("invalid base64");
    }
    return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text)
{
    const auto lines = lines_of(file_text);
    // Only the first line's prefix is checked; the rest of the untrusted comment is ignored.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail(kBadKey);
    auto decoded = decode_base64(lines[1]);
    // 42 bytes: the two algorithm characters, an 8-byte key id and a 32-byte key.
    if (!decoded || decoded->size() != 42 || decoded->substr(0, 2) != "Ed")
        return fail(kBadKey);
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*decoded).substr(2, 8));
    copy_bytes(key.key, std::string_view(*decoded).substr(10, 32));
    // A key that OpenSSL cannot load would refuse every signature; say so at once instead.
    std::unique_ptr<EVP_PKEY, KeyDeleter> loaded(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!loaded)
        return fail(kBadKey);
    return key;
}

Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64_of_file)
{
    // The key arrives as the base64 of the whole key file, whose second line is itself base64, so
    // it is decoded twice.
    auto file = decode_base64(base64_of_file);
    if (!file)
        return fail(kBadKey);
    return parse_minisign_public_key(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text)
{
    // The size cap is applied before the text is split into lines.
    if (file_text.size() > kSignatureFileLimit)
        return fail(kBadSignature);
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail(kBadSignature);
    auto signature = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes is 2 algorithm characters, an 8-byte key id and a 64-byte signature; the global
    // signature is 64 bytes alone.
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return fail(kBadSignature);
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    // Only the "ED" form is accepted, whose signature covers the BLAKE2b-512 digest that
    // verify_minisign checks.
    if (algorithm == "Ed")
        return fail(kLegacySignature);
    if (algorithm != "ED")
        return fail(kBadSignature);
    MinisignSignature parsed;
    copy_bytes(parsed.key_id, std::string_view(*signature).substr(2, 8));
    copy_bytes(parsed.signature, std::string_view(*signature).substr(10, 64));
    // The trusted comment is the rest of the line after its prefix, byte for byte, since those
    // bytes are what the global signature covers.
    parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_bytes(parsed.global_signature, *global);
    return parsed;
}

Result<Blake2b512Digest> blake2b512_of(std::string_view bytes)
{
    Blake2b hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

Result<Blake2b512Digest> blake2b512_of_file(const std::filesystem::path& file)
{
    auto opened = platform::open_for_reading(file);
    if (!opened)
        return fail("read update package: " + opened.error().text());
    const auto info = opened->info();
    // The check is made on the opened descriptor, so the file hashed is the same one that was
    // checked.
    if (!info || !info->is_regular())
        return fail("read update package: it is no regular file");
    Blake2b hash;
    // The file is hashed in 64 KiB pieces, so a package of any size is never held whole in memory.
    auto read = platform::read_in_pieces(
        *opened, 1 << 16, [&](std::span<const char> piece) { hash.update(piece.data(), piece.size()); });
    if (!read)
        return fail("read update package: " + read.error().text());
    return hash.finish();
}

Status check_signature_key(const MinisignPublicKey& key, const MinisignSignature& signature)
{
    // A key id mismatch is reported as its own error, before any signature check runs.
    if (signature.key_id != key.key_id)
        return fail(kWrongKey);
    return {};
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, const Blake2b512Digest& digest)
{
    // Order: key id, then the package digest, then the trusted comment; each step runs only if the
    // one before passed.
    KIVO_TRY(check_signature_key(key, signature));
    if (!ed25519_verifies(key, signature.signature.data(), digest.data(), digest.size()))
        return fail(kSignatureMismatch);
    return verify_trusted_comment(key, signature);
}

// This proves only that the comment was signed with this key; it does not compare the comment's
// text with any expected value.
Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature)
{
    KIVO_TRY(check_signature_key(key, signature));
    // The covered bytes are the 64-byte signature followed by the comment, e.g. 64 + 30 bytes for
    // a 30-character comment.
    std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verifies(key, signature.global_signature.data(), covered.data(), covered.size()))
        return fail(kCommentMismatch);
    return {};
}

} // namespace kivo::window_shell::updater
