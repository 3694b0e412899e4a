/*
 * Decides at start whether the software renderer is needed from the mere presence of a per-version
 * marker file in the local data folder, and writes that marker once a page running in software
 * mode reports ready.
 */
#include "shell/renderer_boot.h"

#include "platform/durable_file.h"
#include "platform/files.h"

#include <cerrno>

namespace kivo::shell {

Result<std::filesystem::path> renderer_marker_path(const window_shell::App& app)
{
    const std::string version = app.context().package.version.text();
    auto folder = app.app_local_data_dir();
    if (!folder)
        return fail("resolve Kivo renderer cache: " + folder.error());
    // With the version in the name, a marker left by another version is not found.
    return *folder / ("webview2-software-" + version + ".flag");
}

bool software_renderer_required(const window_shell::App& app)
{
    auto path = renderer_marker_path(app);
    if (!path)
        return false;
    auto info = platform::examine(*path, platform::Links::DontFollow);
    // The link itself is examined, not its target; any failure reads as hardware mode.
    return info && info->is_regular() && info->size <= kRendererMarkerMaxBytes;
}

Result<nlohmann::json> renderer_ready(const window_shell::App& app, RendererBootState& state)
{
    // ready is set before any file work, so a failed marker write still counts as a ready page for
    // the watchdog.
    state.ready.store(true);
    if (!state.software_renderer.load())
        return nullptr;
    KIVO_ASSIGN_OR_RETURN(auto path, renderer_marker_path(app));
    const auto parent = path.parent_path();
    if (parent.empty() || !path.has_filename())
        return fail("Kivo renderer marker has no parent directory");
    if (auto made = platform::create_directories(parent); !made)
        return fail("prepare Kivo renderer cache: " + made.error().text());
    if (auto made = platform::create_file_durably(path, kRendererMarkerText, 0644); !made) {
        if (made.error().step == platform::WriteStep::Create && made.error().error.code == EEXIST)
            return nullptr;
        return fail(made.error().text({ "create Kivo renderer marker", "write Kivo renderer marker", "" }));
    }
    return nullptr;
}

} // namespace kivo::shell
