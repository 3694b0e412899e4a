#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace kivo::platform {

[[nodiscard]] std::uint32_t current_process_id();

// A pid taken from a file is usable only inside the platform's range: never 0, never negative
// once converted (kill(-1) as root signals everything), never above pid_max.
[[nodiscard]] std::optional<pid_t> checked_pid(std::uint64_t pid);

// True when a process with this id exists and is not a zombie. Never fails.
[[nodiscard]] bool is_process_alive(std::uint64_t pid);

// The running executable's own path (/proc/self/exe).
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

}  // namespace kivo::platform
