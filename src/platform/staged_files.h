#pragma once

#include "platform/directory_handle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::platform {

// The form of a name this program gives a file it stages before moving it into place: `prefix`,
// the writing process's id, then `numbers` more decimal fields, each after a '-', then `suffix`.
// ".kivo-download-<pid>-<ns>.part" is { ".kivo-download-", 1, ".part" }.
struct StagedFileName {
    std::string_view prefix;
    unsigned numbers = 1;
    std::string_view suffix;
};

// The writer's process id when `name` has the form, else nothing.
[[nodiscard]] std::optional<std::uint64_t> staged_file_writer(std::string_view name, const StagedFileName& form);

// Removes the regular files of the folder whose names have the form and whose writer, other than
// `own_pid`, has ended: what a killed save or install left behind. A writer whose state cannot
// be read counts as running. Links and anything but a regular file stay, never followed. Best
// effort, since the sweep must not fail the work that runs it: the number of files removed.
std::size_t remove_abandoned_staged_files(
    const DirectoryHandle& folder, const StagedFileName& form, std::uint32_t own_pid);

} // namespace kivo::platform
