#include "window_shell/plugins/opener.h"

#include "support/url.h"
#include "window_shell/app.h"
#include "window_shell/plugins/desktop_launch.h"

#include <future>
#include <map>
#include <mutex>

namespace kivo::window_shell {

namespace {

constexpr std::string_view kAppEnded = "the app has ended";

} // namespace

// Work waiting for the main thread. At Exit every wait ends, since work queued after the loop
// stopped would never run.
struct OpenerPlugin::MainThreadCalls {
    std::mutex mutex;
    bool closed = false;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<std::promise<Status>>> waiting;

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

bool opener_scope_allows(std::string_view url)
{
    // The patterns are "mailto:*", "tel:*", "http://*" and "https://*", matched case-sensitively.
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(prefix))
            return true;
    return false;
}

OpenerPlugin::OpenerPlugin(OpenerSettings settings)
    : m_settings(std::move(settings)), m_calls(std::make_shared<MainThreadCalls>())
{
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

NavigationDecision OpenerPlugin::on_external_navigation(App&, Window&, const std::string& url)
{
    if (m_settings.open_links_externally)
        (void)open_url(url);
    return NavigationDecision::Deny;
}

void OpenerPlugin::on_run_event(App&, const RunEvent& event)
{
    if (event.kind() != RunEventKind::Exit)
        return;
    m_calls->close();
}

Status OpenerPlugin::open_url(const std::string& url)
{
    // The scope is matched against the parsed URL's text, as the system handler will read it.
    auto parsed = support::parse_url(url);
    if (!parsed || !opener_scope_allows(parsed->href))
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
    app.run_on_main_thread([calls = m_calls, id, work = std::move(work)] {
        if (auto waiting = calls->take(id))
            waiting->set_value(work());
    });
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
    if (folder.empty() || folder == path)
        return fail("the item has no folder");
    return on_main_thread(app, [open = m_settings.open_path, folder] { return open(folder); });
}

}  // namespace kivo::window_shell
