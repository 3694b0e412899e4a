#pragma once

#include "engine/engine_process.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine {

// The legacy engine: one per user, "kivo serve --port N", publishing ~/.kivo/serve.json and
// writing its output to ~/.kivo/serve.log.
inline constexpr std::string_view kLegacyEngineName = "kivo";
inline constexpr std::string_view kSiblingExecutableName = "quilx";
inline constexpr std::string_view kServeDiscoveryName = "serve.json";
inline constexpr std::string_view kServeLogName = "serve.log";
inline constexpr std::uint16_t kPreferredServePort = 8790;
// Only the first this many absolute PATH entries hold engines this program starts or recognises.
inline constexpr std::size_t kPathEngineCandidateLimit = 128;
// serve.log is read from its end; more than this is never read.
inline constexpr std::size_t kServeLogTailLimit = std::size_t { 1 } << 20;
inline constexpr std::size_t kServeLogLines = 40;
// /proc/PID/cmdline is read up to this many bytes.
inline constexpr std::size_t kCommandLineLimit = 65536;

inline constexpr std::string_view kExpectedPidChanged
    = "the running Kivo engine changed; reconnect before restarting it";
inline constexpr std::string_view kDidNotStop = "legacy Kivo engine did not stop within 5 seconds";
inline constexpr std::string_view kChangedWhileRetiring
    = "another Kivo engine started while the old engine was retiring; reconnect and retry";

struct LegacyEngineTimings {
    std::chrono::milliseconds poll_interval { 50 };
    std::chrono::milliseconds stop_deadline { 5000 };
};

// Points where a test replaces one step of the retirement.
struct RetirementSeams {
    // Whether the pid from serve.json still runs.
    std::function<platform::ProcessPresence(platform::ProcessId)> probe = platform::probe_process;
    // Ends the verified engine.
    std::function<platform::OsResult<void>(const platform::ProcessHandle&)> stop
        = [](const platform::ProcessHandle& process) { return process.kill(); };
    // Runs once the engine has ended, before serve.json is looked at again.
    std::function<void()> after_stop = {};
    // Runs after serve.json was read again, just before the file is removed.
    std::function<void()> before_remove = {};
};

// Everything the legacy engine commands read from outside, so that a test can pin it.
struct LegacyEngineOptions {
    platform::Environment environment;
    platform::OsResult<std::filesystem::path> executable = std::unexpected(platform::OsError { ENOENT });
    std::uint16_t preferred_port = kPreferredServePort;
    LegacyEngineTimings timings;
    RetirementSeams seams;
    ReaperStarter start_reaper = start_reaper_thread;
};

// The options of the running program: its environment and its own executable.
[[nodiscard]] LegacyEngineOptions legacy_engine_options(const platform::Environment& environment);

// serve.json in the data directory, or the home's error text.
[[nodiscard]] Result<std::filesystem::path> serve_discovery_path(const platform::Environment& environment);

// Finds an engine, retires the one serve.json names, picks the port, empties the log and starts
// the engine without waiting for it. Answers its process id.
[[nodiscard]] Result<platform::ProcessId> start_serve(const LegacyEngineOptions& options);

// serve.json as read while the process it names runs; nothing otherwise. Never fails.
[[nodiscard]] std::optional<std::string> read_discovery(const platform::Environment& environment);

// The last lines of serve.log; "" on any problem. Never fails.
[[nodiscard]] std::string read_serve_log(const platform::Environment& environment);

// The last 40 lines of a log's end, without line-end carriage returns, joined by line feeds with
// no final one. When the bytes are not the whole file their first, partial line is dropped. Bytes
// that are not UTF-8 give "".
[[nodiscard]] std::string serve_log_tail(std::string_view bytes, bool whole);

// Appends `kivo` in each of the first `limit` absolute entries of the PATH value.
void collect_path_engine_candidates(
    std::string_view path_value, std::size_t limit, std::vector<std::filesystem::path>& candidates);

// Where a Desktop-managed engine may lie, sorted and without duplicates (none need exist).
[[nodiscard]] std::vector<std::filesystem::path> managed_engine_image_candidates(const LegacyEngineOptions& options);

// True when the image is one of the candidates, by text or by canonical form.
[[nodiscard]] bool is_desktop_managed_engine_image(
    const std::filesystem::path& image, const LegacyEngineOptions& options);

// Proves that the pid runs a managed engine's image with "serve" as its first argument, and ends
// it. Answers the process's handle, through which its end can be awaited.
[[nodiscard]] Result<platform::ProcessHandle> terminate_legacy_engine_process(
    std::uint32_t pid, const LegacyEngineOptions& options);

// Stops the engine that serve.json names and removes the file only when it still holds what was
// read before; a refusal leaves both the process and the file as they were.
[[nodiscard]] Status retire_legacy_engine(const std::filesystem::path& discovery,
    std::optional<std::uint32_t> expected_pid, const LegacyEngineOptions& options);

// The front-end command: retires the engine the page expects to stop.
[[nodiscard]] Status terminate_legacy_serve(std::uint32_t expected_pid, const LegacyEngineOptions& options);

} // namespace kivo::engine
