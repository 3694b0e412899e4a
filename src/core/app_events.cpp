/*
 * Handles the application's setup and run events. setup_app records whether this run is an
 * isolated candidate, starts crash tracking and notes in services whether its marker was armed.
 * handle_run_event then dispatches each event. On Ready it ensures the main window exists and is
 * shown, and on hardware rendering it starts the renderer boot watchdog thread. Otherwise it holds
 * off exit during renderer recovery, ends probes and retires the crash marker on exit, and passes
 * main-window web process ends to recovery. The RendererBootState and RunEventServices are shared
 * across these calls.
 */
#include "core/app_events.h"

#include "context/flavours.h"
#include "crash/run_markers.h"
#include "engine/terminal_probe.h"
#include "shell/main_window.h"
#include "shell/placement.h"
#include "shell/renderer_boot.h"
#include "shell/update_restart_marker.h"

#include <cstdlib>
#include <system_error>

namespace kivo::core {

namespace {

// Built anew on each use, this bundles the handle, boot state, timings and diagnostics sink. It
// adds a callback that re-places the main window, for both the watchdog and web process recovery.
shell::WatchdogContext watchdog_context(window_shell::App& app, RunEventServices& services)
{
    return { services.handle, app.states().try_get<shell::RendererBootState>(), services.watchdog_timings,
        services.diagnostics,
        [](window_shell::App& a, window_shell::Window& w) { return shell::recover_main_window_placement(a, w); } };
}

void on_ready(window_shell::App& app, RunEventServices& services)
{
    // The renderer mode is decided and stored, and ready is cleared, before any window is created
    // or shown.
    const bool software = shell::software_renderer_required(app);
    auto state = app.states().try_get<shell::RendererBootState>();
    state->software_renderer.store(software);
    state->ready.store(false);

    // A window already under the main label is reused; only when none exists is one created in the
    // chosen mode.
    auto window = app.get_window(std::string(shell::kMainWindowLabel));
    if (!window) {
        auto created
            = shell::create_main_window(app, software ? shell::RendererMode::Software : shell::RendererMode::Hardware);
        if (!created) {
            services.diagnostics("main window startup creation failed: " + created.error());
            // A run without its window has nothing to show and nothing that would end it.
            app.exit(1);
            return;
        }
        window = *created;
    }
    // Placement is recovered only after a successful show. Either failure is reported but does not
    // end the run.
    if (auto shown = window->show(); !shown) {
        services.diagnostics("main window startup visibility failed: " + shown.error());
    } else if (auto placed = shell::recover_main_window_placement(app, *window); !placed) {
        services.diagnostics("main window visibility recovery failed: " + placed.error());
    }

    // With the software renderer, no boot watchdog is started.
    if (software)
        return;
    auto watchdog = watchdog_context(app, services);
    try {
        // The watchdog context moves into the thread's closure, so the thread owns it. If the
        // thread cannot start, the run exits with code 101.
        services.start_thread(
            [watchdog = std::move(watchdog)]() mutable { shell::watch_renderer_boot(std::move(watchdog)); });
    } catch (const std::system_error& error) {
        services.diagnostics(std::string("Kivo could not start the renderer boot watchdog: ") + error.what());
        std::exit(101);
    }
}

} // namespace

Status setup_app(window_shell::App& app, RunEventServices& services)
{
    const bool isolated = context::is_isolated_candidate(app.context().config.identifier, app.environment());
    context::store_isolated_candidate_flag(isolated);
    // Crash tracking is given a check for a pending update restart.
    auto tracking = crash::start_crash_tracking(app, [&app] { return shell::update_restart_pending(app); });
    if (!tracking)
        services.diagnostics("Kivo crash tracking could not start: " + tracking.error());
    // This is recorded so that on Exit a leftover-marker message is reported only when this run
    // armed a marker.
    services.crash_marker_armed = tracking.has_value();
    return {};
}

void handle_run_event(window_shell::App& app, window_shell::RunEvent& event, RunEventServices& services)
{
    switch (event.kind()) {
    case window_shell::RunEventKind::Ready:
        on_ready(app, services);
        break;
    case window_shell::RunEventKind::ExitRequested:
        // While the renderer is recovering, an exit request is refused, so the app keeps running
        // through the recovery.
        if (app.state<shell::RendererBootState>().recovering.load())
            event.prevent_exit();
        break;
    case window_shell::RunEventKind::Exit:
        // A login shell still being probed would outlive the program, and its profile may never end.
        engine::end_running_probes();
        // A restart keeps this run's marker: restart_after_update has retired it already, and
        // desktop_restart_for_update leaves it for the next start.
        if (!event.is_restart()) {
            // A run that could not arm has said so at its start already.
            if (auto left = crash::retire_current_crash_run_marker(app); left && services.crash_marker_armed)
                services.diagnostics(*left);
        }
        break;
    case window_shell::RunEventKind::WebProcessEnded:
        // Only web process ends of the main window start recovery. Both a steady-clock time and
        // the services' own clock are passed in.
        if (event.window_label() == shell::kMainWindowLabel)
            shell::recover_from_web_process_end(app, watchdog_context(app, services), services.web_process_ends,
                event.web_process_end(), std::chrono::steady_clock::now(), services.now());
        break;
    case window_shell::RunEventKind::Other:
        break;
    }
}

} // namespace kivo::core
