#pragma once

#include "platform/directory_handle.h"
#include "platform/files.h"
#include "platform/os_error.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace kivo::platform {

// Work on the entries of an open folder, named relative to it, so that the folder cannot be
// swapped for a link between the checks and the work. Names are single components (EINVAL
// otherwise, before any system call).

// Creates the entry as a new file for writing: never an existing entry and never through a link
// (O_CREAT|O_EXCL|O_NOFOLLOW). The system applies the umask to `mode`.
[[nodiscard]] OsResult<File> create_new_entry(const DirectoryHandle& folder, std::string_view name, unsigned mode);

// One write(2): the number of bytes taken, which may be fewer than given (or zero).
[[nodiscard]] OsResult<std::size_t> write_some(const File& file, std::span<const std::byte> bytes);

// renameat(2) inside the folder: an entry at `to` (a file, or a link's name, never what the link
// points at) is replaced in one step.
[[nodiscard]] OsResult<void> rename_entry(const DirectoryHandle& folder, std::string_view from, std::string_view to);

// fsync(2) of the folder itself, so that a rename inside it is durable.
[[nodiscard]] OsResult<void> sync_folder(const DirectoryHandle& folder);

} // namespace kivo::platform
