#include "platform/file_lock.h"

#include "platform/posix/stat_info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace kivo::platform {

OsResult<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path, unsigned mode)
{
    // A holder may remove a lock file it made; a lock on the removed file would lock out no one,
    // so the lock counts only while the name still leads to the file locked. Bounded: each retry
    // needs another holder to have removed the file meanwhile.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Non-blocking open: a FIFO put at the name must not stop the caller.
        const int fd = ::open(
            path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
        if (fd < 0)
            return os_fail_last();
        File file = posix::FileAccess::adopt(fd);
        struct stat opened { };
        if (::fstat(fd, &opened) != 0)
            return os_fail_last();
        if (!S_ISREG(opened.st_mode))
            return os_fail(EINVAL);
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
        if (locked != 0)
            return errno == EWOULDBLOCK ? OsResult<std::optional<FileLock>>(std::nullopt) : os_fail_last();
        struct stat named { };
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            return std::optional<FileLock>(FileLock(std::move(file)));
    }
    return std::optional<FileLock> {};
}

} // namespace kivo::platform
