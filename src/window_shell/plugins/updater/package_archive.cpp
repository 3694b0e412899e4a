/*
 * Unpacks a zip through libarchive into a destination folder, from a file or from memory; both
 * entry points open a reader and share one loop. Each entry is checked for a safe name, for being
 * a plain file or folder, for being a duplicate, and against the entry and byte caps before
 * anything is written. Parent folders are made on demand and remembered so each is made once.
 * Files are streamed in 64 KiB chunks, given an explicit mode and synced. At the end every folder
 * gets mode 0755, and every folder that received an entry is flushed once.
 */
#include "window_shell/plugins/updater/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/directory_entries.h"
#include "platform/durable_entries.h"
#include "platform/files.h"

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

namespace kivo::window_shell::updater {

namespace {

namespace fs = std::filesystem;

// Frees the reader on every return path of the callers.
struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string os_text(const char* step, const platform::OsError& error)
{
    return std::string(step) + ": " + error.text();
}

// EEXIST is accepted only when the existing path is a directory itself, not a file and not a link
// to one.
Status make_directory(const fs::path& path)
{
    const auto made = platform::make_directory(path, 0755);
    if (made || made.error().code == EEXIST) {
        const auto info = platform::examine(path, platform::Links::DontFollow);
        if (!info || !info->is_directory())
            return fail("update package holds a file where a folder belongs");
        return {};
    }
    return fail(os_text("create update folder", made.error()));
}

// Every folder on the way to the entry, made under the destination one by one.
Status make_parents(const fs::path& destination, const fs::path& relative, std::set<fs::path>& folders)
{
    // Walks every component but the last. "a/b/c.txt" makes dest/a, then dest/a/b. The set skips
    // folders already made by earlier entries.
    fs::path at = destination;
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        at /= *part;
        if (folders.insert(at).second)
            KIVO_TRY(make_directory(at));
    }
    return {};
}

Status sync_path(const fs::path& path)
{
    if (auto synced = platform::sync_directory(path); !synced)
        return fail(os_text("flush update folder", synced.error()));
    return {};
}

} // namespace

// Traces: "/x" fails on its first character. "dir/" becomes "dir" and passes. "a//b" fails on the
// empty middle part, and "a/../b" fails on "..".
bool is_safe_entry_name(std::string_view name)
{
    if (name.empty() || name.front() == '/')
        return false;
    if (name.back() == '/')
        name.remove_suffix(1);
    if (name.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (const char c : part)
            if (c == '\\' || c == '\0')
                return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

namespace {

using Reader = std::unique_ptr<archive, ArchiveDeleter>;

// Only the zip format is enabled, so other archive formats fail at reading their headers.
Reader zip_reader()
{
    Reader reader(archive_read_new());
    if (reader)
        archive_read_support_format_zip(reader.get());
    return reader;
}

Status unpack_opened(const Reader& reader, const fs::path& destination, const ArchiveLimits& limits)
{
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    std::set<fs::path> folders;
    std::set<std::string> names;
    std::vector<fs::path> written_folders { destination };
    std::vector<char> buffer(1 << 16);
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        if (next != ARCHIVE_OK)
            return fail("update package is not a readable zip");
        // The count rises before the entry is handled: with the default 4096 the 4096th entry
        // passes and the 4097th fails.
        if (++entries > limits.max_entries)
            return fail("update package holds too many entries");
        const char* raw_name = archive_entry_pathname(entry);
        // A missing pathname becomes the empty string, which the name check rejects.
        const std::string name = raw_name ? raw_name : "";
        if (!is_safe_entry_name(name))
            return fail("update package holds an unsafe path");
        const auto type = archive_entry_filetype(entry);
        // Link entries are refused even when their type reads as a regular file.
        const bool linked = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        if (linked || (type != AE_IFREG && type != AE_IFDIR))
            return fail("update package holds an entry that is not a file or a folder");
        // The trailing slash is dropped so that "a/" and "a" count as the same entry and fail as a
        // duplicate.
        std::string key = name;
        if (key.back() == '/')
            key.pop_back();
        if (!names.insert(key).second)
            return fail("update package holds an entry twice");
        const fs::path relative(key);
        KIVO_TRY(make_parents(destination, relative, folders));
        const fs::path target = destination / relative;
        if (type == AE_IFDIR) {
            if (folders.insert(target).second)
                KIVO_TRY(make_directory(target));
            written_folders.push_back(target);
            continue;
        }
        // The parent is recorded so the folder that gained this file is flushed later.
        written_folders.push_back(target.parent_path());
        // Any execute bit, whether owner, group or other, gives 0755.
        const bool executable = (archive_entry_perm(entry) & 0111) != 0;
        const unsigned mode = executable ? 0755 : 0644;
        auto file = platform::create_new_file(target, mode);
        if (!file)
            return fail(os_text("create update file", file.error()));
        for (;;) {
            const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (got < 0)
                return fail("update package is not a readable zip");
            if (got == 0)
                break;
            // The total counts bytes actually read across all files. With the 1 GiB default,
            // exactly 1 GiB passes; the next byte fails before it is written.
            total += static_cast<std::uint64_t>(got);
            if (total > limits.max_total_bytes)
                return fail("update package unpacks past its size limit");
            if (auto wrote = file->write_all(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
                !wrote)
                return fail(os_text("write update file", wrote.error()));
        }
        // The umask must not decide what the new version may run.
        if (auto given = platform::set_file_mode(*file, mode); !given)
            return fail(os_text("persist update file", given.error()));
        if (auto synced = file->sync(); !synced)
            return fail(os_text("persist update file", synced.error()));
    }
    // Modes are set after all writes, because the umask may have narrowed them when the folders
    // were made.
    for (const auto& folder : folders)
        if (auto given = platform::set_permissions(folder, 0755); !given)
            return fail(os_text("create update folder", given.error()));
    // written_folders starts with the destination. The set keeps a folder listed many times from
    // being flushed more than once. The second loop flushes made folders that hold only
    // subfolders.
    std::set<fs::path> synced;
    for (const auto& folder : written_folders)
        if (synced.insert(folder).second)
            KIVO_TRY(sync_path(folder));
    for (const auto& folder : folders)
        if (synced.insert(folder).second)
            KIVO_TRY(sync_path(folder));
    return {};
}

} // namespace

// libarchive reads the file in blocks of 64 KiB.
Status unpack_update_archive(const fs::path& archive_path, const fs::path& destination, const ArchiveLimits& limits)
{
    const auto reader = zip_reader();
    if (!reader)
        return fail("could not read the update package");
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail("update package is not a readable zip");
    return unpack_opened(reader, destination, limits);
}

// The same reader setup, reading the zip from the given bytes.
Status unpack_update_archive(std::span<const std::byte> zip, const fs::path& destination, const ArchiveLimits& limits)
{
    const auto reader = zip_reader();
    if (!reader)
        return fail("could not read the update package");
    if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK)
        return fail("update package is not a readable zip");
    return unpack_opened(reader, destination, limits);
}

} // namespace kivo::window_shell::updater
