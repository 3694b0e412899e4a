#pragma once

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace kivo::window_shell::updater {

struct ArchiveLimits {
    std::uint64_t max_entries = 4096;
    // Of the bytes written, not of the sizes the archive announces.
    std::uint64_t max_total_bytes = std::uint64_t(1) << 30;
};

// Whether an entry's name may become a path under the destination: relative, no "." or ".."
// component, no empty component except a directory's trailing "/", no backslash or NUL.
[[nodiscard]] bool is_safe_entry_name(std::string_view name);

// Unpacks a zip into an existing empty folder. Only regular files and folders are accepted;
// links, devices and FIFOs fail the whole archive, as do unsafe names, duplicates and the caps.
// Files that were executable get 0755, the others 0644; folders 0755; no set-id bit ever.
// Everything written is flushed to disk. On failure the folder may hold a part of the archive.
[[nodiscard]] Status unpack_update_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination, const ArchiveLimits& limits = {});
// The same for a zip held in memory.
[[nodiscard]] Status unpack_update_archive(
    std::span<const std::byte> zip, const std::filesystem::path& destination, const ArchiveLimits& limits = {});

} // namespace kivo::window_shell::updater
