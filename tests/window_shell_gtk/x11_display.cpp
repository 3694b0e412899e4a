// Kept apart: Xlib's macros (Status, None, Bool) and its Window type clash with the shell's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <vector>

namespace kivo::testing {

std::vector<std::string> x11_window_titles()
{
    std::vector<std::string> titles;
    // A null name uses the DISPLAY environment variable; without a display, an empty list is
    // returned.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return titles;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // XQueryTree lists only the root's direct children. Children that have no name are skipped.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                titles.emplace_back(name);
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return titles;
}

bool x11_click(const std::string& title, int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    bool clicked = false;
    Window target = 0;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor)
        && XQueryTree(display, root, &root, &parent, &children, &count)) {
        // The first child whose name matches becomes the target; the loop stops there.
        for (unsigned i = 0; i < count && !target; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                if (title == name)
                    target = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    int root_x = 0;
    int root_y = 0;
    Window child = 0;
    // Raised on this connection first, so that the click cannot land on another test's window.
    if (target) {
        XRaiseWindow(display, target);
        XSync(display, False);
    }
    // XTest moves the pointer in root coordinates, so the window-relative point is translated
    // first.
    if (target && XTranslateCoordinates(display, target, root, x, y, &root_x, &root_y, &child)) {
        // Screen -1 means the current screen.
        XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
        // Button 1 is pressed and then released, which makes one click.
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        // The sync sends the fake events to the server before the connection closes.
        XSync(display, False);
        clicked = true;
    }
    XCloseDisplay(display);
    return clicked;
}

} // namespace kivo::testing
