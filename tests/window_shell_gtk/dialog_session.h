#pragma once

// What the dialog tests share: a private home and settings, the polling pace, and a way to find
// the dialog GTK shows among the top-level windows.

#include "temp_dir.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

namespace kivo::testing {

// A home and settings of the test's own, before GTK or GIO read any of them.
inline const bool kPrivateSession = [] {
    namespace fs = std::filesystem;
    static TempDir* session = new TempDir();
    for (const char* name : { "home", "config", "data", "cache" })
        fs::create_directories(session->path() / name);
    ::setenv("HOME", (session->path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (session->path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (session->path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (session->path() / "cache").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return true;
}();

inline constexpr int kPollMs = 50;
inline constexpr int kGiveUpTicks = 400;

// The last visible top-level window of the type; none when there is none.
inline GtkWidget* toplevel_of_type(GType type)
{
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    g_list_free(all);
    return found;
}

} // namespace kivo::testing
