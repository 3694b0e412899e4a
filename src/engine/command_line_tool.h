#pragma once

#include "platform/directory_handle.h"
#include "platform/os_error.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine {

// The engine executable beside the desktop executable, and the copy installed for terminals.
inline constexpr std::string_view kCliFileName = "kivo";
inline constexpr std::string_view kCommandDirectoryName = "bin";
inline constexpr std::string_view kReceiptFileName = "desktop-cli.json";

inline constexpr std::uint64_t kCliFileLimit = 536'870'912;
inline constexpr std::uint64_t kReceiptLimit = 16'384;
inline constexpr std::size_t kCliChunk = 65'536;
// Staged names carry an attempt number from 0 to this less one.
inline constexpr unsigned kStagedAttempts = 32;

// The compiled-in engine version text; it is only ever used trimmed.
inline constexpr std::string_view kEngineVersionText = "1.2.0\r\n";
[[nodiscard]] std::string engine_version();

inline constexpr std::string_view kBundledLabel = "bundled Kivo CLI";
inline constexpr std::string_view kInstalledLabel = "installed command-line Kivo";
inline constexpr std::string_view kDataDirectoryLabel = "Kivo data directory";
inline constexpr std::string_view kCommandDirectoryLabel = "Kivo command directory";

inline constexpr std::string_view kReceiptNotRegular = "Desktop CLI receipt must be a regular file, not a link";
inline constexpr std::string_view kReceiptInvalidSize = "Desktop CLI receipt has an invalid size";
inline constexpr std::string_view kReceiptInvalid = "Desktop CLI receipt is invalid";
inline constexpr std::string_view kReceiptNoStagedName = "could not reserve a staged Desktop CLI receipt path";
inline constexpr std::string_view kReceiptReplaceLabel = "install Desktop CLI receipt";
inline constexpr std::string_view kNoBundledCli = "could not resolve the Desktop-bundled Kivo CLI";
inline constexpr std::string_view kNoInstallableCli = "this Desktop build does not contain an installable Kivo CLI";
inline constexpr std::string_view kNoStagedCliName = "could not reserve a staged Kivo CLI path";
inline constexpr std::string_view kStagedIncomplete = "the staged Kivo CLI is incomplete";
inline constexpr std::string_view kStagedMismatch = "the staged Kivo CLI did not match the Desktop bundle";
inline constexpr std::string_view kCliReplaceLabel = "install command-line Kivo";
inline constexpr std::string_view kInstallNotVerified = "installed command-line Kivo could not be verified";
inline constexpr std::string_view kRecoveryNotVerified = "recovered command-line Kivo receipt could not be verified";

// What an examined tool or receipt file is: its size and its identity, so that the file opened
// afterwards can be held to be the one examined.
struct ExaminedFile {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// `kivo` in the folder of the desktop executable; absent when the path has no parent. Nothing is
// examined on disk.
[[nodiscard]] std::optional<std::filesystem::path> bundled_cli_path(const std::filesystem::path& executable);
// `bin/kivo` in the data directory.
[[nodiscard]] std::filesystem::path installed_cli_path(const std::filesystem::path& data_directory);

// Absent when nothing is there; an error for a link, a folder or any other non-regular entry,
// for a size outside 1..kCliFileLimit, and for a failed examination. Links are not followed.
[[nodiscard]] Result<std::optional<ExaminedFile>> inspect_cli_file(
    const std::filesystem::path& path, std::string_view label);

// The SHA-256 digest (64 lower-case hex digits) of the file examined by inspect_cli_file. It is
// opened without following a link and without blocking, must still be that regular file, and is
// read no further than one byte past the size limit.
[[nodiscard]] Result<std::optional<std::string>> hash_cli_file(
    const std::filesystem::path& path, std::string_view label);

// True when both files are acceptable and hold the same bytes; the first is "bundled Kivo CLI",
// the second "installed command-line Kivo" in every message. Each chunk is filled as far as the
// file allows before the two are compared, so short reads do not count as a difference.
[[nodiscard]] Result<bool> files_have_same_content(
    const std::filesystem::path& first, const std::filesystem::path& second);

struct CommandLineToolStatus {
    std::string path;
    std::string bundled_version;
    bool available = false;
    bool installed = false;
    bool current = false;
    bool managed = false;
    bool blocked = false;

    bool operator==(const CommandLineToolStatus&) const = default;
};

[[nodiscard]] nlohmann::ordered_json cli_status_json(const CommandLineToolStatus& status);
// One compact object, the seven members in declared order.
[[nodiscard]] std::string serialize_cli_status(const CommandLineToolStatus& status);

// Never fails: every failure below only shapes a flag.
[[nodiscard]] CommandLineToolStatus inspect_command_line_tool(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory);

struct ManagedCliReceipt {
    std::uint8_t schema_version = 1;
    std::string managed_path;
    std::string bundled_version;
    std::string sha256;

    bool operator==(const ManagedCliReceipt&) const = default;
};

// The JSON reader alone: an object (members in any order, other keys skipped, each of the four
// exactly once) or an array of exactly the four values; at most 128 levels deep; nothing but
// white space after it. Fault descriptions name "struct ManagedCliReceipt". Not validated.
[[nodiscard]] Result<ManagedCliReceipt> decode_cli_receipt(std::string_view text);
// The value rules: schema 1, non-blank texts, a digest of 64 hex digits of either case.
[[nodiscard]] bool is_valid_cli_receipt(const ManagedCliReceipt& receipt);
// Compact, members in declared order, no line end.
[[nodiscard]] Result<std::string> serialize_cli_receipt(const ManagedCliReceipt& receipt);

// `desktop-cli.json` in the data directory: absent, the valid receipt, or an error text.
[[nodiscard]] Result<std::optional<ManagedCliReceipt>> read_cli_receipt(const std::filesystem::path& data_directory);

// The process id and clock that staged names are made from, and the points where a test can
// step in. The clock answers nanoseconds since the Unix epoch (0 before it).
struct CliFileSeams {
    std::function<std::uint32_t()> process_id;
    std::function<std::uint64_t()> unix_nanoseconds;
    // Replaces `staged` over `target` inside the folder; tests make it fail.
    std::function<platform::OsResult<void>(
        const platform::DirectoryHandle&, std::string_view staged, std::string_view target)>
        replace;
    // Flushes the folder after a replacement; a failure there is only logged.
    std::function<platform::OsResult<void>(const platform::DirectoryHandle&)> sync_folder;
    // Called once the desktop copy is open for the copy.
    std::function<void()> after_open_bundled = {};

    [[nodiscard]] static CliFileSeams system();
};

// ".desktop-cli-receipt-" or ".kivo-install-" + pid + "-" + nanoseconds + "-" + attempt.
[[nodiscard]] std::string staged_file_name(
    std::string_view prefix, std::uint32_t pid, std::uint64_t nanoseconds, unsigned attempt);

// Writes the receipt through a staged file in the data directory that is created new, flushed
// and moved over the target in one step; an earlier receipt stays until that step. A failed
// flush of the folder after the move is no failure: the receipt is in place.
[[nodiscard]] Status write_cli_receipt(
    const std::filesystem::path& data_directory, const std::filesystem::path& installed_path, std::string_view digest);
[[nodiscard]] Status write_cli_receipt(const std::filesystem::path& data_directory,
    const std::filesystem::path& installed_path, std::string_view digest, const CliFileSeams& seams);

// Copies the desktop copy to `bin/kivo` through a checked, flushed, executable staged copy that
// replaces the installed tool in one step, writes the receipt, and answers the status, which
// must then be current and managed. Staged copies in `bin` whose installing process has ended
// (an install killed mid-copy) are removed first.
[[nodiscard]] Result<CommandLineToolStatus> install_command_line_tool(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory);
[[nodiscard]] Result<CommandLineToolStatus> install_command_line_tool(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory, const CliFileSeams& seams);

// Installs, rewrites the receipt or does nothing by the current status; never touches a file it
// did not install, but removes the staged copies of installs whose process has ended.
[[nodiscard]] Result<CommandLineToolStatus> synchronize_command_line_tool(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory);
[[nodiscard]] Result<CommandLineToolStatus> synchronize_command_line_tool(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory, const CliFileSeams& seams);

} // namespace kivo::engine
