/*
 * Routes each front-end call by name to the command a module offers, and answers it. The name
 * table is built once, on first use, from every module's command list. Each entry is checked
 * against the front-end name list, against its shape and for uniqueness before the process may go
 * on. A main-thread command runs at once inside dispatch_command and is answered there. A task
 * command is handed to the runtime as a coroutine that keeps its Call alive and answers when the
 * task completes, and answer is the one place where a result becomes a resolve or a reject.
 */
#include "core/dispatcher.h"

#include "crash/crash_commands.h"
#include "engine/command_line_commands.h"
#include "engine/legacy_commands.h"
#include "engine/panel_commands.h"
#include "engine/workspace_commands.h"
#include "images/image_commands.h"
#include "media/workspace_file_commands.h"
#include "shell/shell_commands.h"
#include "shell/update_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace kivo::core {

namespace {

using commands::Answer;
using commands::Call;
using commands::Command;
using commands::Shape;
using window_shell::App;
using window_shell::Invoke;

// Turns a command's result into exactly one resolve or reject on the responder, and passes a
// failed result's error text to reject unchanged.
void answer(window_shell::CallResponder& responder, Answer result)
{
    if (!result) {
        responder.reject(std::move(result.error()));
        return;
    }
    // A value that cannot be serialized is answered with the serializer's text.
    try {
        (void)result->dump();
    } catch (const nlohmann::json::exception& error) {
        responder.reject(error.what());
        return;
    }
    responder.resolve(std::move(*result));
}

// A command offered under a name outside the 35, or twice, is a build fault: stop at once.
[[noreturn]] void table_fault(std::string_view name, const char* what)
{
    std::fprintf(stderr, "Kivo command table fault: %.*s %s\n", static_cast<int>(name.size()), name.data(), what);
    std::abort();
}

const std::unordered_map<std::string_view, Command>& command_table()
{
    // The immediately invoked lambda fills a function-local static, so the table and its checks
    // are built once on first use and every later call reuses them.
    static const std::unordered_map<std::string_view, Command> table = [] {
        std::unordered_map<std::string_view, Command> built;
        const std::span<const Command> lists[] = {
            shell::shell_commands(),
            engine::workspace_commands(),
            engine::legacy_commands(),
            engine::panel_commands(),
            engine::command_line_commands(),
            crash::crash_commands(),
            images::image_commands(),
            media::workspace_file_commands(),
            shell::update_commands(),
        };
        for (auto list : lists) {
            for (const Command& command : list) {
                if (std::find(commands::kCommandNames.begin(), commands::kCommandNames.end(), command.name)
                    == commands::kCommandNames.end())
                    table_fault(command.name, "is not a front-end command name");
                // A Task command must carry a task and no work, and a MainThread command must
                // carry work and no task; for example, a Task entry with a null task fails the
                // first comparison.
                if ((command.shape == Shape::Task) != (command.task != nullptr)
                    || (command.shape == Shape::MainThread) != (command.work != nullptr))
                    table_fault(command.name, "does not match its shape");
                // emplace leaves the first entry in place and answers false for a name already in
                // the table.
                if (!built.emplace(command.name, command).second)
                    table_fault(command.name, "is offered twice");
            }
        }
        return built;
    }();
    return table;
}

// The call lives in the coroutine's frame until it is answered.
asio::awaitable<void> run_task(
    const CommandDispatcher& dispatcher, App& app, Invoke invoke, commands::Task (*task)(Call&))
{
    // The Invoke is a parameter of the coroutine and is moved in by the caller, so the responder
    // outlives dispatch_command's return.
    Call call { dispatcher.services(), app, invoke };
    auto result = co_await task(call);
    answer(*invoke.responder, std::move(result));
}

} // namespace

std::vector<std::string_view> offered_command_names()
{
    std::vector<std::string_view> names;
    for (const auto& [name, command] : command_table())
        names.push_back(name);
    // The list is sorted so that its order does not depend on the unordered map's iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

bool dispatch_command(const CommandDispatcher& dispatcher, App& app, Invoke& invoke)
{
    const auto& table = command_table();
    // For an unknown name the invoke is left untouched, so the caller still holds its responder.
    auto found = table.find(invoke.command);
    if (found == table.end())
        return false;
    const Command& command = found->second;
    if (command.shape == Shape::MainThread) {
        Call call { dispatcher.services(), app, invoke };
        auto result = command.work(call);
        // A command that restarts the program took the responder: it is never answered.
        if (invoke.responder)
            answer(*invoke.responder, std::move(result));
        return true;
    }
    // After a task dispatch the caller's invoke is moved-from; the task answers on its own when
    // its coroutine finishes.
    dispatcher.services().runtime->spawn_task(run_task(dispatcher, app, std::move(invoke), command.task));
    return true;
}

} // namespace kivo::core
