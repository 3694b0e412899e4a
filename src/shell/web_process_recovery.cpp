/*
 * Handles the main window's web process ending on its own. Each end is stamped into a sliding time
 * window, and while ends stay rare the page is simply reloaded in place. When
 * kWebProcessEndsBeforeFailure ends fall within kWebProcessEndSpan, the failure is recorded and
 * the window is destroyed and rebuilt with software rendering on a later main-thread turn. If
 * software rendering is already on, the run exits with 1. The shared RendererBootState flags
 * recovering and ready tie this to the boot watchdog's own window swap.
 */
#include "shell/web_process_recovery.h"

#include "shell/main_window.h"
#include "shell/renderer_failure.h"

#include <string>

namespace kivo::shell {

// Crashed, and any value outside the listed cases, falls through to the final return, so every
// input gets a name.
std::string_view web_process_end_name(window_shell::WebProcessEnd end)
{
    switch (end) {
    case window_shell::WebProcessEnd::ExceededMemoryLimit:
        return "exceeded-memory-limit";
    case window_shell::WebProcessEnd::TerminatedByApi:
        return "terminated-by-api";
    case window_shell::WebProcessEnd::Crashed:
        break;
    }
    return "crashed";
}

// Drops stamps at least kWebProcessEndSpan older than now from the front, which is enough because
// stamps are appended in call order on a steady clock, then appends now. With 3 and 60 s, ends at
// 0, 30 and 59 s answer true; ends at 0, 30 and 60 s drop the first and leave two. Clearing on
// true makes the next end start a fresh count instead of tripping again at once.
bool web_process_ends_too_often(WebProcessEnds& ends, std::chrono::steady_clock::time_point now)
{
    while (!ends.recent.empty() && now - ends.recent.front() >= kWebProcessEndSpan)
        ends.recent.pop_front();
    ends.recent.push_back(now);
    if (ends.recent.size() < kWebProcessEndsBeforeFailure)
        return false;
    ends.recent.clear();
    return true;
}

void recover_from_web_process_end(window_shell::App& app, const WatchdogContext& context, WebProcessEnds& ends,
    window_shell::WebProcessEnd end, std::chrono::steady_clock::time_point now,
    std::chrono::system_clock::time_point wall_now)
{
    // context.state is dereferenced without a check, so it must be non-null.
    RendererBootState& state = *context.state;
    // A window being swapped already goes, and its replacement comes with a web process of its own.
    if (state.recovering.load())
        return;
    // Returning here, like returning while recovering, happens before the end is counted.
    auto window = app.get_window(std::string(kMainWindowLabel));
    if (!window)
        return;
    // A failed reload is only reported; the end stays counted, so reloads that keep failing still
    // lead to the software-renderer path.
    if (!web_process_ends_too_often(ends, now)) {
        if (auto reloaded = window->reload_front_end(); !reloaded)
            context.diagnostics("Kivo could not load the page again after its web process ended: " + reloaded.error());
        return;
    }

    const std::string_view name = web_process_end_name(end);
    // A failure to record is reported but does not stop the recovery.
    if (auto recorded = record_renderer_failure(app, name, {}, wall_now); !recorded)
        context.diagnostics("Kivo could not record the renderer failure: " + recorded.error());
    if (state.software_renderer.load()) {
        context.diagnostics("Kivo's page ended " + std::to_string(kWebProcessEndsBeforeFailure)
            + " times within a minute with software rendering (" + std::string(name) + "); the run ends");
        app.exit(1);
        return;
    }
    context.diagnostics("Kivo's page ended " + std::to_string(kWebProcessEndsBeforeFailure) + " times within a minute ("
        + std::string(name) + "); it starts again with software rendering");
    // Setting recovering before destroy makes any end reported meanwhile return at the check
    // above; on a failed destroy it is reset before the exit.
    state.ready.store(false);
    state.recovering.store(true);
    if (auto destroyed = window->destroy(); !destroyed) {
        state.recovering.store(false);
        context.diagnostics("Kivo could not close the failed window: " + destroyed.error() + "; the run ends");
        app.exit(1);
        return;
    }
    // The replacement follows the destroy in a later turn of the loop, as the watchdog's does.
    app.run_on_main_thread([&app, context] { start_software_renderer_window(app, context); });
}

} // namespace kivo::shell
