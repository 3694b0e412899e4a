#pragma once

#include "support/result.h"
#include "window_shell/app.h"

#include <cstdint>
#include <filesystem>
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

// What crash tracking asks at start-up: a valid marker is present. Every failure counts as no.
[[nodiscard]] bool update_restart_pending(const window_shell::App& app);

} // namespace kivo::shell
