// What the page's window commands read and do on a GTK window.

#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/physical_units.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

namespace kivo::window_shell::gtk {

namespace {

// Returned by toggle_devtools_impl when the window was built without developer tools.
constexpr const char* kNoDevtools = "developer tools are not enabled in this build";

// The GDK state bits of the realised window; an unrealised window has no GdkWindow and reads as no
// bits set, so minimized, fullscreen and always_on_top all report false.
GdkWindowState window_state(GtkWidget* window)
{
    GdkWindow* native = gtk_widget_get_window(window);
    return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

} // namespace

Result<PhysicalPosition> NativeWindow::inner_position_impl()
{
    const int factor = scale();
    int x = 0;
    int y = 0;
    // A realised window reports the root-relative origin of its GdkWindow; before realisation only
    // the position GTK last requested is known. Both are logical and get scaled, e.g. x 100 at
    // factor 2 gives 200.
    if (GdkWindow* native = gtk_widget_get_window(m_window))
        gdk_window_get_origin(native, &x, &y);
    else
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    return PhysicalPosition { physical_coordinate(x, factor), physical_coordinate(y, factor) };
}

Result<PhysicalSize> NativeWindow::inner_size_impl()
{
    const int factor = scale();
    int width = 0;
    int height = 0;
    // Without client-side decorations this is the content area the webview fills.
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    return PhysicalSize { physical_length(width, factor), physical_length(height, factor) };
}

Result<std::string> NativeWindow::title_impl()
{
    const char* title = gtk_window_get_title(GTK_WINDOW(m_window));
    // A window without a title reads as the empty string rather than failing.
    return std::string(title ? title : "");
}

Result<WindowFlags> NativeWindow::flags_impl()
{
    GtkWindow* window = GTK_WINDOW(m_window);
    const GdkWindowState state = window_state(m_window);
    WindowFlags flags;
    flags.focused = gtk_window_is_active(window);
    flags.visible = gtk_widget_get_visible(m_window);
    flags.resizable = gtk_window_get_resizable(window);
    flags.closable = gtk_window_get_deletable(window);
    flags.enabled = gtk_widget_get_sensitive(m_window);
    flags.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    flags.maximized = gtk_window_is_maximized(window);
    // GTK has no per-window switch for these buttons: the declaration's word stands.
    flags.maximizable = m_maximizable && flags.resizable;
    flags.minimizable = m_minimizable;
    flags.decorated = gtk_window_get_decorated(window);
    flags.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    flags.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    return flags;
}

Result<std::optional<std::string>> NativeWindow::theme_impl()
{
    GtkSettings* settings = gtk_widget_get_settings(m_window);
    // Without a settings object no theme is reported at all, not "light".
    if (!settings)
        return std::optional<std::string> {};
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    // Either the prefer-dark setting or a theme name ending in "-dark" makes the answer "dark";
    // g_object_get hands back a copy of the name, which is freed at once.
    const bool dark_name = name && g_str_has_suffix(name, "-dark");
    g_free(name);
    return std::optional<std::string>((dark || dark_name) ? "dark" : "light");
}

Result<PhysicalPosition> NativeWindow::cursor_position_impl()
{
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return fail("no pointer device");
    int x = 0;
    int y = 0;
    // The pointer's screen position in logical pixels, scaled by this window's factor rather than
    // by that of the monitor under the pointer.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    const int factor = scale();
    return PhysicalPosition { physical_coordinate(x, factor), physical_coordinate(y, factor) };
}

Result<std::optional<Monitor>> NativeWindow::monitor_from_point_impl(PhysicalPosition point)
{
    GdkDisplay* display = gtk_widget_get_display(m_window);
    const int factor = scale();
    // Physical to logical with floor, so negative points round down: x -3 at factor 2 gives -2,
    // not -1.
    const int x = static_cast<int>(std::floor(static_cast<double>(point.x) / factor));
    const int y = static_cast<int>(std::floor(static_cast<double>(point.y) / factor));
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area {};
        gdk_monitor_get_geometry(monitor, &area);
        // Hit test on the full monitor geometry with half-open bounds, so a point on the shared
        // edge of two side-by-side monitors belongs to the right one; the returned record still
        // carries the work area.
        if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height)
            return std::optional<Monitor>(monitor_of(monitor, i));
    }
    // A point on no monitor yields none rather than an error.
    return std::optional<Monitor> {};
}

Status NativeWindow::hide_impl()
{
    gtk_widget_hide(m_window);
    return {};
}

Status NativeWindow::start_dragging_impl()
{
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Dragging needs both a pointer and a realised window; otherwise the call fails instead of
    // doing nothing.
    if (!pointer || !gtk_widget_get_window(m_window))
        return fail("the window cannot be dragged now");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a move as if button 1 were pressed at the pointer's current root position, in the
    // logical pixels GTK expects.
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

Status NativeWindow::toggle_devtools_impl()
{
    if (!m_devtools)
        return fail(kNoDevtools);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_webview);
    // Which way to go is read from m_devtools_open, the window's own record of whether it last
    // showed or closed the inspector.
    if (m_devtools_open)
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    m_devtools_open = !m_devtools_open;
    return {};
}

} // namespace kivo::window_shell::gtk
