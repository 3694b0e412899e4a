#pragma once

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kivo::window_shell::updater {

struct ArchiveLimits {
    std::uint64_t max_entries = 4096;
    // Of the bytes written, not of the sizes the archive announces.
    std::uint64_t max_total_bytes = std::uint64_t(1) << 30;
    // A zip named by its path is read whole first, so that what is checked is what is unpacked.
    std::uint64_t max_archive_bytes = std::uint64_t(512) << 20;
    // Longer names are refused before they are copied, so that the work on names stays linear.
    std::uint64_t max_name_bytes = 4096;
};

inline constexpr std::string_view kPackageTooLarge = "update package exceeds its size limit";

// Whether an entry's name (all its bytes, as the zip stores them) may become a path under the
// destination: valid UTF-8, relative, no "." or ".." component, no empty component except a
// directory's trailing "/", no backslash, and no control character (NUL and newline among them).
[[nodiscard]] bool is_safe_entry_name(std::string_view name);

// Unpacks a zip into an existing empty folder. Only regular files and folders are accepted;
// links, devices, FIFOs and sockets fail the whole archive, as do unsafe names, a name given twice
// (a file and a folder of one name too), an encrypted entry, a size other than the entry announces
// and the caps. Every folder a name implies counts as an entry toward `max_entries`.
// The zip's own central directory is read first, so names are judged with their true length.
// Files that were executable get 0755, the others 0644; folders 0755; no set-id bit ever.
// Everything written is flushed to disk. On failure the folder may hold a part of the archive.
[[nodiscard]] Status unpack_update_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination, const ArchiveLimits& limits = {});
// The same for a zip held in memory.
[[nodiscard]] Status unpack_update_archive(
    std::span<const std::byte> zip, const std::filesystem::path& destination, const ArchiveLimits& limits = {});

// The whole of a regular file (never through a link) of at most `limit` bytes: what is verified
// and then unpacked from memory is one read, whatever happens to the file afterwards.
[[nodiscard]] Result<std::string> read_update_package(const std::filesystem::path& package, std::uint64_t limit);

} // namespace kivo::window_shell::updater
