#pragma once

#include "platform/files.h"
#include "platform/os_error.h"
#include "support/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace kivo::platform {

// Folders and links that replace others in one step, beside the atomic file writer
// (durable_file.h): whoever looks sees the old entry or the new one, never none.

// mkdtemp(3): a new folder "<prefix>XXXXXX" inside `parent`, mode 0700, so that nobody else can
// put anything in it while it is filled.
[[nodiscard]] OsResult<std::filesystem::path> create_private_folder(
    const std::filesystem::path& parent, std::string_view prefix);

// Gives a fully written folder `mode`, moves it to `target` by one rename (same file system;
// an empty folder at `target` is replaced, anything else fails) and flushes the folder it now
// lies in. Failure: label + ": " + the OS error text; the folder then stays where it was.
[[nodiscard]] Status move_folder_into_place(
    const std::filesystem::path& folder, const std::filesystem::path& target, unsigned mode, std::string_view label);

// Points the link `link` at `target`: a new link is made under a staged name in the same
// folder and renamed over the old one, and the folder is flushed. A link that did not exist is
// created the same way. Failure: label + ": " + the OS error text, with nothing left staged.
[[nodiscard]] Status replace_link_atomically(
    const std::filesystem::path& link, const std::filesystem::path& target, std::string_view label);

// readlink(2) of the link itself.
[[nodiscard]] OsResult<std::filesystem::path> read_link(const std::filesystem::path& link);

// chmod(2): the exact permission bits, whatever the umask made of them. A folder made with
// make_directory and a file's set_file_mode (directory_entries.h) are the other two.
[[nodiscard]] OsResult<void> set_permissions(const std::filesystem::path& path, unsigned mode);

// Reads the file from where it stands to its end, handing each piece (at most `piece` bytes) on.
[[nodiscard]] OsResult<void> read_in_pieces(
    const File& file, std::size_t piece, const std::function<void(std::span<const char>)>& consume);

} // namespace kivo::platform
