// kivo-drag-source <window title> <uri>...: drags the URIs as text/uri-list from a small window of
// its own onto the centre of the window with the title, moving the pointer with XTest, so that the
// target sees a real XDND drop. The button is released only once the target accepted the drag.
// Prints what happened; exits 0 when the drop was taken.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Every step of the drag runs on one tick of this timer, so each phase moves on at most once per
// 20 ms; with kMostTicks this gives 1000 × 20 ms as the whole budget.
constexpr guint kTickMs = 20;
constexpr int kMostTicks = 1000; // 20 s

// Waiting lasts until the source is mapped and the target is found; Pressed lasts while the
// pointer creeps until GTK starts the drag; Travelling hovers on the target until it accepts;
// Released only waits for drag-end.
enum class Phase { Waiting, Pressed, Travelling, Released };

// State shared by the timer and the four signal handlers; main keeps the one instance on its stack
// for the whole gtk_main run, so the handlers can hold its address.
struct Drag {
    std::string title;
    std::vector<std::string> uris;
    GtkWidget* window = nullptr;
    GtkWidget* source = nullptr;
    // Set by drag-begin; it being non-null is what moves Pressed on to Travelling. GTK owns it and
    // no reference is taken.
    GdkDragContext* context = nullptr;
    Phase phase = Phase::Waiting;
    int ticks = 0;
    // The last position sent through XTest, in root coordinates; Pressed nudges the pointer
    // relative to it.
    int pointer_x = 0;
    int pointer_y = 0;
    int target_x = 0;
    int target_y = 0;
    bool failed = false;
    // Left at 2 when the timeout quits the loop, the same status main returns for usage or XTest
    // errors; drag-end sets it to 0 or 1.
    int code = 2;
};

// The Xlib connection underneath GDK's default display, so the faked events go out on the
// connection GTK itself uses.
Display* x_display()
{
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The position is stored before sending; screen -1 means the current screen, and XFlush sends the
// event now instead of when GTK next flushes.
void move_pointer(Drag& drag, int x, int y)
{
    drag.pointer_x = x;
    drag.pointer_y = y;
    XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
    XFlush(x_display());
}

// Button 1 matches the GDK_BUTTON1_MASK given to gtk_drag_source_set.
void set_button(bool pressed)
{
    XTestFakeButtonEvent(x_display(), 1, pressed ? True : False, CurrentTime);
    XFlush(x_display());
}

// The centre of the top-level window with the title, in root coordinates.
bool find_target(Drag& drag)
{
    Display* display = x_display();
    ::Window root = DefaultRootWindow(display);
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return false;
    // Only direct children of the root are searched and the loop stops at the first match, so the
    // window found must be viewable and carry the title itself. For example, a window at (100, 50)
    // of 800×600 gives the target (500, 350).
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes {};
        char* name = nullptr;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        if (XFetchName(display, children[i], &name) && name) {
            if (drag.title == name) {
                int x = 0;
                int y = 0;
                ::Window child = 0;
                XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
                drag.target_x = x + attributes.width / 2;
                drag.target_y = y + attributes.height / 2;
                found = true;
            }
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// Runs one step per call and keeps the timer alive; only the timeout removes it, while a finished
// drag quits through drag-end.
gboolean tick(gpointer data)
{
    auto& drag = *static_cast<Drag*>(data);
    // Past 1000 ticks a held button is released, so the X server is not left with button 1 down,
    // and code stays 2.
    if (++drag.ticks > kMostTicks) {
        std::printf("timed out in phase %d\n", static_cast<int>(drag.phase));
        if (drag.phase == Phase::Pressed || drag.phase == Phase::Travelling)
            set_button(false);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    switch (drag.phase) {
    case Phase::Waiting: {
        // No press happens until both the source window is mapped and the target is found;
        // otherwise it retries on the next tick.
        if (!gtk_widget_get_mapped(drag.source) || !find_target(drag))
            return G_SOURCE_CONTINUE;
        int x = 0;
        int y = 0;
        // The press lands on the centre of the event box: the window origin plus the allocation
        // offset plus half its size, e.g. (0, 0) with 120×120 gives (60, 60).
        gdk_window_get_origin(gtk_widget_get_window(drag.source), &x, &y);
        GtkAllocation allocation {};
        gtk_widget_get_allocation(drag.source, &allocation);
        move_pointer(drag, x + allocation.x + allocation.width / 2, y + allocation.y + allocation.height / 2);
        set_button(true);
        drag.phase = Phase::Pressed;
        return G_SOURCE_CONTINUE;
    }
    case Phase::Pressed:
        // Past the drag threshold a little at a time, until the drag begins.
        if (drag.context) {
            drag.phase = Phase::Travelling;
            // Once the drag has begun, the pointer jumps straight to the target centre.
            move_pointer(drag, drag.target_x, drag.target_y);
        } else {
            // Each tick moves the pointer 4 px diagonally, (60, 60), (64, 64), (68, 68) and on,
            // until GTK passes its drag threshold and drag-begin fires.
            move_pointer(drag, drag.pointer_x + 4, drag.pointer_y + 4);
        }
        return G_SOURCE_CONTINUE;
    case Phase::Travelling:
        // The target has accepted only when the context names a destination window and a non-zero
        // action; releasing only then makes the drop land where it was agreed.
        if (gdk_drag_context_get_dest_window(drag.context) && gdk_drag_context_get_selected_action(drag.context) != 0) {
            std::printf("target accepted\n");
            set_button(false);
            drag.phase = Phase::Released;
        } else {
            // Each motion asks the target again.
            move_pointer(drag, drag.target_x + (drag.ticks % 2), drag.target_y);
        }
        return G_SOURCE_CONTINUE;
    case Phase::Released:
        // Here the loop only waits for drag-end; the tick count still bounds the wait.
        return G_SOURCE_CONTINUE;
    }
    return G_SOURCE_CONTINUE;
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer data)
{
    static_cast<Drag*>(data)->context = context;
    std::printf("drag began\n");
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data)
{
    auto& drag = *static_cast<Drag*>(data);
    // gtk_selection_data_set_uris takes a null-terminated array of char*; these point into
    // drag.uris, which is not changed while the drag runs.
    std::vector<gchar*> uris;
    for (auto& uri : drag.uris)
        uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
    std::printf("data given\n");
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer data)
{
    static_cast<Drag*>(data)->failed = true;
    std::printf("drag failed: %d\n", static_cast<int>(result));
    // TRUE tells GTK the failure has been handled, so it shows no failure animation of its own.
    return TRUE;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer data)
{
    auto& drag = *static_cast<Drag*>(data);
    // The status is 0 only when the button was released on an accepting target and no drag-failed
    // came; every other end of the drag gives 1.
    drag.code = drag.failed || drag.phase != Phase::Released ? 1 : 0;
    std::printf("drag ended\n");
    gtk_main_quit();
}

} // namespace

int main(int argc, char** argv)
{
    // gtk_init runs before the argument check because it strips GTK's own options from argv, so
    // argc then counts only the title and the URIs.
    gtk_init(&argc, &argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: kivo-drag-source <window title> <uri>...\n");
        return 2;
    }
    Drag drag;
    drag.title = argv[1];
    for (int i = 2; i < argc; ++i)
        drag.uris.emplace_back(argv[i]);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Without XTest neither the pointer nor the button can be faked, so the program exits with 2
    // before any window is made.
    if (!XTestQueryExtension(x_display(), &event_base, &error_base, &major, &minor)) {
        std::fprintf(stderr, "no XTest extension\n");
        return 2;
    }

    drag.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(drag.window), "kivo drag source");
    gtk_window_set_default_size(GTK_WINDOW(drag.window), 120, 120);
    gtk_window_move(GTK_WINDOW(drag.window), 0, 0);
    // The event box gives the source a window of its own that receives the faked button press.
    drag.source = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(drag.window), drag.source);
    // The only target is text/uri-list with info 0, which is what drag-data-get fills.
    static GtkTargetEntry uri_list { const_cast<gchar*>("text/uri-list"), 0, 0 };
    gtk_drag_source_set(drag.source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(drag.source, "drag-begin", G_CALLBACK(on_drag_begin), &drag);
    g_signal_connect(drag.source, "drag-data-get", G_CALLBACK(on_drag_data_get), &drag);
    g_signal_connect(drag.source, "drag-failed", G_CALLBACK(on_drag_failed), &drag);
    g_signal_connect(drag.source, "drag-end", G_CALLBACK(on_drag_end), &drag);
    gtk_widget_show_all(drag.window);
    // The first tick fires 20 ms into gtk_main; the steps above run from there.
    g_timeout_add(kTickMs, tick, &drag);
    gtk_main();
    // Progress lines reach the caller's pipe before the status is returned.
    std::fflush(stdout);
    return drag.code;
}
