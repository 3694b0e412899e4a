/*
 * Gathers an application's URI schemes, managed states, plug-ins, setup hook and invoke handler
 * into one AppParts, logging one line per registration in call order. It then hands everything to
 * a Backend. The group command table is made only in build: core groups first, then each plug-in's
 * groups in the order the plug-ins were added.
 */
#include "window_shell/builder.h"

#include "window_shell/invoke_routing.h"

namespace kivo::window_shell {

Builder& Builder::register_asynchronous_uri_scheme(std::string name, AsyncSchemeHandler handler)
{
    m_parts.assembly_log.push_back("scheme " + name);
    m_parts.schemes.push_back(UriScheme { std::move(name), std::move(handler) });
    return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin)
{
    m_parts.assembly_log.push_back("plugin " + std::string(plugin->name()));
    m_parts.plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_parts.assembly_log.push_back("setup");
    // A later setup call replaces the earlier hook, but both calls are logged.
    m_parts.setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_parts.assembly_log.push_back("invoke_handler");
    m_parts.invoke_handler = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(Backend& backend, context::AppContext context,
    platform::Environment environment, std::vector<std::string> arguments)
{
    m_parts.context = std::move(context);
    m_parts.environment = std::move(environment);
    m_parts.arguments = std::move(arguments);
    m_parts.group_commands = std::make_shared<GroupCommands>();
    add_core_group_commands(*m_parts.group_commands);
    for (const auto& plugin : m_parts.plugins)
        plugin->add_group_commands(*m_parts.group_commands);
    return backend.build(std::move(m_parts));
}

} // namespace kivo::window_shell
