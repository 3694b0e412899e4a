/*
 * Acts on single names inside an already open directory through the *at calls, so a name is looked
 * up in that folder rather than through a full path. Alongside these are plain helpers for writing
 * to a file, changing its mode, flushing a folder and making a directory by path.
 */
#include "platform/directory_entries.h"

#include "platform/posix/stat_info.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

namespace {

// An embedded NUL is refused as well, since c_str() would end the name there.
bool is_single_component(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

} // namespace

OsResult<File> create_new_file_in(const DirectoryHandle& folder, std::string_view name, unsigned mode)
{
    if (!is_single_component(name))
        return os_fail(EINVAL);
    const std::string entry(name);
    // With O_EXCL and O_NOFOLLOW, creation fails if anything already has the name, even a dangling
    // link. An existing file is therefore never truncated or reached through a link.
    const int fd = ::openat(posix::FileAccess::native(folder), entry.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0)
        return os_fail_last();
    return posix::FileAccess::adopt(fd);
}

OsResult<std::size_t> write_some(const File& file, std::span<const std::byte> bytes)
{
    // May write fewer bytes than given; the count says how many were taken.
    const ssize_t wrote = ::write(posix::FileAccess::native(file), bytes.data(), bytes.size());
    if (wrote < 0)
        return os_fail_last();
    return static_cast<std::size_t>(wrote);
}

OsResult<void> rename_in(const DirectoryHandle& folder, std::string_view from, std::string_view to)
{
    if (!is_single_component(from) || !is_single_component(to))
        return os_fail(EINVAL);
    const std::string source(from);
    const std::string target(to);
    // Both names resolve in the same folder, so the rename never leaves it; an existing target is
    // replaced as rename() does.
    if (::renameat(posix::FileAccess::native(folder), source.c_str(), posix::FileAccess::native(folder), target.c_str())
        != 0)
        return os_fail_last();
    return {};
}

OsResult<void> sync_directory(const DirectoryHandle& folder)
{
    // Flushing the folder itself is what makes earlier creates and renames in it durable.
    if (::fsync(posix::FileAccess::native(folder)) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> set_file_mode(const File& file, unsigned mode)
{
    if (::fchmod(posix::FileAccess::native(file), static_cast<mode_t>(mode)) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> make_directory(const std::filesystem::path& path, unsigned mode)
{
    // Unlike the calls above, this takes a full path; the mode is subject to the umask.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return os_fail_last();
    return {};
}

} // namespace kivo::platform
