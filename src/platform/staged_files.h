#pragma once

#include "platform/directory_handle.h"
#include "platform/process.h"
#include "platform/process_control.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// What the sweep can tell of a stage's writer. Unseen: no process of that id is visible here, but
// this process may not see every process (/proc mounted with hidepid, or this process inside a
// pid namespace below another one), so the writer may still run.
enum class StageWriter { Running, Ended, Unseen };
using StageWriterProbe = std::function<StageWriter(ProcessId)>;

// The system's answer: probe_process, with Unknown as Running and Ended as Unseen where ids may be hidden.
[[nodiscard]] StageWriter probe_stage_writer(ProcessId pid);

// What a sweep reads of the system, once for all its stages: pid_max, and (at the first writer
// that looks ended) whether ids may be hidden. Only the writers themselves are probed one by one.
struct StageSweepReads {
    std::function<std::uint64_t()> process_id_limit = platform::process_id_limit;
    std::function<bool()> process_ids_may_be_hidden = platform::process_ids_may_be_hidden;
};

// A stage whose writer is unseen is taken for abandoned once it has not changed for this long;
// no guarded write of this program takes a day.
inline constexpr std::chrono::hours kUnseenWriterStageAge { 24 };

// Removes what a killed save or install of this account left in the folder: the regular files
// (links and anything else stay, never followed) owned by this process's user whose names have
// the form and whose writer, other than `own_pid`, has ended, or is unseen and the file older than
// kUnseenWriterStageAge. A writer whose state cannot be read counts as running. Best effort,
// since the sweep must not fail the work that runs it: the number of files removed.
std::size_t remove_abandoned_staged_files(const DirectoryHandle& folder, const StagedFileName& form,
    std::uint32_t own_pid, const StageSweepReads& reads = {});
// The same with the writers' states given by `probe`.
std::size_t remove_abandoned_staged_files(
    const DirectoryHandle& folder, const StagedFileName& form, std::uint32_t own_pid, const StageWriterProbe& probe);
// The same in the folder at `path` (a link to a folder followed, as the writer that stages there follows it).
std::size_t remove_abandoned_staged_files(const std::filesystem::path& folder, const StagedFileName& form,
    std::uint32_t own_pid, const StageSweepReads& reads = {});

} // namespace kivo::platform
