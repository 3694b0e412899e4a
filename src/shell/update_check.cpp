#include "shell/update_check.h"

#include "shell/update_channels.h"
#include "window_shell/group_commands.h"

namespace kivo::shell {

namespace {

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

nlohmann::ordered_json desktop_update_info(bool isolated_candidate)
{
    // Built as a generic object and emitted with its keys in byte order.
    const nlohmann::json info = {
        { "desktop", kDesktopVersion },
        { "engine", trimmed(kBundledEngineVersionText) },
        { "channel", isolated_candidate ? "local-candidate" : "stable" },
        { "arch", kUpdateArch },
        { "isolatedCandidate", isolated_candidate },
    };
    return nlohmann::ordered_json::parse(info.dump());
}

Result<nlohmann::ordered_json> desktop_check_update(window_shell::App& app,
    const std::shared_ptr<window_shell::Window>& webview, bool isolated_candidate, std::chrono::milliseconds timeout)
{
    if (isolated_candidate)
        return fail(kCandidateCannotUpdate);
    KIVO_ASSIGN_OR_RETURN(auto texts, update_endpoints_for_channel(kStableChannel));
    KIVO_ASSIGN_OR_RETURN(auto urls, parse_update_endpoints(std::move(texts)));

    auto* plugin = dynamic_cast<window_shell::UpdaterPlugin*>(app.plugin(window_shell::UpdaterPlugin::kName));
    if (!plugin)
        return fail(kUpdaterUnavailable);
    auto builder = plugin->update_check_builder(app.context().package.version);
    if (!builder.set_endpoints(urls))
        return fail(kUpdateEndpointUnavailable);
    builder.set_timeout(timeout);
    auto checker = builder.build();
    if (!checker)
        return fail(kUpdaterUnavailable);
    // The plug-in's own text is dropped: the page shows one sentence for every failure.
    auto update = checker->check();
    if (!update)
        return fail(kUpdateCheckFailed);
    if (!*update)
        return nlohmann::ordered_json(nullptr);

    auto* resources = app.resource_table();
    if (!resources || !webview)
        return fail(kUpdateCheckFailed);
    // The table's lock is held only while the update is added.
    const auto rid = resources->add(webview, *update);
    return window_shell::updater::update_check_answer(**update, rid);
}

} // namespace kivo::shell
