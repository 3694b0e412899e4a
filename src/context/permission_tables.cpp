/*
 * Holds the checked-in command tables of the fifteen permission groups and the flat list of
 * command keys granted to window "main", all as constexpr arrays of string views. Each group pairs
 * its command list with the members of its default set, and kGroups ties the pairs to their keys.
 * command_group_tables and main_window_command_keys hand out spans over kGroups and
 * kMainWindowKeys. build_permission_manifests turns each group's commands into allow and deny
 * permissions, and build_command_allowlist turns each main-window key into one allowlist entry. A
 * command the main window should get must therefore be added both to its group and to
 * kMainWindowKeys.
 */
#include "context/permissions.h"

#include <array>

namespace kivo::context {

namespace {

// Each group: its commands in byte order, then its default set in written order.
constexpr std::array<std::string_view, 0> kCoreCommands {};
// The "core" group has no commands of its own. Its default set names the default sets of the other
// core groups as "<group key>:default" references, in the order written here.
constexpr std::array<std::string_view, 9> kCoreDefaults { "core:path:default", "core:event:default",
    "core:window:default", "core:webview:default", "core:app:default", "core:image:default", "core:resources:default",
    "core:menu:default", "core:tray:default" };
// The declared count must equal the number of names. With too many names compilation fails, but
// with too few, std::array fills the rest with empty views, which build_permission_manifests would
// turn into the permissions "allow-" and "deny-".
constexpr std::array<std::string_view, 15> kCoreAppCommands { "app_hide", "app_show", "bundle_type",
    "default_window_icon", "fetch_data_store_identifiers", "identifier", "name", "register_listener",
    "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility", "shell_version",
    "supports_multiple_windows", "version" };
// Only eight of the fifteen app commands are in the default set. app_hide, app_show,
// default_window_icon, the two data-store commands, set_app_theme and set_dock_visibility are left
// out.
constexpr std::array<std::string_view, 8> kCoreAppDefaults { "allow-version", "allow-name", "allow-shell-version",
    "allow-identifier", "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
    "allow-supports-multiple-windows" };
constexpr std::array<std::string_view, 4> kCoreEventCommands { "emit", "emit_to", "listen", "unlisten" };
// Every default member has to equal an identifier the manifest builder creates, which is "allow-"
// plus the command with "_" made "-". For example, "emit_to" gives "allow-emit-to"; a misspelt
// member would name no permission.
constexpr std::array<std::string_view, 4> kCoreEventDefaults { "allow-listen", "allow-unlisten", "allow-emit",
    "allow-emit-to" };
constexpr std::array<std::string_view, 5> kCoreImageCommands { "from_bytes", "from_path", "new", "rgba", "size" };
constexpr std::array<std::string_view, 5> kCoreImageDefaults { "allow-new", "allow-from-bytes", "allow-from-path",
    "allow-rgba", "allow-size" };
// Byte order puts a name before any longer name it prefixes, as "remove" comes before "remove_at".
// "_" (0x5F) sorts below every lowercase letter.
constexpr std::array<std::string_view, 22> kCoreMenuCommands { "append", "create_default", "get", "insert",
    "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
    "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text" };
// The menu default set covers all 22 menu commands, though in a different order from the command
// list.
constexpr std::array<std::string_view, 22> kCoreMenuDefaults { "allow-new", "allow-append", "allow-prepend",
    "allow-insert", "allow-remove", "allow-remove-at", "allow-items", "allow-get", "allow-popup",
    "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
    "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon" };
constexpr std::array<std::string_view, 8> kCorePathCommands { "basename", "dirname", "extname", "is_absolute", "join",
    "normalize", "resolve", "resolve_directory" };
constexpr std::array<std::string_view, 8> kCorePathDefaults { "allow-resolve-directory", "allow-resolve",
    "allow-normalize", "allow-join", "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute" };
constexpr std::array<std::string_view, 1> kCoreResourcesCommands { "close" };
constexpr std::array<std::string_view, 1> kCoreResourcesDefaults { "allow-close" };
constexpr std::array<std::string_view, 12> kCoreTrayCommands { "get_by_id", "new", "remove_by_id", "set_icon",
    "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible" };
constexpr std::array<std::string_view, 12> kCoreTrayDefaults { "allow-new", "allow-get-by-id", "allow-remove-by-id",
    "allow-set-icon", "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
    "allow-set-temp-dir-path", "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click" };
// Of these eighteen webview commands, only four are in the default set below.
constexpr std::array<std::string_view, 18> kCoreWebviewCommands { "clear_all_browsing_data", "create_webview",
    "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
    "webview_size" };
// create_webview_window is not a default member, yet kMainWindowKeys grants it to the main window.
constexpr std::array<std::string_view, 4> kCoreWebviewDefaults { "allow-get-all-webviews", "allow-webview-position",
    "allow-webview-size", "allow-internal-toggle-devtools" };
// In byte order "set_size" precedes "set_size_constraints" because a prefix sorts first. Both
// precede "set_skip_taskbar" because 'i' < 'k'.
constexpr std::array<std::string_view, 78> kCoreWindowCommands { "activity_name", "available_monitors", "center",
    "close", "create", "current_monitor", "cursor_position", "destroy", "get_all_windows", "hide", "inner_position",
    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
    "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
    "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
    "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize" };
// These 28 members are mostly queries. kMainWindowKeys grants the main window these plus hide,
// set_focus, show and start_dragging, for 32 window keys.
constexpr std::array<std::string_view, 28> kCoreWindowDefaults { "allow-get-all-windows", "allow-scale-factor",
    "allow-inner-position", "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
    "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
    "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled",
    "allow-title", "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
    "allow-available-monitors", "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
    "allow-scene-identifier", "allow-internal-toggle-maximize" };
// "ask" and "confirm" appear as neither commands nor defaults here; their permissions come only
// from the exceptions added in permissions.cpp.
constexpr std::array<std::string_view, 3> kDialogCommands { "message", "open", "save" };
// The default set allows all three dialog commands but none of the ask or confirm permissions.
constexpr std::array<std::string_view, 3> kDialogDefaults { "allow-message", "allow-save", "allow-open" };
constexpr std::array<std::string_view, 16> kNotificationCommands { "batch", "cancel", "check_permissions",
    "create_channel", "delete_channel", "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active", "request_permission", "show" };
constexpr std::array<std::string_view, 16> kNotificationDefaults { "allow-is-permission-granted",
    "allow-request-permission", "allow-notify", "allow-register-action-types", "allow-register-listener",
    "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
    "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel", "allow-create-channel",
    "allow-permission-state" };
// open_path has no default member, and the main window is not granted it.
constexpr std::array<std::string_view, 3> kOpenerCommands { "open_path", "open_url", "reveal_item_in_dir" };
// "allow-default-urls" is not built from any command. The exceptions add it as a permission that
// carries only the mail, telephone and web URL scope.
constexpr std::array<std::string_view, 3> kOpenerDefaults { "allow-open-url", "allow-reveal-item-in-dir",
    "allow-default-urls" };
// The updater's default set allows all four commands, and all four are main-window keys.
constexpr std::array<std::string_view, 4> kUpdaterCommands { "check", "download", "download_and_install", "install" };
constexpr std::array<std::string_view, 4> kUpdaterDefaults { "allow-check", "allow-download", "allow-install",
    "allow-download-and-install" };
// The window-state group is granted in full to the main window as well.
constexpr std::array<std::string_view, 3> kWindowStateCommands { "filename", "restore_state", "save_window_state" };
constexpr std::array<std::string_view, 3> kWindowStateDefaults { "allow-filename", "allow-restore-state",
    "allow-save-window-state" };

// The groups are listed in byte order of key: "core" precedes "core:app" as its prefix, and
// "window-state" comes last. The spans in each entry refer to the namespace-scope arrays above, so
// they stay valid for the whole program.
constexpr std::array<CommandGroupTable, 15> kGroups { {
    { "core", kCoreCommands, kCoreDefaults },
    { "core:app", kCoreAppCommands, kCoreAppDefaults },
    { "core:event", kCoreEventCommands, kCoreEventDefaults },
    { "core:image", kCoreImageCommands, kCoreImageDefaults },
    { "core:menu", kCoreMenuCommands, kCoreMenuDefaults },
    { "core:path", kCorePathCommands, kCorePathDefaults },
    { "core:resources", kCoreResourcesCommands, kCoreResourcesDefaults },
    { "core:tray", kCoreTrayCommands, kCoreTrayDefaults },
    { "core:webview", kCoreWebviewCommands, kCoreWebviewDefaults },
    { "core:window", kCoreWindowCommands, kCoreWindowDefaults },
    { "dialog", kDialogCommands, kDialogDefaults },
    { "notification", kNotificationCommands, kNotificationDefaults },
    { "opener", kOpenerCommands, kOpenerDefaults },
    { "updater", kUpdaterCommands, kUpdaterDefaults },
    { "window-state", kWindowStateCommands, kWindowStateDefaults },
} };

// Keys have the form "plugin:<group>|<command>", with the "core:" prefix dropped, as in
// "plugin:app|name". In byte order, "plugin:window-state|" keys precede "plugin:window|" because
// '-' (0x2D) < '|' (0x7C). For each group these are the commands of its default set, plus the
// extra window and webview commands noted above; the count of 125 must match exactly, or empty
// keys would be granted.
constexpr std::array<std::string_view, 125> kMainWindowKeys {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|create_webview_window",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window-state|filename",
    "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

} // namespace

// Returns a view, not a copy, of the constexpr table; it is valid for the program's lifetime.
std::span<const CommandGroupTable> command_group_tables()
{
    return kGroups;
}

// Also returns a view over static data, in the same byte order in which the keys are written.
std::span<const std::string_view> main_window_command_keys()
{
    return kMainWindowKeys;
}

} // namespace kivo::context
