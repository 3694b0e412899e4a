#pragma once

#include "platform/files.h"
#include "platform/os_error.h"

#include <filesystem>
#include <optional>

namespace kivo::platform {

class FileLock;

// Opens the file (created with `mode` when missing; never through a link, never anything but a
// regular file) and locks it without waiting: none when another holder has it.
[[nodiscard]] OsResult<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path, unsigned mode = 0600);

// An exclusive flock(2) on a file, held until the object goes (or the process ends, however).
class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

private:
    friend OsResult<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path, unsigned mode);
    explicit FileLock(File file)
        : m_file(std::move(file))
    {
    }
    File m_file;
};

} // namespace kivo::platform
