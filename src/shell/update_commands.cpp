#include "shell/update_commands.h"

#include "shell/flavours.h"
#include "shell/update_check.h"
#include "shell/update_restart_marker.h"

#include <mutex>
#include <vector>

namespace kivo::shell {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

// A restarting call is never answered: its responder, dropped, would tell the page that the call
// failed. It is held here until the process ends.
void keep_unanswered(Call& call)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<window_shell::CallResponder>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(call.invoke.responder));
}

Answer desktop_update_info(Call&)
{
    return shell::desktop_update_info(context::isolated_candidate_flag());
}

commands::Task desktop_check_update(Call& call)
{
    const bool isolated = context::isolated_candidate_flag();
    // The exchanges suspend the task and hold no thread; decoding and the checks run on its worker.
    auto checking = shell::await_desktop_check_update(call.app, call.invoke.window, isolated);
    try {
        co_return co_await std::move(checking);
    } catch (...) {
    }
    co_return fail(kUpdateCheckFailed);
}

Answer take_update_restart_marker(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const bool taken, shell::take_update_restart_marker(call.app));
    return taken;
}

Answer restart_after_update(Call& call)
{
    KIVO_TRY(shell::restart_after_update(update_restart_for(call.app)));
    keep_unanswered(call);
    return nullptr;
}

Answer desktop_restart_for_update(Call& call)
{
    // No marker and no retirement: the run marker stays for the next start's crash tracking.
    // An end under way already needs nothing undone: this command leaves no file.
    (void)call.app.restart();
    keep_unanswered(call);
    return nullptr;
}

constexpr commands::Command kCommands[] = {
    { "desktop_update_info", Shape::MainThread, desktop_update_info },
    commands::task_command("desktop_check_update", desktop_check_update),
    { "take_update_restart_marker", Shape::MainThread, take_update_restart_marker },
    { "restart_after_update", Shape::MainThread, restart_after_update },
    { "desktop_restart_for_update", Shape::MainThread, desktop_restart_for_update },
};

} // namespace

std::span<const commands::Command> update_commands()
{
    return kCommands;
}

} // namespace kivo::shell
