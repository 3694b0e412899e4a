#pragma once

#include "fake_crash_intake.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::testing {

// One answer of the update server for one path.
struct UpdateAnswer {
    int status = 200;
    std::string body = {};
    // For 3xx: the Location header.
    std::string location = {};
    // Accept the request and never answer (for time-outs).
    bool stall = false;
    // Announce this length instead of the body's own (for the size caps).
    std::optional<std::uint64_t> announced_length = {};
};

// The update manifests' and packages' host on loopback over HTTPS, certified by a test-made
// authority that only the tests trust. Unknown paths answer 404.
class FakeUpdateServer {
public:
    explicit FakeUpdateServer(const TestCertificates& certificates, std::uint16_t port = 0);

    void answer(const std::string& path, UpdateAnswer answer);
    // "https://127.0.0.1:<port>".
    [[nodiscard]] std::string origin() const { return "https://" + m_server->host(); }
    [[nodiscard]] std::string host() const { return m_server->host(); }
    // The paths asked for, in order.
    [[nodiscard]] std::vector<std::string> requested_paths() const;

private:
    IntakeScript respond(const std::string& request);

    mutable std::mutex m_mutex;
    std::map<std::string, UpdateAnswer> m_answers;
    std::vector<std::string> m_paths;
    std::unique_ptr<FakeCrashIntake> m_server;
};

// The tests' own signing key pair (minisign format, no password), checked in beside this file.
[[nodiscard]] std::filesystem::path test_update_secret_key();
[[nodiscard]] std::filesystem::path test_update_public_key();
// The base64 of the public-key file: the form the updater's settings carry.
[[nodiscard]] std::string test_update_public_key_base64();

// Runs Debian's minisign to sign a file; answers the signature file's text.
[[nodiscard]] std::string minisign_sign(const std::filesystem::path& file, const std::filesystem::path& secret_key,
    const std::string& trusted_comment, bool legacy = false);
// The base64 of a signature by the tests' key, for the version and linux-x86_64, of a small file
// it writes into `folder`: what a manifest needs that is checked but never downloaded.
[[nodiscard]] std::string test_update_signature(const std::filesystem::path& folder, const std::string& version);
// Makes a new key pair with minisign in the folder; answers {secret, public} paths.
[[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path> minisign_generate(
    const std::filesystem::path& folder);
// Runs minisign -V; true when it accepts the signature.
[[nodiscard]] bool minisign_verifies(
    const std::filesystem::path& file, const std::filesystem::path& signature, const std::filesystem::path& public_key);

// One zip entry for the test packages. The name may hold a NUL, which the zip stores with it.
struct ZipEntry {
    std::string name = {};
    std::string content = {};
    enum class Kind { File, Directory, Symlink, Fifo, CharacterDevice, Socket } kind = Kind::File;
    unsigned mode = 0644;
    // For links: the target.
    std::string target = {};
    // Written into the headers in place of the content's true size, as a lying packer would.
    std::optional<std::uint32_t> announced_size = {};
};
// With a passphrase, every entry is encrypted with the zip's traditional cipher.
void write_zip(
    const std::filesystem::path& zip, const std::vector<ZipEntry>& entries, const std::string& passphrase = {});

[[nodiscard]] std::string base64_of(const std::string& bytes);

} // namespace kivo::testing
