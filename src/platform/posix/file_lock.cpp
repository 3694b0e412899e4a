#include "platform/file_lock.h"

#include "platform/posix/stat_info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace kivo::platform {

OsResult<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path, unsigned mode)
{
    // Non-blocking open: a FIFO put at the name must not stop the caller.
    const int fd = ::open(
        path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0)
        return os_fail_last();
    File file = posix::FileAccess::adopt(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return os_fail_last();
    if (!S_ISREG(info.st_mode))
        return os_fail(EINVAL);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<FileLock> {};
        if (errno != EINTR)
            return os_fail_last();
    }
    return std::optional<FileLock>(FileLock(std::move(file)));
}

} // namespace kivo::platform
