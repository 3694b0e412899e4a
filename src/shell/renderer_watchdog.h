#pragma once

#include "shell/renderer_boot.h"
#include "window_shell/app.h"
#include "window_shell/app_handle.h"

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

namespace kivo::shell {

inline constexpr std::chrono::milliseconds kRendererBootDeadline { 10'000 };
inline constexpr std::chrono::milliseconds kRendererRecoveryPause { 350 };

struct WatchdogTimings {
    std::chrono::milliseconds boot_deadline = kRendererBootDeadline;
    std::chrono::milliseconds recovery_pause = kRendererRecoveryPause;
    // Tests pass a sleeper they control.
    std::function<void(std::chrono::milliseconds)> sleep
        = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// Writes one diagnostic line on standard error (or the test's stream), whole.
using DiagnosticSink = std::function<void(const std::string&)>;

struct WatchdogContext {
    std::shared_ptr<window_shell::AppHandle> handle;
    std::shared_ptr<RendererBootState> state;
    WatchdogTimings timings;
    DiagnosticSink diagnostics;
    // Places the replacement window (window-shell placement recovery in the product).
    std::function<Result<bool>(window_shell::App&, window_shell::Window&)> recover_placement;
};

// The watchdog thread's body: after the deadline, a page that has not reported ready loses its
// window, and the replacement follows the destroy after the pause in every ordering.
void watch_renderer_boot(WatchdogContext context);

// Main-thread steps of a recovery.
void close_stalled_main_window(window_shell::App& app, const WatchdogContext& context);
void start_software_renderer_window(window_shell::App& app, const WatchdogContext& context);

} // namespace kivo::shell
