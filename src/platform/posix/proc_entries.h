#pragma once

#include "platform/os_error.h"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivo::platform::posix {

// The target of a link, however long: readlink neither terminates its buffer nor says that it
// truncated, so the buffer grows until the answer leaves room to spare.
[[nodiscard]] inline OsResult<std::string> read_link_text(const std::string& path)
{
    std::vector<char> buffer(256);
    for (;;) {
        const auto length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return os_fail_last();
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        if (buffer.size() >= (std::size_t { 1 } << 20))
            return os_fail(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace kivo::platform::posix
