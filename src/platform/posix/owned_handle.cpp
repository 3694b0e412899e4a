/*
 * Wraps POSIX descriptors in the move-only OwnedHandle, which closes what it holds on reset,
 * reassignment and destruction, and builds pipes and output files on top of it. adopt is the entry
 * point for raw descriptors: it takes ownership even when it fails, marks them close-on-exec, and
 * moves any at 0, 1 or 2 to 3 or above.
 */
#include "platform/owned_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kivo::platform {

namespace {

// The lowest number a handle of ours may take.
constexpr int kFirstFreeHandle = 3;

} // namespace

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept
{
    if (this != &other) {
        reset();
        // reset closes the old descriptor before the other's is taken; release leaves the other
        // handle empty so it closes nothing.
        m_handle = other.release();
    }
    return *this;
}

OwnedHandle::~OwnedHandle()
{
    reset();
}

NativeHandle OwnedHandle::release()
{
    return std::exchange(m_handle, kNoHandle);
}

void OwnedHandle::reset()
{
    if (m_handle != kNoHandle)
        ::close(m_handle);
    m_handle = kNoHandle;
}

OsResult<OwnedHandle> OwnedHandle::adopt(NativeHandle handle)
{
    if (handle < 0)
        return os_fail(EBADF);
    if (handle >= kFirstFreeHandle) {
        const int flags = ::fcntl(handle, F_GETFD);
        if (flags < 0 || ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC) != 0) {
            const int error = errno;
            ::close(handle);
            return os_fail(error);
        }
        return OwnedHandle(handle);
    }
    // A low descriptor is duplicated upward and the original is closed either way; errno is saved
    // first because close could overwrite it.
    const int moved = ::fcntl(handle, F_DUPFD_CLOEXEC, kFirstFreeHandle);
    const int error = errno;
    ::close(handle);
    if (moved < 0)
        return os_fail(error);
    return OwnedHandle(moved);
}

OsResult<OwnedHandle> OwnedHandle::duplicate() const
{
    const int copy = ::fcntl(m_handle, F_DUPFD_CLOEXEC, kFirstFreeHandle);
    if (copy < 0)
        return os_fail_last();
    return OwnedHandle(copy);
}

OsResult<Pipe> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return os_fail_last();
    // Both ends are adopted before either result is checked, so a failure on one still leaves the
    // other owned and closed on return.
    auto read_end = OwnedHandle::adopt(ends[0]);
    auto write_end = OwnedHandle::adopt(ends[1]);
    if (!read_end)
        return std::unexpected(read_end.error());
    if (!write_end)
        return std::unexpected(write_end.error());
    return Pipe { .read_end = std::move(*read_end), .write_end = std::move(*write_end) };
}

OsResult<OwnedHandle> open_truncated_output_file(const std::filesystem::path& path, unsigned mode)
{
    // No O_TRUNC here: a file is emptied only once it is known to be a regular file.
    const int fd
        = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return os_fail_last();
    // The open used O_NONBLOCK so a FIFO cannot make it wait, and O_NOFOLLOW so a symlink as the
    // last component fails; from here on, any failed step closes the file as handle is destroyed.
    auto handle = OwnedHandle::adopt(fd);
    if (!handle)
        return handle;
    struct stat st { };
    if (::fstat(handle->native(), &st) != 0)
        return os_fail_last();
    if (!S_ISREG(st.st_mode))
        return os_fail(EINVAL);
    // Whoever writes through this handle later (a child) expects ordinary blocking writes.
    const int flags = ::fcntl(handle->native(), F_GETFL);
    if (flags < 0 || ::fcntl(handle->native(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return os_fail_last();
    if (::ftruncate(handle->native(), 0) != 0)
        return os_fail_last();
    return handle;
}

} // namespace kivo::platform
