/*
 * Handles drags of files from other programs onto the web view, ahead of WebKit's own drag
 * handling. Motion and leave are claimed for such drags. The drop records its position and asks
 * the source for a text/uri-list. When that data arrives, the handler keeps only local file paths
 * and sends them to the page as a "drop" shell event. All four handlers share one heap DropTarget,
 * which ties each drop to the data request it made.
 */
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kUriListTarget = "text/uri-list";
constexpr std::string_view kDropEvent = "drop";

// The drop the shell asked the source's data for; WebKit's own requests are left alone.
struct DropTarget {
    // Not owned; the window's alive() is checked before any event is sent to it.
    NativeWindow* window = nullptr;
    // Set by on_drag_drop and cleared when its data arrives; data for any other context belongs to
    // WebKit.
    GdkDragContext* awaited = nullptr;
    // The drop's coordinates, taken from drag-drop because the data-received handler ignores its
    // own.
    int x = 0;
    int y = 0;
};

GdkAtom uri_list_atom()
{
    return gdk_atom_intern_static_string(kUriListTarget);
}

// Files dragged in from another program; a drag that starts inside the app (a link or an image
// of the page) stays the engine's own.
bool is_file_drag(GdkDragContext* context)
{
    // A source widget exists only when the drag began inside this application.
    if (gtk_drag_get_source_widget(context))
        return false;
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom())
            return true;
    return false;
}

bool is_local_host(const char* host)
{
    return !host || !*host || g_strcmp0(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
}

// The local file paths of a text/uri-list; other URIs are dropped.
std::vector<std::string> local_paths(GtkSelectionData* data)
{
    std::vector<std::string> paths;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (!bytes || length <= 0)
        return paths;
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    gchar** uris = g_uri_list_extract_uris(text.c_str());
    for (gchar** uri = uris; uri && *uri; ++uri) {
        gchar* host = nullptr;
        // Non-file URIs such as https links give a null path and are skipped.
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        if (path && is_local_host(host))
            paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer)
{
    if (!is_file_drag(context))
        return FALSE;
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    // Copy is preferred when the source offers it, so the dropped files stay in place.
    gdk_drag_status(
        context, (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context), time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer)
{
    // This keeps the leave of a file drag away from later handlers, just as the TRUE from
    // on_drag_motion ends that signal for them.
    if (is_file_drag(context))
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    if (!is_file_drag(context))
        return FALSE;
    auto& target = *static_cast<DropTarget*>(data);
    target.awaited = context;
    target.x = x;
    target.y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
    guint time, gpointer user_data)
{
    auto& target = *static_cast<DropTarget*>(user_data);
    if (context != target.awaited)
        return;
    target.awaited = nullptr;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const auto paths = local_paths(data);
    // The drag is finished even when the window is gone, so the source is not left waiting. It
    // succeeds only if at least one local path was found.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty() || !target.window->alive())
        return;
    // For example {"paths":["/tmp/a.txt"],"position":{"x":10,"y":20}}.
    nlohmann::json payload = { { "paths", paths }, { "position", { { "x", target.x }, { "y", target.y } } } };
    (void)target.window->emit_shell_event(kDropEvent, payload);
}

void free_target(gpointer data, GClosure*)
{
    // Only the drag-data-received connection carries this destroy notify, so the shared DropTarget
    // is deleted once.
    delete static_cast<DropTarget*>(data);
}

} // namespace

void install_drop_target(NativeWindow& window, WebKitWebView* webview)
{
    // Connected before WebKit's own class handlers run, so a handled drag never reaches them.
    GtkWidget* widget = GTK_WIDGET(webview);
    // One DropTarget is shared by all four handlers; only the window field is set until a drop.
    auto* target = new DropTarget { &window };
    g_signal_connect_data(widget, "drag-motion", G_CALLBACK(on_drag_motion), target, nullptr, GConnectFlags {});
    g_signal_connect_data(widget, "drag-leave", G_CALLBACK(on_drag_leave), target, nullptr, GConnectFlags {});
    g_signal_connect_data(widget, "drag-drop", G_CALLBACK(on_drag_drop), target, nullptr, GConnectFlags {});
    g_signal_connect_data(
        widget, "drag-data-received", G_CALLBACK(on_drag_data_received), target, free_target, GConnectFlags {});
}

} // namespace kivo::window_shell::gtk
