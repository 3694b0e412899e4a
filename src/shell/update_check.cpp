/*
 * Builds the version summary the page shows and runs the stable channel's update check through the
 * updater plug-in. The check is a coroutine that refuses the isolated candidate, turns the stable
 * endpoints into URLs and configures a checker with them and the timeout. It then awaits the
 * check. A found update is added to the app's resource table with the webview, and the answer
 * carries its rid. desktop_check_update drives the same coroutine to completion on the calling
 * thread.
 */
#include "shell/update_check.h"

#include "platform/run_on_this_thread.h"
#include "shell/update_channels.h"
#include "window_shell/group_commands.h"

namespace kivo::shell {

namespace {

std::string trimmed(std::string_view text)
{
    // Strips the C whitespace set from both ends; empty or all-whitespace text becomes an empty
    // string. For example, "1.2.0\r\n" becomes "1.2.0".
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
    // ordered_json keeps insertion order, so parsing the dump of the sorted object is what carries
    // the byte order over.
    return nlohmann::ordered_json::parse(info.dump());
}

asio::awaitable<Result<nlohmann::ordered_json>> await_desktop_check_update(window_shell::App& app,
    std::shared_ptr<window_shell::Window> webview, bool isolated_candidate, std::chrono::milliseconds timeout)
{
    // Refused before any endpoint or plug-in is touched, so no request is made.
    if (isolated_candidate)
        co_return fail(kCandidateCannotUpdate);
    auto texts = update_endpoints_for_channel(kStableChannel);
    if (!texts)
        co_return fail(texts.error());
    auto urls = parse_update_endpoints(std::move(*texts));
    if (!urls)
        co_return fail(urls.error());

    // A plug-in registered under that name but of another type counts as unavailable, the same as
    // a missing one.
    auto* plugin = dynamic_cast<window_shell::UpdaterPlugin*>(app.plugin(window_shell::UpdaterPlugin::kName));
    if (!plugin)
        co_return fail(kUpdaterUnavailable);
    // The builder is given the app package's version, not kDesktopVersion.
    auto builder = plugin->update_check_builder(app.context().package.version);
    if (!builder.set_endpoints(*urls))
        co_return fail(kUpdateEndpointUnavailable);
    builder.set_timeout(timeout);
    auto checker = builder.build();
    if (!checker)
        co_return fail(kUpdaterUnavailable);
    // The plug-in's own text is dropped: the page shows one sentence for every failure.
    auto checking = checker->await_check();
    auto update = co_await std::move(checking);
    if (!update)
        co_return fail(kUpdateCheckFailed);
    // A successful check with no update offered answers JSON null, not an error.
    if (!*update)
        co_return nlohmann::ordered_json(nullptr);

    auto* resources = app.resource_table();
    // Without a resource table or a webview, the found update cannot be registered, so it is
    // reported as a failed check.
    if (!resources || !webview)
        co_return fail(kUpdateCheckFailed);
    // The table's lock is held only while the update is added.
    const auto rid = resources->add(webview, *update);
    co_return window_shell::updater::update_check_answer(**update, rid);
}

Result<nlohmann::ordered_json> desktop_check_update(window_shell::App& app,
    const std::shared_ptr<window_shell::Window>& webview, bool isolated_candidate, std::chrono::milliseconds timeout)
{
    return platform::run_on_this_thread(await_desktop_check_update(app, webview, isolated_candidate, timeout));
}

} // namespace kivo::shell
