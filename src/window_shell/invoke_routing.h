#pragma once

#include "window_shell/app.h"
#include "window_shell/group_commands.h"
#include "window_shell/invoke.h"

#include <string_view>

namespace kivo::window_shell {

// The scheme that serves the embedded front end: pages live at kivo://localhost/.
inline constexpr std::string_view kAppScheme = "kivo";
inline constexpr std::string_view kAppOrigin = "kivo://localhost";
[[nodiscard]] std::string app_page_url(std::string_view page);

// Local pages: the app's own origin and pages of the registered custom schemes on localhost.
[[nodiscard]] bool is_local_origin(std::string_view url, const std::vector<std::string>& registered_schemes);

inline constexpr std::string_view kGroupCommandPrefix = "plugin:";
inline constexpr std::string_view kMalformedCall = "malformed front-end call";

// Where a backend sends the calls of its pages.
struct InvokeRoutes {
    InvokeHandler own_commands;
    std::vector<std::string> registered_schemes;
    std::shared_ptr<GroupCommands> groups;
};

// The group commands the window shell itself serves (app, path, resources, window, webview).
void add_core_group_commands(GroupCommands& groups);

// Judges one front-end call and answers it once. A call of a window that is gone is malformed; a
// call that is not from the top frame's own script, not from a local page, or a "plugin:" key that
// the allow-list does not grant to the calling window gets "Command <text> not allowed by ACL" and
// does nothing. A granted key goes to its group's handler ("Command <key> not found" without one);
// any other text goes to the program's own commands ("Command <name> not found" when unknown).
void route_invoke(App& app, const InvokeRoutes& routes, Invoke invoke);

// Whether the allow-list admits the "plugin:" key for a local page in the window and webview.
[[nodiscard]] bool group_command_admitted(const context::PermissionAuthority& authority, std::string_view key,
    std::string_view window_label, std::string_view webview_label);

} // namespace kivo::window_shell
