#include "window_shell/gtk/lost_display.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <atomic>

namespace kivo::window_shell::gtk {

namespace {

std::function<void(const std::string&)>* g_end = nullptr;
std::atomic<bool> g_lost { false };

// GDK's own handler ends the process at once with status 1 and no word.
int on_connection_error(Display* display)
{
    if (!g_lost.exchange(true) && g_end)
        (*g_end)(DisplayString(display));
    return 0;
}

// Xlib ends the process after the handler unless this returns: the end in progress goes on.
void carry_on(Display*, void*) { }

} // namespace

void watch_for_lost_display(GdkDisplay* display, std::function<void(const std::string&)> end)
{
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    // Xlib keeps one handler for the process; it lives as long as the process does.
    static auto* held = new std::function<void(const std::string&)>();
    *held = std::move(end);
    g_end = held;
    XSetIOErrorHandler(on_connection_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), carry_on, nullptr);
}

} // namespace kivo::window_shell::gtk
