#pragma once

#include "platform/os_error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::platform {

namespace posix {
struct FileAccess;
}

enum class Links { Follow, DontFollow };

// Directory: a real directory; Link: a symbolic link; Other: FIFO, socket, device.
enum class FileKind { Regular, Directory, Link, Other };

struct FileInfo {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    std::optional<std::chrono::system_clock::time_point> modified;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The permission bits (st_mode & 07777).
    unsigned permissions = 0;
    // Owned by the effective user of this process.
    bool owned_by_caller = false;

    [[nodiscard]] bool is_regular() const { return kind == FileKind::Regular; }
    [[nodiscard]] bool is_directory() const { return kind == FileKind::Directory; }
    [[nodiscard]] bool is_link() const { return kind == FileKind::Link; }
};

[[nodiscard]] OsResult<FileInfo> examine(const std::filesystem::path& path, Links links);

// An open file descriptor, close-on-exec, closed when the object goes.
class File {
public:
    File() = default;
    File(File&& other) noexcept
        : m_fd(other.release())
    {
    }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] bool is_open() const { return m_fd >= 0; }

    [[nodiscard]] OsResult<FileInfo> info() const;
    // Reads until end of file or until `limit` bytes were read, whichever comes first.
    [[nodiscard]] OsResult<std::string> read_up_to(std::size_t limit) const;
    [[nodiscard]] OsResult<void> write_all(std::span<const char> bytes) const;
    [[nodiscard]] OsResult<void> sync() const;
    // ftruncate(2) to no bytes at all.
    [[nodiscard]] OsResult<void> empty() const;

private:
    // The descriptor stays inside the platform layer: only its implementation adopts or reads one.
    friend struct posix::FileAccess;
    explicit File(int fd)
        : m_fd(fd)
    {
    }
    int release();

    int m_fd = -1;
};

// Opens for reading without following a link at the end and without blocking on a FIFO;
// callers check the kind with info() before they read.
[[nodiscard]] OsResult<File> open_for_reading(const std::filesystem::path& path);

// Opens an existing file for writing, as open_for_reading does for reading.
[[nodiscard]] OsResult<File> open_for_writing(const std::filesystem::path& path);

// Creates a new file (never an existing one, never through a link) for writing.
[[nodiscard]] OsResult<File> create_new_file(const std::filesystem::path& path, unsigned mode = 0600);

// Flushes a folder's entries to disk, so that a rename inside it is durable.
[[nodiscard]] OsResult<void> sync_directory(const std::filesystem::path& path);

// rename(2): replaces an existing target in one step; fails across file systems.
[[nodiscard]] OsResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2): removes a file or a link, never a folder.
[[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& path);

// rmdir(2): removes an empty folder.
[[nodiscard]] OsResult<void> remove_empty_directory(const std::filesystem::path& path);

// Creates the folder and its missing parents; created folders get `mode`. An existing
// directory is fine; anything else in the way is an error (EEXIST / ENOTDIR).
[[nodiscard]] OsResult<void> create_directories(const std::filesystem::path& path, unsigned mode = 0700);

// realpath(3): links followed, "." and ".." resolved.
[[nodiscard]] OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Entry names of a folder, in listing order, without "." and "..".
[[nodiscard]] OsResult<std::vector<std::string>> list_directory_names(const std::filesystem::path& path);

} // namespace kivo::platform
