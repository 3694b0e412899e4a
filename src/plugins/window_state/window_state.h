#pragma once

#include "window_shell/plugin.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kivo::window_shell {

// The remembered properties of a window, as bits.
struct StateFlags {
    static constexpr unsigned kSize = 1;
    static constexpr unsigned kPosition = 2;
    static constexpr unsigned kMaximized = 4;
    static constexpr unsigned kVisible = 8;
    static constexpr unsigned kDecorations = 16;
    static constexpr unsigned kFullscreen = 32;

    unsigned bits = 0;

    [[nodiscard]] static constexpr StateFlags all() { return { 63 }; }
    [[nodiscard]] constexpr bool has(unsigned flag) const { return (bits & flag) != 0; }
};

struct WindowStateSettings {
    StateFlags flags = StateFlags::all();
    std::function<bool(std::string_view)> filter;
    std::string file_name = ".window-state.json";
};

struct SavedWindowState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

// Remembers the state of the windows its filter accepts in a JSON file of the app data folder:
// restored when such a window is created, saved on request, when it is destroyed and at Exit.
// The remembered windows of a state file's text, by label; what cannot be read is left out.
[[nodiscard]] std::map<std::string, SavedWindowState> parse_window_states(std::string_view text);

class WindowStatePlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "window-state";

    explicit WindowStatePlugin(WindowStateSettings settings)
        : m_settings(std::move(settings))
    {
    }

    [[nodiscard]] std::string_view name() const override { return kName; }
    [[nodiscard]] const WindowStateSettings& settings() const { return m_settings; }

    Status setup(App& app) override;
    void on_window_created(App& app, Window& window) override;
    void on_window_destroyed(App& app, Window& window) override;
    void on_window_close_requested(App& app, Window& window) override;
    void on_run_event(App& app, const RunEvent& event) override;

    // "plugin:window-state|filename", "…|save_window_state" and "…|restore_state".
    void add_group_commands(GroupCommands& groups) override;

    // Saves every tracked window with the given state kinds.
    [[nodiscard]] Status save_window_state(App& app, StateFlags flags);
    // Puts the saved state kinds back on a tracked window; nothing when none was saved.
    [[nodiscard]] Status restore_state(Window& window, StateFlags flags);

private:
    [[nodiscard]] bool tracks(std::string_view label) const { return !m_settings.filter || m_settings.filter(label); }
    void capture(Window& window, StateFlags flags);
    [[nodiscard]] Status write(App& app);

    WindowStateSettings m_settings;
    std::map<std::string, SavedWindowState> m_states;
    std::set<std::string> m_captured_on_close;
    std::optional<std::string> m_written;
    bool m_loaded = false;
    bool m_ended = false;
};

} // namespace kivo::window_shell
