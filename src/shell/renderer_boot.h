#pragma once

#include "support/result.h"
#include "window_shell/app.h"

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace kivo::shell {

// Managed state: three independent flags; no ordering between them is relied upon.
struct RendererBootState {
    std::atomic<bool> ready { false };
    std::atomic<bool> software_renderer { false };
    std::atomic<bool> recovering { false };

    RendererBootState() = default;
    RendererBootState(RendererBootState&& other) noexcept
        : ready(other.ready.load())
        , software_renderer(other.software_renderer.load())
        , recovering(other.recovering.load())
    {
    }
};

inline constexpr std::string_view kRendererMarkerText = "software-renderer-required\n";
inline constexpr std::uint64_t kRendererMarkerMaxBytes = 64;

[[nodiscard]] Result<std::filesystem::path> renderer_marker_path(const window_shell::App& app);

// True when the marker is a regular file of at most 64 bytes; its content is never read.
[[nodiscard]] bool software_renderer_required(const window_shell::App& app);

// The page reports that it rendered; in software mode the marker is left for later starts.
[[nodiscard]] Result<nlohmann::json> renderer_ready(const window_shell::App& app, RendererBootState& state);

} // namespace kivo::shell
