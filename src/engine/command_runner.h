#pragma once

#include "platform/owned_handle.h"
#include "platform/pipe_drain.h"
#include "platform/process_spawn.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine {

inline constexpr std::string_view kCommandTimedOut = "command timed out";
inline constexpr std::string_view kStdoutReaderFailed = "stdout reader failed";
inline constexpr std::string_view kStderrReaderFailed = "stderr reader failed";

// How often the runner asks whether the child has ended.
inline constexpr std::chrono::milliseconds kCommandPollInterval { 10 };
// How long the readers may go on after the child was reaped: a process the child started may
// hold the pipes open for ever, and a panel that leaves its server running is the normal case.
inline constexpr std::chrono::milliseconds kReaderGrace { 500 };
// The most that is kept of each stream; the rest is read and dropped so the child never blocks.
inline constexpr std::size_t kCaptureCap = std::size_t { 1 } << 20;

// A completed run. (The fields cannot be called stdout and stderr: <cstdio> makes those macros.)
struct CommandOutput {
    // The exit code, or 128 + the signal number for a child ended by a signal.
    std::uint32_t status = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// The body of a reader thread: reads the pipe (nothing at all when there is none) until end of
// file or until `stop` is raised, keeping at most `cap` bytes. A read error drops the bytes.
[[nodiscard]] platform::OsResult<std::string> drain_child_pipe(
    std::optional<platform::OwnedHandle> pipe, const platform::StopSignal& stop, std::size_t cap);

struct RunnerSettings {
    std::chrono::milliseconds poll_interval = kCommandPollInterval;
    std::chrono::milliseconds reader_grace = kReaderGrace;
    std::size_t capture_cap = kCaptureCap;
    // Seams for the failures a real child cannot be made to produce.
    std::function<platform::OsResult<std::string>(
        std::optional<platform::OwnedHandle>, const platform::StopSignal&, std::size_t)>
        drain = drain_child_pipe;
    std::function<platform::OsResult<std::optional<platform::ExitStatus>>(platform::ChildProcess&)> ask_exit
        = [](platform::ChildProcess& child) { return child.try_wait(); };
};

// Runs the prepared command with its standard output and standard error captured through new
// pipes (everything else, standard input included, stays as the caller set it) and ends it once
// `limit_seconds` whole seconds have passed. Fails with the operating-system text of the start
// or of the exit question, a reader's error, "stdout reader failed", "stderr reader failed" or
// "command timed out" (all output discarded). A child whose exit question failed is handed to a
// reaper thread.
[[nodiscard]] Result<CommandOutput> run_command_with_timeout(
    platform::SpawnOptions command, std::uint64_t limit_seconds, const RunnerSettings& settings = {});

} // namespace kivo::engine
