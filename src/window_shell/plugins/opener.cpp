/*
 * Serves the "opener" command group and the plug-in hooks that open URLs, files and folders
 * outside the window. A URL opens only when the parsed text matches an allowed "url" pattern of
 * the scope and no denied one. Navigations away from the app's pages are always refused, and may
 * be opened externally instead. Main-thread work is posted through App::run_on_main_thread while
 * the caller waits on a promise held in the shared MainThreadCalls. At Exit or destruction every
 * pending wait fails, and so does every later request.
 */
#include "window_shell/plugins/opener.h"

#include "platform/files.h"
#include "support/url.h"
#include "support/wildcard_pattern.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"
#include "window_shell/plugins/desktop_launch.h"

#include <future>
#include <map>
#include <mutex>

namespace kivo::window_shell {

namespace {

constexpr std::string_view kAppEnded = "the app has ended";
constexpr const char* kNamedProgramRefused = "Opening a url with a named program is not allowed";

// Values that are not objects with a string "url", and patterns that fail to compile, are skipped.
bool any_matches(const std::vector<nlohmann::json>& values, std::string_view url)
{
    for (const auto& value : values) {
        auto found = value.is_object() ? value.find("url") : value.end();
        if (!value.is_object() || found == value.end() || !found->is_string())
            continue;
        auto pattern = support::WildcardPattern::compile(found->get<std::string>());
        if (pattern && pattern->matches(url))
            return true;
    }
    return false;
}

// When no global scope exists under the plug-in's name this returns null, and open_url then
// refuses every URL.
const context::ScopeGrant* opener_scope(const App& app)
{
    const auto& scopes = app.context().permission_authority.global_scopes;
    auto found = scopes.find(std::string(OpenerPlugin::kName));
    return found == scopes.end() ? nullptr : &found->second;
}

} // namespace

// Work waiting for the main thread. At Exit every wait ends, since work queued after the loop
// stopped would never run.
struct OpenerPlugin::MainThreadCalls {
    std::mutex mutex;
    bool closed = false;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<std::promise<Status>>> waiting;

    // Whichever side removes the promise first answers it, either the posted task or close. A null
    // return means close has already answered.
    std::shared_ptr<std::promise<Status>> take(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        auto found = waiting.find(id);
        if (found == waiting.end())
            return nullptr;
        auto promise = std::move(found->second);
        waiting.erase(found);
        return promise;
    }

    // The map is swapped out under the lock and answered outside it. closed stays set, so later
    // on_main_thread calls fail without queuing.
    void close()
    {
        std::map<std::uint64_t, std::shared_ptr<std::promise<Status>>> ended;
        {
            std::lock_guard lock(mutex);
            closed = true;
            ended.swap(waiting);
        }
        for (auto& [id, promise] : ended)
            promise->set_value(fail(kAppEnded));
    }
};

bool opener_scope_allows(const context::ScopeGrant& scope, std::string_view url)
{
    // Denied patterns win, so a URL matching both lists is refused.
    return any_matches(scope.allowed_values, url) && !any_matches(scope.denied_values, url);
}

OpenerPlugin::OpenerPlugin(OpenerSettings settings)
    : m_settings(std::move(settings))
    , m_calls(std::make_shared<MainThreadCalls>())
{
    // Missing hooks fall back to the desktop handlers; the default launcher drops the launch
    // result.
    if (!m_settings.launcher)
        m_settings.launcher = [](const std::string& url) { (void)launch_default_for_url(url); };
    if (!m_settings.open_path)
        m_settings.open_path = launch_default_for_path;
    if (!m_settings.show_item)
        m_settings.show_item = show_in_file_manager;
}

OpenerPlugin::~OpenerPlugin()
{
    m_calls->close();
}

NavigationDecision OpenerPlugin::on_external_navigation(App& app, Window&, const std::string& url)
{
    // Uses the app's global opener scope and ignores whether the URL opened.
    if (m_settings.open_links_externally)
        (void)open_url(opener_scope(app), url);
    return NavigationDecision::Deny;
}

void OpenerPlugin::on_run_event(App&, const RunEvent& event)
{
    if (event.kind() != RunEventKind::Exit)
        return;
    m_calls->close();
}

Status OpenerPlugin::open_url(const context::ScopeGrant* scope, const std::string& url)
{
    // The scope is matched against the parsed URL's text, as the system handler will read it.
    auto parsed = support::parse_url(url);
    if (!scope || !parsed || !opener_scope_allows(*scope, parsed->href))
        return fail("Not allowed to open url " + url);
    m_settings.launcher(parsed->href);
    return {};
}

Status OpenerPlugin::on_main_thread(App& app, std::function<Status()> work)
{
    auto promise = std::make_shared<std::promise<Status>>();
    auto answer = promise->get_future();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_calls->mutex);
        if (m_calls->closed)
            return fail(kAppEnded);
        id = m_calls->next++;
        m_calls->waiting.emplace(id, promise);
    }
    // The task holds its own reference to the shared calls, so it stays valid after the plug-in is
    // gone. work runs only if the promise is still waiting.
    app.run_on_main_thread([calls = m_calls, id, work = std::move(work)] {
        if (auto waiting = calls->take(id))
            waiting->set_value(work());
    });
    // The caller blocks until the task or close answers.
    return answer.get();
}

Status OpenerPlugin::open_path(App& app, const std::filesystem::path& path)
{
    return on_main_thread(app, [open = m_settings.open_path, path] { return open(path); });
}

Status OpenerPlugin::reveal_path(App& app, const std::filesystem::path& path)
{
    if (m_settings.show_item(path, app.environment()))
        return {};
    const std::filesystem::path folder = path.parent_path();
    // A relative name such as "a" has an empty parent, and "/" is its own parent, so neither
    // leaves a folder to open.
    if (folder.empty() || folder == path)
        return fail("the item has no folder");
    return on_main_thread(app, [open = m_settings.open_path, folder] { return open(folder); });
}

Status OpenerPlugin::reveal_item_in_dir(const std::string& path)
{
    const std::filesystem::path item(path);
    if (!item.is_absolute())
        return fail("the path to reveal must be absolute: " + path);
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as existing.
    const auto status = std::filesystem::symlink_status(item, error);
    if (error || !std::filesystem::exists(status))
        return fail("the path to reveal does not exist: " + path);
    // On the main thread already: the folder opens with its default application at once.
    return m_settings.open_path(item.parent_path());
}

void OpenerPlugin::add_group_commands(GroupCommands& groups)
{
    groups.add_sync(kName, "open_url", [this](GroupCall& call) -> Result<nlohmann::ordered_json> {
        const ArgumentBinder arguments(call.command, call.invoke.body);
        KIVO_ASSIGN_OR_RETURN(auto url, arguments.text("url"));
        KIVO_ASSIGN_OR_RETURN(auto with, arguments.optional_text("with"));
        // The scope names no program: a named one would run whatever the page chose.
        if (with)
            return fail(kNamedProgramRefused);
        // The check uses the scope attached to the call, not the global one used for navigation.
        // Success answers with JSON null.
        KIVO_TRY(open_url(call.scope, url));
        return nullptr;
    });
    groups.add_sync(kName, "reveal_item_in_dir", [this](GroupCall& call) -> Result<nlohmann::ordered_json> {
        const ArgumentBinder arguments(call.command, call.invoke.body);
        KIVO_ASSIGN_OR_RETURN(auto path, arguments.text("path"));
        KIVO_TRY(reveal_item_in_dir(path));
        return nullptr;
    });
}

} // namespace kivo::window_shell
