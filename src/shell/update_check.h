#pragma once

#include "plugins/updater/updater_plugin.h"
#include "support/result.h"
#include "window_shell/app.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace kivo::shell {

inline constexpr std::string_view kDesktopVersion = "1.2.1";
// The engine shipped beside the shell, as its version file has it (line end included).
inline constexpr std::string_view kBundledEngineVersionText = "1.2.0\r\n";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout { 20000 };

inline constexpr std::string_view kCandidateCannotUpdate = window_shell::updater::kCandidateRefusal;
inline constexpr std::string_view kUpdateEndpointUnavailable = "Kivo update endpoint unavailable";
inline constexpr std::string_view kUpdaterUnavailable = "Kivo updater unavailable";
inline constexpr std::string_view kUpdateCheckFailed = "Kivo update check failed; current version remains usable";

// arch, channel, desktop, engine, isolatedCandidate, in that (byte) order.
[[nodiscard]] nlohmann::ordered_json desktop_update_info(bool isolated_candidate);

// The stable channel's check through the updater plug-in: null when no newer version is offered,
// otherwise the update is added to the webview's resource table and answered as body,
// currentVersion, date, rawJson, rid, version. The candidate is refused before any request.
// The exchanges suspend the coroutine and hold no thread; the rest runs where it resumes.
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> await_desktop_check_update(window_shell::App& app,
    std::shared_ptr<window_shell::Window> webview, bool isolated_candidate,
    std::chrono::milliseconds timeout = kUpdateCheckTimeout);
// The same for a caller that is not a task: the calling thread waits.
[[nodiscard]] Result<nlohmann::ordered_json> desktop_check_update(window_shell::App& app,
    const std::shared_ptr<window_shell::Window>& webview, bool isolated_candidate,
    std::chrono::milliseconds timeout = kUpdateCheckTimeout);

} // namespace kivo::shell
