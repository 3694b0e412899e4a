#include "core/dispatcher.h"

#include "core/binding.h"
#include "crash/pending_report.h"
#include "crash/submission.h"
#include "engine/workspace_engine.h"
#include "platform/folders.h"
#include "shell/flavours.h"
#include "shell/home.h"
#include "shell/main_window.h"
#include "shell/placement.h"
#include "shell/renderer_boot.h"
#include "shell/renderer_failure.h"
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

Result<nlohmann::ordered_json> workspace_connection(Call& call)
{
    auto locale = call.arguments().optional_text("clientLocale");
    if (!locale)
        return fail(locale.error());
    auto options = engine::workspace_engine_options(call.app.environment(), shell::isolated_candidate_flag());
    // The attach-or-start blocks for up to its deadline: it runs on the blocking pool.
    try {
        return call.dispatcher.services().runtime->run_blocking(
            [&] { return engine::workspace_connection(std::move(*locale), options); });
    } catch (...) {
        return fail(std::string(engine::kStartupWorkerUnavailable));
    }
}

Result<nlohmann::ordered_json> pending_crash_report(Call& call)
{
    return crash::pending_crash_report(call.app);
}

Result<nlohmann::ordered_json> discard_pending_crash_report(Call& call)
{
    auto discarded = crash::discard_pending_crash_report(call.app);
    if (!discarded)
        return fail(discarded.error());
    return nullptr;
}

Result<nlohmann::ordered_json> record_renderer_failure(Call& call)
{
    auto error_name = call.arguments().text("errorName");
    if (!error_name)
        return fail(error_name.error());
    auto component_names = call.arguments().text_array("componentNames");
    if (!component_names)
        return fail(component_names.error());
    auto recorded = shell::record_renderer_failure(call.app, *error_name, *component_names, call.dispatcher.services().now());
    if (!recorded)
        return fail(recorded.error());
    return nullptr;
}

Result<nlohmann::ordered_json> submit_crash_report(Call& call)
{
    auto report = call.arguments().value("report");
    if (!report)
        return fail(report.error());
    // One HTTPS exchange of up to its deadline: on the blocking pool.
    try {
        return call.dispatcher.services().runtime->run_blocking(
            [&] { return crash::submit_crash_report(call.app, *report); });
    } catch (...) {
        return fail("crash report submission could not run");
    }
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
        {"workspace_connection", {Shape::Task, workspace_connection}},
        {"pending_crash_report", {Shape::MainThread, pending_crash_report}},
        {"discard_pending_crash_report", {Shape::MainThread, discard_pending_crash_report}},
        {"record_renderer_failure", {Shape::MainThread, record_renderer_failure}},
        {"submit_crash_report", {Shape::Task, submit_crash_report}},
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
