/*
 * Checks the permission manifests and the main-window command allow-list against fixed
 * expectations. The manifests map each group key to its permissions, its default set and other
 * parts. The tests check the key order, the counts for each group, the allow/deny naming rule with
 * its five exceptions, and the order of identifiers and default members. The allow-list is rebuilt
 * independently: resolve_set walks the default sets into command keys and scopes. The result must
 * equal the literal key list as well as what build_command_allowlist and the app context produce.
 */
#include "context/app_context.h"
#include "context/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace kivo::context;
using ::testing::ElementsAre;

namespace {

// Returns the keys in the map's own iteration order, which the ordering tests rely on.
std::vector<std::string> keys_of(const auto& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

// Returns the index of key in keys. A missing key records a failure and yields keys.size(), so any
// later order comparison is still evaluated.
std::size_t position_of(const std::vector<std::string>& keys, const std::string& key)
{
    auto found = std::find(keys.begin(), keys.end(), key);
    EXPECT_NE(found, keys.end()) << key;
    return static_cast<std::size_t>(found - keys.begin());
}

// The commands a permission set grants, following "<group>:<set>" references into other manifests.
void resolve_set(const PermissionManifests& manifests, const std::string& group, const PermissionSet& set,
    std::set<std::string>& keys, std::vector<nlohmann::json>& scopes)
{
    for (const auto& member : set.members) {
        // A member with a colon refers to another manifest; rfind splits at the last colon, so
        // "core:window:default" would name group "core:window" and set "default".
        if (auto colon = member.rfind(':'); colon != std::string::npos) {
            const auto& other = manifests.at(member.substr(0, colon));
            // Only references to default sets are followed. Any other set name fails here, and
            // being an ASSERT in a void function, it returns from this level of the recursion
            // only.
            ASSERT_EQ(member.substr(colon + 1), "default");
            resolve_set(manifests, member.substr(0, colon), *other.default_set, keys, scopes);
            continue;
        }
        const Permission& permission = manifests.at(group).permissions.at(member);
        // Core groups are served without their prefix: a command "hide" in "core:window" becomes
        // "plugin:window|hide", while a "dialog" command stays "plugin:dialog|...".
        const std::string served = group.starts_with("core:") ? group.substr(5) : group;
        for (const auto& command : permission.commands_allowed)
            keys.insert("plugin:" + served + "|" + command);
        if (permission.scope_allowed)
            scopes.insert(scopes.end(), permission.scope_allowed->begin(), permission.scope_allowed->end());
    }
}

} // namespace

TEST(PermissionManifests, HoldTheFifteenGroupsInByteOrder)
{
    // Byte order puts "core" before "core:app", since a prefix sorts first, and puts every "core:"
    // key before "dialog".
    const auto manifests = build_permission_manifests();
    EXPECT_THAT(keys_of(manifests),
        ElementsAre("core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
            "core:tray", "core:webview", "core:window", "dialog", "notification", "opener", "updater", "window-state"));
}

TEST(PermissionManifests, HaveTheirCountsAndThe389Permissions)
{
    struct Count {
        std::string key;
        std::size_t commands;
        std::size_t permissions;
        std::size_t defaults;
    };
    // For each group the table gives the distinct commands named by any permission, the permission
    // count and the default-set size. Most groups hold one allow and one deny permission per
    // command, so their permissions are twice their commands. Dialog (3 commands, 10 permissions)
    // and opener (3 commands, 7 permissions) carry extra ones.
    const std::vector<Count> counts {
        { "core", 0, 0, 9 },
        { "core:app", 15, 30, 8 },
        { "core:event", 4, 8, 4 },
        { "core:image", 5, 10, 5 },
        { "core:menu", 22, 44, 22 },
        { "core:path", 8, 16, 8 },
        { "core:resources", 1, 2, 1 },
        { "core:tray", 12, 24, 12 },
        { "core:webview", 18, 36, 4 },
        { "core:window", 78, 156, 28 },
        { "dialog", 3, 10, 3 },
        { "notification", 16, 32, 16 },
        { "opener", 3, 7, 3 },
        { "updater", 4, 8, 4 },
        { "window-state", 3, 6, 3 },
    };
    const auto manifests = build_permission_manifests();
    std::size_t permissions = 0;
    std::size_t commands = 0;
    for (const auto& count : counts) {
        const auto& manifest = manifests.at(count.key);
        std::set<std::string> named;
        for (const auto& [identifier, permission] : manifest.permissions) {
            EXPECT_EQ(identifier, permission.identifier);
            // Commands are counted from both the allowed and the denied lists, so a command named
            // only by a deny permission still counts.
            named.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
            named.insert(permission.commands_denied.begin(), permission.commands_denied.end());
            EXPECT_FALSE(
                permission.description || permission.scope_denied || permission.platforms || permission.version)
                << identifier;
            // Across all groups exactly one permission carries an allowed scope.
            EXPECT_EQ(permission.scope_allowed.has_value(), count.key == "opener" && identifier == "allow-default-urls")
                << identifier;
        }
        EXPECT_EQ(named.size(), count.commands) << count.key;
        EXPECT_EQ(manifest.permissions.size(), count.permissions) << count.key;
        // Every group has a default set, even "core", which has no permissions of its own.
        ASSERT_TRUE(manifest.default_set) << count.key;
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        EXPECT_EQ(manifest.default_set->members.size(), count.defaults) << count.key;
        EXPECT_TRUE(manifest.named_sets.empty());
        EXPECT_FALSE(manifest.group_json);
        permissions += manifest.permissions.size();
        commands += named.size();
    }
    // The permission column sums to 389 and the command column to 192, so the totals check the
    // table's rows together.
    EXPECT_EQ(permissions, 389u);
    EXPECT_EQ(commands, 192u);
}

TEST(PermissionManifests, FollowTheNamingRuleExceptForFivePermissions)
{
    const auto manifests = build_permission_manifests();
    std::vector<std::string> exceptions;
    // For each command in a group's table, the rule identifiers allow-<command> and deny-<command>
    // must exist and must allow or deny exactly that command; ruled counts two per command.
    for (const auto& group : command_group_tables()) {
        const auto& permissions = manifests.at(std::string(group.key)).permissions;
        std::size_t ruled = 0;
        for (std::string_view command : group.commands) {
            const auto& allow = permissions.at(allow_permission_identifier(command));
            const auto& deny = permissions.at(deny_permission_identifier(command));
            EXPECT_THAT(allow.commands_allowed, ElementsAre(std::string(command)));
            EXPECT_TRUE(allow.commands_denied.empty());
            EXPECT_THAT(deny.commands_denied, ElementsAre(std::string(command)));
            EXPECT_TRUE(deny.commands_allowed.empty());
            ruled += 2;
        }
        // Any identifier not produced by the rule from one of the group's commands is collected as
        // an exception, in group order and then in byte order.
        for (const auto& [identifier, permission] : permissions) {
            const bool by_rule = std::any_of(group.commands.begin(), group.commands.end(), [&](std::string_view c) {
                return identifier == allow_permission_identifier(c) || identifier == deny_permission_identifier(c);
            });
            if (!by_rule)
                exceptions.push_back(std::string(group.key) + " " + identifier);
        }
        // The leftover count is 4 in dialog, 1 in opener and 0 in every other group.
        EXPECT_EQ(permissions.size() - ruled, group.key == "dialog" ? 4u : group.key == "opener" ? 1u : 0u);
    }
    EXPECT_THAT(exceptions,
        ElementsAre("dialog allow-ask", "dialog allow-confirm", "dialog deny-ask", "dialog deny-confirm",
            "opener allow-default-urls"));
    // The dialog exceptions are extra names that all act on the "message" command.
    const auto& dialog = manifests.at("dialog").permissions;
    for (const char* id : { "allow-ask", "allow-confirm" })
        EXPECT_THAT(dialog.at(id).commands_allowed, ElementsAre("message")) << id;
    for (const char* id : { "deny-ask", "deny-confirm" })
        EXPECT_THAT(dialog.at(id).commands_denied, ElementsAre("message")) << id;
    // The URL permission names no command; it only carries the scope, whose JSON text must match
    // exactly, including the order of its entries.
    const auto& urls = manifests.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.commands_allowed.empty() && urls.commands_denied.empty());
    ASSERT_TRUE(urls.scope_allowed);
    EXPECT_EQ(nlohmann::json(*urls.scope_allowed).dump(),
        R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    // Underscores become hyphens after the "allow-" prefix.
    EXPECT_EQ(allow_permission_identifier("fetch_data_store_identifiers"), "allow-fetch-data-store-identifiers");
}

TEST(PermissionManifests, IterateIdentifiersInByteOrderAndKeepWrittenDefaultOrder)
{
    const auto manifests = build_permission_manifests();
    const auto menu = keys_of(manifests.at("core:menu").permissions);
    const auto window = keys_of(manifests.at("core:window").permissions);
    const auto updater = keys_of(manifests.at("updater").permissions);
    // Each pair must appear in this order under plain byte comparison; for example
    // "allow-set-as-window-menu" precedes "allow-set-as-windows-menu-for-nsapp" because '-' sorts
    // before 's'.
    const std::vector<std::pair<std::string, std::string>> before { { "allow-remove", "allow-remove-at" },
        { "allow-set-as-app-menu", "allow-set-as-help-menu-for-nsapp" },
        { "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp" }, { "allow-text", "deny-append" } };
    for (const auto& [first, second] : before)
        EXPECT_LT(position_of(menu, first), position_of(menu, second)) << first << " " << second;
    // "deny-append" directly follows "allow-text": no identifier falls between the last allow and
    // the first deny in core:menu.
    EXPECT_EQ(position_of(menu, "allow-text") + 1, position_of(menu, "deny-append"));
    EXPECT_LT(position_of(window, "allow-set-focus"), position_of(window, "allow-set-focusable"));
    EXPECT_LT(position_of(window, "allow-set-size"), position_of(window, "allow-set-size-constraints"));
    EXPECT_LT(position_of(window, "allow-set-size-constraints"), position_of(window, "allow-set-skip-taskbar"));
    EXPECT_LT(position_of(window, "allow-is-maximizable"), position_of(window, "allow-is-maximized"));
    EXPECT_LT(position_of(updater, "allow-download"), position_of(updater, "allow-download-and-install"));
    EXPECT_LT(position_of(updater, "deny-download"), position_of(updater, "deny-download-and-install"));

    // Default members keep the order in which they were written: core:path's default set begins
    // with allow-resolve-directory, although its permissions map begins with allow-basename.
    EXPECT_EQ(manifests.at("core:app").default_set->members.front(), "allow-version");
    EXPECT_EQ(manifests.at("core:path").default_set->members.front(), "allow-resolve-directory");
    EXPECT_EQ(manifests.at("core:path").permissions.begin()->first, "allow-basename");
    EXPECT_EQ(manifests.at("updater").default_set->members.back(), "allow-download-and-install");
    EXPECT_THAT(manifests.at("dialog").default_set->members, ElementsAre("allow-message", "allow-save", "allow-open"));
    // The core group grants nothing itself; its default set only refers to other groups.
    EXPECT_TRUE(manifests.at("core").permissions.empty());
    // Identifiers are unique only within their manifest.
    EXPECT_TRUE(manifests.at("core:image").permissions.contains("allow-new"));
    EXPECT_TRUE(manifests.at("core:menu").permissions.contains("allow-new"));
    EXPECT_TRUE(manifests.at("core:tray").permissions.contains("allow-new"));
    EXPECT_FALSE(manifests.at("core:window").permissions.contains("allow-set-title-bar"));
}

TEST(CommandAllowlist, IsTheDefaultSetsPlusFiveExtras)
{
    const auto manifests = build_permission_manifests();
    std::set<std::string> derived;
    std::vector<nlohmann::json> scopes;
    // Rebuild the allow-list from the core default set, which reaches into the core:* groups, plus
    // the default sets of the five plugins.
    resolve_set(manifests, "core", *manifests.at("core").default_set, derived, scopes);
    for (const char* plugin : { "dialog", "notification", "opener", "updater", "window-state" })
        resolve_set(manifests, plugin, *manifests.at(plugin).default_set, derived, scopes);
    // Each extra must be new; insert returning false would mean a default set already grants it.
    for (const char* extra : { "plugin:window|hide", "plugin:window|show", "plugin:window|set_focus",
             "plugin:window|start_dragging", "plugin:webview|create_webview_window" })
        EXPECT_TRUE(derived.insert(extra).second) << extra;

    // The hand-written key list must equal the derived set, compared as sorted vectors.
    const auto literal = main_window_command_keys();
    EXPECT_EQ(std::vector<std::string>(derived.begin(), derived.end()),
        std::vector<std::string>(literal.begin(), literal.end()));

    auto allowlist = build_command_allowlist();
    ASSERT_TRUE(allowlist);
    EXPECT_EQ(keys_of(allowlist->allowed), std::vector<std::string>(derived.begin(), derived.end()));
    EXPECT_EQ(allowlist->allowed.size(), 125u);
    // "-" sorts before "|": every window-state key comes before every window key.
    const auto keys = keys_of(allowlist->allowed);
    // Concretely, the last window-state key, "plugin:window-state|save_window_state", is directly
    // followed by the first window key, "plugin:window|activity_name".
    EXPECT_EQ(position_of(keys, "plugin:window-state|save_window_state") + 1,
        position_of(keys, "plugin:window|activity_name"));
    // Every key has a single entry for local pages in the window named "main", with no webview
    // pattern and no scope reference.
    for (const auto& [key, entries] : allowlist->allowed) {
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_EQ(entries[0].origin.kind, CommandOrigin::Kind::Local);
        ASSERT_EQ(entries[0].window_patterns.size(), 1u);
        EXPECT_EQ(entries[0].window_patterns[0].text(), "main");
        EXPECT_TRUE(entries[0].webview_patterns.empty());
        EXPECT_FALSE(entries[0].scope_ref);
    }
    EXPECT_TRUE(allowlist->denied.empty());
    EXPECT_TRUE(allowlist->command_scopes.empty());
    EXPECT_THAT(keys_of(allowlist->global_scopes), ElementsAre("opener"));
    // The opener scope is the only global scope, and it holds exactly the scope values gathered
    // while resolving the default sets.
    EXPECT_EQ(nlohmann::json(allowlist->global_scopes.at("opener").allowed_values), nlohmann::json(scopes));
    EXPECT_TRUE(allowlist->global_scopes.at("opener").denied_values.empty());
    EXPECT_FALSE(allowlist->gate_own_commands);
}

TEST(CommandAllowlist, AMalformedWindowPatternFailsTheBuild)
{
    // A window pattern with an unclosed bracket makes the build return an error instead of an
    // allow-list.
    auto broken = build_command_allowlist("[main");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("malformed wildcard pattern"), std::string::npos);
}

TEST(PermissionAuthority, TheContextCarriesTheManifestsAndTheAllowList)
{
    // An app context built from an empty argument carries the same 15 manifests and 125 allowed
    // keys, with nothing denied and an empty command scope cache.
    const auto context = build_app_context({});
    const auto& authority = context.permission_authority;
    EXPECT_EQ(authority.permission_manifests.size(), 15u);
    EXPECT_EQ(authority.allowed.size(), 125u);
    EXPECT_TRUE(authority.denied.empty());
    EXPECT_TRUE(authority.command_scopes.empty());
    EXPECT_THAT(keys_of(authority.global_scopes), ElementsAre("opener"));
    EXPECT_TRUE(authority.command_scope_cache.empty());
    EXPECT_FALSE(authority.gate_own_commands);
}
