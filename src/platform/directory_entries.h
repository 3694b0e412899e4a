#pragma once

#include "platform/directory_handle.h"
#include "platform/files.h"
#include "platform/os_error.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace kivo::platform {

// Work on the entries of an open folder, named relative to it, so that a folder swapped for a
// link after it was opened cannot send a file elsewhere. Names are single components (EINVAL
// otherwise).

// Creates the entry `name` new (never an existing entry, never through a link) for writing.
[[nodiscard]] OsResult<File> create_new_file_in(const DirectoryHandle& folder, std::string_view name, unsigned mode);

// renameat(2) within the folder: replaces an existing `to` in one step.
// One write(2): the number of bytes taken, which may be fewer than given (or zero).
[[nodiscard]] OsResult<std::size_t> write_some(const File& file, std::span<const std::byte> bytes);

[[nodiscard]] OsResult<void> rename_in(const DirectoryHandle& folder, std::string_view from, std::string_view to);

// Flushes the folder's entries to disk, so that a rename inside it is durable.
[[nodiscard]] OsResult<void> sync_directory(const DirectoryHandle& folder);

// fchmod(2) of an open file.
[[nodiscard]] OsResult<void> set_file_mode(const File& file, unsigned mode);

// mkdir(2) of this one folder, not its parents.
[[nodiscard]] OsResult<void> make_directory(const std::filesystem::path& path, unsigned mode);

} // namespace kivo::platform
