#pragma once

#include "commands/runtime.h"
#include "media/save_destination.h"
#include "support/result.h"
#include "window_shell/dialogs.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::media {

// The chosen path, none when the user dismissed the dialog, or an error text.
using SaveDialogOutcome = Result<std::optional<std::filesystem::path>>;

// Blocking, for the blocking pool only: the native save dialog with no title, no starting folder
// and no owner, the default name, and one filter "File" of the extensions; waits until it
// closes. A URL that names no local file answers "Cannot save at this location".
[[nodiscard]] SaveDialogOutcome run_save_dialog(
    window_shell::Dialogs& dialogs, std::string_view default_name, AllowedExtensions allowed);

// From a task: run_save_dialog on the blocking pool, waited for without a time-out; "Save
// dialog unavailable" when that work is lost.
[[nodiscard]] SaveDialogOutcome await_save_dialog(commands::AsyncRuntime& runtime, window_shell::Dialogs& dialogs,
    std::string_view default_name, AllowedExtensions allowed);

} // namespace kivo::media
