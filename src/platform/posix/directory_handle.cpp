/*
 * DirectoryHandle wraps an open directory descriptor and acts on single names inside it through
 * the *at calls, so each call works on the folder that was opened even if its path is later moved.
 * DirectoryListing owns a DIR stream and yields one name per call, skipping "." and "..".
 * list_names drains one fresh listing into a vector. Every method that takes a name refuses a name
 * that is not a single component with EINVAL, before any system call.
 */
#include "platform/directory_handle.h"
#include "platform/posix/stat_info.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

namespace {

// O_NONBLOCK: should a FIFO stand where a folder is expected, opening it must not hang.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

using posix::info_from_stat;

// A name must stay inside the folder: one component, never the folder itself or its parent.
bool is_single_component(std::string_view name)
{
    // An embedded NUL is refused too, since the C string handed to the system would end there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

} // namespace

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : m_stream(other.m_stream)
{
    // The moved-from listing holds null, so its destructor closes nothing and its next() answers
    // EBADF.
    other.m_stream = nullptr;
}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept
{
    // A self-move keeps the stream; otherwise the stream held now is closed first so it is not
    // leaked.
    if (this != &other) {
        if (m_stream)
            ::closedir(static_cast<DIR*>(m_stream));
        m_stream = other.m_stream;
        other.m_stream = nullptr;
    }
    return *this;
}

DirectoryListing::~DirectoryListing()
{
    if (m_stream)
        ::closedir(static_cast<DIR*>(m_stream));
}

OsResult<std::optional<std::string>> DirectoryListing::next()
{
    if (!m_stream)
        return os_fail(EBADF);
    for (;;) {
        // readdir answers null both at the end and on error; only a freshly cleared errno tells
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(static_cast<DIR*>(m_stream));
        if (!entry) {
            if (errno != 0)
                return os_fail_last();
            return std::optional<std::string>();
        }
        const std::string_view name = entry->d_name;
        // "." and ".." are skipped by reading on, so callers see only real entries.
        if (name != "." && name != "..")
            return std::optional<std::string>(std::string(name));
    }
}

OsResult<DirectoryHandle> DirectoryHandle::open(const std::filesystem::path& path, Links links)
{
    // DontFollow makes a symlink as the last part fail instead of opening its target; links
    // earlier in the path are still followed.
    const int flags = kDirectoryOpenFlags | (links == Links::DontFollow ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return os_fail_last();
    return DirectoryHandle(posix::FileAccess::adopt(fd));
}

OsResult<DirectoryHandle> DirectoryHandle::open_entry(std::string_view name) const
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    // Always O_NOFOLLOW, so a link inside the folder is never entered; O_DIRECTORY makes anything
    // but a folder fail.
    const int fd = ::openat(posix::FileAccess::native(m_file), entry.c_str(), kDirectoryOpenFlags | O_NOFOLLOW);
    if (fd < 0)
        return os_fail_last();
    return DirectoryHandle(posix::FileAccess::adopt(fd));
}

OsResult<FileInfo> DirectoryHandle::info() const
{
    struct stat st { };
    // fstat on the descriptor describes the opened folder itself, wherever it now stands.
    if (::fstat(posix::FileAccess::native(m_file), &st) != 0)
        return os_fail_last();
    return info_from_stat(st);
}

OsResult<DirectoryListing> DirectoryHandle::listing() const
{
    // A descriptor of its own: the stream owns it, and each pass starts at the beginning.
    const int fd = ::openat(posix::FileAccess::native(m_file), ".", kDirectoryOpenFlags);
    if (fd < 0)
        return os_fail_last();
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        // errno is saved before close can change it. No stream owns the descriptor yet, so it is
        // closed here.
        const int code = errno;
        ::close(fd);
        return os_fail(code);
    }
    // From here the stream owns the descriptor, and closedir in the listing's destructor releases
    // both.
    return DirectoryListing(stream);
}

OsResult<std::vector<std::string>> DirectoryHandle::list_names() const
{
    // Each call opens a new pass, so the names reflect the folder's contents now.
    auto pass = listing();
    if (!pass)
        return std::unexpected(pass.error());
    std::vector<std::string> names;
    for (;;) {
        auto name = pass->next();
        // A read error partway through discards the names gathered so far.
        if (!name)
            return std::unexpected(name.error());
        // The end of the stream answers the names in the order readdir gave them.
        if (!*name)
            return names;
        names.push_back(std::move(**name));
    }
}

OsResult<FileInfo> DirectoryHandle::examine_entry(std::string_view name) const
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    struct stat st { };
    // AT_SYMLINK_NOFOLLOW describes a link itself, not its target.
    if (::fstatat(posix::FileAccess::native(m_file), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_fail_last();
    return info_from_stat(st);
}

OsResult<void> DirectoryHandle::create_directory_entry(std::string_view name, unsigned mode) const
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    // The new folder's mode is subject to the umask.
    if (::mkdirat(posix::FileAccess::native(m_file), entry.c_str(), static_cast<mode_t>(mode)) != 0)
        return os_fail_last();
    return {};
}

OsResult<File> DirectoryHandle::create_new_file_entry(std::string_view name, unsigned mode) const
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    // O_EXCL with O_NOFOLLOW: nothing that already has the name, file or link, is opened or
    // truncated.
    const int fd = ::openat(posix::FileAccess::native(m_file), entry.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0)
        return os_fail_last();
    return posix::FileAccess::adopt(fd);
}

OsResult<void> DirectoryHandle::remove_file_entry(std::string_view name) const
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    // Flag 0 removes only a non-directory entry; a folder makes the call fail.
    if (::unlinkat(posix::FileAccess::native(m_file), entry.c_str(), 0) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> DirectoryHandle::remove_directory_entry(std::string_view name) const
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    // AT_REMOVEDIR removes only a folder, and only one that is empty.
    if (::unlinkat(posix::FileAccess::native(m_file), entry.c_str(), AT_REMOVEDIR) != 0)
        return os_fail_last();
    return {};
}

} // namespace kivo::platform
