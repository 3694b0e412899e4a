#pragma once

#include <functional>
#include <string>

struct _GdkDisplay;

namespace kivo::window_shell::gtk {

// Watches the connection of an X11 display (nothing on other displays). When it is lost, `end`
// runs once, on the thread that met the loss, with the display's name; it must end the process.
// Requests made while it runs fail on the dead connection and return instead of ending the process.
void watch_for_lost_display(_GdkDisplay* display, std::function<void(const std::string&)> end);

} // namespace kivo::window_shell::gtk
