// The command groups the window shell serves itself: app, event, image, path, resources, window
// and webview, and menu and tray, which answer that they are not supported here.

#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/event_group.h"
#include "window_shell/group_commands.h"
#include "window_shell/image_group.h"
#include "window_shell/invoke_routing.h"
#include "window_shell/path_group.h"
#include "window_shell/window.h"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace kivo::window_shell {

namespace {

using Json = nlohmann::ordered_json;
using Answer = Result<Json>;

// The version of this window-shell layer itself, apart from the program's.
constexpr std::string_view kWindowShellVersion = "1.0.0";

// Each use makes a fresh binder that refers to the call's command and body, so it must not outlive
// call.
ArgumentBinder arguments(const GroupCall& call)
{
    return ArgumentBinder(call.command, call.invoke.body);
}

// nlohmann::ordered_json keeps members in the order written here, so "x" always comes before "y".
Json position_json(PhysicalPosition position)
{
    return Json { { "x", position.x }, { "y", position.y } };
}

Json size_json(PhysicalSize size)
{
    return Json { { "width", size.width }, { "height", size.height } };
}

// No monitor answers JSON null; otherwise the answer is name, workArea with position and size, and
// scaleFactor.
Json monitor_json(const std::optional<Monitor>& monitor)
{
    if (!monitor)
        return nullptr;
    return Json { { "name", monitor->name },
        { "workArea",
            Json { { "position", position_json(monitor->work_position) }, { "size", size_json(monitor->work_size) } } },
        { "scaleFactor", monitor->scale_factor } };
}

// The window a command acts on: the one its optional `label` names, else the calling window.
Result<std::shared_ptr<Window>> target_window(GroupCall& call)
{
    // An absent or null label means the calling window. A label that is not a string fails
    // binding, and a label naming no window fails with "window `<label>` not found".
    KIVO_ASSIGN_OR_RETURN(auto label, arguments(call).optional_text("label"));
    if (!label)
        return call.invoke.window;
    auto window = call.app.get_window(*label);
    if (!window)
        return fail("window `" + *label + "` not found");
    return window;
}

using WindowWork = Answer (*)(GroupCall&, Window&);

// WindowWork is a plain function pointer, so only captureless lambdas convert to it; each wrapped
// command resolves its target window first.
void add_window_command(GroupCommands& groups, std::string_view group, std::string_view command, WindowWork work)
{
    groups.add_sync(group, command, [work](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto window, target_window(call));
        return work(call, *window);
    });
}

// The pointer-to-member picks one bool out of the window's reported flags, giving one
// instantiation per is_* command below.
template <bool WindowFlags::*Flag> Answer flag(GroupCall&, Window& window)
{
    KIVO_ASSIGN_OR_RETURN(auto flags, window.flags());
    return flags.*Flag;
}

// A failing status passes through unchanged; success answers JSON null.
Answer done(Status status)
{
    KIVO_TRY(status);
    return nullptr;
}

// Listeners of app-level events: kept so that a page can register and remove them; no app-level
// event of another platform (reopen, back button) happens here.
class AppListeners {
public:
    // The set ignores a second registration of the same handler for one event.
    void add(const std::string& event, std::uint32_t handler)
    {
        std::lock_guard lock(m_mutex);
        m_listeners[event].insert(handler);
    }
    // Removing a handler that was never added, or removing it twice, fails; a set that becomes
    // empty stays in the map.
    Status remove(const std::string& event, std::uint32_t handler)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_listeners.find(event);
        if (found == m_listeners.end() || found->second.erase(handler) == 0)
            return fail("listener " + std::to_string(handler) + " of `" + event + "` is not registered");
        return {};
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::set<std::uint32_t>> m_listeners;
};

void add_app_group(GroupCommands& groups)
{
    // Version and product name fall back to an empty string when the config leaves them unset.
    groups.add_sync(
        "app", "version", [](GroupCall& call) -> Answer { return call.app.context().config.version.value_or(""); });
    groups.add_sync(
        "app", "name", [](GroupCall& call) -> Answer { return call.app.context().config.product_name.value_or(""); });
    groups.add_sync(
        "app", "identifier", [](GroupCall& call) -> Answer { return call.app.context().config.identifier; });
    groups.add_sync("app", "shell_version", [](GroupCall&) -> Answer { return std::string(kWindowShellVersion); });
    // The program runs from its build, not from an installer bundle.
    groups.add_sync("app", "bundle_type", [](GroupCall&) -> Answer { return nullptr; });
    groups.add_sync("app", "supports_multiple_windows", [](GroupCall&) -> Answer { return true; });
    // One AppListeners instance is shared by both lambdas and lives as long as the commands hold
    // it; its mutex serialises every add and remove.
    auto listeners = std::make_shared<AppListeners>();
    groups.add_sync("app", "register_listener", [listeners](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto event, arguments(call).text("event"));
        // The handler must fit in u32, so a negative or fractional value fails binding.
        KIVO_ASSIGN_OR_RETURN(auto handler, arguments(call).unsigned32("handler"));
        listeners->add(event, handler);
        return nullptr;
    });
    groups.add_sync("app", "remove_listener", [listeners](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto event, arguments(call).text("event"));
        KIVO_ASSIGN_OR_RETURN(auto handler, arguments(call).unsigned32("handler"));
        KIVO_TRY(listeners->remove(event, handler));
        return nullptr;
    });
}

void add_resources_group(GroupCommands& groups)
{
    groups.add_sync("resources", "close", [](GroupCall& call) -> Answer {
        // The close acts on the calling window's resources; this command reads no label.
        KIVO_ASSIGN_OR_RETURN(auto rid, arguments(call).unsigned32("rid"));
        KIVO_TRY(call.resources.close(*call.invoke.window, rid));
        return nullptr;
    });
}

void add_window_group(GroupCommands& groups)
{
    // The lambda captures groups by reference and is used only while this function runs.
    const auto add
        = [&](std::string_view command, WindowWork work) { add_window_command(groups, "window", command, work); };
    // These two answer the unsupported failure, built from the call's own key.
    for (std::string_view command : { "activity_name", "scene_identifier" })
        groups.add_sync(
            "window", command, [](GroupCall& call) -> Answer { return fail(unsupported_here(call.key())); });

    // Lists every window's label in the order windows() yields them; the label argument is not
    // read.
    groups.add_sync("window", "get_all_windows", [](GroupCall& call) -> Answer {
        Json labels = Json::array();
        for (const auto& window : call.app.windows())
            labels.push_back(window->label());
        return labels;
    });
    // This and each add below go through target_window, so each one accepts an optional label.
    add("available_monitors", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto monitors, window.available_monitors());
        Json list = Json::array();
        for (const auto& monitor : monitors)
            list.push_back(monitor_json(monitor));
        return list;
    });
    add("current_monitor", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto monitor, window.current_monitor());
        return monitor_json(monitor);
    });
    add("primary_monitor", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto monitor, window.primary_monitor());
        return monitor_json(monitor);
    });
    add("monitor_from_point", [](GroupCall& call, Window& window) -> Answer {
        // x and y must fit i32; for example, 1.5 fails as an invalid type.
        KIVO_ASSIGN_OR_RETURN(auto x, arguments(call).signed32("x"));
        KIVO_ASSIGN_OR_RETURN(auto y, arguments(call).signed32("y"));
        KIVO_ASSIGN_OR_RETURN(auto monitor, window.monitor_from_point({ x, y }));
        return monitor_json(monitor);
    });
    add("cursor_position", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto position, window.cursor_position());
        return position_json(position);
    });
    add("inner_position", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto position, window.inner_position());
        return position_json(position);
    });
    add("outer_position", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto position, window.outer_position());
        return position_json(position);
    });
    add("inner_size", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto size, window.inner_size());
        return size_json(size);
    });
    add("outer_size", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto size, window.outer_size());
        return size_json(size);
    });
    add("scale_factor", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto factor, window.scale_factor());
        return factor;
    });
    add("title", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto title, window.title());
        return title;
    });
    add("theme", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto theme, window.theme());
        // No theme answers JSON null.
        return theme ? Json(*theme) : Json(nullptr);
    });
    add("is_always_on_top", flag<&WindowFlags::always_on_top>);
    add("is_closable", flag<&WindowFlags::closable>);
    add("is_decorated", flag<&WindowFlags::decorated>);
    add("is_enabled", flag<&WindowFlags::enabled>);
    add("is_focused", flag<&WindowFlags::focused>);
    add("is_fullscreen", flag<&WindowFlags::fullscreen>);
    add("is_maximizable", flag<&WindowFlags::maximizable>);
    add("is_maximized", flag<&WindowFlags::maximized>);
    add("is_minimizable", flag<&WindowFlags::minimizable>);
    add("is_minimized", flag<&WindowFlags::minimized>);
    add("is_resizable", flag<&WindowFlags::resizable>);
    add("is_visible", flag<&WindowFlags::visible>);
    add("hide", [](GroupCall&, Window& window) { return done(window.hide()); });
    add("show", [](GroupCall&, Window& window) { return done(window.show()); });
    add("set_focus", [](GroupCall&, Window& window) { return done(window.set_focus()); });
    add("start_dragging", [](GroupCall&, Window& window) { return done(window.start_dragging()); });
    // For example, a resizable, maximizable and maximized window is un-maximized; if either
    // permission flag is false, the answer is null and nothing changes.
    add("internal_toggle_maximize", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto flags, window.flags());
        // The title bar's double click: only a window that may be maximized changes.
        if (!flags.resizable || !flags.maximizable)
            return nullptr;
        return done(window.set_maximized(!flags.maximized));
    });
}

// A page of the app for a new window: a path of the app's pages or a kivo://localhost URL.
Result<std::string> local_page(const std::string& url)
{
    // For example, the origin followed by "/settings.html" gives "settings.html", and "/about"
    // gives "about". "//host/x" and anything holding ':', even as "page?t=1:2", is refused. The
    // origin followed by "/" alone, or "/" alone, gives "index.html".
    const std::string origin = std::string(kAppOrigin) + "/";
    std::string page;
    if (url.starts_with(origin)) {
        page = url.substr(origin.size());
    } else if (url.find(':') == std::string::npos && !url.starts_with("//")) {
        page = url;
        while (!page.empty() && page.front() == '/')
            page.erase(page.begin());
    } else {
        return fail("a new window may show only the app's own pages, not " + url);
    }
    return page.empty() ? std::string("index.html") : page;
}

void add_webview_group(GroupCommands& groups)
{
    groups.add_sync("webview", "get_all_webviews", [](GroupCall& call) -> Answer {
        Json list = Json::array();
        // Every window holds one webview that bears its label.
        for (const auto& window : call.app.windows())
            list.push_back(Json { { "label", window->label() }, { "windowLabel", window->label() } });
        return list;
    });
    add_window_command(groups, "webview", "webview_position", [](GroupCall&, Window&) -> Answer {
        // The webview fills its window's content area.
        return position_json({ 0, 0 });
    });
    // The webview's size is its window's inner size, following the fill rule above.
    add_window_command(groups, "webview", "webview_size", [](GroupCall&, Window& window) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto size, window.inner_size());
        return size_json(size);
    });
    groups.add_sync("webview", "internal_toggle_devtools",
        [](GroupCall& call) -> Answer { return done(call.invoke.window->toggle_devtools()); });
    groups.add_sync("webview", "create_webview_window", [](GroupCall& call) -> Answer {
        const auto args = arguments(call);
        KIVO_ASSIGN_OR_RETURN(auto label, args.text("label"));
        KIVO_ASSIGN_OR_RETURN(auto url, args.text("url"));
        KIVO_ASSIGN_OR_RETURN(auto title, args.optional_text("title"));
        KIVO_ASSIGN_OR_RETURN(auto width, args.optional_unsigned32("width"));
        KIVO_ASSIGN_OR_RETURN(auto height, args.optional_unsigned32("height"));
        // Refused before anything is built: a remote page would only be handed to the browser.
        KIVO_ASSIGN_OR_RETURN(auto page, local_page(url));
        // width and height come in physical pixels and are divided by the calling window's scale
        // factor. For example, 1600 at scale 2 gives 800. The result is rounded and at least 1, so
        // a width of 0 becomes 1. An absent size falls back to 800 by 600.
        KIVO_ASSIGN_OR_RETURN(double scale, call.invoke.window->scale_factor());
        context::WindowDeclaration declaration;
        declaration.label = label;
        declaration.url = page;
        // Without a title, the new window shows its label.
        declaration.title = title.value_or(label);
        declaration.width = width ? std::max(1.0, std::round(*width / scale)) : 800.0;
        declaration.height = height ? std::max(1.0, std::round(*height / scale)) : 600.0;
        // The declaration keeps no minimum size, so a small requested size is not raised.
        declaration.min_width.reset();
        declaration.min_height.reset();
        // The window is prepared, built and shown in that order; any step that fails ends the
        // command with that step's failure.
        KIVO_ASSIGN_OR_RETURN(auto builder, call.app.prepare_window(declaration));
        KIVO_ASSIGN_OR_RETURN(auto window, call.app.build_window(builder));
        KIVO_TRY(window->show());
        return nullptr;
    });
}

// No menu bar or tray icon here: a tray needs a StatusNotifierItem host on the session bus, and
// the menus the page builds would serve only as its menus.
void add_menu_and_tray_groups(GroupCommands& groups)
{
    // Every command listed in the core:menu and core:tray tables is registered under "menu" or
    // "tray", the table key with "core:" removed. Each one answers unsupported_here with its key.
    for (const auto& table : context::command_group_tables()) {
        if (table.key != "core:menu" && table.key != "core:tray")
            continue;
        const std::string_view group = table.key.substr(std::string_view("core:").size());
        for (std::string_view command : table.commands)
            groups.add_sync(
                group, command, [](GroupCall& call) -> Answer { return fail(unsupported_here(call.key())); });
    }
}

} // namespace

// Adds each core group once, in a fixed order. Builder::build calls this before any plug-in adds
// its own groups.
void add_core_group_commands(GroupCommands& groups)
{
    add_app_group(groups);
    add_event_group(groups);
    add_image_group(groups);
    add_path_group(groups);
    add_resources_group(groups);
    add_window_group(groups);
    add_webview_group(groups);
    add_menu_and_tray_groups(groups);
}

} // namespace kivo::window_shell
