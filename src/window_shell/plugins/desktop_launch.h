#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <filesystem>
#include <string>

namespace kivo::window_shell {

// The desktop's default handlers, through GIO. GLib reads the XDG folders once, at the first
// GIO call of the process.

// Main thread: opens a local file or folder with the default application for its type. The
// path travels as a file URL, so "%", "#", "?" and blanks in it stay what they are.
[[nodiscard]] Status launch_default_for_path(const std::filesystem::path& path);

// Main thread: opens a URL with the default handler of its scheme.
[[nodiscard]] Status launch_default_for_url(const std::string& url);

// Any thread but the main one: asks the file manager on the session bus to show the item
// (org.freedesktop.FileManager1.ShowItems). Fails when there is no session bus (none is ever
// started for it) or no file manager answers.
[[nodiscard]] Status show_in_file_manager(const std::filesystem::path& path, const platform::Environment& environment);

} // namespace kivo::window_shell
