#pragma once

#include "platform/files.h"
#include "platform/os_error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// One pass over a folder's entries, in the order the system lists them, without "." and "..".
class DirectoryListing {
public:
    DirectoryListing(DirectoryListing&& other) noexcept;
    DirectoryListing& operator=(DirectoryListing&& other) noexcept;
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;
    ~DirectoryListing();

    // The next entry name; nullopt at the end; an error when reading the folder fails
    // (the listing cannot go on after that).
    [[nodiscard]] OsResult<std::optional<std::string>> next();

private:
    friend class DirectoryHandle;
    explicit DirectoryListing(void* stream)
        : m_stream(stream)
    {
    }

    void* m_stream = nullptr; // DIR*, kept out of the header
};

// An open folder. Everything done through it names entries relative to this very folder, so a
// folder renamed or replaced by a link after it was opened cannot redirect the work elsewhere.
// Entry names are single components: an empty name, ".", ".." or a name holding "/" fails
// with EINVAL.
class DirectoryHandle {
public:
    DirectoryHandle() = default;
    DirectoryHandle(DirectoryHandle&& other) noexcept = default;
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept = default;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    ~DirectoryHandle() = default;

    // Opens a directory, close-on-exec. With Links::DontFollow a link as the last component
    // fails (ENOTDIR on Linux, ELOOP elsewhere); anything but a directory fails with ENOTDIR.
    [[nodiscard]] static OsResult<DirectoryHandle> open(const std::filesystem::path& path, Links links);

    // Opens the entry `name` of this folder as a directory without following a link.
    [[nodiscard]] OsResult<DirectoryHandle> open_entry(std::string_view name) const;

    [[nodiscard]] bool is_open() const { return m_file.is_open(); }

    // fstat of the open folder: its identity is device and inode.
    [[nodiscard]] OsResult<FileInfo> info() const;

    // Starts a new pass over the entries; each call lists from the beginning.
    [[nodiscard]] OsResult<DirectoryListing> listing() const;

    // Every entry name in listing order.
    [[nodiscard]] OsResult<std::vector<std::string>> list_names() const;

    // Examines the entry `name` without following a link (fstatat, AT_SYMLINK_NOFOLLOW).
    [[nodiscard]] OsResult<FileInfo> examine_entry(std::string_view name) const;

    // mkdirat(name, mode): creates one subfolder; anything already at the name fails (EEXIST).
    [[nodiscard]] OsResult<void> create_directory_entry(std::string_view name, unsigned mode = 0700) const;

    // Creates the file `name` new for writing (O_CREAT | O_EXCL | O_NOFOLLOW): anything already at
    // the name, a link included, fails with EEXIST.
    [[nodiscard]] OsResult<File> create_new_file_entry(std::string_view name, unsigned mode = 0600) const;

    // unlinkat(name, 0): removes a file or a link itself, never a folder.
    [[nodiscard]] OsResult<void> remove_file_entry(std::string_view name) const;

    // unlinkat(name, AT_REMOVEDIR): removes an empty subfolder; a link there fails (ENOTDIR).
    [[nodiscard]] OsResult<void> remove_directory_entry(std::string_view name) const;

private:
    friend struct posix::FileAccess;
    explicit DirectoryHandle(File file)
        : m_file(std::move(file))
    {
    }

    File m_file;
};

} // namespace kivo::platform
