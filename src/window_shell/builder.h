#pragma once

#include "context/app_context.h"
#include "platform/environment.h"
#include "support/result.h"
#include "window_shell/app.h"
#include "window_shell/group_commands.h"
#include "window_shell/invoke.h"
#include "window_shell/managed_state.h"
#include "window_shell/plugin.h"
#include "window_shell/scheme.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace kivo::window_shell {

using SetupHook = std::function<Status(App&)>;

struct UriScheme {
    std::string name;
    AsyncSchemeHandler handler;
};

// Everything registered with the builder, in registration order; a backend builds the app from it.
struct AppParts {
    std::vector<UriScheme> schemes;
    ManagedStates states;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    InvokeHandler invoke_handler;
    // The core groups' and the plug-ins' group commands, filled by Builder::build.
    std::shared_ptr<GroupCommands> group_commands;
    // One line per registration, in order ("scheme kivo-media", "state RendererBootState", ...).
    std::vector<std::string> assembly_log;
    context::AppContext context;
    platform::Environment environment;
    std::vector<std::string> arguments;
};

class Backend {
public:
    virtual ~Backend() = default;
    [[nodiscard]] virtual Result<std::unique_ptr<App>> build(AppParts parts) = 0;
};

class Builder {
public:
    Builder& register_asynchronous_uri_scheme(std::string name, AsyncSchemeHandler handler);
    template <class T> Builder& manage(std::string name, T value)
    {
        m_parts.states.manage<T>(std::make_shared<T>(std::move(value)));
        m_parts.assembly_log.push_back("state " + name);
        return *this;
    }
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);

    [[nodiscard]] Result<std::unique_ptr<App>> build(Backend& backend, context::AppContext context,
        platform::Environment environment, std::vector<std::string> arguments);

private:
    AppParts m_parts;
};

} // namespace kivo::window_shell
