#pragma once

#include "window_shell/window.h"
#include "window_shell/window_builder.h"

#include <memory>
#include <optional>
#include <string>

struct _GtkWidget;
struct _WebKitWebView;

namespace kivo::window_shell::gtk {

class GtkApp;

// A GtkWindow holding one WebKitWebView. Geometry is physical: GTK's logical pixels times the
// window's scale factor. Without a window manager (Xvfb) moves and resizes apply at once, and the
// setters push them to the display server before they return, so a read that follows sees them;
// under a window manager the manager may still change them later.
class NativeWindow final : public Window, public std::enable_shared_from_this<NativeWindow> {
public:
    [[nodiscard]] static Result<std::shared_ptr<NativeWindow>> create(GtkApp& app, const WindowBuilder& builder);
    ~NativeWindow() override = default;
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    [[nodiscard]] const std::string& label() const override { return m_label; }

    // For the backend's channels (main thread).
    [[nodiscard]] GtkApp& app() const { return *m_app; }
    [[nodiscard]] _WebKitWebView* webview() const { return m_webview; }
    [[nodiscard]] _GtkWidget* toplevel() const { return m_window; }
    // The XID of its X11 window, 0 when it has none (not realised, or not on X11).
    [[nodiscard]] unsigned long x11_window() const;
    // Its X window was destroyed by another client: the same close as the user's, then the destroy.
    void close_destroyed();
    // Ends the page's web process now: one busy in a script would outlive the program for seconds.
    void end_web_process();
    [[nodiscard]] const std::string& call_token() const { return m_call_token; }
    [[nodiscard]] const std::string& page_url() const { return m_page_url; }
    // The GTK destroy signal: plug-ins are told, then the window lets go of its widgets.
    void handle_destroyed();
    void handle_close_requested();

protected:
    [[nodiscard]] bool is_alive() const override { return m_window != nullptr; }
    Status show_impl() override;
    Status set_focus_impl() override;
    Status destroy_impl() override;
    Status reload_front_end_impl() override;

    Result<PhysicalPosition> outer_position_impl() override;
    Result<PhysicalSize> outer_size_impl() override;
    Result<double> scale_factor_impl() override;
    Result<std::optional<Monitor>> current_monitor_impl() override;
    Result<std::optional<Monitor>> primary_monitor_impl() override;
    Result<std::vector<Monitor>> available_monitors_impl() override;

    Status set_min_size_impl(PhysicalSize size) override;
    Status set_size_impl(PhysicalSize size) override;
    Status set_outer_position_impl(PhysicalPosition position) override;

    bool is_maximized_impl() override;
    bool is_fullscreen_impl() override;
    bool is_decorated_impl() override;
    Status set_maximized_impl(bool maximized) override;
    Status set_fullscreen_impl(bool fullscreen) override;
    Status set_decorations_impl(bool decorated) override;

    Result<PhysicalPosition> inner_position_impl() override;
    Result<PhysicalSize> inner_size_impl() override;
    Result<std::string> title_impl() override;
    Result<WindowFlags> flags_impl() override;
    Result<std::optional<std::string>> theme_impl() override;
    Result<PhysicalPosition> cursor_position_impl() override;
    Result<std::optional<Monitor>> monitor_from_point_impl(PhysicalPosition point) override;
    Status hide_impl() override;
    Status start_dragging_impl() override;
    Status toggle_devtools_impl() override;
    Status emit_shell_event_impl(std::string_view name, const nlohmann::json& payload) override;

private:
    struct LogicalLimits {
        int width = 0;
        int height = 0;
    };

    NativeWindow(GtkApp& app, std::string label);
    Status build(const WindowBuilder& builder);
    [[nodiscard]] int scale() const;
    // Whether the window draws its own title bar and shadow (always on Wayland), inside the
    // native window that the frame extents measure.
    [[nodiscard]] bool draws_own_frame() const;
    void apply_size_hints();
    void flush_geometry();

    GtkApp* m_app;
    std::string m_label;
    std::string m_page_url;
    std::string m_call_token;
    _GtkWidget* m_window = nullptr;
    _WebKitWebView* m_webview = nullptr;
    std::optional<LogicalLimits> m_min_size;
    std::optional<LogicalLimits> m_max_size;
    bool m_maximizable = true;
    bool m_minimizable = true;
    bool m_devtools = false;
    bool m_devtools_open = false;
};

} // namespace kivo::window_shell::gtk
