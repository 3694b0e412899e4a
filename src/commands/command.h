#pragma once

#include "commands/binding.h"
#include "commands/runtime.h"
#include "support/result.h"
#include "window_shell/app.h"
#include "window_shell/invoke.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kivo::commands {

// The 35 front-end command names, byte for byte. Every module's command list names only these,
// each once; a name no module offers yet answers "Command <name> not found".
inline constexpr std::array<std::string_view, 35> kCommandNames = { "get_home", "set_badge", "renderer_ready",
    "record_renderer_failure", "ensure_extension_window_width", "workspace_entry_mode", "workspace_dev_connection",
    "desktop_update_info", "desktop_check_update", "desktop_updater_target", "restart_after_update",
    "take_update_restart_marker", "desktop_restart_for_update", "clean_desktop_update_storage",
    "inspect_desktop_update_storage", "start_serve", "read_discovery", "read_serve_log", "terminate_legacy_serve",
    "workspace_connection", "start_panel", "inspect_command_line_kivo", "install_command_line_kivo",
    "synchronize_command_line_kivo", "inspect_terminal_kivo", "write_temp_image", "read_presentation_image",
    "classify_attachment_paths", "workspace_file_open", "workspace_media_reveal", "workspace_media_download",
    "workspace_export_conversation", "pending_crash_report", "discard_pending_crash_report", "submit_crash_report" };

// What the dispatcher hands to every command: the async runtime and the clock.
struct Services {
    std::shared_ptr<AsyncRuntime> runtime;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// One front-end call as a command sees it.
struct Call {
    const Services& services;
    window_shell::App& app;
    window_shell::Invoke& invoke;

    [[nodiscard]] ArgumentBinder arguments() const { return ArgumentBinder(invoke.command, invoke.body); }

    // From a task: runs blocking work on the blocking pool while the task is suspended; `lost` is
    // the command's text for work that broke there.
    template <class F>
    auto on_blocking_pool(F work, std::string_view lost) const -> asio::awaitable<std::invoke_result_t<F&>>
    {
        return services.runtime->on_blocking_pool(Guarded<F> { std::move(work), std::string(lost) });
    }

private:
    template <class F> struct Guarded {
        F work;
        std::string lost;
        auto operator()() -> std::invoke_result_t<F&>
        {
            try {
                return work();
            } catch (...) {
                return fail(std::move(lost));
            }
        }
    };
};

using Answer = Result<nlohmann::ordered_json>;
using Task = asio::awaitable<Answer>;

// MainThread commands answer before the dispatcher returns; Task commands are coroutines on the
// task pool.
enum class Shape { MainThread, Task };

struct Command {
    std::string_view name;
    Shape shape;
    Answer (*work)(Call&) = nullptr;
    Task (*task)(Call&) = nullptr;
};

constexpr Command task_command(std::string_view name, Task (*task)(Call&))
{
    return { .name = name, .shape = Shape::Task, .work = nullptr, .task = task };
}

} // namespace kivo::commands
