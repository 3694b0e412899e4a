#pragma once

#include <functional>
#include <string>

struct _GdkDisplay;
struct _GdkWindow;

namespace kivo::window_shell::gtk {

// Watches the connection of an X11 or Wayland display. When it is lost, `end` runs once, on the
// thread that met the loss, with the display's name; it must end the process. It runs before GDK
// learns of the loss (GDK would end the process itself, with status 1). Requests made while it runs
// fail on the dead connection and return instead of ending the process.
void watch_for_lost_display(_GdkDisplay* display, std::function<void(const std::string&)> end);

// X11 only: an X error about one of the program's windows (`is_ours` asked with its XID) means that
// another client destroyed it. `gone` runs with that XID on the main loop's next turn; errors met
// after it are dropped, where GDK's handler would end the process. Other errors go to GDK's handler.
void watch_for_foreign_destroy(
    _GdkDisplay* display, std::function<bool(unsigned long)> is_ours, std::function<void(unsigned long)> gone);

// The XID of a GDK window on X11; 0 for none, or on another display system.
[[nodiscard]] unsigned long x11_window_id(_GdkWindow* window);

} // namespace kivo::window_shell::gtk
