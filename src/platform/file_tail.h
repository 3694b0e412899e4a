#pragma once

#include "platform/os_error.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace kivo::platform {

struct FileTail {
    std::string bytes;
    // False when the file was longer than the limit and only its end was read.
    bool whole = true;
};

// The last `limit` bytes of a regular file. A link in its place is not followed and a FIFO never
// blocks the caller: anything but a regular file fails (EINVAL when it opened but is not one).
[[nodiscard]] OsResult<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t limit);

} // namespace kivo::platform
