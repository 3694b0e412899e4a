// Kept apart: Xlib's macros (Status, None, Bool) clash with the shell's names.
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>

namespace kivo::e2e {

namespace {

// One connection for the length of one step.
class Connection {
public:
    // Opens the display named by the environment. On failure `m_display` is null, and every caller
    // checks for that before use.
    Connection()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~Connection()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // Copying is deleted because two copies would both close the same display.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    [[nodiscard]] Display* display() const { return m_display; }

private:
    Display* m_display;
};

// Reads the window's _NET_WM_PID cardinal, or nothing when the atom, the property or a single
// 32-bit value is absent.
std::optional<pid_t> window_pid(Display* display, Window window)
{
    // Passing True means the atom is only looked up, never created. If no client has interned it,
    // no window can carry the property.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == 0)
        return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data)
            == Success
        && data) {
        // Xlib returns format-32 property data as an array of C long, so the value is read through
        // unsigned long rather than a 32-bit type.
        if (format == 32 && items == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// Scans only the direct children of the root window and takes the first viewable one owned by
// `pid`. Windows that are unmapped or nested deeper never match.
std::optional<unsigned long> find_once(pid_t pid)
{
    Connection connection;
    Display* display = connection.display();
    if (!display)
        return std::nullopt;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<unsigned long> found;
    // XQueryTree overwrites `root` with the root it reports. `children` is freed only when it is
    // non-null.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes {};
            if (window_pid(display, children[i]) == pid && XGetWindowAttributes(display, children[i], &attributes)
                && attributes.map_state == IsViewable)
                found = children[i];
        }
        if (children)
            XFree(children);
    }
    return found;
}

} // namespace

// Polls every 50 ms with a fresh connection each time. One scan always happens, even when
// `deadline` is zero.
std::optional<unsigned long> find_x11_window(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (auto found = find_once(pid))
            return found;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool move_resize_x11_window(unsigned long window, const WindowGeometry& geometry)
{
    Connection connection;
    if (!connection.display())
        return false;
    XMoveResizeWindow(connection.display(), window, geometry.x, geometry.y, static_cast<unsigned>(geometry.width),
        static_cast<unsigned>(geometry.height));
    // XSync waits until the server has processed the request, so a geometry read right afterwards
    // sees the new size.
    XSync(connection.display(), False);
    return true;
}

std::optional<WindowGeometry> x11_window_geometry(unsigned long window)
{
    Connection connection;
    Display* display = connection.display();
    if (!display)
        return std::nullopt;
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth))
        return std::nullopt;
    int root_x = 0;
    int root_y = 0;
    Window child = 0;
    // Translates the window's origin to root coordinates, because XGetGeometry gives a position
    // relative to the parent.
    if (!XTranslateCoordinates(display, window, root, 0, 0, &root_x, &root_y, &child))
        return std::nullopt;
    return WindowGeometry { root_x, root_y, static_cast<int>(width), static_cast<int>(height) };
}

bool request_x11_window_close(unsigned long window)
{
    Connection connection;
    Display* display = connection.display();
    if (!display)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    // A WM_PROTOCOLS client message whose first data word is the WM_DELETE_WINDOW atom, sent
    // straight to the window with no event mask.
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    return sent;
}

bool destroy_x11_window(unsigned long window)
{
    Connection connection;
    Display* display = connection.display();
    if (!display)
        return false;
    // Destroys the window from outside its owning client, with no close request first.
    XDestroyWindow(display, window);
    XSync(display, False);
    return true;
}

bool press_x11_key(unsigned long window, const char* key)
{
    Connection connection;
    Display* display = connection.display();
    if (!display)
        return false;
    const KeySym symbol = XStringToKeysym(key);
    // XStringToKeysym gives NoSymbol for an unknown name, and XKeysymToKeycode gives 0 when no key
    // produces the symbol. Both end with false before any focus change.
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0)
        return false;
    // Focus is set and synced first, so the fake key events that follow reach this window.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    // The release is only sent when the press succeeded, because of the short-circuit &&.
    const bool sent
        = XTestFakeKeyEvent(display, code, True, CurrentTime) && XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    return sent;
}

} // namespace kivo::e2e
