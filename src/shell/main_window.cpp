/*
 * Builds the main window from the configured declaration labelled "main", with a minimum size and,
 * in software mode, its own data folder and browser arguments that turn GPU use off.
 */
#include "shell/main_window.h"

namespace kivo::shell {

Result<std::shared_ptr<window_shell::Window>> create_main_window(window_shell::App& app, RendererMode mode)
{
    const auto& windows = app.context().config.windows;
    const context::WindowDeclaration* declaration = nullptr;
    // The first declaration with the label wins; any later duplicate is ignored.
    for (const auto& candidate : windows) {
        if (candidate.label == kMainWindowLabel) {
            declaration = &candidate;
            break;
        }
    }
    if (!declaration)
        return fail("main window configuration is missing");

    auto builder = app.prepare_window(*declaration);
    if (!builder)
        return fail("prepare main window: " + builder.error());
    builder->set_min_inner_size({ 720.0, 480.0 });

    if (mode == RendererMode::Software) {
        // Only here: a hardware-mode window never depends on the local data folder resolving.
        auto local = app.app_local_data_dir();
        if (!local)
            return fail("resolve Kivo renderer cache: " + local.error());
        // Only software mode sets a data directory, giving the software renderer its own folder
        // under the local data directory.
        builder->set_data_directory(*local / kSoftwareRendererFolder);
        builder->set_additional_browser_args(std::string(kSoftwareRendererArguments));
    }

    auto window = app.build_window(*builder);
    if (!window)
        return fail("create main window: " + window.error());
    return *window;
}

} // namespace kivo::shell
