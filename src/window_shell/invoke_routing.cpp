/*
 * Decides whether a front-end call may run and where it goes. route_invoke drops calls that have
 * no responder, rejects calls from dead windows, and refuses sub-frames and non-local origins.
 * Commands without the group prefix go to own_commands. Group commands are checked against the
 * permission authority, then split into group and name to find a handler, which runs with the
 * group's global scope attached.
 */
#include "window_shell/invoke_routing.h"

#include <algorithm>

namespace kivo::window_shell {

// Joins the app origin and a page with one slash, so "index.html" gives kAppOrigin followed by
// "/index.html".
std::string app_page_url(std::string_view page)
{
    std::string url(kAppOrigin);
    url += '/';
    url += page;
    return url;
}

bool is_local_origin(std::string_view url, const std::vector<std::string>& registered_schemes)
{
    auto has_local_origin = [&](std::string_view scheme) {
        const std::string prefix = std::string(scheme) + "://localhost";
        if (!url.starts_with(prefix))
            return false;
        const auto rest = url.substr(prefix.size());
        return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
    };
    if (has_local_origin(kAppScheme))
        return true;
    return std::any_of(registered_schemes.begin(), registered_schemes.end(),
        [&](const std::string& scheme) { return has_local_origin(scheme); });
}

namespace {

void refuse(CallResponder& responder, const std::string& command)
{
    responder.reject("Command " + command + " not allowed by ACL");
}

// The entry admits the call when any webview pattern matches the webview label, or any window
// pattern matches the window label.
bool entry_admits(const context::ResolvedCommand& entry, std::string_view window_label, std::string_view webview_label)
{
    // Only local pages reach here: a remote entry admits nothing.
    if (entry.origin.kind != context::CommandOrigin::Kind::Local)
        return false;
    const auto matches = [](const std::vector<support::WildcardPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
            [&](const support::WildcardPattern& pattern) { return pattern.matches(label); });
    };
    return matches(entry.webview_patterns, webview_label) || matches(entry.window_patterns, window_label);
}

} // namespace

// A denied key is refused even if it is also allowed, and a key that is absent from the allowed
// map is refused. Otherwise one admitting entry is enough.
bool group_command_admitted(const context::PermissionAuthority& authority, std::string_view key,
    std::string_view window_label, std::string_view webview_label)
{
    const std::string text(key);
    if (authority.denied.contains(text))
        return false;
    auto allowed = authority.allowed.find(text);
    if (allowed == authority.allowed.end())
        return false;
    return std::any_of(allowed->second.begin(), allowed->second.end(),
        [&](const context::ResolvedCommand& entry) { return entry_admits(entry, window_label, webview_label); });
}

void route_invoke(App& app, const InvokeRoutes& routes, Invoke invoke)
{
    // Keeps its own copy of the responder, because invoke is later moved into the GroupCall.
    auto responder = invoke.responder;
    if (!responder)
        return;
    const std::string command = invoke.command;
    if (!invoke.window || !invoke.window->alive()) {
        responder->reject(std::string(kMalformedCall));
        return;
    }
    if (!invoke.from_main_frame || !is_local_origin(invoke.origin_url, routes.registered_schemes)) {
        refuse(*responder, command);
        return;
    }
    // When own_commands is missing or returns false, the command is answered as not found.
    if (!command.starts_with(kGroupCommandPrefix)) {
        const bool handled = routes.own_commands && routes.own_commands(app, invoke);
        if (!handled)
            responder->reject("Command " + command + " not found");
        return;
    }

    const auto& authority = app.context().permission_authority;
    if (!group_command_admitted(authority, command, invoke.window->label(), invoke.webview_label)) {
        refuse(*responder, command);
        return;
    }
    // Splits the rest at the first '|', so "image|new" gives group "image" and name "new". Text
    // with no bar finds no handler.
    const std::string_view rest = std::string_view(command).substr(kGroupCommandPrefix.size());
    const auto bar = rest.find('|');
    const GroupHandler* handler = nullptr;
    std::string group;
    std::string name;
    if (bar != std::string_view::npos && routes.groups) {
        group = std::string(rest.substr(0, bar));
        name = std::string(rest.substr(bar + 1));
        handler = routes.groups->find(group, name);
    }
    if (!handler) {
        responder->reject("Command " + command + " not found");
        return;
    }
    // The scope stays null when the group has no global scope.
    const context::ScopeGrant* scope = nullptr;
    if (auto found = authority.global_scopes.find(group); found != authority.global_scopes.end())
        scope = &found->second;
    GroupCall call { app, std::move(invoke), std::move(group), std::move(name), scope, routes.groups->resources() };
    (*handler)(call);
}

} // namespace kivo::window_shell
