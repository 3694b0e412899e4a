/*
 * Replaces the main window with a software-rendered one when the page never reports ready.
 * watch_renderer_boot runs off the main thread: after the boot deadline it schedules the close
 * step on the main thread, waits for it to run, pauses, and schedules the replacement only while
 * recovering is still set. The close step sets recovering and clears it when the destroy fails.
 */
#include "shell/renderer_watchdog.h"

#include "shell/main_window.h"

#include <future>

namespace kivo::shell {

void close_stalled_main_window(window_shell::App& app, const WatchdogContext& context)
{
    RendererBootState& state = *context.state;
    // A ready report that arrived before this step ran cancels the recovery.
    if (state.ready.load())
        return;
    state.recovering.store(true);
    auto window = app.get_window(std::string(kMainWindowLabel));
    if (!window)
        return; // recovering stays true, so the replacement is still created
    if (auto destroyed = window->destroy(); !destroyed) {
        // Clearing recovering makes the watchdog skip the replacement, so a window that could not
        // be closed is not duplicated.
        state.recovering.store(false);
        context.diagnostics("Windows renderer recovery could not close the stalled window: " + destroyed.error());
    }
}

void start_software_renderer_window(window_shell::App& app, const WatchdogContext& context)
{
    RendererBootState& state = *context.state;
    // ready is reset and software_renderer set before the window is created, so the new page's
    // ready report writes the marker.
    state.ready.store(false);
    state.software_renderer.store(true);
    auto window = create_main_window(app, RendererMode::Software);
    if (!window) {
        context.diagnostics("Windows software renderer fallback failed: " + window.error());
        state.recovering.store(false);
        // With the stalled window gone and no replacement, the app exits with status 1.
        app.exit(1);
        return;
    }
    if (auto shown = (*window)->show(); !shown) {
        context.diagnostics("Windows software renderer window could not be shown: " + shown.error());
    } else if (context.recover_placement) {
        if (auto placed = context.recover_placement(app, **window); !placed)
            context.diagnostics("Windows software renderer window recovery failed: " + placed.error());
    }
    // recovering is cleared even when showing or placing failed, since the window exists.
    state.recovering.store(false);
}

void watch_renderer_boot(WatchdogContext context)
{
    context.timings.sleep(context.timings.boot_deadline);
    if (context.state->ready.load())
        return;

    // The pause runs from the moment the first step ran, however late the main thread took it,
    // so the replacement always follows the destroy.
    auto step_ran = std::make_shared<std::promise<void>>();
    auto ran = step_ran->get_future();
    auto scheduled = context.handle->run_on_main_thread([context, step_ran](window_shell::App& app) {
        close_stalled_main_window(app, context);
        step_ran->set_value();
    });
    if (!scheduled) {
        context.diagnostics("Windows renderer recovery could not schedule window reset: " + scheduled.error());
        return;
    }
    try {
        // get waits for set_value, or throws when the promise is destroyed unfulfilled.
        ran.get();
    } catch (const std::future_error&) {
        return; // the loop ended and dropped the step
    }

    context.timings.sleep(context.timings.recovery_pause);
    // recovering is false here if ready arrived before the close step or the destroy failed.
    if (!context.state->recovering.load())
        return;
    auto replaced = context.handle->run_on_main_thread(
        [context](window_shell::App& app) { start_software_renderer_window(app, context); });
    if (!replaced) {
        context.diagnostics("Windows software renderer fallback could not be scheduled: " + replaced.error());
        context.state->recovering.store(false);
        context.handle->exit(1);
    }
}

} // namespace kivo::shell
