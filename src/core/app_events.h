#pragma once

#include "shell/renderer_watchdog.h"
#include "shell/web_process_recovery.h"
#include "support/result.h"
#include "window_shell/app.h"
#include "window_shell/app_handle.h"
#include "window_shell/run_event.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kivo::core {

// What the set-up hook and the run-event handler use besides the application.
struct RunEventServices {
    shell::DiagnosticSink diagnostics;
    std::shared_ptr<window_shell::AppHandle> handle;
    shell::WatchdogTimings watchdog_timings;
    // Starts the watchdog on a thread of its own; throws std::system_error when it cannot.
    std::function<void(std::function<void()>)> start_thread;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The main window's web process ends, counted for the renderer recovery.
    shell::WebProcessEnds web_process_ends;
    // Set when this run's crash marker was armed: only then is a marker left at the end told.
    bool crash_marker_armed = false;
};

// Records whether this process is an isolated candidate; never fails.
[[nodiscard]] Status setup_app(window_shell::App& app, RunEventServices& services);

// Ready opens window "main"; ExitRequested is refused while a renderer recovery runs; the main
// window's web process ending loads its page again (or recovers the renderer); Exit ends the
// probes and, unless the run restarts, retires this run's crash marker.
void handle_run_event(window_shell::App& app, window_shell::RunEvent& event, RunEventServices& services);

} // namespace kivo::core
