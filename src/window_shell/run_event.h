#pragma once

#include <functional>
#include <optional>

namespace kivo::window_shell {

class App;

enum class RunEventKind { Ready, ExitRequested, Exit, Other };

class RunEvent {
public:
    explicit RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt, bool restart = false)
        : m_kind(kind)
        , m_code(code)
        , m_restart(restart)
    {
    }

    [[nodiscard]] RunEventKind kind() const { return m_kind; }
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
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;

} // namespace kivo::window_shell
