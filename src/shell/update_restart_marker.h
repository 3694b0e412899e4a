#pragma once

#include "support/result.h"
#include "window_shell/app.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kivo::shell {

inline constexpr std::string_view kUpdateRestartMarkerName = "update-restart.pending";
// The whole content of a valid marker: 27 bytes.
inline constexpr std::string_view kUpdateRestartMarkerContent = "start-bundled-sidecar-once\n";
// A larger file is refused before any byte of it is read.
inline constexpr std::uint64_t kUpdateRestartMarkerLimit = 128;
inline constexpr std::string_view kUpdateRestartMarkerInvalid = "update restart marker is invalid";

// `update-restart.pending` in the app data dir; the folder is neither examined nor created.
[[nodiscard]] Result<std::filesystem::path> update_restart_marker_path(
    const Result<std::filesystem::path>& app_data_dir);
[[nodiscard]] Result<std::filesystem::path> update_restart_marker_path(const window_shell::App& app);

// True for a valid marker, false when nothing is at the path; never changes the file, never
// follows a link and never blocks on a FIFO.
[[nodiscard]] Result<bool> read_update_restart_marker(const std::filesystem::path& marker);

// As read_update_restart_marker, but a valid marker is deleted before true is answered.
[[nodiscard]] Result<bool> consume_update_restart_marker(const std::filesystem::path& marker);

// The page's one way to take the marker: true once, then false.
[[nodiscard]] Result<bool> take_update_restart_marker(const window_shell::App& app);

inline constexpr std::string_view kRollbackSeparator = "; rollback update restart marker: ";

// What restart_after_update works with; the app's own operations unless a test replaces them.
struct UpdateRestart {
    Result<std::filesystem::path> marker_path;
    std::function<Result<std::filesystem::path>()> crash_run_marker_path;
    std::function<Status(const std::filesystem::path&)> retire_crash_run_marker;
    // False when the run is ending already without a restart.
    std::function<bool()> restart;
};
[[nodiscard]] UpdateRestart update_restart_for(window_shell::App& app);

// Writes a fresh marker, retires this run's crash marker and restarts; answers only a failure
// (after a retirement failure the marker is rolled back). On success it answers nothing to the
// page: restart has been asked for and the process ends. Where the run is ending already without
// a restart, the marker is rolled back too, and the process ends all the same.
[[nodiscard]] Status restart_after_update(const UpdateRestart& restart);

// What crash tracking asks at start-up: a valid marker is present. Every failure counts as no.
[[nodiscard]] bool update_restart_pending(const window_shell::App& app);

} // namespace kivo::shell
