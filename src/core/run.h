#pragma once

#include "context/app_context.h"
#include "platform/environment.h"
#include "shell/renderer_watchdog.h"
#include "window_shell/builder.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::core {

inline constexpr std::string_view kEndpointDiagnosticSwitch = "--kivo-release-updater-endpoint-smoke";
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
// How long the end of the run waits for tasks still at work before the process ends without them.
inline constexpr std::chrono::milliseconds kExitGrace { 250 };

struct RunOptions {
    std::vector<std::string> arguments; // argv, the program first
    platform::Environment environment;
    window_shell::Backend* backend = nullptr;
    context::EmbeddedAssetTable assets;
    std::function<context::AppContext(const context::EmbeddedAssetTable&)> build_context = context::build_app_context;
    std::ostream* out = nullptr; // standard output when null
    std::ostream* err = nullptr; // standard error when null
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    shell::WatchdogTimings watchdog_timings;
    // Starts the renderer boot watchdog's thread; a detached thread when not given.
    std::function<void(std::function<void()>)> start_thread;
    // Hands links clicked in the page to the system's default handler, answering whether it opened.
    std::function<Status(const std::string&)> open_externally;
};

// The program's entry: answers the process exit code (0 after a refused start, the diagnostic or
// a failed update routing; 2 for an endpoint mismatch; 101 for a fatal start-up fault), or the
// code with which the run loop ended.
[[nodiscard]] int run(RunOptions options);

} // namespace kivo::core
