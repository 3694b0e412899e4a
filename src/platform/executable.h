#pragma once

#include "platform/os_error.h"

#include <filesystem>

namespace kivo::platform {

// The running executable's own path (/proc/self/exe), or why it could not be read.
[[nodiscard]] OsResult<std::filesystem::path> locate_current_executable();

// True when the path, links followed, is a regular file with at least one execute bit.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

} // namespace kivo::platform
