/*
 * Filesystem steps meant to survive a crash or a race: making a private temporary folder, changing
 * permissions, reading a file in pieces, and putting a folder or symbolic link under its final
 * name. Each install prepares the entry beside its target, renames it over the target, then syncs
 * the target's folder so that the new name itself reaches the disk. Any failure becomes a Status
 * whose text starts with the caller's label. The read helper loops until end of file and hands
 * each piece to a callback.
 */
#include "platform/durable_entries.h"

#include "platform/files.h"
#include "platform/posix/proc_entries.h"
#include "platform/posix/stat_info.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivo::platform {

namespace {

// Builds the text "label: error text" that every failing step below returns.
Status fail_with(std::string_view label, const OsError& error)
{
    return fail(std::string(label) + ": " + error.text());
}

std::filesystem::path folder_of(const std::filesystem::path& entry)
{
    // A bare name such as "x" has no parent, so "." stands for the working folder that holds it.
    return entry.has_parent_path() ? entry.parent_path() : std::filesystem::path(".");
}

} // namespace

OsResult<std::filesystem::path> create_private_folder(const std::filesystem::path& parent, std::string_view prefix)
{
    // mkdtemp replaces the six trailing X's in place, so this buffer becomes the created path;
    // e.g. prefix "job-" under "/tmp" is "/tmp/job-XXXXXX" before the call.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(pattern.data()))
        return os_fail_last();
    return std::filesystem::path(pattern);
}

OsResult<void> set_permissions(const std::filesystem::path& path, unsigned mode)
{
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return os_fail_last();
    return {};
}

OsResult<void> read_in_pieces(
    const File& file, std::size_t piece, const std::function<void(std::span<const char>)>& consume)
{
    // One buffer of size piece is reused for every read; with piece zero, read returns 0 at once
    // and the loop ends as though the file were empty.
    std::vector<char> buffer(piece);
    for (;;) {
        const ssize_t got = ::read(posix::FileAccess::native(file), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error ends the loop.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return os_fail_last();
        if (got == 0)
            return {};
        // The span points into the reused buffer, so it is valid only during this callback.
        consume(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
    }
}

Status move_folder_into_place(
    const std::filesystem::path& folder, const std::filesystem::path& target, unsigned mode, std::string_view label)
{
    // Permissions are set before the rename, so the folder never appears under its target name
    // with its original mode.
    if (auto given = set_permissions(folder, mode); !given)
        return fail_with(label, given.error());
    if (auto moved = rename_replacing(folder, target); !moved)
        return fail_with(label, moved.error());
    // Flushing the target's parent folder makes the rename itself durable, not only the folder's
    // contents.
    if (auto synced = sync_directory(folder_of(target)); !synced)
        return fail_with(label, synced.error());
    return {};
}

Status replace_link_atomically(
    const std::filesystem::path& link, const std::filesystem::path& target, std::string_view label)
{
    const auto folder = folder_of(link);
    // Staged names are hidden and carry this process id and an attempt number; e.g. link "current"
    // in process 412 gives ".current-412-0", then "-1", up to "-31".
    const std::string stem = "." + link.filename().native() + "-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 32; ++attempt) {
        const auto staged = folder / (stem + std::to_string(attempt));
        // symlink fails with EEXIST when the name already exists, so a leftover or concurrent
        // staged name just moves on to the next attempt number.
        if (::symlink(target.c_str(), staged.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return fail_with(label, OsError::last());
        }
        // rename swaps the old link for the new one in one step, so readers see either the old
        // target or the new one. A failed rename removes the staged link.
        if (auto moved = rename_replacing(staged, link); !moved) {
            (void)remove_file(staged);
            return fail_with(label, moved.error());
        }
        if (auto synced = sync_directory(folder); !synced)
            return fail_with(label, synced.error());
        return {};
    }
    // Reached only after all 32 staged names existed.
    return fail(std::string(label) + ": every staged name is taken");
}

OsResult<std::filesystem::path> read_link(const std::filesystem::path& link)
{
    KIVO_ASSIGN_OR_RETURN(auto target, posix::read_link_text(link.native()));
    return std::filesystem::path(std::move(target));
}

} // namespace kivo::platform
