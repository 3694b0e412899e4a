#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kivo::window_shell {

class App;

enum class RunEventKind { Ready, ExitRequested, Exit, WebProcessEnded, Other };

// Why a window's web process ended; told only for an end the program did not ask for.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };

class RunEvent {
public:
    explicit RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt, bool restart = false)
        : m_kind(kind)
        , m_code(code)
        , m_restart(restart)
    {
    }

    // The web process of window `label` ended while the window stands: its page is gone.
    [[nodiscard]] static RunEvent web_process_ended(std::string label, WebProcessEnd reason)
    {
        RunEvent event(RunEventKind::WebProcessEnded);
        event.m_window_label = std::move(label);
        event.m_web_process_end = reason;
        return event;
    }

    [[nodiscard]] RunEventKind kind() const { return m_kind; }
    [[nodiscard]] const std::string& window_label() const { return m_window_label; }
    [[nodiscard]] WebProcessEnd web_process_end() const { return m_web_process_end; }
    [[nodiscard]] std::optional<int> exit_code() const { return m_code; }
    // An exit that is the shell's own restart cannot be prevented.
    [[nodiscard]] bool is_restart() const { return m_restart; }
    void prevent_exit()
    {
        if (m_kind == RunEventKind::ExitRequested && !m_restart)
            m_prevented = true;
    }
    [[nodiscard]] bool exit_prevented() const { return m_prevented; }
    // An Exit because the display went away: the windows can no longer be read.
    void set_display_lost() { m_display_lost = true; }
    [[nodiscard]] bool display_lost() const { return m_display_lost; }

private:
    RunEventKind m_kind;
    std::optional<int> m_code;
    bool m_restart = false;
    bool m_prevented = false;
    bool m_display_lost = false;
    std::string m_window_label;
    WebProcessEnd m_web_process_end = WebProcessEnd::Crashed;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;

} // namespace kivo::window_shell
