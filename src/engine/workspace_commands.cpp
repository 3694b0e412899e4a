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
    if (!locale)
        co_return fail(locale.error());
    auto options = engine::workspace_engine_options(call.app.environment(), context::isolated_candidate_flag());
    auto& startup = engine::workspace_startup();
    // A call behind a start-up under way is suspended here until that one has its answer.
    auto turn = co_await startup.turns().acquire();
    // The attach-or-start blocks for up to its deadline: it runs on the blocking pool.
    auto attach_or_start = [locale = std::move(*locale), options = std::move(options), &startup]() mutable {
        return engine::workspace_connection(std::move(locale), options, startup);
    };
    co_return co_await call.on_blocking_pool(std::move(attach_or_start), engine::kStartupWorkerUnavailable);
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
