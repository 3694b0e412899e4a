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

// A native window with its webview. Main thread only; every geometry read is answered by the
// backend's event loop.
class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;

    virtual Status show() = 0;
    virtual Status set_focus() = 0;
    // Destroys the window without a close request that the page could refuse.
    virtual Status destroy() = 0;

    [[nodiscard]] virtual Result<PhysicalPosition> outer_position() = 0;
    [[nodiscard]] virtual Result<PhysicalSize> outer_size() = 0;
    [[nodiscard]] virtual Result<double> scale_factor() = 0;
    // The monitor nearest to the window; absent only when no monitor exists.
    [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor() = 0;
    // The monitor that contains the point (0, 0).
    [[nodiscard]] virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    [[nodiscard]] virtual Result<std::vector<Monitor>> available_monitors() = 0;

    virtual Status set_min_size(PhysicalSize size) = 0;
    // Applies to the content area inside the frame.
    virtual Status set_size(PhysicalSize size) = 0;
    virtual Status set_outer_position(PhysicalPosition position) = 0;

    [[nodiscard]] virtual bool is_maximized() = 0;
    [[nodiscard]] virtual bool is_fullscreen() = 0;
    [[nodiscard]] virtual bool is_decorated() = 0;
    virtual Status set_maximized(bool maximized) = 0;
    virtual Status set_fullscreen(bool fullscreen) = 0;
    virtual Status set_decorations(bool decorated) = 0;

    // The count shown on the window's taskbar entry; none removes it.
    virtual Status set_badge_count(std::optional<std::int64_t>) { return fail("badge counts are not supported here"); }

    // Delivers a shell event to the window's page: a "kivo:shell-event" DOM event on its window
    // whose detail is {name, payload}. The payload travels as JSON data, never as script text, and
    // only a page of the app's own origins receives it; elsewhere the event is dropped.
    virtual Status emit_shell_event(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace kivo::window_shell
