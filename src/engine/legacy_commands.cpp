/*
 * Maps the four legacy-engine command names to handlers that call the engine functions with
 * options built from the application's environment and wrap their answers as JSON. The dispatcher
 * gets the table through legacy_commands.
 */
#include "engine/legacy_commands.h"

#include "engine/legacy_engine.h"

namespace kivo::engine {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

Answer start_serve_command(Call& call)
{
    // A start failure returns its error text; success answers the process id as a JSON number.
    KIVO_ASSIGN_OR_RETURN(const auto pid, start_serve(legacy_engine_options(call.app.environment())));
    return nlohmann::ordered_json(pid.value());
}

Answer read_discovery_command(Call& call)
{
    // No discovery, or one naming a process that has ended, answers JSON null rather than an
    // error.
    auto text = read_discovery(call.app.environment());
    if (!text)
        return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(std::move(*text));
}

Answer read_serve_log_command(Call& call)
{
    return nlohmann::ordered_json(read_serve_log(call.app.environment()));
}

Answer terminate_legacy_serve_command(Call& call)
{
    // A missing or malformed expectedPid fails before anything is stopped.
    KIVO_ASSIGN_OR_RETURN(const auto expected_pid, call.arguments().unsigned32("expectedPid"));
    KIVO_TRY(terminate_legacy_serve(expected_pid, legacy_engine_options(call.app.environment())));
    return nlohmann::ordered_json(nullptr);
}

// All four block the main thread for their whole run, the stop's wait of up to 5 s included.
constexpr commands::Command kCommands[] = {
    { "start_serve", Shape::MainThread, start_serve_command },
    { "read_discovery", Shape::MainThread, read_discovery_command },
    { "read_serve_log", Shape::MainThread, read_serve_log_command },
    { "terminate_legacy_serve", Shape::MainThread, terminate_legacy_serve_command },
};

} // namespace

std::span<const commands::Command> legacy_commands()
{
    return kCommands;
}

} // namespace kivo::engine
