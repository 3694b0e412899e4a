#pragma once

#include "platform/files.h"
#include "platform/os_error.h"
#include "support/result.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::platform {

// --- Writing ---------------------------------------------------------------------------------

// The step of a durable write that failed: making the file, putting its bytes on disk, or
// moving it into place.
enum class WriteStep { Create, Persist, Install };

// What a failed step is called in the error text; one text for every step is the common case.
struct WriteLabels {
    WriteLabels(std::string_view every_step)
        : create(every_step)
        , persist(every_step)
        , install(every_step)
    {
    }
    WriteLabels(const char* every_step)
        : WriteLabels(std::string_view(every_step))
    {
    }
    WriteLabels(std::string_view create_label, std::string_view persist_label, std::string_view install_label)
        : create(create_label)
        , persist(persist_label)
        , install(install_label)
    {
    }

    std::string_view create;
    std::string_view persist;
    std::string_view install;
};

struct WriteError {
    WriteStep step = WriteStep::Create;
    OsError error;

    // The step's label + ": " + the OS error text.
    [[nodiscard]] std::string text(const WriteLabels& labels) const;
};

template <class T> using WriteResult = std::expected<T, WriteError>;

// Writes every byte and flushes the file to disk.
[[nodiscard]] OsResult<void> write_and_sync(const File& file, std::span<const char> bytes);

// Creates `path` as a new file (never an existing one, never through a link), writes the bytes
// and flushes them to disk. A file that was created stays when a later step fails.
[[nodiscard]] WriteResult<void> create_file_durably(
    const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// The staged name write_file_atomically uses unless told another: "<name>.<pid>.tmp" beside the target.
[[nodiscard]] std::filesystem::path default_staged_path(const std::filesystem::path& target);

// Replaces `path` in one step with a file holding exactly `bytes`: stages them in a new file of
// the same folder (`staged`, or default_staged_path), writes and flushes it, renames it over the
// target and flushes the folder, so that after a crash the target is either the old file or the
// new one, whole. The staged file is created 0600. Failure: the failed step's label + ": " + the
// OS error text; a staged file this call created is removed again.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
    const WriteLabels& label, const std::filesystem::path& staged = {});

// Moves the fully written staged file over the target in one step (same file system only) and
// makes the move durable. Failure: label + ": " + the OS error text; the staged file then stays
// where it is and removing it is the caller's business.
[[nodiscard]] Status replace_file_atomically(
    const std::filesystem::path& staged, const std::filesystem::path& target, std::string_view label);

// --- Reading ---------------------------------------------------------------------------------

// Where a bounded read stopped. The steps marked "os" carry the OS error.
enum class ReadFault {
    NoFolder, // the path has no folder to examine
    InspectFolder, // os
    FolderNotDirectory,
    Inspect, // os
    NotRegular,
    TooLarge, // by its size before opening, or by what was read
    Open, // os
    InspectOpened, // os
    OpenedNotBounded, // what was opened is no regular file within the limit
    Read, // os
    NotUtf8,
    Recheck, // os
    ChangedWhileReading, // no regular file any more when examined afterwards
};

struct ReadError {
    ReadFault fault = ReadFault::Open;
    std::optional<OsError> error;

    [[nodiscard]] bool is_not_found() const { return error && error->is_not_found(); }
};

template <class T> using ReadResult = std::expected<T, ReadError>;

struct BoundedRead {
    std::size_t limit = 0;
    // The folder must be a real directory (examined without following a link).
    bool check_folder = false;
    bool require_utf8 = false;
    // The path must still be a regular file when examined again after reading.
    bool recheck = false;
    // Points where a test can change the file between the steps.
    std::function<void()> before_open = {};
    std::function<void()> after_read = {};
};

// Reads one small file that may come from another program: a regular file (not examined
// through a link) of at most `limit` bytes before and after opening and while reading (never
// more than one byte past the limit is read). It is opened without following a link and
// without blocking, so a FIFO put in its place cannot hang the caller.
[[nodiscard]] ReadResult<std::string> read_bounded_regular_file(
    const std::filesystem::path& path, const BoundedRead& options);

} // namespace kivo::platform
