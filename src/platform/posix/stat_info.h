#pragma once

#include "platform/files.h"

#include <sys/stat.h>

namespace kivo::platform::posix {

// The kind, size, modification time and identity of a stat(2) answer.
[[nodiscard]] FileInfo info_from_stat(const struct stat& st);

}  // namespace kivo::platform::posix
