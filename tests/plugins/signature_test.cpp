/*
 * Checks the updater's minisign verification against the minisign tool, and its decoding of keys
 * and base64. The verify helper chains parsing the public key, parsing the signature text, taking
 * the file's BLAKE2b-512 digest and verifying the signature. It returns "ok" or the first step's
 * error, so each case compares one string. with_line edits a single line of a signature file to
 * build forged or malformed inputs.
 */
#include "plugins/updater/minisign.h"

#include "context/build_settings.h"
#include "fake_update_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace kivo::window_shell::updater;
using kivo::testing::TempDir;

// Our verification of a file and its signature-file text with the tests' public key: "ok" or the error.
std::string verify(const fs::path& file, const std::string& signature_text,
    const fs::path& public_key = kivo::testing::test_update_public_key())
{
    // Each step returns its own error unchanged, so a test can tell a malformed signature from a
    // wrong key or a bad digest.
    auto key = parse_minisign_public_key(kivo::testing::read_file(public_key));
    if (!key)
        return key.error();
    auto signature = parse_minisign_signature(signature_text);
    if (!signature)
        return signature.error();
    // The signature is checked over the file's digest rather than its bytes, so a flipped byte
    // anywhere shows up as a mismatch in the final verify.
    auto digest = blake2b512_of_file(file);
    if (!digest)
        return digest.error();
    auto verified = verify_minisign(*key, *signature, *digest);
    return verified ? "ok" : verified.error();
}

// Replaces one line (0-based) of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line)
{
    // The text is split on '\n', and text after the last newline is dropped. The join below ends
    // every line with a newline.
    std::vector<std::string> lines;
    std::string current;
    for (const char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // at() throws if the file has fewer lines than index, so a test cannot edit a line that is not
    // there.
    lines.at(index) = line;
    std::string joined;
    for (const auto& l : lines)
        joined += l + "\n";
    return joined;
}

TEST(UpdateSignature, AgreesWithMinisignOnGoodAndTamperedFiles)
{
    TempDir temp;
    // About 200 KB, so byte 100000 below lies in the middle of the package.
    const fs::path package = temp.write("Kivo-1.2.2-linux-x86_64.zip", std::string(200000, 'k') + "end");
    const std::string signature = kivo::testing::minisign_sign(
        package, kivo::testing::test_update_secret_key(), "kivo-update 1.2.2 linux-x86_64");
    EXPECT_EQ(verify(package, signature), "ok");
    // minisign_sign left its .minisig beside the package, which the minisign tool verifies
    // independently of this code.
    EXPECT_TRUE(kivo::testing::minisign_verifies(
        package, package.string() + ".minisig", kivo::testing::test_update_public_key()));

    // One flipped byte in the middle: both refuse.
    std::string bytes = kivo::testing::read_file(package);
    bytes[100000] ^= 0x01;
    std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(verify(package, signature), "update signature does not match the package");
    EXPECT_FALSE(kivo::testing::minisign_verifies(
        package, package.string() + ".minisig", kivo::testing::test_update_public_key()));
}

TEST(UpdateSignature, RefusesOtherKeysTheLegacyFormAndAForgedTrustedComment)
{
    TempDir temp;
    const fs::path package = temp.write("package.zip", "package bytes");
    const auto [other_secret, other_public] = kivo::testing::minisign_generate(temp.path());
    const std::string good = kivo::testing::minisign_sign(
        package, kivo::testing::test_update_secret_key(), "kivo-update 1.2.2 linux-x86_64");

    struct Case {
        const char* what;
        std::string signature;
        std::string answer;
    };
    const std::vector<Case> cases = {
        { "another key", kivo::testing::minisign_sign(package, other_secret, "kivo-update 1.2.2 linux-x86_64"),
            "update signature was made with another key" },
        { "legacy whole-file form",
            kivo::testing::minisign_sign(
                package, kivo::testing::test_update_secret_key(), "kivo-update 1.2.2 linux-x86_64", true),
            "update signature uses the unsupported legacy form" },
        { "trusted comment changed", with_line(good, 2, "trusted comment: kivo-update 9.9.9 linux-x86_64"),
            "update signature's trusted comment does not verify" },
        { "missing global signature", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
            "update signature is malformed" },
        { "empty", "", "update signature is malformed" },
        { "not base64", with_line(good, 1, "RUQ!!!!"), "update signature is malformed" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify(package, c.signature), c.answer) << c.what;
    // The key that did sign it verifies with its own public key, so the refusal above is the key id.
    EXPECT_EQ(verify(package, cases[0].signature, other_public), "ok");
}

TEST(UpdateSignature, ThePlaceholderKeyOfTheDefaultBuildIsNoKey)
{
    // The default build's key has the length of a real encoded key, as the test key's 152
    // characters show, yet it does not decode as a key.
    ASSERT_EQ(kivo::context::build_settings::updater_public_key.size(), 152u);
    EXPECT_FALSE(decode_updater_public_key(kivo::context::build_settings::updater_public_key));
    auto test_key = decode_updater_public_key(kivo::testing::test_update_public_key_base64());
    ASSERT_TRUE(test_key) << test_key.error();
    EXPECT_EQ(kivo::testing::test_update_public_key_base64().size(), 152u);
}

// Canonical means padded to a multiple of four with no stray characters. Refused forms include
// missing or misplaced padding, a last character whose unused bits are set, a trailing newline, an
// inner space, extra padding and an unknown character.
TEST(UpdateSignature, DecodesOnlyCanonicalBase64)
{
    EXPECT_EQ(decode_base64("aGk=").value(), "hi");
    EXPECT_EQ(decode_base64("aGVsbG8h").value(), "hello!");
    for (const char* bad : { "", "aGk", "aG=k", "aGl=", "aGk=\n", "a Gk=", "aGk==", "====", "aGk*" })
        EXPECT_FALSE(decode_base64(bad)) << bad;
}

} // namespace
