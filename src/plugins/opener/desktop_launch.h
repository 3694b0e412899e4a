#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kivo::window_shell {

// The desktop's default handlers, through GIO. GLib reads the XDG folders once, at the first
// GIO call of the process.

// How long the desktop may take to open something or to show an item: the bus it is reached
// through may hang, and nobody waits on it past this.
inline constexpr std::chrono::milliseconds kDesktopCallLimit { 5000 };

// Gets the answer of a desktop call, once, on the main thread.
using DesktopAnswer = std::function<void(Status)>;

// Main thread: opens a local file or folder with the default application for its type. The
// path travels as a file URL, so "%", "#", "?" and blanks in it stay what they are. Never waits:
// `done` gets the answer from the main loop, a failure once kDesktopCallLimit has passed.
void launch_default_for_path(const std::filesystem::path& path, DesktopAnswer done);

// Main thread: opens a URL with the default handler of its scheme; answers as above.
void launch_default_for_url(const std::string& url, DesktopAnswer done);

// The session bus of the environment: the entries of DBUS_SESSION_BUS_ADDRESS without those
// that would have GLib start a bus of its own ("autolaunch:", through X11), else the user's bus
// at its standard place ($XDG_RUNTIME_DIR/bus); none when neither is there.
[[nodiscard]] std::optional<std::string> session_bus_address(const platform::Environment& environment);

// Main thread: asks the file manager on the session bus to show the item
// (org.freedesktop.FileManager1.ShowItems). Fails when there is no session bus (none is ever
// started for it), when no file manager answers, or once kDesktopCallLimit has passed. Never
// waits: connection and call are asynchronous and `done` gets the answer from the main loop.
void show_in_file_manager(
    const std::filesystem::path& path, const platform::Environment& environment, DesktopAnswer done);

} // namespace kivo::window_shell
