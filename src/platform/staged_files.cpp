/*
 * Recognises the names of files this program stages and removes those whose writing process is
 * gone. staged_file_writer parses a name into its writer's pid. The probes turn /proc presence
 * into Running, Ended or Unseen. sweep combines both with the entry's type, owner and age to
 * decide what to delete, and the public overloads differ only in how pid_max and the hidden-id
 * check are read.
 */
#include "platform/staged_files.h"

#include "platform/process_control.h"

#include <string>

namespace kivo::platform {

namespace {

// Longer than any process id or 64-bit count; a longer run of digits is no name of ours.
constexpr std::size_t kDigitLimit = 20;

// Consumes one decimal field at the front of `text`; false when there is none.
bool take_digits(std::string_view& text, std::uint64_t* value)
{
    std::size_t length = 0;
    std::uint64_t number = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[length] - '0');
        // Rejects a 21st digit and any digit that would push number * 10 + digit past UINT64_MAX;
        // the test divides so that the check itself cannot overflow.
        if (length == kDigitLimit || number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
        ++length;
    }
    if (length == 0)
        return false;
    // A null value checks the field's form and skips it without keeping the number.
    if (value)
        *value = number;
    text.remove_prefix(length);
    return true;
}

} // namespace

std::optional<std::uint64_t> staged_file_writer(std::string_view name, const StagedFileName& form)
{
    if (!name.starts_with(form.prefix) || !name.ends_with(form.suffix))
        return std::nullopt;
    name.remove_prefix(form.prefix.size());
    std::uint64_t pid = 0;
    if (!take_digits(name, &pid))
        return std::nullopt;
    // For example, with { ".kivo-download-", 1, ".part" }, ".kivo-download-4021-77.part" gives
    // 4021, while ".kivo-download-4021.part" fails at the missing '-'.
    for (unsigned field = 0; field < form.numbers; ++field) {
        if (!name.starts_with('-'))
            return std::nullopt;
        name.remove_prefix(1);
        if (!take_digits(name, nullptr))
            return std::nullopt;
    }
    // Only the suffix may remain, so any text between the last field and the suffix rejects the
    // name.
    if (name != form.suffix)
        return std::nullopt;
    return pid;
}

StageWriter probe_stage_writer(ProcessId pid)
{
    switch (probe_process(pid)) {
    case ProcessPresence::Ended:
        // An absent id counts as ended only where every process is visible.
        return process_ids_may_be_hidden() ? StageWriter::Unseen : StageWriter::Ended;
    case ProcessPresence::Running:
    case ProcessPresence::Unknown:
        break;
    }
    return StageWriter::Running;
}

namespace {

std::size_t sweep(const DirectoryHandle& folder, const StagedFileName& form, std::uint32_t own_pid, std::uint64_t limit,
    const StageWriterProbe& probe)
{
    auto names = folder.list_names();
    if (!names)
        return 0;
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const auto& name : *names) {
        const auto writer = staged_file_writer(name, form);
        if (!writer || *writer == own_pid)
            continue;
        const auto info = folder.examine_entry(name);
        // Another account's stage is its own business, even in a folder both may write.
        if (!info || !info->is_regular() || !info->owned_by_caller)
            continue;
        // An id no process can have has no writer that runs.
        const auto pid = checked_pid(*writer, limit);
        // An id that checked_pid refuses is taken as ended without a probe.
        const StageWriter state = pid ? probe(*pid) : StageWriter::Ended;
        if (state == StageWriter::Running)
            continue;
        // An unseen writer's file goes only once its modification time is known and over 24 hours
        // old. Modified 30 hours ago it is removed; modified 2 hours ago, or with no time at all,
        // it stays.
        if (state == StageWriter::Unseen && !(info->modified && now - *info->modified > kUnseenWriterStageAge))
            continue;
        if (folder.remove_file_entry(name))
            ++removed;
    }
    return removed;
}

} // namespace

std::size_t remove_abandoned_staged_files(
    const DirectoryHandle& folder, const StagedFileName& form, std::uint32_t own_pid, const StageSweepReads& reads)
{
    const std::uint64_t limit = reads.process_id_limit();
    // Read lazily at the first writer that looks ended and then reused, so a sweep with no ended
    // writer never asks.
    std::optional<bool> hidden;
    const StageWriterProbe probe = [&](ProcessId pid) {
        switch (probe_process_below(pid, limit)) {
        case ProcessPresence::Ended:
            if (!hidden)
                hidden = reads.process_ids_may_be_hidden();
            return *hidden ? StageWriter::Unseen : StageWriter::Ended;
        case ProcessPresence::Running:
        case ProcessPresence::Unknown:
            break;
        }
        return StageWriter::Running;
    };
    return sweep(folder, form, own_pid, limit, probe);
}

std::size_t remove_abandoned_staged_files(
    const DirectoryHandle& folder, const StagedFileName& form, std::uint32_t own_pid, const StageWriterProbe& probe)
{
    return sweep(folder, form, own_pid, process_id_limit(), probe);
}

std::size_t remove_abandoned_staged_files(const std::filesystem::path& folder, const StagedFileName& form,
    std::uint32_t own_pid, const StageSweepReads& reads)
{
    const auto opened = DirectoryHandle::open(folder, Links::Follow);
    // A folder that cannot be opened removes nothing.
    return opened ? remove_abandoned_staged_files(*opened, form, own_pid, reads) : 0;
}

} // namespace kivo::platform
