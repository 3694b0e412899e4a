#pragma once

#include "crash/pending_report.h"
#include "support/result.h"
#include "window_shell/app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell {

inline constexpr std::string_view kRendererExceptionKind = "renderer_exception";
inline constexpr std::string_view kRendererBoundarySuffix = " reached the Kivo renderer recovery boundary";
inline constexpr std::size_t kFailureLabelLimit = 64;
inline constexpr std::size_t kFailureComponentLimit = 12;
inline constexpr std::string_view kErrorNameFallback = "Error";
inline constexpr std::string_view kComponentNameFallback = "Component";

// The code points of the label alphabet (ASCII letters and digits, "-", "." and "_") in order,
// until `limit` of them were kept; dropped ones do not count.
[[nodiscard]] std::string filter_label_chars(std::string_view text, std::size_t limit);

// filter_label_chars with the limit 64, or the fallback when nothing was kept.
[[nodiscard]] std::string sanitize_failure_label(std::string_view text, std::string_view fallback);

// The first `limit` names, each sanitised with the fallback "Component"; none is dropped.
[[nodiscard]] std::vector<std::string> sanitize_component_names(
    const std::vector<std::string>& names, std::size_t limit);

// The "renderer_exception" report of one failure that the page caught at `now`.
[[nodiscard]] crash::DesktopCrashDraft renderer_failure_report(std::string_view error_name,
    const std::vector<std::string>& component_names, std::chrono::system_clock::time_point now);

// The page command: stores the report as the pending one, replacing any; null when written.
[[nodiscard]] Result<nlohmann::json> record_renderer_failure(const Result<std::filesystem::path>& app_data_dir,
    std::string_view error_name, const std::vector<std::string>& component_names,
    std::chrono::system_clock::time_point now);
[[nodiscard]] Result<nlohmann::json> record_renderer_failure(const window_shell::App& app, std::string_view error_name,
    const std::vector<std::string>& component_names, std::chrono::system_clock::time_point now);

} // namespace kivo::shell
