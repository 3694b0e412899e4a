#pragma once

#include "shell/renderer_watchdog.h"
#include "window_shell/app.h"
#include "window_shell/run_event.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

namespace kivo::shell {

inline constexpr std::size_t kWebProcessEndsBeforeFailure = 3;
inline constexpr std::chrono::seconds kWebProcessEndSpan { 60 };

// The recent ends of the main window's web process (main thread only).
struct WebProcessEnds {
    std::deque<std::chrono::steady_clock::time_point> recent;
};

// The error name a failure is recorded with: "crashed", "exceeded-memory-limit", "terminated-by-api".
[[nodiscard]] std::string_view web_process_end_name(window_shell::WebProcessEnd end);

// Notes one end at `now`; true when it is the third within a minute, which also starts the count over.
[[nodiscard]] bool web_process_ends_too_often(WebProcessEnds& ends, std::chrono::steady_clock::time_point now);

// The main window's web process ended by itself: the front end loads again in the window, unless it
// ended too often; then the failure is recorded and the window is replaced by a software-rendered
// one, as the boot watchdog does, and a software-rendered window that fails so ends the run.
void recover_from_web_process_end(window_shell::App& app, const WatchdogContext& context, WebProcessEnds& ends,
    window_shell::WebProcessEnd end, std::chrono::steady_clock::time_point now,
    std::chrono::system_clock::time_point wall_now);

} // namespace kivo::shell
