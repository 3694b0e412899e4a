#include "plugins/opener/opener.h"

#include "platform/files.h"
#include "plugins/opener/desktop_launch.h"
#include "support/url.h"
#include "support/wildcard_pattern.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kivo::window_shell {

namespace {

constexpr std::string_view kAppEnded = "the app has ended";
constexpr const char* kNamedProgramRefused = "Opening a url with a named program is not allowed";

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

const context::ScopeGrant* opener_scope(const App& app)
{
    const auto& scopes = app.context().permission_authority.global_scopes;
    auto found = scopes.find(std::string(OpenerPlugin::kName));
    return found == scopes.end() ? nullptr : &found->second;
}

// Answers the page's call with null, or with the failure.
OpenerAnswer answering(std::shared_ptr<CallResponder> responder)
{
    return [responder = std::move(responder)](Status status) {
        if (status)
            responder->resolve(nullptr);
        else
            responder->reject(std::move(status.error()));
    };
}

} // namespace

// Work waiting for the main thread. At Exit every wait ends, since work queued after the loop
// stopped would never run.
struct OpenerPlugin::MainThreadCalls : std::enable_shared_from_this<MainThreadCalls> {
    using Done = std::function<void(Status)>;
    // Recursive: on the main thread the work may run inside post() and answer there at once.
    std::recursive_mutex mutex;
    bool closed = false;
    std::uint64_t next = 1;
    std::map<std::uint64_t, Done> waiting;

    Done take(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        auto found = waiting.find(id);
        if (found == waiting.end())
            return nullptr;
        auto done = std::move(found->second);
        waiting.erase(found);
        return done;
    }

    void close()
    {
        std::map<std::uint64_t, Done> ended;
        {
            std::lock_guard lock(mutex);
            closed = true;
            ended.swap(waiting);
        }
        for (auto& [id, done] : ended)
            done(fail(kAppEnded));
    }

    // Starts the work on the main thread and hands its answer to `done` there (or, once the app
    // has ended, the app's end to `done` at once); nobody waits.
    void post(App& app, std::function<void(Done)> work, Done done)
    {
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                const std::uint64_t id = next++;
                waiting.emplace(id, std::move(done));
                // Posted under the lock: the app outlives Exit, and Exit closes this first.
                app.run_on_main_thread([calls = shared_from_this(), id, work = std::move(work)] {
                    work([calls, id](Status status) {
                        if (auto waiting = calls->take(id))
                            waiting(std::move(status));
                    });
                });
                return;
            }
        }
        done(fail(kAppEnded));
    }

    // From a thread other than the main one: runs the work there and waits for its answer.
    Status run(App& app, std::function<void(Done)> work)
    {
        auto promise = std::make_shared<std::promise<Status>>();
        auto answer = promise->get_future();
        post(app, std::move(work), [promise](Status status) { promise->set_value(std::move(status)); });
        return answer.get();
    }
};

// What a reveal needs, copied, so that a reveal still waiting for the file manager when the app
// ends touches nothing the plug-in owned.
struct OpenerPlugin::Revealer {
    std::function<void(const std::filesystem::path&, OpenerAnswer)> open_path;
    std::function<void(const std::filesystem::path&, const platform::Environment&, OpenerAnswer)> show_item;
    std::shared_ptr<MainThreadCalls> calls;

    // Main thread: the file manager, else the folder's application.
    std::function<void(MainThreadCalls::Done)> work(platform::Environment environment, std::filesystem::path path) const
    {
        return [open = open_path, show = show_item, environment = std::move(environment), path = std::move(path)](
                   MainThreadCalls::Done done) {
            show(path, environment, [open, path, done](Status shown) {
                if (shown)
                    return done({});
                const std::filesystem::path folder = path.parent_path();
                if (folder.empty() || folder == path)
                    return done(fail("the item has no folder"));
                open(folder, done);
            });
        };
    }
};

std::function<void(const std::string&, OpenerAnswer)> launcher_answering_at_once(
    std::function<Status(const std::string&)> launch)
{
    return [launch = std::move(launch)](const std::string& url, OpenerAnswer done) { done(launch(url)); };
}

bool opener_scope_allows(const context::ScopeGrant& scope, std::string_view url)
{
    return any_matches(scope.allowed_values, url) && !any_matches(scope.denied_values, url);
}

OpenerPlugin::OpenerPlugin(OpenerSettings settings)
    : m_settings(std::move(settings))
    , m_calls(std::make_shared<MainThreadCalls>())
{
    if (!m_settings.launcher)
        m_settings.launcher = launch_default_for_url;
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
    // A link the system cannot open is the page's own business: nothing answers a click.
    if (m_settings.open_links_externally)
        open_url(opener_scope(app), url, [](Status) {});
    return NavigationDecision::Deny;
}

void OpenerPlugin::on_run_event(App&, const RunEvent& event)
{
    if (event.kind() != RunEventKind::Exit)
        return;
    m_calls->close();
}

void OpenerPlugin::open_url(const context::ScopeGrant* scope, const std::string& url, OpenerAnswer done)
{
    // The scope is matched against the parsed URL's text, as the system handler will read it.
    auto parsed = support::parse_url(url);
    if (!scope || !parsed || !opener_scope_allows(*scope, parsed->href))
        return done(fail("Not allowed to open url " + url));
    m_settings.launcher(parsed->href, std::move(done));
}

Status OpenerPlugin::open_path(App& app, const std::filesystem::path& path)
{
    return m_calls->run(app, [open = m_settings.open_path, path](MainThreadCalls::Done done) { open(path, done); });
}

void OpenerPlugin::open_path_then(App& app, const std::filesystem::path& path, std::function<void(Status)> done)
{
    m_calls->post(
        app, [open = m_settings.open_path, path](MainThreadCalls::Done answered) { open(path, answered); },
        std::move(done));
}

Status OpenerPlugin::reveal_path(App& app, const std::filesystem::path& path)
{
    return m_calls->run(
        app, Revealer { m_settings.open_path, m_settings.show_item, m_calls }.work(app.environment(), path));
}

void OpenerPlugin::reveal_path_then(App& app, const std::filesystem::path& path, std::function<void(Status)> done)
{
    m_calls->post(app, Revealer { m_settings.open_path, m_settings.show_item, m_calls }.work(app.environment(), path),
        std::move(done));
}

void OpenerPlugin::add_group_commands(GroupCommands& groups)
{
    groups.add(kName, "open_url", [this](GroupCall& call) {
        const ArgumentBinder arguments(call.command, call.invoke.body);
        auto url = arguments.text("url");
        if (!url)
            return call.answer(fail(url.error()));
        auto with = arguments.optional_text("with");
        if (!with)
            return call.answer(fail(with.error()));
        // The scope names no program: a named one would run whatever the page chose.
        if (*with)
            return call.answer(fail(kNamedProgramRefused));
        open_url(call.scope, *url, answering(call.invoke.responder));
    });
    groups.add(kName, "reveal_item_in_dir", [this](GroupCall& call) {
        auto path = ArgumentBinder(call.command, call.invoke.body).text("path");
        if (!path)
            return call.answer(fail(path.error()));
        const std::filesystem::path item(*path);
        if (!item.is_absolute())
            return call.answer(fail("the path to reveal must be absolute: " + *path));
        std::error_code error;
        const auto status = std::filesystem::symlink_status(item, error);
        if (error || !std::filesystem::exists(status))
            return call.answer(fail("the path to reveal does not exist: " + *path));
        // The file manager may take seconds to answer; the main thread does not wait for it.
        reveal_path_then(call.app, item, answering(call.invoke.responder));
    });
}

} // namespace kivo::window_shell
