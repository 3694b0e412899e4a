#pragma once

#include "platform/os_error.h"

#include <string>

namespace kivo::platform {

// Hands a URL or path to the desktop's default handler (xdg-open), without a shell and without
// waiting for it.
[[nodiscard]] OsResult<void> open_with_default_handler(const std::string& target);

}  // namespace kivo::platform
