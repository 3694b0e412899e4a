#pragma once

#include "support/result.h"
#include "window_shell/geometry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::window_shell {

// The state flags of a window, read together.
struct WindowFlags {
    bool focused = false;
    bool visible = false;
    bool resizable = true;
    bool closable = true;
    bool enabled = true;
    bool minimized = false;
    bool maximized = false;
    bool maximizable = true;
    bool minimizable = true;
    bool decorated = true;
    bool fullscreen = false;
    bool always_on_top = false;
};

// A native window with its webview. Main thread only; every geometry read is answered by the
// backend's event loop. The public methods check once that the window still stands — a destroyed
// window fails with "window `<label>` was destroyed" and reads false — and then hand over to the
// backend's implementation, which may take a live window for granted.
class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;
    [[nodiscard]] bool alive() const { return is_alive(); }

    Status show()
    {
        return checked([&] { return show_impl(); });
    }
    Status set_focus()
    {
        return checked([&] { return set_focus_impl(); });
    }
    // Loads the window's front end again from its start page, as at a start; a web process that
    // ended is replaced by a new one.
    Status reload_front_end()
    {
        return checked([&] { return reload_front_end_impl(); });
    }
    // Destroys the window without a close request that the page could refuse.
    Status destroy()
    {
        return checked([&] { return destroy_impl(); });
    }

    [[nodiscard]] Result<PhysicalPosition> outer_position()
    {
        return checked([&] { return outer_position_impl(); });
    }
    [[nodiscard]] Result<PhysicalSize> outer_size()
    {
        return checked([&] { return outer_size_impl(); });
    }
    [[nodiscard]] Result<double> scale_factor()
    {
        return checked([&] { return scale_factor_impl(); });
    }
    // The monitor nearest to the window; absent only when no monitor exists.
    [[nodiscard]] Result<std::optional<Monitor>> current_monitor()
    {
        return checked([&] { return current_monitor_impl(); });
    }
    // The monitor that contains the point (0, 0).
    [[nodiscard]] Result<std::optional<Monitor>> primary_monitor()
    {
        return checked([&] { return primary_monitor_impl(); });
    }
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors()
    {
        return checked([&] { return available_monitors_impl(); });
    }

    Status set_min_size(PhysicalSize size)
    {
        return checked([&] { return set_min_size_impl(size); });
    }
    // Applies to the content area inside the frame.
    Status set_size(PhysicalSize size)
    {
        return checked([&] { return set_size_impl(size); });
    }
    Status set_outer_position(PhysicalPosition position)
    {
        return checked([&] { return set_outer_position_impl(position); });
    }

    [[nodiscard]] bool is_maximized() { return is_alive() && is_maximized_impl(); }
    [[nodiscard]] bool is_fullscreen() { return is_alive() && is_fullscreen_impl(); }
    [[nodiscard]] bool is_decorated() { return is_alive() && is_decorated_impl(); }
    Status set_maximized(bool maximized)
    {
        return checked([&] { return set_maximized_impl(maximized); });
    }
    Status set_fullscreen(bool fullscreen)
    {
        return checked([&] { return set_fullscreen_impl(fullscreen); });
    }
    Status set_decorations(bool decorated)
    {
        return checked([&] { return set_decorations_impl(decorated); });
    }

    // The count shown on the window's taskbar entry; none removes it.
    Status set_badge_count(std::optional<std::int64_t> count)
    {
        return checked([&] { return set_badge_count_impl(count); });
    }

    // What the page's window commands read and do.
    // The content area, in screen coordinates.
    [[nodiscard]] Result<PhysicalPosition> inner_position()
    {
        return checked([&] { return inner_position_impl(); });
    }
    [[nodiscard]] Result<PhysicalSize> inner_size()
    {
        return checked([&] { return inner_size_impl(); });
    }
    [[nodiscard]] Result<std::string> title()
    {
        return checked([&] { return title_impl(); });
    }
    [[nodiscard]] Result<WindowFlags> flags()
    {
        return checked([&] { return flags_impl(); });
    }
    // "light" or "dark"; none when the desktop does not say.
    [[nodiscard]] Result<std::optional<std::string>> theme()
    {
        return checked([&] { return theme_impl(); });
    }
    // The pointer on the window's screen.
    [[nodiscard]] Result<PhysicalPosition> cursor_position()
    {
        return checked([&] { return cursor_position_impl(); });
    }
    [[nodiscard]] Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point)
    {
        return checked([&] { return monitor_from_point_impl(point); });
    }
    Status hide()
    {
        return checked([&] { return hide_impl(); });
    }
    // Lets the window manager move the window with the pointer, as a press on a title bar does.
    Status start_dragging()
    {
        return checked([&] { return start_dragging_impl(); });
    }
    // Fails unless the window was built with developer tools.
    Status toggle_devtools()
    {
        return checked([&] { return toggle_devtools_impl(); });
    }

    // Delivers a shell event to the window's page: a "kivo:shell-event" DOM event on its window
    // whose detail is {name, payload}. The payload travels as JSON data, never as script text, and
    // only a page of the app's own origins receives it; elsewhere the event is dropped.
    Status emit_shell_event(std::string_view name, const nlohmann::json& payload)
    {
        return checked([&] { return emit_shell_event_impl(name, payload); });
    }

protected:
    [[nodiscard]] virtual bool is_alive() const = 0;

    virtual Status show_impl() = 0;
    virtual Status set_focus_impl() = 0;
    virtual Status destroy_impl() = 0;
    virtual Status reload_front_end_impl() = 0;
    virtual Result<PhysicalPosition> outer_position_impl() = 0;
    virtual Result<PhysicalSize> outer_size_impl() = 0;
    virtual Result<double> scale_factor_impl() = 0;
    virtual Result<std::optional<Monitor>> current_monitor_impl() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor_impl() = 0;
    virtual Result<std::vector<Monitor>> available_monitors_impl() = 0;
    virtual Status set_min_size_impl(PhysicalSize size) = 0;
    virtual Status set_size_impl(PhysicalSize size) = 0;
    virtual Status set_outer_position_impl(PhysicalPosition position) = 0;
    virtual bool is_maximized_impl() = 0;
    virtual bool is_fullscreen_impl() = 0;
    virtual bool is_decorated_impl() = 0;
    virtual Status set_maximized_impl(bool maximized) = 0;
    virtual Status set_fullscreen_impl(bool fullscreen) = 0;
    virtual Status set_decorations_impl(bool decorated) = 0;
    virtual Status set_badge_count_impl(std::optional<std::int64_t>)
    {
        return fail("badge counts are not supported here");
    }

    virtual Result<PhysicalPosition> inner_position_impl() = 0;
    virtual Result<PhysicalSize> inner_size_impl() = 0;
    virtual Result<std::string> title_impl() = 0;
    virtual Result<WindowFlags> flags_impl() = 0;
    virtual Result<std::optional<std::string>> theme_impl() = 0;
    virtual Result<PhysicalPosition> cursor_position_impl() = 0;
    virtual Result<std::optional<Monitor>> monitor_from_point_impl(PhysicalPosition point) = 0;
    virtual Status hide_impl() = 0;
    virtual Status start_dragging_impl() = 0;
    virtual Status toggle_devtools_impl() = 0;
    virtual Status emit_shell_event_impl(std::string_view name, const nlohmann::json& payload) = 0;

private:
    template <class Fn> auto checked(Fn&& fn) -> decltype(fn())
    {
        if (!is_alive())
            return fail("window `" + label() + "` was destroyed");
        return fn();
    }
};

} // namespace kivo::window_shell
