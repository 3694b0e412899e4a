#pragma once

#include "window_shell/app.h"
#include "window_shell/invoke.h"

#include <string_view>

namespace kivo::window_shell {

// The scheme that serves the embedded front end: pages live at kivo://localhost/.
inline constexpr std::string_view kAppScheme = "kivo";
inline constexpr std::string_view kAppOrigin = "kivo://localhost";
[[nodiscard]] std::string app_page_url(std::string_view page);

// Local pages: the app's own origin and pages of the registered custom schemes on localhost.
[[nodiscard]] bool is_local_origin(std::string_view url, const std::vector<std::string>& registered_schemes);

// Hands one front-end call to the program's handler and answers it once: a refused origin or
// frame gets "Command <name> not allowed by ACL", an unknown name "Command <name> not found".
void route_invoke(App& app, const InvokeHandler& handler, const std::vector<std::string>& registered_schemes,
                  Invoke invoke);

}  // namespace kivo::window_shell
