/*
 * Writes, replaces and reads whole files so that a crash or a concurrent change cannot leave a
 * partial or unexpected result. An atomic write goes through a staged file: it is created
 * exclusively with mode 0600, written and fsynced, renamed over the target, and then the target's
 * folder is synced. A failure at any of these steps removes the staged file and reports which step
 * failed. The bounded read checks the path without following links, opens it and checks the opened
 * file again, reads at most one byte past the limit, and can recheck the path afterwards. Optional
 * hooks run between these steps.
 */
#include "platform/durable_file.h"

#include "platform/process.h"
#include "support/utf8.h"

namespace kivo::platform {

namespace {

std::unexpected<WriteError> write_fail(WriteStep step, const OsError& error)
{
    return std::unexpected<WriteError>(WriteError { step, error });
}

std::unexpected<ReadError> read_fail(ReadFault fault, std::optional<OsError> error = std::nullopt)
{
    return std::unexpected<ReadError>(ReadError { fault, error });
}

// The folder a rename in it must be flushed through.
std::filesystem::path folder_of(const std::filesystem::path& target)
{
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The target's folder is synced only after the rename, so that the new name is on disk and not
// just the file's bytes.
[[nodiscard]] OsResult<void> rename_durably(const std::filesystem::path& staged, const std::filesystem::path& target)
{
    KIVO_TRY(rename_replacing(staged, target));
    return sync_directory(folder_of(target));
}

[[nodiscard]] WriteResult<void> stage_and_install(
    const std::filesystem::path& path, std::span<const char> bytes, const std::filesystem::path& staged)
{
    // An empty staged path picks the default name beside the target, which keeps the rename within
    // one folder.
    const std::filesystem::path stage = staged.empty() ? default_staged_path(path) : staged;
    {
        // create_new_file uses O_EXCL, so a leftover staged file with the same name makes this
        // fail at Create rather than being reused.
        auto file = create_new_file(stage, 0600);
        if (!file)
            return write_fail(WriteStep::Create, file.error());
        // The content must be on disk before the name points at it, or a crash can leave an empty target.
        if (auto written = write_and_sync(*file, bytes); !written) {
            // Assigning an empty File closes the descriptor before the staged name is unlinked.
            file = File();
            (void)remove_file(stage);
            return write_fail(WriteStep::Persist, written.error());
        }
    }
    // The inner scope has already closed the staged file. If the install fails, the staged file is
    // removed so that no stray copy stays beside the target.
    if (auto moved = rename_durably(stage, path); !moved) {
        (void)remove_file(stage);
        return write_fail(WriteStep::Install, moved.error());
    }
    return {};
}

// The path less its last component; none for "" and "/". "serve.json" has the empty parent,
// which then cannot be examined.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    std::size_t end = text.size();
    // Trailing slashes are ignored, so "/a/b//c/" is handled as "/a/b//c".
    while (end > 0 && text[end - 1] == '/')
        --end;
    if (end == 0)
        return std::nullopt;
    // For "/a/b//c", the last slash is at index 5. Trimming the run of slashes before it leaves
    // parent_end 4 and the parent "/a/b".
    const auto slash = text.rfind('/', end - 1);
    if (slash == std::string::npos)
        return std::filesystem::path();
    std::size_t parent_end = slash;
    while (parent_end > 0 && text[parent_end - 1] == '/')
        --parent_end;
    // A name directly under the root, such as "/x", has "/" as its parent.
    if (parent_end == 0)
        return std::filesystem::path("/");
    return std::filesystem::path(text.substr(0, parent_end));
}

} // namespace

std::string WriteError::text(const WriteLabels& labels) const
{
    // Any step other than Create and Persist is reported with the install label.
    const std::string_view label = step == WriteStep::Create ? labels.create
        : step == WriteStep::Persist                         ? labels.persist
                                                             : labels.install;
    return std::string(label) + ": " + error.text();
}

OsResult<void> write_and_sync(const File& file, std::span<const char> bytes)
{
    // fsync comes after the whole buffer is written, so success means the bytes have reached the
    // disk.
    KIVO_TRY(file.write_all(bytes));
    return file.sync();
}

// No staged file or rename is used here: the final name is created exclusively with the given mode
// and written in place.
WriteResult<void> create_file_durably(const std::filesystem::path& path, std::string_view bytes, unsigned mode)
{
    auto file = create_new_file(path, mode);
    if (!file)
        return write_fail(WriteStep::Create, file.error());
    if (auto written = write_and_sync(*file, bytes); !written)
        return write_fail(WriteStep::Persist, written.error());
    return {};
}

std::filesystem::path default_staged_path(const std::filesystem::path& target)
{
    // e.g. target "/srv/serve.json" in process 812 gives "/srv/serve.json.812.tmp", so writers in
    // different processes do not share a staged name.
    return folder_of(target) / (target.filename().native() + "." + std::to_string(current_process_id()) + ".tmp");
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, const WriteLabels& label,
    const std::filesystem::path& staged)
{
    if (auto written = stage_and_install(path, bytes, staged); !written)
        return fail(written.error().text(label));
    return {};
}

Status replace_file_atomically(
    const std::filesystem::path& staged, const std::filesystem::path& target, std::string_view label)
{
    // Every failure here is reported as "label: error text".
    const auto failure = [&](const OsError& error) { return fail(std::string(label) + ": " + error.text()); };
    // The content must be on disk before the name points at it, or a crash can leave an empty target.
    if (const auto file = open_for_reading(staged)) {
        if (const auto info = file->info(); info && info->is_regular()) {
            if (auto synced = file->sync(); !synced)
                return failure(synced.error());
        }
    }
    if (auto moved = rename_durably(staged, target); !moved)
        return failure(moved.error());
    return {};
}

ReadResult<std::string> read_bounded_regular_file(const std::filesystem::path& path, const BoundedRead& options)
{
    // With check_folder set, the parent must itself be a directory and not a link to one, because
    // it is examined without following links.
    if (options.check_folder) {
        const auto parent = parent_of(path);
        if (!parent)
            return read_fail(ReadFault::NoFolder);
        const auto folder = examine(*parent, Links::DontFollow);
        if (!folder)
            return read_fail(ReadFault::InspectFolder, folder.error());
        if (!folder->is_directory())
            return read_fail(ReadFault::FolderNotDirectory);
    }

    const auto before = examine(path, Links::DontFollow);
    if (!before)
        return read_fail(ReadFault::Inspect, before.error());
    if (!before->is_regular())
        return read_fail(ReadFault::NotRegular);
    // The size is checked before opening, so an oversized file is refused without being read.
    if (before->size > options.limit)
        return read_fail(ReadFault::TooLarge);

    // The hooks run at fixed points: before_open after the path checks and before the open, and
    // after_read once the file is closed.
    if (options.before_open)
        options.before_open();
    std::string text;
    {
        // Not following a link and not blocking: a FIFO swapped in now opens at once and is refused below.
        const auto file = open_for_reading(path);
        if (!file)
            return read_fail(ReadFault::Open, file.error());
        // The opened descriptor is checked again because the name may have been pointed at another
        // file between the examine and the open.
        const auto opened = file->info();
        if (!opened)
            return read_fail(ReadFault::InspectOpened, opened.error());
        if (!opened->is_regular() || opened->size > options.limit)
            return read_fail(ReadFault::OpenedNotBounded);
        // Reading one byte past the limit shows growth since the size check. For example, with
        // limit 100 up to 101 bytes are read, and getting 101 bytes is reported as TooLarge.
        auto bytes = file->read_up_to(options.limit + 1);
        if (!bytes)
            return read_fail(ReadFault::Read, bytes.error());
        // The UTF-8 check runs before the size check, so a file that is both too large and invalid
        // is reported as NotUtf8.
        if (options.require_utf8 && !support::is_valid_utf8(*bytes))
            return read_fail(ReadFault::NotUtf8);
        if (bytes->size() > options.limit)
            return read_fail(ReadFault::TooLarge);
        text = std::move(*bytes);
    }
    if (options.after_read)
        options.after_read();

    // The recheck confirms only that the name still leads to a regular file; it does not compare
    // device or inode with the first examine.
    if (options.recheck) {
        const auto after = examine(path, Links::DontFollow);
        if (!after)
            return read_fail(ReadFault::Recheck, after.error());
        if (!after->is_regular())
            return read_fail(ReadFault::ChangedWhileReading);
    }
    return text;
}

} // namespace kivo::platform
