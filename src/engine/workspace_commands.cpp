/*
 * Registers one task command, "workspace_connection", which reads the optional "clientLocale"
 * text, builds engine options from the app environment and the isolated-candidate flag, and
 * answers with the awaited workspace connection.
 */
#include "engine/workspace_commands.h"

#include "context/flavours.h"
#include "engine/workspace_engine.h"

namespace kivo::engine {

namespace {

using commands::Call;
using commands::Shape;
using commands::Task;

[[nodiscard]] Task workspace_connection(Call& call)
{
    auto locale = call.arguments().optional_text("clientLocale");
    // A malformed locale argument ends the task with its error before any connection starts.
    if (!locale)
        co_return fail(locale.error());
    auto options = engine::workspace_engine_options(call.app.environment(), context::isolated_candidate_flag());
    auto connecting
        = engine::await_workspace_connection(std::move(*locale), std::move(options), *call.services.runtime);
    co_return co_await std::move(connecting);
}

constexpr commands::Command kCommands[] = {
    commands::task_command("workspace_connection", workspace_connection),
};

} // namespace

std::span<const commands::Command> workspace_commands()
{
    return kCommands;
}

} // namespace kivo::engine
