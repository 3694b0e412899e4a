/*
 * Provides the page commands for the command-line tool and the terminal probe, as a table the
 * dispatcher takes through command_line_commands(). The three main-thread commands resolve the
 * running executable and the data directory under the user's home, hand both to the tool's
 * inspect, install or synchronize step, and answer the resulting status as JSON. The terminal
 * command runs as a task: it suspends while the probe runs and answers the inspection as JSON. A
 * failure to resolve the executable or the home ends a command with that error before any tool
 * file is touched.
 */
#include "engine/command_line_commands.h"

#include "engine/command_line_tool.h"
#include "engine/terminal_probe.h"
#include "platform/home.h"
#include "platform/process.h"

namespace kivo::engine {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;
using commands::Task;

struct ToolLocations {
    std::filesystem::path executable;
    std::filesystem::path data_directory;
};

// Both locations come from the running process and the call's environment, so each command sees
// the same executable and data directory that the tool's own path helpers derive from.
Result<ToolLocations> tool_locations(Call& call)
{
    auto executable = platform::current_executable();
    if (!executable)
        return fail("resolve Kivo Desktop executable: " + executable.error().text());
    // A home that cannot be resolved fails the command here, before the executable path is used.
    KIVO_ASSIGN_OR_RETURN(const auto home, platform::resolve_home_directory(call.app.environment()));
    return ToolLocations { .executable = std::move(*executable), .data_directory = platform::data_directory(home) };
}

Answer inspect_command_line_kivo(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const auto at, tool_locations(call));
    return cli_status_json(inspect_command_line_tool(at.executable, at.data_directory));
}

Answer install_command_line_kivo(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const auto at, tool_locations(call));
    KIVO_ASSIGN_OR_RETURN(const auto status, install_command_line_tool(at.executable, at.data_directory));
    return cli_status_json(status);
}

Answer synchronize_command_line_kivo(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const auto at, tool_locations(call));
    KIVO_ASSIGN_OR_RETURN(const auto status, synchronize_command_line_tool(at.executable, at.data_directory));
    return cli_status_json(status);
}

// A failure to resolve the home is answered at once, before any probe is started.
Task inspect_terminal_kivo(Call& call)
{
    auto home = platform::resolve_home_directory(call.app.environment());
    if (!home)
        co_return fail(home.error());
    auto installed = installed_cli_path(platform::data_directory(*home));
    // The probe's children are watched by the runtime while the task is suspended; only its file
    // search goes to the blocking pool.
    FileStep on_blocking_pool
        = [runtime = call.services.runtime](std::function<std::optional<std::filesystem::path>()> step) {
              return runtime->on_blocking_pool(std::move(step));
          };
    // The installed path is computed from the data directory alone; the probe is given it whether
    // or not the file exists.
    auto probing = await_terminal_cli_probe(
        std::move(*home), std::move(installed), call.app.environment(), {}, std::move(on_blocking_pool));
    std::optional<TerminalCliInspection> inspection;
    // An exception thrown out of the awaited probe is answered as kTerminalInspectionLost instead
    // of escaping the task.
    try {
        inspection = co_await std::move(probing);
    } catch (...) {
        co_return fail(kTerminalInspectionLost);
    }
    co_return terminal_cli_inspection_json(*inspection);
}

// The first three run synchronously on the main thread; only the terminal probe is wrapped by
// task_command so that it can suspend.
constexpr commands::Command kCommands[] = {
    { "inspect_command_line_kivo", Shape::MainThread, inspect_command_line_kivo },
    { "install_command_line_kivo", Shape::MainThread, install_command_line_kivo },
    { "synchronize_command_line_kivo", Shape::MainThread, synchronize_command_line_kivo },
    commands::task_command("inspect_terminal_kivo", inspect_terminal_kivo),
};

} // namespace

std::span<const commands::Command> command_line_commands()
{
    return kCommands;
}

} // namespace kivo::engine
