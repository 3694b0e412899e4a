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

    // Runs blocking work on the blocking pool and waits for it (from a task); `lost` is the
    // command's text for work the pool could not run.
    template <class F> auto run_blocking(F&& work, std::string_view lost) const -> decltype(work())
    {
        try {
            return services.runtime->run_blocking(std::forward<F>(work));
        } catch (...) {
            return fail(std::string(lost));
        }
    }
};

using Answer = Result<nlohmann::ordered_json>;

// MainThread commands answer before the dispatcher returns; Task commands run on a worker.
enum class Shape { MainThread, Task };

struct Command {
    std::string_view name;
    Shape shape;
    Answer (*work)(Call&);
};

} // namespace kivo::commands
