/*
 * Declares the compiled-in application settings as plain records. These are window declarations
 * with their defaults, build and bundle paths, per-plugin JSON settings, and the package identity
 * with its parsed semantic version. AppConfig gathers the windows, build, bundle and plugin
 * settings, and a parser turns version text into a SemanticVersion.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::context {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// The declaration of one window; sizes and positions are logical pixels.
struct WindowDeclaration {
    // A default-constructed declaration is the 1100 by 760 window labelled main at index.html,
    // with a 720 by 480 minimum and no maximum.
    std::string label = "main";
    bool create = false;
    std::string url = "index.html";
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 1100.0;
    double height = 760.0;
    std::optional<double> min_width = 720.0;
    std::optional<double> min_height = 480.0;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<bool> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = "Kivo";
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_class_name;
    std::optional<std::string> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    // Both coordinates are given together or the position is absent.
    std::optional<std::pair<double, double>> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<std::string> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill = true;
};

struct BuildConfig {
    std::string dev_url; // held after it parsed as a URL
    std::string frontend_dist;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
};

struct AppConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    // Not optional, unlike product name and version; the context fills it from the build settings.
    std::string identifier;
    std::vector<WindowDeclaration> windows;
    std::optional<std::string> content_security_policy;
    BuildConfig build;
    BundleConfig bundle;
    // Keyed by plugin name; each value is that plugin's settings as free-form JSON.
    std::unordered_map<std::string, nlohmann::json> plugins;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Empty when the version text has no pre-release or build part.
    std::string pre_release;
    std::string build;

    [[nodiscard]] std::string text() const;
    // Compares all five fields, so equal numbers with different build text are unequal.
    bool operator==(const SemanticVersion&) const = default;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    // Views, not copies: the text they refer to must outlive the record.
    std::string_view authors;
    std::string_view description;
    std::string_view build_package_name;
};

struct WindowIcon {
    // A view of pixel bytes, four per pixel, owned elsewhere; width and height are zero until set.
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Three dot-separated unsigned numbers, optional "-pre" and "+build" parts.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

} // namespace kivo::context
