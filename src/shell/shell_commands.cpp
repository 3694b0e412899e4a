/*
 * Maps front-end command names to handlers that unpack a call, delegate to shell helpers and turn
 * their results into answers. The helpers cover the home path, the badge, renderer start-up,
 * extension window width, workspace entry, update storage and renderer failures. Each handler
 * reads only what it needs from the Call: the app, the invoking window, the arguments or the
 * services clock. KIVO_ASSIGN_OR_RETURN and KIVO_TRY pass a helper's failure straight back as the
 * command's failure. Every entry in the table runs on the main thread, and shell_commands hands
 * that table to the dispatcher unchanged.
 */
#include "shell/shell_commands.h"

#include "platform/curl_library.h"
#include "platform/folders.h"
#include "shell/flavours.h"
#include "shell/home.h"
#include "shell/main_window.h"
#include "shell/placement.h"
#include "shell/renderer_boot.h"
#include "shell/renderer_failure.h"
#include "shell/updater_leftovers.h"

namespace kivo::shell {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

[[nodiscard]] Answer get_home(Call& call)
{
    return shell::get_home(call.app.environment());
}

[[nodiscard]] Answer set_badge(Call& call)
{
    // A malformed count fails the call before any window is looked up. A missing main window is
    // not an error, and the badge call's own result is discarded, so the page gets null either
    // way.
    KIVO_ASSIGN_OR_RETURN(auto count, call.arguments().optional_signed64("count"));
    if (auto window = call.app.get_window(std::string(shell::kMainWindowLabel)))
        (void)window->set_badge_count(count);
    return nullptr;
}

[[nodiscard]] Answer renderer_ready(Call& call)
{
    // The boot state comes from the app's shared state store. If this step fails, the command
    // returns before libcurl is loaded.
    KIVO_TRY(shell::renderer_ready(call.app, call.app.state<shell::RendererBootState>()));
    // The page has rendered, so the start is over: libcurl loads now, beside it, rather than on
    // the main thread at the page's first media request.
    platform::load_curl_in_background();
    return nullptr;
}

[[nodiscard]] Answer ensure_extension_window_width(Call& call)
{
    // The window that invoked the command may already have closed, so it is checked before it is
    // dereferenced.
    if (!call.invoke.window)
        return fail("the calling window is gone");
    KIVO_ASSIGN_OR_RETURN(auto widened, shell::ensure_extension_window_width(*call.invoke.window));
    return widened;
}

[[nodiscard]] Answer workspace_entry_mode(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(
        auto mode, shell::workspace_entry_mode(call.app.context().config.identifier, call.app.environment()));
    return mode;
}

[[nodiscard]] Answer workspace_dev_connection(Call&)
{
    auto refused = shell::workspace_dev_connection();
    return fail(refused.error());
}

[[nodiscard]] Answer desktop_updater_target(Call&)
{
    return nullptr;
}

[[nodiscard]] Answer inspect_desktop_update_storage(Call& call)
{
    // Read-only: scans the system temporary folder and reports on it without removing anything.
    return shell::inspect_desktop_update_storage(platform::system_temp_dir(call.app.environment())).to_json();
}

[[nodiscard]] Answer clean_desktop_update_storage(Call& call)
{
    // Deletes every managed leftover the scan finds, then answers the report of a rescan with the
    // removal counts; the services clock supplies the current time.
    return shell::clean_desktop_update_storage(platform::system_temp_dir(call.app.environment()), call.services.now())
        .to_json();
}

[[nodiscard]] Answer record_renderer_failure(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(auto error_name, call.arguments().text("errorName"));
    KIVO_ASSIGN_OR_RETURN(auto component_names, call.arguments().text_array("componentNames"));
    // Both arguments are validated before anything is recorded, and the record carries the time
    // from the services clock.
    KIVO_TRY(shell::record_renderer_failure(call.app, error_name, component_names, call.services.now()));
    return nullptr;
}

// The page can only reach a command by a name listed here, and every entry is registered with
// Shape::MainThread.
constexpr commands::Command kCommands[] = {
    { "get_home", Shape::MainThread, get_home },
    { "set_badge", Shape::MainThread, set_badge },
    { "renderer_ready", Shape::MainThread, renderer_ready },
    { "ensure_extension_window_width", Shape::MainThread, ensure_extension_window_width },
    { "workspace_entry_mode", Shape::MainThread, workspace_entry_mode },
    { "workspace_dev_connection", Shape::MainThread, workspace_dev_connection },
    { "desktop_updater_target", Shape::MainThread, desktop_updater_target },
    { "inspect_desktop_update_storage", Shape::MainThread, inspect_desktop_update_storage },
    { "clean_desktop_update_storage", Shape::MainThread, clean_desktop_update_storage },
    { "record_renderer_failure", Shape::MainThread, record_renderer_failure },
};

} // namespace

std::span<const commands::Command> shell_commands()
{
    return kCommands;
}

} // namespace kivo::shell
