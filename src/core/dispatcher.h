#pragma once

#include "core/runtime.h"
#include "window_shell/app.h"
#include "window_shell/invoke.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace kivo::core {

// The 35 front-end command names, byte for byte.
inline constexpr std::array<std::string_view, 35> kCommandNames = {
    "get_home", "set_badge", "renderer_ready", "record_renderer_failure", "ensure_extension_window_width",
    "workspace_entry_mode", "workspace_dev_connection", "desktop_update_info", "desktop_check_update",
    "desktop_updater_target", "restart_after_update", "take_update_restart_marker", "desktop_restart_for_update",
    "clean_desktop_update_storage", "inspect_desktop_update_storage", "start_serve", "read_discovery",
    "read_serve_log", "terminate_legacy_serve", "workspace_connection", "start_panel", "inspect_command_line_kivo",
    "install_command_line_kivo", "synchronize_command_line_kivo", "inspect_terminal_kivo", "write_temp_image",
    "read_presentation_image", "classify_attachment_paths", "workspace_file_open", "workspace_media_reveal",
    "workspace_media_download", "workspace_export_conversation", "pending_crash_report",
    "discard_pending_crash_report", "submit_crash_report"};

struct DispatcherServices {
    std::shared_ptr<AsyncRuntime> runtime;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Holds no state of its own between calls: only the services it hands to the work.
class CommandDispatcher {
public:
    explicit CommandDispatcher(DispatcherServices services) : m_services(std::move(services)) {}
    [[nodiscard]] const DispatcherServices& services() const { return m_services; }

private:
    DispatcherServices m_services;
};

// Runs one front-end call: false only for a name it does not know (left unanswered); otherwise
// the call is answered exactly once, on the main thread or by a task.
bool dispatch_command(const CommandDispatcher& dispatcher, window_shell::App& app, window_shell::Invoke& invoke);

}  // namespace kivo::core
