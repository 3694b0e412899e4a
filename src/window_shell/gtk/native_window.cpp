/*
 * Builds a GTK toplevel window holding a WebKit view from a window declaration, then answers the
 * shell's geometry, monitor and state calls on it, converting between physical pixels and GTK's
 * logical units by the widget's scale factor. create makes the shared owner first, because build
 * hands shared_from_this to the view and wires the call channel, media playback, navigation guard
 * and drop target into the view's user content manager before the first load. The widget's destroy
 * signal reaches handle_destroyed, which tells the app, disconnects every handler registered with
 * this object as data, and clears m_window and m_webview; the methods that check m_window do
 * nothing afterwards. Size and position setters flush GTK's pending layout so reads that follow
 * see the change.
 */
#include "window_shell/gtk/native_window.h"

#include "support/secret.h"
#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/lost_display.h"
#include "window_shell/gtk/physical_units.h"
#include "window_shell/gtk/web_content.h"
#include "window_shell/invoke_routing.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace kivo::window_shell::gtk {

namespace {

// Divides by the scale and clamps to at least 1 and at most INT_MAX. Minimums round up so they
// never fall below the request: 300.4 physical at scale 2 gives 150.2, so 151 when rounding up and
// 150 otherwise; zero or negative input gives 1.
int logical_length(double physical, int scale, bool round_up)
{
    const double value = physical / scale;
    const double rounded = round_up ? std::ceil(value) : std::round(value);
    return static_cast<int>(std::clamp(rounded, 1.0, static_cast<double>(std::numeric_limits<int>::max())));
}

// Floors rather than truncates, so a negative physical coordinate stays on its side: -3 at scale 2
// is -1.5, giving -2 where a cast would give -1.
int logical_coordinate(std::int32_t physical, int scale)
{
    return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

int logical_from_declaration(double value)
{
    return static_cast<int>(std::clamp(std::lround(value), 1L, static_cast<long>(std::numeric_limits<int>::max())));
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    static_cast<NativeWindow*>(data)->handle_destroyed();
}

// The window manager's close button: the window is still shown and its geometry still readable,
// which it no longer is once the destroy runs.
gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    // Returning FALSE lets GTK's default handling go on and destroy the window, which then reaches
    // handle_destroyed.
    static_cast<NativeWindow*>(data)->handle_close_requested();
    return FALSE;
}

} // namespace

NativeWindow::NativeWindow(GtkApp& app, std::string label)
    : m_app(&app)
    , m_label(std::move(label))
{
}

Result<std::shared_ptr<NativeWindow>> NativeWindow::create(GtkApp& app, const WindowBuilder& builder)
{
    // build calls shared_from_this, which needs an owning shared_ptr to exist before build runs.
    std::shared_ptr<NativeWindow> window(new NativeWindow(app, builder.declaration.label));
    if (auto status = window->build(builder); !status)
        return fail(status.error());
    return window;
}

Status NativeWindow::build(const WindowBuilder& builder)
{
    const auto& declaration = builder.declaration;
    auto context = web_context_for(*m_app, builder);
    if (!context)
        return fail(context.error());

    // Kept for reload_front_end_impl, which loads it again.
    m_page_url = app_page_url(declaration.url);
    // Proves that a call came from the top frame's injected script: other frames never see it.
    m_call_token = support::random_hex_secret(32);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, declaration.title.c_str());
    gtk_window_set_default_size(
        window, logical_from_declaration(declaration.width), logical_from_declaration(declaration.height));
    gtk_window_set_resizable(window, declaration.resizable);
    gtk_window_set_deletable(window, declaration.closable);
    m_maximizable = declaration.maximizable;
    m_minimizable = declaration.minimizable;
    m_devtools = declaration.devtools.value_or(false);
    gtk_window_set_decorated(window, declaration.decorations);
    gtk_window_set_keep_above(window, declaration.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, declaration.skip_taskbar);
    gtk_window_set_focus_on_map(window, declaration.focus);
    // An explicit position needs both x and y; with only one, centering is used if declared.
    if (declaration.x && declaration.y)
        gtk_window_move(
            window, static_cast<int>(std::lround(*declaration.x)), static_cast<int>(std::lround(*declaration.y)));
    else if (declaration.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    // The builder's min_inner_size wins over the declaration's; both are taken as logical (scale
    // 1) and rounded up, and a missing side becomes 1.
    if (builder.min_inner_size)
        m_min_size = LogicalLimits { logical_length(builder.min_inner_size->width, 1, true),
            logical_length(builder.min_inner_size->height, 1, true) };
    else if (declaration.min_width || declaration.min_height)
        m_min_size = LogicalLimits { logical_length(declaration.min_width.value_or(1), 1, true),
            logical_length(declaration.min_height.value_or(1), 1, true) };
    // A missing side becomes INT_MAX, so limiting only one dimension leaves the other effectively
    // open.
    if (declaration.max_width || declaration.max_height) {
        constexpr double kUnbounded = std::numeric_limits<int>::max();
        m_max_size = LogicalLimits { logical_length(declaration.max_width.value_or(kUnbounded), 1, false),
            logical_length(declaration.max_height.value_or(kUnbounded), 1, false) };
    }

    const auto& icon = m_app->context().default_window_icon;
    // The icon is used only when the RGBA buffer holds exactly width × height × 4 bytes, computed
    // in size_t; anything else leaves the default icon.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t { icon.width } * icon.height * 4) {
        // The pixbuf wraps the app context's bytes without copying them and frees nothing (null
        // destroy function); the window takes its own reference, so the local one is dropped.
        GdkPixbuf* pixbuf
            = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }

    WebKitSettings* settings = webkit_settings_new();
    if (builder.software_rendering())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (declaration.user_agent)
        webkit_settings_set_user_agent(settings, declaration.user_agent->c_str());
    if (m_devtools)
        webkit_settings_set_enable_developer_extras(settings, TRUE);
    if (declaration.javascript_disabled)
        webkit_settings_set_enable_javascript(settings, FALSE);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The view holds its own references to settings and manager through these properties, so the
    // unrefs below drop only the local ones.
    GtkWidget* view = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "settings", settings, "user-content-manager", manager, nullptr));
    g_object_unref(settings);
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(widget), view);

    // Both pointers are set before apply_size_hints and the installers, which read them.
    m_window = widget;
    m_webview = WEBKIT_WEB_VIEW(view);
    apply_size_hints();
    if (declaration.maximized)
        gtk_window_maximize(window);
    if (declaration.fullscreen)
        gtk_window_fullscreen(window);

    // Each installer registers handlers on the same manager the view uses; handlers connected with
    // this as data are the ones handle_destroyed disconnects.
    attach_window(m_webview, shared_from_this());
    install_call_channel(*this, manager);
    install_media_playback(*this, manager);
    install_navigation_guard(*this, m_webview);
    if (declaration.drag_drop_enabled)
        install_drop_target(*this, m_webview);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroy), this);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_window_delete), this);

    // Loading last means the injected scripts and message handlers are in place for the first
    // page.
    webkit_web_view_load_uri(m_webview, m_page_url.c_str());
    return {};
}

void NativeWindow::handle_close_requested()
{
    if (!m_window)
        return;
    // Holds a reference so the window outlives the app's handling, even if the app drops its own
    // reference meanwhile.
    auto self = shared_from_this();
    m_app->window_close_requested(*this);
}

unsigned long NativeWindow::x11_window() const
{
    // Zero when the widget is already gone.
    return m_window ? x11_window_id(gtk_widget_get_window(m_window)) : 0;
}

// Goes through the close request first, as the close button would; the app's handling may already
// destroy the widget, which clears m_window, so the destroy is repeated only if the window still
// exists.
void NativeWindow::close_destroyed()
{
    if (!m_window)
        return;
    auto self = shared_from_this();
    handle_close_requested();
    if (m_window)
        gtk_widget_destroy(m_window);
}

void NativeWindow::end_web_process()
{
    if (m_webview)
        webkit_web_view_terminate_web_process(m_webview);
}

// The app is told while m_window is still set; disconnecting the handlers on the window, view and
// manager keeps later signals from reaching this object, and clearing the pointers turns later
// guarded calls into no-ops.
void NativeWindow::handle_destroyed()
{
    if (!m_window)
        return;
    auto self = shared_from_this();
    m_app->window_destroyed(*this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    if (m_webview) {
        g_signal_handlers_disconnect_by_data(m_webview, this);
        if (WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(m_webview))
            g_signal_handlers_disconnect_by_data(manager, this);
    }
    m_window = nullptr;
    m_webview = nullptr;
}

int NativeWindow::scale() const
{
    // Kept at least 1 so conversions through logical_length and logical_coordinate never divide by
    // zero.
    return std::max(1, gtk_widget_get_scale_factor(m_window));
}

bool NativeWindow::draws_own_frame() const
{
    GtkStyleContext* style = gtk_widget_get_style_context(m_window);
    // GTK marks client-side decorations with these style classes.
    return gtk_style_context_has_class(style, "csd") || gtk_style_context_has_class(style, "solid-csd");
}

// Only the limits that are set get a hint flag; with neither, hints is 0 and the fields are
// ignored.
void NativeWindow::apply_size_hints()
{
    GdkGeometry geometry {};
    int hints = 0;
    if (m_min_size) {
        geometry.min_width = m_min_size->width;
        geometry.min_height = m_min_size->height;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (m_max_size) {
        geometry.max_width = m_max_size->width;
        geometry.max_height = m_max_size->height;
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void NativeWindow::flush_geometry()
{
    // GTK sends a new size only in its next layout pass; doing that pass now puts the request on
    // the wire, and the reads below ask the display server, so they see it.
    gtk_container_check_resize(GTK_CONTAINER(m_window));
    gdk_display_flush(gtk_widget_get_display(m_window));
}

Status NativeWindow::show_impl()
{
    // show_all also shows the web view inside; present raises the window and asks for focus.
    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
    return {};
}

Status NativeWindow::set_focus_impl()
{
    gtk_window_present(GTK_WINDOW(m_window));
    return {};
}

Status NativeWindow::destroy_impl()
{
    // Destroying the widget emits no delete-event, so the page gets no say.
    gtk_widget_destroy(m_window);
    return {};
}

Status NativeWindow::reload_front_end_impl()
{
    // A view whose web process ended starts a new one for its next load.
    webkit_web_view_load_uri(m_webview, m_page_url.c_str());
    return {};
}

Result<PhysicalPosition> NativeWindow::outer_position_impl()
{
    const int factor = scale();
    GdkWindow* native = gtk_widget_get_window(m_window);
    // A frame of the window's own is no window manager's frame: the position is the one a move
    // sets. Wayland tells no global position at all; this one then stays what it was.
    if (native && !draws_own_frame()) {
        GdkRectangle frame {};
        gdk_window_get_frame_extents(native, &frame);
        return PhysicalPosition { physical_coordinate(frame.x, factor), physical_coordinate(frame.y, factor) };
    }
    // Fallback for an unrealized window or one with its own frame: GTK's remembered position,
    // scaled to physical pixels.
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    return PhysicalPosition { physical_coordinate(x, factor), physical_coordinate(y, factor) };
}

Result<PhysicalSize> NativeWindow::outer_size_impl()
{
    const int factor = scale();
    GdkWindow* native = gtk_widget_get_window(m_window);
    // A title bar and shadow that the window draws itself lie inside its native window, and a set
    // size leaves them out: the size read leaves them out too, or every resize would grow by them.
    if (native && !draws_own_frame()) {
        GdkRectangle frame {};
        gdk_window_get_frame_extents(native, &frame);
        return PhysicalSize { physical_length(frame.width, factor), physical_length(frame.height, factor) };
    }
    // Not shown yet or framed by itself: the content area, the size a resize sets.
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    return PhysicalSize { physical_length(width, factor), physical_length(height, factor) };
}

Result<double> NativeWindow::scale_factor_impl()
{
    return static_cast<double>(scale());
}

Result<std::optional<Monitor>> NativeWindow::current_monitor_impl()
{
    // With no monitors at all the answer is empty rather than an error.
    GdkDisplay* display = gtk_widget_get_display(m_window);
    if (gdk_display_get_n_monitors(display) == 0)
        return std::optional<Monitor> {};
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* native = gtk_widget_get_window(m_window)) {
        monitor = gdk_display_get_monitor_at_window(display, native);
    } else {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        // Unrealized window: the monitor under its center, e.g. x 100 and width 800 give 500.
        monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
    }
    if (!monitor)
        return std::optional<Monitor> {};
    return std::optional<Monitor>(monitor_of(monitor, monitor_index(display, monitor)));
}

Result<std::optional<Monitor>> NativeWindow::primary_monitor_impl()
{
    GdkDisplay* display = gtk_widget_get_display(m_window);
    const int count = gdk_display_get_n_monitors(display);
    // The first monitor whose rectangle contains the origin counts as primary; a monitor at x
    // -1920 with width 1920 ends at 0 and is skipped, and GDK's primary monitor is asked only if
    // none contains the origin.
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry {};
        gdk_monitor_get_geometry(monitor, &geometry);
        if (geometry.x <= 0 && geometry.y <= 0 && geometry.x + geometry.width > 0 && geometry.y + geometry.height > 0)
            return std::optional<Monitor>(monitor_of(monitor, i));
    }
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display))
        return std::optional<Monitor>(monitor_of(monitor, monitor_index(display, monitor)));
    return std::optional<Monitor> {};
}

Result<std::vector<Monitor>> NativeWindow::available_monitors_impl()
{
    GdkDisplay* display = gtk_widget_get_display(m_window);
    std::vector<Monitor> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        monitors.push_back(monitor_of(gdk_display_get_monitor(display, i), i));
    return monitors;
}

Status NativeWindow::set_min_size_impl(PhysicalSize size)
{
    const int factor = scale();
    // Rounded up so the limit is never below the request: 301 physical at scale 2 becomes 151
    // logical, which is 302 physical.
    m_min_size = LogicalLimits { logical_length(size.width, factor, true), logical_length(size.height, factor, true) };
    apply_size_hints();
    flush_geometry();
    return {};
}

Status NativeWindow::set_size_impl(PhysicalSize size)
{
    const int factor = scale();
    // Rounded to nearest, unlike the minimum; flushing lets outer_size_impl read the new size at
    // once.
    gtk_window_resize(
        GTK_WINDOW(m_window), logical_length(size.width, factor, false), logical_length(size.height, factor, false));
    flush_geometry();
    return {};
}

Status NativeWindow::set_outer_position_impl(PhysicalPosition position)
{
    const int factor = scale();
    // Floored like every logical coordinate; the flush sends the move before this returns.
    gtk_window_move(
        GTK_WINDOW(m_window), logical_coordinate(position.x, factor), logical_coordinate(position.y, factor));
    flush_geometry();
    return {};
}

bool NativeWindow::is_maximized_impl()
{
    return gtk_window_is_maximized(GTK_WINDOW(m_window));
}

bool NativeWindow::is_fullscreen_impl()
{
    GdkWindow* native = gtk_widget_get_window(m_window);
    // False until the window is realized, since the state comes from the GDK window.
    return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool NativeWindow::is_decorated_impl()
{
    return gtk_window_get_decorated(GTK_WINDOW(m_window));
}

Status NativeWindow::set_maximized_impl(bool maximized)
{
    if (maximized)
        gtk_window_maximize(GTK_WINDOW(m_window));
    else
        gtk_window_unmaximize(GTK_WINDOW(m_window));
    return {};
}

Status NativeWindow::set_fullscreen_impl(bool fullscreen)
{
    if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(m_window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(m_window));
    return {};
}

Status NativeWindow::set_decorations_impl(bool decorated)
{
    gtk_window_set_decorated(GTK_WINDOW(m_window), decorated);
    return {};
}

} // namespace kivo::window_shell::gtk
