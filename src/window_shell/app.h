#pragma once

#include "context/app_context.h"
#include "platform/environment.h"
#include "support/guarded.h"
#include "support/result.h"
#include "window_shell/dialogs.h"
#include "window_shell/managed_state.h"
#include "window_shell/plugin.h"
#include "window_shell/run_event.h"
#include "window_shell/window.h"
#include "window_shell/window_builder.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo::window_shell {

class ResourceTable;

// The running application. Its methods are for the main thread except run_on_main_thread and
// the read-only accessors.
class App {
public:
    virtual ~App() = default;

    [[nodiscard]] virtual const context::AppContext& context() const = 0;
    [[nodiscard]] virtual const ManagedStates& states() const = 0;
    template <class T> [[nodiscard]] T& state() const { return states().get<T>(); }

    [[nodiscard]] virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    // Fails when a window with the label exists, or when the native window cannot be made.
    [[nodiscard]] virtual Result<std::shared_ptr<Window>> build_window(const WindowBuilder& builder) = 0;
    // Fails when the declaration cannot be turned into a window (for example an empty label).
    [[nodiscard]] virtual Result<WindowBuilder> prepare_window(const context::WindowDeclaration& declaration);

    // Thread-safe: queues the work for the main loop.
    virtual void run_on_main_thread(std::function<void()> work) = 0;

    // Asks the run loop to end with the code (ExitRequested, then Exit).
    virtual void exit(int code) = 0;
    // Cannot be prevented: ExitRequested, then Exit marked as a restart (the run-event handler
    // first, then the plug-ins' exit clean-up), then the restart program starts with the same arguments in a session of
    // its own and this process ends with 0. A failure to start it is not reported. False when an
    // end that does not restart is under way already: it keeps its cause, and nothing restarts.
    virtual bool restart() = 0;

    // What restart() starts: the running executable unless the updater named its installation's
    // launcher, which keeps pointing at the installed version when the executable is replaced.
    void set_restart_program(std::filesystem::path program)
    {
        m_restart_program.with_lock([&](auto& held) { held = std::move(program); });
    }
    [[nodiscard]] std::filesystem::path restart_program() const
    {
        return m_restart_program.with_lock([](const auto& held) { return held; });
    }

    // The objects pages hold by number, each owned by the window that made it; none in a
    // backend without group commands.
    [[nodiscard]] virtual ResourceTable* resource_table() { return nullptr; }

    // The per-user folders joined with the identifier.
    [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() const = 0;
    [[nodiscard]] virtual Result<std::filesystem::path> app_local_data_dir() const = 0;

    [[nodiscard]] virtual const platform::Environment& environment() const = 0;
    [[nodiscard]] virtual Plugin* plugin(std::string_view name) const = 0;

    // The native dialogs; callable from any thread.
    [[nodiscard]] virtual Dialogs& dialogs() = 0;

    // Enters the run loop: set-up hook, Ready, ... Exit. Answers the exit code.
    virtual int run(RunEventHandler handler) = 0;

private:
    Guarded<std::filesystem::path> m_restart_program;
};

} // namespace kivo::window_shell
