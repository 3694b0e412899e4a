#include "engine/workspace_commands.h"

#include "context/flavours.h"
#include "engine/workspace_engine.h"

namespace kivo::engine {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

[[nodiscard]] Answer workspace_connection(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(auto locale, call.arguments().optional_text("clientLocale"));
    auto options = engine::workspace_engine_options(call.app.environment(), context::isolated_candidate_flag());
    // The attach-or-start blocks for up to its deadline: it runs on the blocking pool.
    return call.run_blocking(
        [&] { return engine::workspace_connection(std::move(locale), options); }, engine::kStartupWorkerUnavailable);
}

constexpr commands::Command kCommands[] = {
    { "workspace_connection", Shape::Task, workspace_connection },
};

} // namespace

std::span<const commands::Command> workspace_commands()
{
    return kCommands;
}

} // namespace kivo::engine
