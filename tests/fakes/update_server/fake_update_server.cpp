/*
 * Answers requests for the fake update server and supplies the signing, zip and base64 helpers its
 * tests use. respond records each request path, looks it up among the answers set by answer, and
 * turns the result into an IntakeScript with a status line, headers and a body. The signing
 * helpers run the minisign program and read back the files it writes. write_zip builds an archive
 * with libarchive and then rewrites header fields the library cannot produce. m_answers and
 * m_paths are shared with respond and touched only under m_mutex.
 */
#include "fake_update_server.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::testing {

namespace {

// A status not listed here gets the phrase "Status"; for example, 500 gives "HTTP/1.1 500 Status".
std::string reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with its arguments, standard streams to /dev/null; answers its exit code.
int run(std::vector<std::string> arguments)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        // arguments is taken by value, so data() yields the writable char* that execv needs.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The child's streams go to /dev/null, so the program reads nothing and prints nothing
        // into the test's output.
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal answers -1, and one that could not be executed exits with 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This is a full path because run uses execv, which does not search PATH.
constexpr const char* kMinisign = "/usr/bin/minisign";

} // namespace

FakeUpdateServer::FakeUpdateServer(const TestCertificates& certificates, std::uint16_t port)
{
    // Each request the intake passes to the callback is answered by respond.
    m_server = std::make_unique<FakeCrashIntake>(
        certificates, [this](const std::string& request) { return respond(request); }, port);
}

void FakeUpdateServer::answer(const std::string& path, UpdateAnswer answer)
{
    std::lock_guard lock(m_mutex);
    // A later answer for the same path replaces the earlier one. respond copies the answer under
    // the lock, so a change does not affect a response already being built.
    m_answers[path] = std::move(answer);
}

std::vector<std::string> FakeUpdateServer::requested_paths() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, in arrival order, that includes paths which got 404 or stalled.
    return m_paths;
}

IntakeScript FakeUpdateServer::respond(const std::string& request)
{
    // "GET /path HTTP/1.1"
    const auto first_blank = request.find(' ');
    const auto second_blank = request.find(' ', first_blank + 1);
    // For example, "GET /latest.json HTTP/1.1" has blanks at 3 and 16, so the path is the 12
    // characters from 4, "/latest.json".
    const std::string path = request.substr(first_blank + 1, second_blank - first_blank - 1);
    // A path with no registered answer gets 404 with the body "not here".
    UpdateAnswer answer { .status = 404, .body = "not here" };
    {
        std::lock_guard lock(m_mutex);
        m_paths.push_back(path);
        if (auto found = m_answers.find(path); found != m_answers.end())
            answer = found->second;
    }
    IntakeScript script;
    // A stalling answer gives a script with silent set and no head or body.
    if (answer.stall) {
        script.silent = true;
        return script;
    }
    // announced_length lets Content-Length differ from the body sent; for example, it can announce
    // 100 bytes for a 10-byte body.
    const auto length = answer.announced_length ? *answer.announced_length : answer.body.size();
    script.head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n"
        + "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
    // Location is added only when the answer sets it, as for a 302.
    if (!answer.location.empty())
        script.head += "Location: " + answer.location + "\r\n";
    script.head += "\r\n";
    script.body = answer.body;
    return script;
}

std::filesystem::path test_update_secret_key()
{
    return KIVO_TEST_UPDATE_KEYS "/test-update.sec";
}
std::filesystem::path test_update_public_key()
{
    return KIVO_TEST_UPDATE_KEYS "/test-update.pub";
}
std::string test_update_public_key_base64()
{
    return base64_of(read_file(test_update_public_key()));
}

std::string minisign_sign(const std::filesystem::path& file, const std::filesystem::path& secret_key,
    const std::string& trusted_comment, bool legacy)
{
    const auto signature = file.string() + ".minisig";
    std::vector<std::string> arguments { kMinisign, "-S", "-s", secret_key.string(), "-m", file.string(), "-x",
        signature, "-t", trusted_comment };
    if (legacy)
        arguments.emplace_back("-l");
    if (run(arguments) != 0)
        throw std::runtime_error("minisign could not sign " + file.string());
    // Returns the text of the signature file, not its path.
    return read_file(signature);
}

std::string test_update_signature(const std::filesystem::path& folder, const std::string& version)
{
    const auto file = folder / ("signed-" + version);
    // The signed file is a one-entry zip holding an executable named kivo-desktop, and the trusted
    // comment is "kivo-update <version> linux-x86_64".
    write_zip(file, { { .name = "kivo-desktop", .content = "#!", .mode = 0755 } });
    return base64_of(minisign_sign(file, test_update_secret_key(), "kivo-update " + version + " linux-x86_64"));
}

std::pair<std::filesystem::path, std::filesystem::path> minisign_generate(const std::filesystem::path& folder)
{
    const auto secret = folder / "other.sec";
    const auto pub = folder / "other.pub";
    // -W makes a key pair without a password, and -f overwrites a pair already in the folder.
    if (run({ kMinisign, "-G", "-W", "-f", "-p", pub.string(), "-s", secret.string() }) != 0)
        throw std::runtime_error("minisign could not make a key pair");
    return { secret, pub };
}

bool minisign_verifies(
    const std::filesystem::path& file, const std::filesystem::path& signature, const std::filesystem::path& public_key)
{
    return run({ kMinisign, "-V", "-q", "-p", public_key.string(), "-m", file.string(), "-x", signature.string() })
        == 0;
}

void write_zip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries, const std::string& passphrase)
{
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // An empty passphrase writes an unencrypted zip; any other passphrase turns on ZipCrypto with
    // it.
    if (!passphrase.empty()
        && (archive_write_set_options(writer, "zip:encryption=zipcrypt") != ARCHIVE_OK
            || archive_write_set_passphrase(writer, passphrase.c_str()) != ARCHIVE_OK))
        throw std::runtime_error("cannot encrypt the test zip");
    if (archive_write_open_filename(writer, zip.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write the test zip");
    // The zip writer has no FIFOs, devices, sockets, NULs in names or lying sizes: such entries
    // are written plainly and their headers patched afterwards, as a hostile packer would.
    struct Patch {
        std::string name;
        std::uint32_t mode = 0;
        std::optional<std::uint32_t> size;
    };
    std::map<std::string, Patch> patches;
    for (const auto& entry : entries) {
        std::string written_name = entry.name;
        // libarchive takes the name as a C string, so a NUL would cut it short. Each NUL is
        // written as \x01 instead, which keeps the length, and the patch below restores it.
        std::replace(written_name.begin(), written_name.end(), '\0', '\x01');
        archive_entry* header = archive_entry_new();
        archive_entry_set_pathname(header, written_name.c_str());
        Patch patch { .name = entry.name, .size = entry.announced_size };
        switch (entry.kind) {
        case ZipEntry::Kind::File:
            archive_entry_set_filetype(header, AE_IFREG);
            archive_entry_set_size(header, static_cast<la_int64_t>(entry.content.size()));
            break;
        case ZipEntry::Kind::Directory:
            archive_entry_set_filetype(header, AE_IFDIR);
            break;
        case ZipEntry::Kind::Symlink:
            archive_entry_set_filetype(header, AE_IFLNK);
            archive_entry_set_symlink(header, entry.target.c_str());
            break;
        case ZipEntry::Kind::Fifo:
        case ZipEntry::Kind::CharacterDevice:
        case ZipEntry::Kind::Socket:
            archive_entry_set_filetype(header, AE_IFREG);
            archive_entry_set_size(header, 0);
            // Special files are written as empty regular files, and their real type goes into
            // patch.mode; for example, a FIFO gets S_IFIFO | 0644.
            patch.mode = (entry.kind == ZipEntry::Kind::Fifo            ? S_IFIFO
                                 : entry.kind == ZipEntry::Kind::Socket ? S_IFSOCK
                                                                        : S_IFCHR)
                | 0644;
            break;
        }
        // Only entries that need rewriting are recorded. They are keyed by the name as written,
        // since that is what the central directory holds.
        if (patch.mode != 0 || patch.size || written_name != entry.name)
            patches[written_name] = patch;
        archive_entry_set_perm(header, entry.mode);
        archive_write_header(writer, header);
        if (entry.kind == ZipEntry::Kind::File && !entry.content.empty())
            archive_write_data(writer, entry.content.data(), entry.content.size());
        archive_entry_free(header);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // When no entry needs patching, the archive stays as libarchive wrote it.
    if (patches.empty())
        return;

    std::string bytes = read_file(zip);
    // Reads a little-endian 16-bit value; put32 writes a little-endian 32-bit one.
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]))
            | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    // Walks each central directory record by its signature and patches the records whose name is
    // in patches.
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        const std::size_t name_length = u16(at + 28);
        auto found = patches.find(bytes.substr(at + 46, name_length));
        if (found == patches.end())
            continue;
        const Patch& patch = found->second;
        // The local header offset is built from two 16-bit halves. The local header repeats the
        // name 30 bytes past its start.
        const std::size_t local = u16(at + 42) | (u16(at + 44) << 16);
        // The restored name has as many bytes as the written one, so replacing it moves no
        // offsets.
        bytes.replace(at + 46, name_length, patch.name);
        bytes.replace(local + 30, name_length, patch.name);
        if (patch.mode != 0) {
            bytes[at + 5] = 3; // made by: Unix
            // The mode, shifted into the upper 16 bits, goes into the 32-bit field at offset 38 of
            // the record.
            put32(at + 38, patch.mode << 16);
        }
        if (patch.size) {
            // The announced size goes into the central record. The local header's copy at offset
            // 22 is rewritten only when that header holds a nonzero value there.
            put32(at + 24, *patch.size);
            if (u16(local + 22) != 0 || u16(local + 24) != 0)
                put32(local + 22, *patch.size);
        }
    }
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

std::string base64_of(const std::string& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of 3 bytes gives four characters; for example, "Man" becomes "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : { 18, 12, 6, 0 })
            out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    // A tail of one or two bytes is padded with '='; for example, "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace kivo::testing
