#pragma once

#include "platform/os_error.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::platform {

// A process id as the system hands it out. It names a process only for as long as that process
// exists: acting on one later goes through a handle (process_control.h, process_spawn.h).
class ProcessId {
public:
    constexpr ProcessId() = default;
    constexpr explicit ProcessId(std::uint32_t value)
        : m_value(value)
    {
    }

    [[nodiscard]] constexpr std::uint32_t value() const { return m_value; }
    [[nodiscard]] std::string text() const { return std::to_string(m_value); }
    friend constexpr auto operator<=>(ProcessId, ProcessId) = default;

private:
    std::uint32_t m_value = 0;
};

// This process's own id as a plain number (it is used in file names and records).
[[nodiscard]] std::uint32_t current_process_id();

// A pid taken from a file is usable only inside the platform's range: never 0, never negative
// once converted (kill(-1) as root signals everything), never above pid_max.
[[nodiscard]] std::optional<ProcessId> checked_pid(std::uint64_t pid);
// The same against a pid_max read once (process_id_limit) for many ids.
[[nodiscard]] std::optional<ProcessId> checked_pid(std::uint64_t pid, std::uint64_t limit);

// The system's pid_max: every process id is below it. Read anew at each call.
[[nodiscard]] std::uint64_t process_id_limit();

// True while a process with this id has a thread that runs (its leader's may have exited); a
// zombie has ended. Never fails: access denied answers false, as for a process that does not exist.
[[nodiscard]] bool is_process_alive(std::uint64_t pid);

// The running executable's own path (/proc/self/exe), or why it cannot be told.
[[nodiscard]] OsResult<std::filesystem::path> current_executable();

} // namespace kivo::platform
