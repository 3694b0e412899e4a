#include "window_shell/plugins/opener.h"

#include "platform/desktop.h"
#include "platform/files.h"
#include "support/url.h"
#include "support/wildcard_pattern.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"

#include <filesystem>

namespace kivo::window_shell {

namespace {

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

}  // namespace

bool opener_scope_allows(const context::ScopeGrant& scope, std::string_view url)
{
    return any_matches(scope.allowed_values, url) && !any_matches(scope.denied_values, url);
}

OpenerPlugin::OpenerPlugin(OpenerSettings settings) : m_settings(std::move(settings))
{
    if (!m_settings.launcher)
        m_settings.launcher = [](const std::string& url) { (void)platform::open_with_default_handler(url); };
    if (!m_settings.folder_shower)
        m_settings.folder_shower = [](const std::string& folder) -> Status {
            if (auto opened = platform::open_with_default_handler(folder); !opened)
                return fail(opened.error().text());
            return {};
        };
}

NavigationDecision OpenerPlugin::on_external_navigation(App& app, Window&, const std::string& url)
{
    if (m_settings.open_links_externally)
        (void)open_url(opener_scope(app), url);
    return NavigationDecision::Deny;
}

Status OpenerPlugin::open_url(const context::ScopeGrant* scope, const std::string& url)
{
    // The scope is matched against the parsed URL's text, as the system handler will read it.
    auto parsed = support::parse_url(url);
    if (!scope || !parsed || !opener_scope_allows(*scope, parsed->href))
        return fail("Not allowed to open url " + url);
    m_settings.launcher(parsed->href);
    return {};
}

Status OpenerPlugin::reveal_item_in_dir(const std::string& path)
{
    const std::filesystem::path item(path);
    if (!item.is_absolute())
        return fail("the path to reveal must be absolute: " + path);
    std::error_code error;
    const auto status = std::filesystem::symlink_status(item, error);
    if (error || !std::filesystem::exists(status))
        return fail("the path to reveal does not exist: " + path);
    return m_settings.folder_shower(item.parent_path().string());
}

void OpenerPlugin::add_group_commands(GroupCommands& groups)
{
    groups.add_sync(kName, "open_url", [this](GroupCall& call) -> Result<nlohmann::ordered_json> {
        const ArgumentBinder arguments(call.command, call.invoke.body);
        KIVO_ASSIGN_OR_RETURN(auto url, arguments.text("url"));
        KIVO_ASSIGN_OR_RETURN(auto with, arguments.optional_text("with"));
        // The scope names no program: a named one would run whatever the page chose.
        if (with)
            return fail(kNamedProgramRefused);
        KIVO_TRY(open_url(call.scope, url));
        return nullptr;
    });
    groups.add_sync(kName, "reveal_item_in_dir", [this](GroupCall& call) -> Result<nlohmann::ordered_json> {
        const ArgumentBinder arguments(call.command, call.invoke.body);
        KIVO_ASSIGN_OR_RETURN(auto path, arguments.text("path"));
        KIVO_TRY(reveal_item_in_dir(path));
        return nullptr;
    });
}

}  // namespace kivo::window_shell
