/*
 * Supplies the process id range, liveness checks built on it, and the running executable's path.
 * checked_pid accepts ids from 1 up to one below the limit: with a limit of 32768, 32767 passes
 * and 32768 does not.
 */
#include "platform/process.h"

#include "platform/posix/proc_entries.h"
#include "platform/process_control.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace kivo::platform {

std::uint64_t process_id_limit()
{
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::uint64_t value = 0;
    // A missing, unreadable or zero pid_max falls back to the constant below.
    if (in >> value && value > 0)
        return value;
    return 4194304; // the kernel's upper bound for pid_max on 64-bit systems
}

std::uint32_t current_process_id()
{
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<ProcessId> checked_pid(std::uint64_t pid)
{
    return checked_pid(pid, process_id_limit());
}

std::optional<ProcessId> checked_pid(std::uint64_t pid, std::uint64_t limit)
{
    if (pid == 0 || pid >= limit)
        return std::nullopt;
    return ProcessId(static_cast<std::uint32_t>(pid));
}

bool is_process_alive(std::uint64_t pid)
{
    // The limit is read once so that the range check and the probe use the same value.
    const auto limit = process_id_limit();
    const auto checked = checked_pid(pid, limit);
    return checked && probe_process_below(*checked, limit) == ProcessPresence::Running;
}

OsResult<std::filesystem::path> current_executable()
{
    auto target = posix::read_link_text("/proc/self/exe");
    if (!target)
        return std::unexpected(target.error());
    return std::filesystem::path(std::move(*target));
}

} // namespace kivo::platform
