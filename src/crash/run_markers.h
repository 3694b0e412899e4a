#pragma once

#include "crash/pending_report.h"
#include "support/result.h"
#include "window_shell/app.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::crash {

// The scan looks at this many entries of the storage folder at most.
inline constexpr std::size_t kCrashMarkerScanLimit = 64;
// A stale marker larger than this is left in place.
inline constexpr std::uint64_t kCrashMarkerSizeLimit = 256;

inline constexpr std::string_view kUncleanExitKind = "unclean_exit";
inline constexpr std::string_view kUncleanExitSummary = "The previous Kivo Desktop run did not close normally";
inline constexpr std::string_view kMarkerNotRegularFile = "crash run marker is not a regular file";

// "desktop-run-<pid>.active".
[[nodiscard]] std::string crash_run_marker_name(std::uint32_t pid);

// The process id of a marker name: "desktop-run-", an optional "+", decimal digits (leading zeros
// allowed) of at most 4294967295, ".active". None for any other name.
[[nodiscard]] std::optional<std::uint32_t> crash_run_marker_pid(std::string_view name);

// The report of an earlier run that did not end cleanly, found at `occurred_at_ms`.
[[nodiscard]] DesktopCrashDraft unclean_exit_report(std::uint64_t occurred_at_ms);

// Asked once per start; true only when an update restart marker is present and valid.
using UpdateRestartCheck = std::function<bool()>;

struct CrashTracking {
    Result<std::filesystem::path> app_data_dir;
    CrashProcess process;
    UpdateRestartCheck update_restart_pending;
};

// Retires the stale run markers among the first entries of the storage folder, turns the first of
// them that is not empty into the pending "unclean_exit" report (unless an update restart is
// pending or a report is pending already), then arms this run's marker. Any failure ends it at
// once, without a marker.
[[nodiscard]] Status start_crash_tracking(const CrashTracking& tracking);
[[nodiscard]] Status start_crash_tracking(
    const window_shell::App& app, const UpdateRestartCheck& update_restart_pending);

// This run's marker in the storage folder (created when missing).
[[nodiscard]] Result<std::filesystem::path> crash_run_marker_path(
    const Result<std::filesystem::path>& app_data_dir, std::uint32_t pid);
[[nodiscard]] Result<std::filesystem::path> crash_run_marker_path(const window_shell::App& app);

// Removes a marker file of any size; absence is success; a folder or a link is refused.
[[nodiscard]] Status retire_crash_run_marker(const std::filesystem::path& marker);

// Truncates a marker file in place: an empty marker is a retired one, which no start reports.
[[nodiscard]] Status empty_crash_run_marker(const std::filesystem::path& marker);

// Removes this run's marker at a clean exit, or empties it where it cannot be removed (a folder
// turned read-only). None when it is gone; otherwise the line that tells what was left.
[[nodiscard]] std::optional<std::string> retire_current_crash_run_marker(const window_shell::App& app);

} // namespace kivo::crash
