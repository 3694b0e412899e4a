/*
 * Converts GTK's logical pixels to the interface's physical ones by multiplying by a scale factor,
 * clamping instead of overflowing, and builds the Monitor record from a GdkMonitor's work area and
 * scale.
 */
#pragma once

// Conversions between GTK's logical pixels and the physical pixels of the window-shell interface,
// and the monitor record; for the backend's .cpp files only.

#include "window_shell/geometry.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace kivo::window_shell::gtk {

inline std::int32_t physical_coordinate(std::int64_t logical, int scale)
{
    // The product is taken in 64 bits before the clamp, so 2,000,000,000 at scale 2 gives
    // 4,000,000,000 and comes out as INT32_MAX rather than wrapping.
    const std::int64_t value = logical * scale;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

inline std::uint32_t physical_length(std::int64_t logical, int scale)
{
    // Negative logical lengths come out as 0.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(logical * scale, 0, std::numeric_limits<std::uint32_t>::max()));
}

inline Monitor monitor_of(GdkMonitor* monitor, int index)
{
    GdkRectangle area {};
    gdk_monitor_get_workarea(monitor, &area);
    // A reported factor below 1 is taken as 1.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor result;
    if (const char* model = gdk_monitor_get_model(monitor); model && *model)
        result.name = model;
    else
        result.name = "monitor " + std::to_string(index);
    result.work_position = { physical_coordinate(area.x, scale), physical_coordinate(area.y, scale) };
    result.work_size = { physical_length(area.width, scale), physical_length(area.height, scale) };
    result.scale_factor = scale;
    return result;
}

inline int monitor_index(GdkDisplay* display, GdkMonitor* monitor)
{
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        if (gdk_display_get_monitor(display, i) == monitor)
            return i;
    // A monitor that is not found reads as index 0, the same as the first monitor.
    return 0;
}

} // namespace kivo::window_shell::gtk
