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

    Status show() override;
    Status set_focus() override;
    Status destroy() override;

    [[nodiscard]] Result<PhysicalPosition> outer_position() override;
    [[nodiscard]] Result<PhysicalSize> outer_size() override;
    [[nodiscard]] Result<double> scale_factor() override;
    [[nodiscard]] Result<std::optional<Monitor>> current_monitor() override;
    [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() override;
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors() override;

    Status set_min_size(PhysicalSize size) override;
    Status set_size(PhysicalSize size) override;
    Status set_outer_position(PhysicalPosition position) override;

    [[nodiscard]] bool is_maximized() override;
    [[nodiscard]] bool is_fullscreen() override;
    [[nodiscard]] bool is_decorated() override;
    Status set_maximized(bool maximized) override;
    Status set_fullscreen(bool fullscreen) override;
    Status set_decorations(bool decorated) override;
    Status emit_shell_event(std::string_view name, const nlohmann::json& payload) override;

    // For the backend's channels (main thread).
    [[nodiscard]] GtkApp& app() const { return *m_app; }
    [[nodiscard]] bool alive() const { return m_window != nullptr; }
    [[nodiscard]] _WebKitWebView* webview() const { return m_webview; }
    [[nodiscard]] _GtkWidget* toplevel() const { return m_window; }
    [[nodiscard]] const std::string& call_token() const { return m_call_token; }
    [[nodiscard]] const std::string& page_url() const { return m_page_url; }
    // The GTK destroy signal: plug-ins are told, then the window lets go of its widgets.
    void handle_destroyed();
    void handle_close_requested();

private:
    struct LogicalLimits {
        int width = 0;
        int height = 0;
    };

    NativeWindow(GtkApp& app, std::string label);
    Status build(const WindowBuilder& builder);
    [[nodiscard]] Status destroyed_error() const;
    [[nodiscard]] int scale() const;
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
};

}  // namespace kivo::window_shell::gtk
