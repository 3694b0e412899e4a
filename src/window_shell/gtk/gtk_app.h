#pragma once

#include "window_shell/app.h"
#include "window_shell/builder.h"
#include "window_shell/gtk/file_dialogs.h"
#include "window_shell/gtk/main_queue.h"
#include "window_shell/invoke_routing.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct _GMainLoop;

namespace kivo::window_shell::gtk {

class MediaBridge;
class NativeWindow;

// SIGTERM, SIGINT and SIGHUP wake the loop through a pipe, as GLib's own signal sources would;
// unlike theirs, the handler also tells at once that one arrived, which the end for a lost display
// asks when the display goes in the same turn of the loop. A signal that comes before the loop
// runs is kept in the pipe and acted on once the run has started. SIGUSR2 is ignored. Set as early
// as the process can; answers the pipe's end to watch, -1 when it cannot be made.
int catch_end_signals();
// Once the engine has taken SIGUSR1 for its threads: the signal from outside is ignored from then.
void guard_engine_signal();

// The app of the GTK backend. Everything but run_on_main_thread and the read-only accessors is for
// the main thread.
class GtkApp final : public App {
public:
    explicit GtkApp(AppParts parts);
    ~GtkApp() override;
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    // Checks the registered schemes, then runs the plug-ins' set-up in registration order.
    [[nodiscard]] Status set_up();

    [[nodiscard]] const context::AppContext& context() const override { return m_parts.context; }
    [[nodiscard]] const ManagedStates& states() const override { return m_parts.states; }
    [[nodiscard]] std::shared_ptr<Window> get_window(const std::string& label) override;
    [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() override;
    [[nodiscard]] Result<std::shared_ptr<Window>> build_window(const WindowBuilder& builder) override;
    void run_on_main_thread(std::function<void()> work) override;
    void exit(int code) override;
    bool restart() override;
    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const override;
    [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const override;
    [[nodiscard]] const platform::Environment& environment() const override { return m_parts.environment; }
    [[nodiscard]] Plugin* plugin(std::string_view name) const override;
    [[nodiscard]] Dialogs& dialogs() override { return *m_dialogs; }
    [[nodiscard]] ResourceTable* resource_table() override
    {
        return m_parts.group_commands ? &m_parts.group_commands->resources() : nullptr;
    }
    int run(RunEventHandler handler) override;

    // For the backend's windows, web contexts and channels.
    [[nodiscard]] const std::shared_ptr<MainQueue>& queue() const { return m_queue; }
    // The names of the schemes registered with the builder (without the app's own scheme).
    [[nodiscard]] const std::vector<std::string>& scheme_names() const { return m_scheme_names; }
    [[nodiscard]] const AsyncSchemeHandler* scheme_handler(std::string_view name) const;
    [[nodiscard]] bool is_local(std::string_view url) const;
    // The loopback endpoint through which media elements read the registered schemes; it listens
    // from the first use until Exit.
    [[nodiscard]] MediaBridge& media_bridge();
    // Hands one front-end call to the program's handler; every call is answered.
    void route_call(Invoke invoke);
    // Runs the plug-ins' hooks for a navigation that the window refuses.
    void report_external_navigation(NativeWindow& window, const std::string& url);
    // Tells the plug-ins and the handler that a standing window's web process ended; nothing is told
    // once the run is ending, whose own end takes the web processes down.
    void report_web_process_ended(NativeWindow& window, WebProcessEnd reason);
    // Called from the native window's destroy signal, while the window still stands.
    void window_destroyed(NativeWindow& window);
    void window_close_requested(NativeWindow& window);

private:
    enum class RunState { NotStarted, Running, Ending, Ended };
    // What ends the run: the first cause holds, whatever meets it later.
    struct EndCause {
        int code = 0;
        bool restart = false;
    };

    void start();
    void end_for_signal();
    // The window whose X window another client destroyed: closed as the user closes it.
    void window_destroyed_from_outside(unsigned long xid);
    void request_exit(int code, bool restart);
    void deliver(RunEvent& event);
    void tell_handler(RunEvent& event);
    // Each runs once per run, whichever end gets there first.
    [[nodiscard]] RunEvent exit_event(bool display_lost) const;
    void tell_handler_exit(bool display_lost);
    void tell_plugins_exit(bool display_lost);
    void restart_once();
    void end_web_processes();
    void start_restart_program();
    // Ends the process through the Exit path, without the windows.
    [[noreturn]] void end_for_lost_display(const std::string& name);

    AppParts m_parts;
    std::vector<std::string> m_scheme_names;
    InvokeRoutes m_routes;
    std::shared_ptr<MainQueue> m_queue = MainQueue::create();
    std::vector<std::shared_ptr<NativeWindow>> m_windows;
    std::unique_ptr<MediaBridge> m_media_bridge;
    std::shared_ptr<GtkDialogs> m_dialogs;
    RunEventHandler m_handler;
    _GMainLoop* m_loop = nullptr;
    RunState m_state = RunState::NotStarted;
    std::optional<EndCause> m_end;
    bool m_handler_told_exit = false;
    bool m_plugins_told_exit = false;
    bool m_restart_started = false;
    std::atomic<bool> m_restart_asked { false };
    // Set once an end without a restart has gone past its ExitRequested.
    std::atomic<bool> m_ending_without_restart { false };
    int m_exit_code = 0;
    std::thread::id m_main_thread;
};

} // namespace kivo::window_shell::gtk
