#pragma once

#include "support/result.h"
#include "window_shell/run_event.h"

#include <string>
#include <string_view>

namespace kivo::window_shell {

class App;
class GroupCommands;
class Window;

enum class NavigationDecision { Undecided, Deny };

// A plug-in of the window shell. Hooks run on the main thread in registration order.
class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;

    // Adds the handlers of the plug-in's command group ("plugin:<name>|<command>"), once, while
    // the app is assembled.
    virtual void add_group_commands(GroupCommands&) { }
    [[nodiscard]] virtual Status setup(App&) { return {}; }
    virtual void on_window_created(App&, Window&) { }
    virtual void on_window_destroyed(App&, Window&) { }
    // The user asked a window to close (its close button): it is still shown, and the destroy
    // follows.
    virtual void on_window_close_requested(App&, Window&) { }
    virtual void on_run_event(App&, const RunEvent&) { }
    // Asked for a navigation of a window's top frame away from the app's own pages. The window
    // never leaves its pages: every navigation that reaches here is refused after the hooks ran.
    virtual NavigationDecision on_external_navigation(App&, Window&, const std::string&)
    {
        return NavigationDecision::Undecided;
    }
};

} // namespace kivo::window_shell
