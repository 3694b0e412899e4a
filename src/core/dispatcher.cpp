#include "core/dispatcher.h"

#include "core/binding.h"
#include "platform/folders.h"
#include "shell/flavours.h"
#include "shell/home.h"
#include "shell/main_window.h"
#include "shell/placement.h"
#include "shell/renderer_boot.h"
#include "shell/updater_leftovers.h"

#include <unordered_map>

namespace kivo::core {

namespace {

using window_shell::App;
using window_shell::Invoke;

struct Call {
    const CommandDispatcher& dispatcher;
    App& app;
    Invoke& invoke;
    [[nodiscard]] ArgumentBinder arguments() const { return ArgumentBinder(invoke.command, invoke.body); }
};

using Work = std::function<Result<nlohmann::ordered_json>(Call&)>;

enum class Shape { MainThread, Task };

struct Command {
    Shape shape;
    Work work;
};

void answer(window_shell::CallResponder& responder, Result<nlohmann::ordered_json> result)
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

Result<nlohmann::ordered_json> get_home(Call& call) { return shell::get_home(call.app.environment()); }

Result<nlohmann::ordered_json> set_badge(Call& call)
{
    auto count = call.arguments().optional_signed64("count");
    if (!count)
        return fail(count.error());
    if (auto window = call.app.get_window(std::string(shell::kMainWindowLabel)))
        (void)window->set_badge_count(*count);
    return nullptr;
}

Result<nlohmann::ordered_json> renderer_ready(Call& call)
{
    auto ready = shell::renderer_ready(call.app, call.app.state<shell::RendererBootState>());
    if (!ready)
        return fail(ready.error());
    return nullptr;
}

Result<nlohmann::ordered_json> ensure_extension_window_width(Call& call)
{
    if (!call.invoke.window)
        return fail("the calling window is gone");
    auto widened = shell::ensure_extension_window_width(*call.invoke.window);
    if (!widened)
        return fail(widened.error());
    return *widened;
}

Result<nlohmann::ordered_json> workspace_entry_mode(Call& call)
{
    auto mode = shell::workspace_entry_mode(call.app.context().config.identifier, call.app.environment());
    if (!mode)
        return fail(mode.error());
    return *mode;
}

Result<nlohmann::ordered_json> workspace_dev_connection(Call&)
{
    auto refused = shell::workspace_dev_connection();
    return fail(refused.error());
}

Result<nlohmann::ordered_json> desktop_updater_target(Call&) { return nullptr; }

Result<nlohmann::ordered_json> inspect_desktop_update_storage(Call& call)
{
    return shell::inspect_desktop_update_storage(platform::system_temp_dir(call.app.environment())).to_json();
}

Result<nlohmann::ordered_json> clean_desktop_update_storage(Call& call)
{
    return shell::clean_desktop_update_storage(platform::system_temp_dir(call.app.environment()),
                                               call.dispatcher.services().now())
        .to_json();
}

const std::unordered_map<std::string_view, Command>& command_table()
{
    static const std::unordered_map<std::string_view, Command> table = {
        {"get_home", {Shape::MainThread, get_home}},
        {"set_badge", {Shape::MainThread, set_badge}},
        {"renderer_ready", {Shape::MainThread, renderer_ready}},
        {"ensure_extension_window_width", {Shape::MainThread, ensure_extension_window_width}},
        {"workspace_entry_mode", {Shape::MainThread, workspace_entry_mode}},
        {"workspace_dev_connection", {Shape::MainThread, workspace_dev_connection}},
        {"desktop_updater_target", {Shape::MainThread, desktop_updater_target}},
        {"clean_desktop_update_storage", {Shape::MainThread, clean_desktop_update_storage}},
        {"inspect_desktop_update_storage", {Shape::MainThread, inspect_desktop_update_storage}},
    };
    return table;
}

}  // namespace

bool dispatch_command(const CommandDispatcher& dispatcher, App& app, Invoke& invoke)
{
    const auto& table = command_table();
    auto found = table.find(invoke.command);
    if (found == table.end())
        return false;
    const Command& command = found->second;
    if (command.shape == Shape::MainThread) {
        Call call{dispatcher, app, invoke};
        answer(*invoke.responder, command.work(call));
        return true;
    }
    dispatcher.services().runtime->spawn([&dispatcher, &app, invoke = std::move(invoke), work = command.work]() mutable {
        Call call{dispatcher, app, invoke};
        answer(*invoke.responder, work(call));
    });
    return true;
}

}  // namespace kivo::core
