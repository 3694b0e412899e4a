#include "shell/update_restart_marker.h"

#include "crash/run_markers.h"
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

Result<bool> consume_update_restart_marker(const fs::path& marker)
{
    KIVO_ASSIGN_OR_RETURN(const bool present, read_update_restart_marker(marker));
    if (!present)
        return false;
    if (auto removed = platform::remove_file(marker); !removed)
        return fail("consume update restart marker: " + removed.error().text());
    return true;
}

Result<bool> take_update_restart_marker(const window_shell::App& app)
{
    KIVO_ASSIGN_OR_RETURN(const auto marker, update_restart_marker_path(app));
    return consume_update_restart_marker(marker);
}

UpdateRestart update_restart_for(window_shell::App& app)
{
    return UpdateRestart {
        .marker_path = update_restart_marker_path(app),
        .crash_run_marker_path = [&app] { return crash::crash_run_marker_path(app); },
        .retire_crash_run_marker = [](const fs::path& marker) { return crash::retire_crash_run_marker(marker); },
        .restart = [&app] { return app.restart(); },
    };
}

Status restart_after_update(const UpdateRestart& restart)
{
    // 1, 2: both paths first; the crash storage folder is made on the way.
    if (!restart.marker_path)
        return fail(restart.marker_path.error());
    const fs::path& marker = *restart.marker_path;
    KIVO_ASSIGN_OR_RETURN(const auto crash_marker, restart.crash_run_marker_path());

    // 3, 4: the app data dir with its parents.
    const fs::path folder = marker.parent_path();
    if (folder.empty())
        return fail("update restart marker has no parent directory");
    if (auto created = platform::create_directories(folder); !created)
        return fail("create app data directory: " + created.error().text());

    // 5: whatever regular file is there goes; a folder, a link or a FIFO stops here.
    const auto info = platform::examine(marker, platform::Links::DontFollow);
    if (!info && !info.error().is_not_found())
        return fail("inspect update restart marker: " + info.error().text());
    if (info) {
        if (!info->is_regular())
            return fail("update restart marker is not a regular file");
        if (auto removed = platform::remove_file(marker); !removed)
            return fail("replace update restart marker: " + removed.error().text());
    }

    // 6, 7: create-new, so a marker that appeared since step 5 is not overwritten.
    auto file = platform::create_new_file(marker);
    if (!file)
        return fail("create update restart marker: " + file.error().text());
    if (auto written = file->write_all(kUpdateRestartMarkerContent); !written)
        return fail("persist update restart marker: " + written.error().text());
    if (auto synced = file->sync(); !synced)
        return fail("persist update restart marker: " + synced.error().text());
    *file = platform::File();
    // The new entry itself must survive a power cut, not only its bytes.
    if (auto synced = platform::sync_directory(folder); !synced)
        return fail("persist update restart marker: " + synced.error().text());

    // 8: without a retired crash marker the restart would look like a crash; roll back instead.
    if (auto retired = restart.retire_crash_run_marker(crash_marker); !retired) {
        auto rollback = consume_update_restart_marker(marker);
        if (!rollback)
            return fail(retired.error() + std::string(kRollbackSeparator) + rollback.error());
        return fail(retired.error());
    }
    // An end that came first holds: no process would take the marker, and the next start would.
    if (!restart.restart()) {
        if (auto rollback = consume_update_restart_marker(marker); !rollback)
            return fail("rollback update restart marker: " + rollback.error());
    }
    return {};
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
