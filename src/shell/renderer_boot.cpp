#include "shell/renderer_boot.h"

#include "platform/files.h"

#include <cerrno>

namespace kivo::shell {

Result<std::filesystem::path> renderer_marker_path(const window_shell::App& app)
{
    const std::string version = app.context().package.version.text();
    auto folder = app.app_local_data_dir();
    if (!folder)
        return fail("resolve Kivo renderer cache: " + folder.error());
    return *folder / ("webview2-software-" + version + ".flag");
}

bool software_renderer_required(const window_shell::App& app)
{
    auto path = renderer_marker_path(app);
    if (!path)
        return false;
    auto info = platform::examine(*path, platform::Links::DontFollow);
    return info && info->is_regular() && info->size <= kRendererMarkerMaxBytes;
}

Result<nlohmann::json> renderer_ready(const window_shell::App& app, RendererBootState& state)
{
    state.ready.store(true);
    if (!state.software_renderer.load())
        return nullptr;
    auto path = renderer_marker_path(app);
    if (!path)
        return fail(path.error());
    const auto parent = path->parent_path();
    if (parent.empty() || !path->has_filename())
        return fail("Kivo renderer marker has no parent directory");
    if (auto made = platform::create_directories(parent); !made)
        return fail("prepare Kivo renderer cache: " + made.error().text());
    auto file = platform::create_new_file(*path, 0644);
    if (!file) {
        if (file.error().code == EEXIST)
            return nullptr;
        return fail("create Kivo renderer marker: " + file.error().text());
    }
    if (auto wrote = file->write_all(kRendererMarkerText); !wrote)
        return fail("write Kivo renderer marker: " + wrote.error().text());
    return nullptr;
}

}  // namespace kivo::shell
