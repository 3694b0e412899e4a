#include "window_shell/invoke_routing.h"

#include <algorithm>

namespace kivo::window_shell {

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

void route_invoke(App& app, const InvokeHandler& handler, const std::vector<std::string>& registered_schemes,
                  Invoke invoke)
{
    const std::string command = invoke.command;
    auto responder = invoke.responder;
    if (!invoke.from_main_frame || !is_local_origin(invoke.origin_url, registered_schemes)) {
        responder->reject("Command " + command + " not allowed by ACL");
        return;
    }
    const bool handled = handler && handler(app, invoke);
    if (!handled)
        responder->reject("Command " + command + " not found");
}

}  // namespace kivo::window_shell
