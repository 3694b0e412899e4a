#pragma once

#include "media/save_destination.h"
#include "support/result.h"
#include "window_shell/dialogs.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::media {

// The chosen path, none when the user dismissed the dialog, or an error text.
using SaveDialogOutcome = Result<std::optional<std::filesystem::path>>;

// What the dialog's answer means for a save: the path, none when dismissed, and "Cannot save at
// this location" for a URL that names no local file.
[[nodiscard]] SaveDialogOutcome save_dialog_outcome(const std::optional<window_shell::DialogLocation>& location);

// From a task: the native save dialog with no title, no starting folder and no owner, the default
// name, and one filter "File" of the extensions. The task is suspended, holding no thread, until
// the dialog answers; "Save dialog unavailable" when the dialogs drop the request unanswered.
[[nodiscard]] asio::awaitable<SaveDialogOutcome> await_save_dialog(
    window_shell::Dialogs& dialogs, std::string_view default_name, AllowedExtensions allowed);

} // namespace kivo::media
