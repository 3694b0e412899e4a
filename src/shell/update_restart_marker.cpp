#include "shell/update_restart_marker.h"

#include "platform/files.h"

namespace kivo::shell {

namespace fs = std::filesystem;

Result<fs::path> update_restart_marker_path(const Result<fs::path>& app_data_dir)
{
    if (!app_data_dir)
        return fail("resolve app data directory: " + app_data_dir.error());
    return *app_data_dir / kUpdateRestartMarkerName;
}

Result<fs::path> update_restart_marker_path(const window_shell::App& app)
{
    return update_restart_marker_path(app.app_data_dir());
}

Result<bool> read_update_restart_marker(const fs::path& marker)
{
    const auto info = platform::examine(marker, platform::Links::DontFollow);
    if (!info) {
        if (info.error().is_not_found())
            return false;
        return fail("inspect update restart marker: " + info.error().text());
    }
    if (!info->is_regular() || info->size > kUpdateRestartMarkerLimit)
        return fail(std::string(kUpdateRestartMarkerInvalid));

    // Opened without following a link or blocking, then tested again: it may have been swapped.
    auto file = platform::open_for_reading(marker);
    if (!file)
        return fail("read update restart marker: " + file.error().text());
    const auto opened = file->info();
    if (!opened)
        return fail("read update restart marker: " + opened.error().text());
    if (!opened->is_regular() || opened->size > kUpdateRestartMarkerLimit)
        return fail(std::string(kUpdateRestartMarkerInvalid));
    auto content = file->read_up_to(kUpdateRestartMarkerLimit + 1);
    if (!content)
        return fail("read update restart marker: " + content.error().text());
    if (*content != kUpdateRestartMarkerContent)
        return fail(std::string(kUpdateRestartMarkerInvalid));
    return true;
}

bool update_restart_pending(const window_shell::App& app)
{
    const auto marker = update_restart_marker_path(app);
    if (!marker)
        return false;
    const auto present = read_update_restart_marker(*marker);
    return present && *present;
}

} // namespace kivo::shell
