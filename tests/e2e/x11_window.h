#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace kivo::e2e {

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The mapped top-level X window of a process (by _NET_WM_PID), waiting for it up to the deadline.
[[nodiscard]] std::optional<unsigned long> find_x11_window(pid_t pid, std::chrono::milliseconds deadline);
// Moves and resizes it as a window manager would.
bool move_resize_x11_window(unsigned long window, const WindowGeometry& geometry);
// Where it is on the root window and how large.
[[nodiscard]] std::optional<WindowGeometry> x11_window_geometry(unsigned long window);
// What a window manager's close button sends: WM_DELETE_WINDOW.
bool request_x11_window_close(unsigned long window);
// What another client (a session tool, a crashed window manager) may do: XDestroyWindow.
bool destroy_x11_window(unsigned long window);
// Gives the window the keyboard focus and presses and releases one key (a keysym name such as
// "Return" or "Escape") through XTest, as a keyboard would.
bool press_x11_key(unsigned long window, const char* key);

} // namespace kivo::e2e
