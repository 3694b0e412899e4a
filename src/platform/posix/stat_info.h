#pragma once

#include "platform/directory_handle.h"
#include "platform/files.h"

#include <sys/stat.h>

namespace kivo::platform::posix {

// The kind, size, modification time and identity of a stat(2) answer.
[[nodiscard]] FileInfo info_from_stat(const struct stat& st);

// The descriptor behind a File, for the POSIX implementation.
struct FileAccess {
    [[nodiscard]] static File adopt(int fd) { return File(fd); }
    [[nodiscard]] static int native(const File& file) { return file.m_fd; }
    [[nodiscard]] static int native(const DirectoryHandle& folder) { return native(folder.m_file); }
};

} // namespace kivo::platform::posix
