#pragma once

#include "platform/os_error.h"

#include <span>
#include <string>

namespace kivo::platform {

// Replaces this process with a fresh start of its own executable, given these arguments
// (argv[0] first; none gives the executable's path). Buffered C output is flushed first. It
// returns only when that failed, with the OS error.
[[nodiscard]] OsError restart_own_executable(std::span<const std::string> arguments);

} // namespace kivo::platform
