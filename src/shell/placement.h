#pragma once

#include "support/result.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivo::shell {

// The window's outer frame in physical pixels.
struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowRect&) const = default;
};

// A monitor's work area in physical pixels with its scale factor.
struct MonitorArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
};

struct Placement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Placement&) const = default;
};

struct AreaOverlap {
    MonitorArea area;
    std::uint64_t intersection = 0;
};

// Rounds half away from zero, at least 1, saturating; a scale that is not a finite positive
// number leaves the length unscaled.
[[nodiscard]] std::uint32_t scale_length(std::uint32_t logical, double scale);
[[nodiscard]] bool overlaps(const WindowRect& window, const MonitorArea& area);
[[nodiscard]] std::uint64_t intersection_area(const WindowRect& window, const MonitorArea& area);

[[nodiscard]] AreaOverlap pick_largest_overlap_monitor(
    const WindowRect& window, AreaOverlap best, std::span<const MonitorArea> remaining);
[[nodiscard]] std::optional<Placement> compute_main_window_placement(
    const WindowRect& window, std::span<const MonitorArea> candidates, std::optional<MonitorArea> fallback);
[[nodiscard]] std::optional<Placement> plan_main_window_placement(const WindowRect& window,
    std::span<const MonitorArea> monitors, std::optional<MonitorArea> primary, std::optional<MonitorArea> current);

// True when the window was moved or resized.
[[nodiscard]] Result<bool> recover_main_window_placement(window_shell::App& app, window_shell::Window& window);
[[nodiscard]] Result<bool> ensure_extension_window_width(window_shell::Window& window);

[[nodiscard]] bool is_main_window_label(std::string_view label);

} // namespace kivo::shell
