#pragma once

#include "window_shell/plugin.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace kivo::window_shell {

// How long one notification call waits for the session bus or the notification server.
inline constexpr std::chrono::milliseconds kNotificationCallTimeout { 5000 };

// What the notification commands answer where the app's environment names no session bus.
inline constexpr std::string_view kNoSessionBus = "Notifications need a session bus, and there is none";

struct NotificationSettings {
    std::chrono::milliseconds call_timeout = kNotificationCallTimeout;
};

// The page's notifications, shown by the desktop's notification server
// (org.freedesktop.Notifications) on the session bus that DBUS_SESSION_BUS_ADDRESS of the app's
// environment names. No other bus is used, and none is ever started. Every call to the server is
// made on the main loop without blocking it, and ends by its answer or by the settings' timeout.
// The notifications that get_active lists are the ones this app showed and the server has not
// closed since.
class NotificationPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "notification";

    explicit NotificationPlugin(NotificationSettings settings = {});
    ~NotificationPlugin() override;

    [[nodiscard]] std::string_view name() const override { return kName; }
    void on_run_event(App& app, const RunEvent& event) override;
    // The sixteen commands "plugin:notification|<command>" (docs/commands.md).
    void add_group_commands(GroupCommands& groups) override;

    class Server;

private:
    std::shared_ptr<Server> m_server;
};

} // namespace kivo::window_shell
