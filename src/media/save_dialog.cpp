#include "media/save_dialog.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kivo::media {

SaveDialogOutcome run_save_dialog(
    window_shell::Dialogs& dialogs, std::string_view default_name, AllowedExtensions allowed)
{
    window_shell::SaveDialogOptions options;
    options.default_name = std::string(default_name);
    options.filters.push_back({ "File", std::vector<std::string>(allowed.begin(), allowed.end()) });

    auto promise = std::make_shared<std::promise<std::optional<window_shell::DialogLocation>>>();
    auto closed = promise->get_future();
    // The answer alone holds the promise: dialogs that drop it unanswered break it.
    dialogs.show_save(
        std::move(options), [promise = std::move(promise)](std::optional<window_shell::DialogLocation> location) {
            promise->set_value(std::move(location));
        });
    const auto location = closed.get();
    if (!location)
        return std::optional<std::filesystem::path>();
    if (location->kind == window_shell::DialogLocation::Kind::Path) {
        if (location->text.find('\0') != std::string::npos)
            return fail(kCannotSaveAtLocation);
        return std::optional<std::filesystem::path>(location->text);
    }
    auto path = window_shell::local_path_from_file_url(location->text);
    if (!path)
        return fail(kCannotSaveAtLocation);
    return std::optional<std::filesystem::path>(std::move(*path));
}

SaveDialogOutcome await_save_dialog(commands::AsyncRuntime& runtime, window_shell::Dialogs& dialogs,
    std::string_view default_name, AllowedExtensions allowed)
{
    const std::string name(default_name);
    const std::vector<std::string_view> extensions(allowed.begin(), allowed.end());
    try {
        return runtime.run_blocking(
            [&dialogs, name, extensions] { return run_save_dialog(dialogs, name, extensions); });
    } catch (...) {
        return fail(kSaveDialogUnavailable);
    }
}

} // namespace kivo::media
