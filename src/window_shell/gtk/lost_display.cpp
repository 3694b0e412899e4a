#include "window_shell/gtk/lost_display.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <poll.h>

#include <atomic>
#include <utility>
#include <vector>

namespace kivo::window_shell::gtk {

namespace {

std::function<void(const std::string&)>* g_end = nullptr;
std::string* g_display_name = nullptr;
std::atomic<bool> g_lost { false };

void end_once(const std::string& name)
{
    if (!g_lost.exchange(true) && g_end)
        (*g_end)(name);
}

// GDK's own handler ends the process at once with status 1 and no word.
int on_connection_error(Display* display)
{
    end_once(DisplayString(display));
    return 0;
}

// Xlib ends the process after the handler unless this returns: the end in progress goes on.
void carry_on(Display*, void*) { }

// A source of higher priority than GDK's event source on the same connection: its prepare runs
// first, and while it is ready GDK's source is neither prepared nor checked, so GDK never meets
// the failed flush or read after which it ends the process.
struct LossSource {
    GSource base;
    GPollFD fd;
};

bool hung_up(int fd)
{
    pollfd entry { fd, 0, 0 };
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

gboolean loss_prepare(GSource* source, gint* timeout)
{
    *timeout = -1;
    return hung_up(reinterpret_cast<LossSource*>(source)->fd.fd) ? TRUE : FALSE;
}

gboolean loss_check(GSource* source)
{
    const auto& fd = reinterpret_cast<LossSource*>(source)->fd;
    return (fd.revents & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) != 0 || hung_up(fd.fd) ? TRUE : FALSE;
}

gboolean loss_dispatch(GSource*, GSourceFunc, gpointer)
{
    end_once(g_display_name ? *g_display_name : std::string());
    return G_SOURCE_REMOVE;
}

GSourceFuncs g_loss_funcs { loss_prepare, loss_check, loss_dispatch, nullptr, nullptr, nullptr };

void watch_connection(int fd)
{
    GSource* source = g_source_new(&g_loss_funcs, sizeof(LossSource));
    auto* loss = reinterpret_cast<LossSource*>(source);
    loss->fd.fd = fd;
    loss->fd.events = G_IO_HUP | G_IO_ERR;
    g_source_add_poll(source, &loss->fd);
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

int (*g_gdk_error_handler)(Display*, XErrorEvent*) = nullptr;
std::function<bool(unsigned long)>* g_is_ours = nullptr;
std::function<void(unsigned long)>* g_gone = nullptr;
std::vector<unsigned long>* g_gone_windows = nullptr;
bool g_gone_scheduled = false;

gboolean tell_gone(gpointer)
{
    g_gone_scheduled = false;
    for (const unsigned long window : std::vector(*g_gone_windows))
        (*g_gone)(window);
    return G_SOURCE_REMOVE;
}

// Runs inside Xlib, which must not be asked for anything here: the close waits for the loop.
int on_error(Display* display, XErrorEvent* error)
{
    const bool about_window = error->error_code == BadWindow || error->error_code == BadDrawable;
    if (about_window && !g_gone_windows->empty()) {
        for (const unsigned long window : *g_gone_windows)
            if (window == error->resourceid)
                return 0;
    }
    if (about_window && (*g_is_ours)(error->resourceid)) {
        g_gone_windows->push_back(error->resourceid);
        if (!std::exchange(g_gone_scheduled, true))
            g_idle_add_full(G_PRIORITY_HIGH, tell_gone, nullptr, nullptr);
        return 0;
    }
    // Drawing into a destroyed window fails in the render extension too, under ids of its own.
    if (!g_gone_windows->empty())
        return 0;
    return g_gdk_error_handler ? g_gdk_error_handler(display, error) : 0;
}

} // namespace

void watch_for_lost_display(GdkDisplay* display, std::function<void(const std::string&)> end)
{
    if (!display)
        return;
    // Xlib keeps one handler for the process; it lives as long as the process does.
    static auto* held = new std::function<void(const std::string&)>();
    static auto* name = new std::string();
    *held = std::move(end);
    g_end = held;
    g_display_name = name;
    if (GDK_IS_X11_DISPLAY(display)) {
        Display* xdisplay = gdk_x11_display_get_xdisplay(display);
        *name = DisplayString(xdisplay);
        XSetIOErrorHandler(on_connection_error);
        XSetIOErrorExitHandler(xdisplay, carry_on, nullptr);
        watch_connection(ConnectionNumber(xdisplay));
    } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
        *name = gdk_display_get_name(display);
        watch_connection(wl_display_get_fd(gdk_wayland_display_get_wl_display(display)));
    }
}

unsigned long x11_window_id(GdkWindow* window)
{
    return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

void watch_for_foreign_destroy(
    GdkDisplay* display, std::function<bool(unsigned long)> is_ours, std::function<void(unsigned long)> gone)
{
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    static auto* held_is_ours = new std::function<bool(unsigned long)>();
    static auto* held_gone = new std::function<void(unsigned long)>();
    static auto* windows = new std::vector<unsigned long>();
    *held_is_ours = std::move(is_ours);
    *held_gone = std::move(gone);
    g_is_ours = held_is_ours;
    g_gone = held_gone;
    g_gone_windows = windows;
    // GDK's handler, set when it opened the display, takes every other error (and its traps).
    auto* previous = XSetErrorHandler(on_error);
    if (previous != on_error)
        g_gdk_error_handler = previous;
}

} // namespace kivo::window_shell::gtk
