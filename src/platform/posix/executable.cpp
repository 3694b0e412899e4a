/*
 * Finds the running program's path by reading the /proc/self/exe link, and tests whether a path
 * names an executable regular file.
 */
#include "platform/executable.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

OsResult<std::filesystem::path> locate_current_executable()
{
    std::string buffer(256, '\0');
    for (;;) {
        // readlink writes no terminating null; it returns the number of bytes it stored.
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return os_fail_last();
        // A full buffer may mean a cut-off path: try again with more room.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        // The buffer doubles, 256, 512, 1024 and so on, until the path fits with at least one byte
        // to spare.
        buffer.resize(buffer.size() * 2);
    }
}

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat st {};
    // stat follows links. Any execute bit, for owner, group or others, counts, whichever of them
    // applies to the caller.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

} // namespace kivo::platform
