#include "engine/panel_commands.h"

#include "engine/panels.h"

namespace kivo::engine {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

Answer start_panel(Call& call)
{
    auto& owned = call.app.state<OwnedPanels>();
    const auto arguments = call.arguments();
    KIVO_ASSIGN_OR_RETURN(auto command, arguments.text("command"));
    KIVO_ASSIGN_OR_RETURN(auto args, arguments.text_array("args"));
    KIVO_ASSIGN_OR_RETURN(auto cwd, arguments.optional_text("cwd"));
    KIVO_ASSIGN_OR_RETURN(auto port_hint, arguments.optional_unsigned16("portHint"));
    PanelRequest request {
        .command = std::move(command),
        .args = std::move(args),
        .cwd = std::move(cwd),
        .port_hint = port_hint,
    };
    KIVO_ASSIGN_OR_RETURN(auto url, engine::start_panel(request, call.app.environment(), owned));
    return url;
}

// The page waits on the main thread while a panel starts: its calls are answered in order, and
// no second panel start overlaps the first.
constexpr commands::Command kCommands[] = {
    { "start_panel", Shape::MainThread, start_panel },
};

} // namespace

std::span<const commands::Command> panel_commands()
{
    return kCommands;
}

} // namespace kivo::engine
