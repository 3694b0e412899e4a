#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::window_shell {

// The desktop's default handlers, through GIO. GLib reads the XDG folders once, at the first
// GIO call of the process.

// Main thread: opens a local file or folder with the default application for its type. The
// path travels as a file URL, so "%", "#", "?" and blanks in it stay what they are.
[[nodiscard]] Status launch_default_for_path(const std::filesystem::path& path);

// Main thread: opens a URL with the default handler of its scheme.
[[nodiscard]] Status launch_default_for_url(const std::string& url);

// The session bus of the environment: the entries of DBUS_SESSION_BUS_ADDRESS without those
// that would have GLib start a bus of its own ("autolaunch:", through X11), else the user's bus
// at its standard place ($XDG_RUNTIME_DIR/bus); none when neither is there.
[[nodiscard]] std::optional<std::string> session_bus_address(const platform::Environment& environment);

// Any thread but the main one: asks the file manager on the session bus to show the item
// (org.freedesktop.FileManager1.ShowItems). Fails when there is no session bus (none is ever
// started for it) or no file manager answers.
[[nodiscard]] Status show_in_file_manager(const std::filesystem::path& path, const platform::Environment& environment);

} // namespace kivo::window_shell
