/*
 * Builds the permission data that page commands are checked against. build_permission_manifests
 * walks every group table, gives each command an allow and a deny permission, adds the
 * hand-written exceptions and then attaches the group's default set. build_command_allowlist
 * grants each main-window key to windows matching one pattern and gives the opener its URL scope.
 * build_permission_authority moves both results into one PermissionAuthority.
 */
#include "context/permissions.h"

#include <algorithm>

namespace kivo::context {

namespace {

// For example, "save_window_state" becomes "save-window-state"; only underscores change.
std::string dashed(std::string_view command)
{
    std::string text(command);
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// The key is taken from a copy, so it stays intact whatever insert_or_assign does with the moved
// permission. A later permission with the same identifier replaces the earlier one.
void add(PermissionManifest& manifest, Permission permission)
{
    auto identifier = permission.identifier;
    manifest.permissions.insert_or_assign(std::move(identifier), std::move(permission));
}

Permission allowing(std::string identifier, std::string_view command)
{
    Permission permission;
    permission.identifier = std::move(identifier);
    permission.commands_allowed.emplace_back(command);
    return permission;
}

Permission denying(std::string identifier, std::string_view command)
{
    Permission permission;
    permission.identifier = std::move(identifier);
    permission.commands_denied.emplace_back(command);
    return permission;
}

// The opener's URL scope: mail, telephone and web links.
std::vector<nlohmann::json> default_url_scope()
{
    std::vector<nlohmann::json> values;
    for (const char* pattern : { "mailto:*", "tel:*", "http://*", "https://*" })
        values.push_back(nlohmann::json { { "url", pattern } });
    return values;
}

// The permissions that the naming rule does not give.
void add_exceptions(std::string_view key, PermissionManifest& manifest)
{
    // Because all four map onto "message", a grant of "allow-ask" permits exactly what
    // "allow-message" does.
    if (key == "dialog") {
        // Asking and confirming are message dialogs with other buttons.
        add(manifest, allowing("allow-ask", "message"));
        add(manifest, allowing("allow-confirm", "message"));
        add(manifest, denying("deny-ask", "message"));
        add(manifest, denying("deny-confirm", "message"));
    } else if (key == "opener") {
        Permission urls;
        // This permission lists no command, only scope values; it is the third member of the
        // opener's default set.
        urls.identifier = "allow-default-urls";
        urls.scope_allowed = default_url_scope();
        add(manifest, std::move(urls));
    }
}

} // namespace

std::string allow_permission_identifier(std::string_view command)
{
    return "allow-" + dashed(command);
}

std::string deny_permission_identifier(std::string_view command)
{
    return "deny-" + dashed(command);
}

PermissionManifests build_permission_manifests()
{
    PermissionManifests manifests;
    for (const CommandGroupTable& group : command_group_tables()) {
        PermissionManifest manifest;
        for (std::string_view command : group.commands) {
            add(manifest, allowing(allow_permission_identifier(command), command));
            add(manifest, denying(deny_permission_identifier(command), command));
        }
        // Exceptions are added after the generated pairs, so an exception sharing a generated
        // identifier would replace it.
        add_exceptions(group.key, manifest);
        // The members are copied into owned strings in written order, and the description is left
        // empty.
        manifest.default_set = PermissionSet {
            .identifier = "default",
            .description = "",
            .members = { group.default_members.begin(), group.default_members.end() },
        };
        manifests.insert_or_assign(std::string(group.key), std::move(manifest));
    }
    return manifests;
}

Result<CommandAllowlist> build_command_allowlist(std::string_view window_pattern)
{
    CommandAllowlist list;
    // The first pattern that fails to compile returns its error at once, so no partly built list
    // is returned.
    for (std::string_view key : main_window_command_keys()) {
        // Each entry compiles its own pattern, so that a broken one fails the build of the list.
        KIVO_ASSIGN_OR_RETURN(auto pattern, support::WildcardPattern::compile(window_pattern));
        ResolvedCommand entry;
        entry.window_patterns.push_back(std::move(pattern));
        std::vector<ResolvedCommand> entries;
        entries.push_back(std::move(entry));
        // Each key gets exactly one entry with a local origin, no webview patterns and no scope
        // reference.
        list.allowed.insert_or_assign(std::string(key), std::move(entries));
    }
    // The opener's URL patterns are stored as a global scope keyed by the group name. They are the
    // same values that allow-default-urls carries.
    list.global_scopes.emplace("opener", ScopeGrant { .allowed_values = default_url_scope(), .denied_values = {} });
    list.gate_own_commands = false;
    return list;
}

PermissionAuthority build_permission_authority(PermissionManifests manifests, CommandAllowlist allowlist)
{
    PermissionAuthority authority;
    authority.permission_manifests = std::move(manifests);
    authority.allowed = std::move(allowlist.allowed);
    authority.denied = std::move(allowlist.denied);
    authority.command_scopes = std::move(allowlist.command_scopes);
    authority.global_scopes = std::move(allowlist.global_scopes);
    // Each command scope reference gets an empty cache slot up front, while global_scope_cache
    // stays empty. A list from build_command_allowlist has no command scopes, so for it this loop
    // adds nothing.
    for (const auto& [reference, grant] : authority.command_scopes)
        authority.command_scope_cache.emplace(reference, std::vector<nlohmann::json> {});
    authority.gate_own_commands = allowlist.gate_own_commands;
    return authority;
}

} // namespace kivo::context
