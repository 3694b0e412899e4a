#pragma once

#include "platform/directory_entries.h"
#include "platform/directory_handle.h"
#include "platform/files.h"
#include "support/result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::media {

inline constexpr std::string_view kSaveDialogUnavailable = "Save dialog unavailable";
inline constexpr std::string_view kCannotSaveAtLocation = "Cannot save at this location";
inline constexpr std::string_view kCannotSaveFile = "Cannot save file";

// A path with a component equal to one of these, ignoring ASCII case, is never written.
inline constexpr std::array<std::string_view, 6> kDeniedFolderNames
    = { ".kivo", ".codex", ".claude", ".gemini", ".ssh", "Keychains" };

inline constexpr std::string_view kStagedDownloadPrefix = ".kivo-download-";

// Extensions without their dot; the dialog's only filter and the guard's accepted types.
using AllowedExtensions = std::span<const std::string_view>;

// Absolute, no denied folder name among the components, an extension from the list (ignoring
// ASCII case), and, examined without following links, either nothing there or a plain file.
// A path holding a NUL byte is refused.
[[nodiscard]] bool is_allowed_save_destination(const std::filesystem::path& path, AllowedExtensions allowed);

// The path itself, links not followed, is a plain file; any error (a missing path too) is false.
[[nodiscard]] bool is_regular_file_no_link(const std::filesystem::path& path);

// ".kivo-download-<pid>-<nanoseconds>.part".
[[nodiscard]] std::string staged_download_name(long pid, std::uint64_t nanoseconds);

// What a save asks of the system; tests replace single steps to make them fail.
struct SaveSystem {
    std::function<platform::OsResult<std::size_t>(const platform::File&, std::span<const std::byte>)> write_some
        = platform::write_some;
    std::function<platform::OsResult<void>(const platform::File&)> flush
        = [](const platform::File& file) { return file.sync(); };
    std::function<platform::OsResult<void>(const platform::DirectoryHandle&, std::string_view, std::string_view)> move
        = platform::rename_in;
    std::function<platform::OsResult<void>(const platform::DirectoryHandle&)> sync_folder
        = [](const platform::DirectoryHandle& folder) { return platform::sync_directory(folder); };
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    long pid = 0; // 0: this process
};

// Stores the bytes at the destination so that it keeps its old content or gets all the new
// bytes: staged beside it under a new name, flushed, checked again and moved over it. Answers
// "Cannot save at this location" or "Cannot save file" only; no staged file is left behind, and
// the staged files of saves into the folder whose process has ended are removed.
[[nodiscard]] Status save_to_destination(const std::filesystem::path& destination, std::span<const std::byte> bytes,
    AllowedExtensions allowed, const SaveSystem& system = {});

} // namespace kivo::media
