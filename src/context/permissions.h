#pragma once

#include "support/result.h"
#include "support/wildcard_pattern.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::context {

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::string> description;
    std::optional<std::vector<nlohmann::json>> scope_allowed;
    std::optional<std::vector<nlohmann::json>> scope_denied;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Permission identifiers of the same manifest, or "<group key>:<set>" references.
    std::vector<std::string> members;
};

// One command group's permissions; it does not carry its own key.
struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> named_sets;
    std::optional<nlohmann::json> group_json;
};

// By group key, in byte order ("core" before "core:app", "core:window" before "dialog").
using PermissionManifests = std::map<std::string, PermissionManifest>;

struct CommandOrigin {
    enum class Kind { Local, Remote } kind = Kind::Local;
    // For a remote origin: the pattern the page's URL must match.
    std::optional<support::WildcardPattern> url_pattern;
};

struct ResolvedCommand {
    CommandOrigin origin;
    std::vector<support::WildcardPattern> window_patterns;
    std::vector<support::WildcardPattern> webview_patterns;
    std::optional<std::uint64_t> scope_ref;
};

struct ScopeGrant {
    std::vector<nlohmann::json> allowed_values;
    std::vector<nlohmann::json> denied_values;
};

// The resolved grant of window "main": keys are "plugin:<group>|<command>", compared whole.
struct CommandAllowlist {
    std::map<std::string, std::vector<ResolvedCommand>> allowed;
    std::map<std::string, std::vector<ResolvedCommand>> denied;
    std::map<std::uint64_t, ScopeGrant> command_scopes;
    std::map<std::string, ScopeGrant> global_scopes;
    bool gate_own_commands = false;
};

// What the window shell decides page commands by; immutable once built.
struct PermissionAuthority {
    PermissionManifests permission_manifests;
    std::map<std::string, std::vector<ResolvedCommand>> allowed;
    std::map<std::string, std::vector<ResolvedCommand>> denied;
    std::map<std::uint64_t, ScopeGrant> command_scopes;
    std::map<std::string, ScopeGrant> global_scopes;
    std::map<std::uint64_t, std::vector<nlohmann::json>> command_scope_cache;
    std::map<std::string, std::vector<nlohmann::json>> global_scope_cache;
    bool gate_own_commands = false;
};

// The checked-in description of one command group: its commands in byte order and the members of
// its default set in their written order. The permissions follow from the commands.
struct CommandGroupTable {
    std::string_view key;
    std::span<const std::string_view> commands;
    std::span<const std::string_view> default_members;
};

// The fifteen groups in key order ("core" has no commands, only references).
[[nodiscard]] std::span<const CommandGroupTable> command_group_tables();
// The 125 keys window "main" is granted, in byte order.
[[nodiscard]] std::span<const std::string_view> main_window_command_keys();

// "allow-" / "deny-" followed by the command with every "_" made "-".
[[nodiscard]] std::string allow_permission_identifier(std::string_view command);
[[nodiscard]] std::string deny_permission_identifier(std::string_view command);

[[nodiscard]] PermissionManifests build_permission_manifests();
// Compiles the window pattern of every entry; fails for a malformed pattern.
[[nodiscard]] Result<CommandAllowlist> build_command_allowlist(std::string_view window_pattern = "main");
[[nodiscard]] PermissionAuthority build_permission_authority(PermissionManifests manifests, CommandAllowlist allowlist);

} // namespace kivo::context
