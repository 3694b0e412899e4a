/*
 * Keeps the main window sized and placed on a monitor work area, in physical pixels.
 * recover_main_window_placement reads the window and monitors, sets a scaled minimum size, asks
 * plan_main_window_placement for a target, then applies it, shows, focuses and saves window state.
 * The planner uses the current monitor alone when usable, else every monitor with the primary as
 * fallback; compute_main_window_placement picks the best-overlapping area and either leaves a
 * fitting window alone or centres a kept or default size. ensure_extension_window_width separately
 * widens the window on its monitor.
 */
#include "shell/placement.h"

#include "plugins/window_state/window_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kivo::shell {

namespace {

// Logical pixels; scale_length converts them, e.g. 720 at scale 1.5 becomes 1080.
constexpr std::uint32_t kMinimumWidth = 720;
constexpr std::uint32_t kMinimumHeight = 480;
constexpr std::uint32_t kDefaultWidth = 1100;
constexpr std::uint32_t kDefaultHeight = 760;
constexpr std::uint32_t kWideLayoutWidth = 1480;

MonitorArea area_of(const window_shell::Monitor& monitor, double scale)
{
    return MonitorArea { monitor.work_position.x, monitor.work_position.y, monitor.work_size.width,
        monitor.work_size.height, scale };
}

// Only the upper bound is capped: callers add a non-negative offset to an int32 origin, so results
// never fall below the int32 minimum.
std::int32_t cap_coordinate(std::int64_t value)
{
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

std::int64_t clamp_range(std::int64_t value, std::int64_t low, std::int64_t high)
{
    // A target wider than the area leaves high below low; the area's origin wins then.
    return std::max(low, std::min(value, high));
}

} // namespace

std::uint32_t scale_length(std::uint32_t logical, double scale)
{
    // Zero, negative, NaN or infinite scales return the length unchanged.
    if (!std::isfinite(scale) || scale <= 0.0)
        return logical;
    // std::round takes halves away from zero: 761 at scale 1.5 is 1141.5, giving 1142; results
    // saturate at the uint32 maximum and never drop below 1.
    const double scaled = std::round(static_cast<double>(logical) * scale);
    if (scaled >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    if (scaled < 1.0)
        return 1;
    return static_cast<std::uint32_t>(scaled);
}

bool overlaps(const WindowRect& a, const MonitorArea& b)
{
    // Widening to int64 keeps x + width from overflowing; edges are half-open, so areas that
    // merely touch do not overlap.
    const std::int64_t ax = a.x, ay = a.y, bx = b.x, by = b.y;
    return ax < bx + b.width && bx < ax + a.width && ay < by + b.height && by < ay + a.height;
}

std::uint64_t intersection_area(const WindowRect& a, const MonitorArea& b)
{
    // Smaller right edge minus larger left edge: a window spanning 0..1000 against an area
    // spanning 800..2720 gives 200.
    const std::int64_t width = std::min<std::int64_t>(std::int64_t { a.x } + a.width, std::int64_t { b.x } + b.width)
        - std::max<std::int64_t>(a.x, b.x);
    const std::int64_t height = std::min<std::int64_t>(std::int64_t { a.y } + a.height, std::int64_t { b.y } + b.height)
        - std::max<std::int64_t>(a.y, b.y);
    if (width <= 0 || height <= 0)
        return 0;
    // Both factors fit in 33 bits; their product needs the unsigned range.
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

AreaOverlap pick_largest_overlap_monitor(
    const WindowRect& window, AreaOverlap best, std::span<const MonitorArea> remaining)
{
    for (const auto& candidate : remaining) {
        if (candidate.empty() || !overlaps(window, candidate))
            continue;
        const auto area = intersection_area(window, candidate);
        // Using >= hands a tie to the later monitor.
        if (area >= best.intersection)
            best = AreaOverlap { candidate, area };
    }
    return best;
}

std::optional<Placement> compute_main_window_placement(
    const WindowRect& window, std::span<const MonitorArea> candidates, std::optional<MonitorArea> fallback)
{
    // on_screen marks that the window overlaps a usable monitor, which is what allows an already
    // fitting window to be left untouched.
    std::optional<MonitorArea> target;
    bool on_screen = false;
    if (window.width != 0 && window.height != 0) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& candidate = candidates[i];
            if (candidate.empty() || !overlaps(window, candidate))
                continue;
            const AreaOverlap first { candidate, intersection_area(window, candidate) };
            target = pick_largest_overlap_monitor(window, first, candidates.subspan(i + 1)).area;
            on_screen = true;
            break;
        }
    }
    // With no overlap, the fallback is used when usable, else the first non-empty candidate; with
    // neither, nothing is planned.
    if (!target) {
        if (fallback && !fallback->empty()) {
            target = fallback;
        } else {
            for (const auto& candidate : candidates) {
                if (!candidate.empty()) {
                    target = candidate;
                    break;
                }
            }
        }
        if (!target)
            return std::nullopt;
    }

    const MonitorArea& t = *target;
    const std::uint32_t mw = scale_length(kMinimumWidth, t.scale);
    const std::uint32_t mh = scale_length(kMinimumHeight, t.scale);
    const std::uint32_t dw = scale_length(kDefaultWidth, t.scale);
    const std::uint32_t dh = scale_length(kDefaultHeight, t.scale);

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Sizes come from the target monitor's scale; the window keeps its size only when it is at
    // least the minimum and no larger than the area.
    const bool fits = window.width >= mw && window.height >= mh && window.width <= t.width && window.height <= t.height;
    if (fits) {
        // A fitting window that overlaps is not moved, even if part of it hangs outside the area.
        if (on_screen)
            return std::nullopt;
        width = window.width;
        height = window.height;
    } else {
        width = dw;
        height = dh;
    }

    // Raise to the minimum unless the area is smaller, then cap at the area: a default 1100 on a
    // 600-wide area becomes 600.
    width = std::max(width, std::min(t.width, mw));
    width = std::min(width, t.width);
    height = std::max(height, std::min(t.height, mh));
    height = std::min(height, t.height);

    // Centring: a 1920-wide area at x 0 with width 1100 gives (1920 - 1100) / 2 = 410.
    const std::int64_t x = std::int64_t { t.x } + (std::int64_t { t.width } - width) / 2;
    const std::int64_t y = std::int64_t { t.y } + (std::int64_t { t.height } - height) / 2;
    return Placement { cap_coordinate(x), cap_coordinate(y), width, height };
}

std::optional<Placement> plan_main_window_placement(const WindowRect& window, std::span<const MonitorArea> monitors,
    std::optional<MonitorArea> primary, std::optional<MonitorArea> current)
{
    // A usable current monitor is both the only candidate and the fallback, so the window lands
    // there whether or not it overlaps it.
    if (current && !current->empty()) {
        const MonitorArea only[] = { *current };
        return compute_main_window_placement(window, only, current);
    }
    return compute_main_window_placement(window, monitors, primary);
}

Result<bool> recover_main_window_placement(window_shell::App& app, window_shell::Window& window)
{
    KIVO_ASSIGN_OR_RETURN(auto position, window.outer_position());
    KIVO_ASSIGN_OR_RETURN(auto size, window.outer_size());
    KIVO_ASSIGN_OR_RETURN(auto monitors, window.available_monitors());
    KIVO_ASSIGN_OR_RETURN(auto primary, window.primary_monitor());
    KIVO_ASSIGN_OR_RETURN(auto scale, window.scale_factor());
    KIVO_ASSIGN_OR_RETURN(auto current, window.current_monitor());

    std::vector<MonitorArea> areas;
    for (const auto& monitor : monitors)
        areas.push_back(area_of(monitor, monitor.scale_factor));
    std::optional<MonitorArea> primary_area;
    if (primary)
        primary_area = area_of(*primary, primary->scale_factor);
    std::optional<MonitorArea> current_area;
    // The current monitor takes the window's scale factor; the others use their own.
    if (current)
        current_area = area_of(*current, scale);
    const WindowRect rect { position.x, position.y, size.width, size.height };

    std::optional<MonitorArea> reference = current_area ? current_area : primary_area;
    if (!reference && !areas.empty())
        reference = areas.front();
    if (reference && !reference->empty()) {
        // The scaled minimum is capped at the reference area, so a small monitor never gets a
        // minimum larger than itself.
        const window_shell::PhysicalSize minimum { std::min(
                                                       reference->width, scale_length(kMinimumWidth, reference->scale)),
            std::min(reference->height, scale_length(kMinimumHeight, reference->scale)) };
        KIVO_TRY(window.set_min_size(minimum));
    }

    const auto plan = plan_main_window_placement(rect, areas, primary_area, current_area);
    // No plan means the window already fits where it is, or no usable monitor exists; either way
    // it is not shown or focused here.
    if (!plan)
        return false;
    if (plan->width != size.width || plan->height != size.height) {
        KIVO_TRY(window.set_size({ plan->width, plan->height }));
    }
    KIVO_TRY(window.set_outer_position({ plan->x, plan->y }));
    KIVO_TRY(window.show());
    KIVO_TRY(window.set_focus());
    // All state flags are saved after placing, so the recovered geometry is what the plug-in
    // stores.
    auto* window_state
        = dynamic_cast<window_shell::WindowStatePlugin*>(app.plugin(window_shell::WindowStatePlugin::kName));
    if (!window_state)
        return fail("the window-state plug-in is not registered");
    KIVO_TRY(window_state->save_window_state(app, window_shell::StateFlags::all()));
    return true;
}

Result<bool> ensure_extension_window_width(window_shell::Window& window)
{
    auto position = window.outer_position();
    if (!position)
        return fail("read main window position: " + position.error());
    auto size = window.outer_size();
    if (!size)
        return fail("read main window size: " + size.error());
    auto current = window.current_monitor();
    if (!current)
        return fail("read current monitor: " + current.error());
    if (!*current)
        return fail("main window is not on an available monitor");

    const MonitorArea m = area_of(**current, (*current)->scale_factor);
    const WindowRect rect { position->x, position->y, size->width, size->height };
    // A degenerate window or monitor, or a window off its monitor, is left alone.
    if (rect.width == 0 || rect.height == 0 || m.empty() || !overlaps(rect, m))
        return false;
    // 1480 logical pixels, capped by the area: at scale 2 on a 2560-wide area, min(2560, 2960) =
    // 2560.
    const std::uint32_t target = std::min(m.width, scale_length(kWideLayoutWidth, m.scale));
    if (size->width >= target)
        return false;
    const std::uint32_t height = std::min(size->height, m.height);
    if (auto status = window.set_size({ target, height }); !status)
        return fail("expand main window: " + status.error());
    // The left edge is pulled back so the widened window ends inside the area: x 1500 on an area
    // spanning 0..2560 with target 1480 becomes 1080.
    const std::int64_t x = clamp_range(position->x, m.x, std::int64_t { m.x } + m.width - target);
    const std::int64_t y = clamp_range(position->y, m.y, std::int64_t { m.y } + m.height - height);
    if (auto status = window.set_outer_position({ static_cast<std::int32_t>(x), static_cast<std::int32_t>(y) });
        !status)
        return fail("keep expanded main window on-screen: " + status.error());
    return true;
}

bool is_main_window_label(std::string_view label)
{
    return label == "main";
}

} // namespace kivo::shell
