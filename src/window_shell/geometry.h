#pragma once

#include <cstdint>
#include <string>

namespace kivo::window_shell {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

// A monitor: its work area (without docked bars) in physical pixels and its scale factor.
struct Monitor {
    std::string name;
    PhysicalPosition work_position;
    PhysicalSize work_size;
    double scale_factor = 1.0;
};

} // namespace kivo::window_shell
