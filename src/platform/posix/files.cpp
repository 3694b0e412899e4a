/*
 * POSIX versions of the basic file operations. It covers metadata from stat, and a File that owns
 * one descriptor and closes it when destroyed or reassigned. It also provides read, write and sync
 * loops on that descriptor, opening and creating files, and creating, listing, renaming and
 * removing folders. The file opens add O_NOFOLLOW, so a symbolic link at the last component is
 * refused, and O_CLOEXEC, so descriptors do not pass into executed programs. Opening for reading
 * or writing also adds O_NONBLOCK, so a FIFO does not block the caller. The operations that return
 * results report failure as an OS error.
 */
#include "platform/files.h"
#include "platform/posix/stat_info.h"
#include "support/result.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

FileInfo posix::info_from_stat(const struct stat& st)
{
    FileInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = FileKind::Regular;
    else if (S_ISDIR(st.st_mode))
        info.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        info.kind = FileKind::Link;
    else
        info.kind = FileKind::Other;
    // A negative size is stored as 0.
    info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.modified
        = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.device = st.st_dev;
    info.inode = st.st_ino;
    // Only the permission, setuid, setgid and sticky bits are kept; the file type bits are
    // dropped.
    info.permissions = static_cast<unsigned>(st.st_mode & 07777);
    // True when the file's owner is the process's effective user id.
    info.owned_by_caller = st.st_uid == ::geteuid();
    return info;
}

using posix::info_from_stat;

OsResult<FileInfo> examine(const std::filesystem::path& path, Links links)
{
    struct stat st { };
    const int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0)
        return os_fail_last();
    return info_from_stat(st);
}

File& File::operator=(File&& other) noexcept
{
    // Self-assignment does nothing. Otherwise this File closes its own descriptor and takes over
    // the other's, leaving the other at -1.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Gives up ownership: the caller must close the returned descriptor, and this File then closes
// nothing.
int File::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

OsResult<FileInfo> File::info() const
{
    struct stat st { };
    if (::fstat(m_fd, &st) != 0)
        return os_fail_last();
    return info_from_stat(st);
}

OsResult<std::string> File::read_up_to(std::size_t limit) const
{
    std::string bytes;
    char buffer[16384];
    // Stops at end of file or after limit bytes, reading at most 16 KiB at a time; e.g. limit
    // 20000 asks for 16384 bytes and then 3616.
    while (bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        const ssize_t got = ::read(m_fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

OsResult<void> File::write_all(std::span<const char> bytes) const
{
    std::size_t done = 0;
    // write may take fewer bytes than given, so the loop resumes right after the bytes already
    // written.
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        // A write that takes no bytes would repeat for ever.
        if (wrote == 0)
            return os_fail(EIO);
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

OsResult<void> File::sync() const
{
    if (::fsync(m_fd) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> File::empty() const
{
    if (::ftruncate(m_fd, 0) != 0)
        return os_fail_last();
    return {};
}

OsResult<File> open_for_reading(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return os_fail_last();
    return posix::FileAccess::adopt(fd);
}

OsResult<File> open_for_writing(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return os_fail_last();
    return posix::FileAccess::adopt(fd);
}

OsResult<File> create_new_file(const std::filesystem::path& path, unsigned mode)
{
    // With O_CREAT and O_EXCL, the open fails if the name exists in any form, including a dangling
    // link.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0)
        return os_fail_last();
    return posix::FileAccess::adopt(fd);
}

OsResult<void> sync_directory(const std::filesystem::path& path)
{
    // O_DIRECTORY makes the open fail when the path is not a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return os_fail_last();
    const File folder = posix::FileAccess::adopt(fd);
    return folder.sync();
}

OsResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // rename replaces an existing target in a single step.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> remove_file(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> remove_empty_directory(const std::filesystem::path& path)
{
    if (::rmdir(path.c_str()) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> create_directories(const std::filesystem::path& path, unsigned mode)
{
    // An empty path is refused as not found.
    if (path.empty())
        return os_fail(ENOENT);
    struct stat st { };
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return os_fail(ENOTDIR);
    }
    if (errno != ENOENT)
        return os_fail_last();
    const auto parent = path.parent_path();
    // Parents are created first, recursively. For example, "a/b/c" with none of them present
    // creates "a", then "a/b", then "a/b/c", each with the given mode.
    if (!parent.empty() && parent != path) {
        KIVO_TRY(create_directories(parent, mode));
    }
    // EEXIST is accepted because the folder may have been created by someone else between the stat
    // and the mkdir.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return os_fail_last();
    return {};
}

OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path)
{
    // realpath with a null buffer allocates the result, which has to be released with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return os_fail_last();
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

OsResult<std::vector<std::string>> list_directory_names(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return os_fail_last();
    // On success, fdopendir takes over fd and closedir later closes it; on failure, fd is closed
    // here by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return os_fail(code);
    }
    std::vector<std::string> names;
    for (;;) {
        // errno is reset before each readdir because a null return means either the end of the
        // listing (errno still 0) or an error.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int code = errno;
            ::closedir(dir);
            if (code != 0)
                return os_fail(code);
            return names;
        }
        const std::string name = entry->d_name;
        // Names come in readdir order, without "." and "..".
        if (name != "." && name != "..")
            names.push_back(name);
    }
}

} // namespace kivo::platform
