#pragma once

#include "context/flavours.h"
#include "platform/environment.h"
#include "support/result.h"

#include <string>
#include <string_view>

namespace kivo::shell {

inline constexpr std::string_view kLegacyEntryVariable = "KIVO_DESKTOP_LEGACY_ENTRY";
inline constexpr std::string_view kInvalidLegacyEntrySwitch = "Invalid explicit legacy-entry switch";
inline constexpr std::string_view kWorkspaceDevUnavailable = "Workspace Dev is unavailable in release builds";

// The front-end command: "workspace", "legacy" or "lab", from the identifier and
// KIVO_DESKTOP_LEGACY_ENTRY ("0" or "1", untrimmed).
[[nodiscard]] Result<std::string> workspace_entry_mode(std::string_view identifier, const platform::Environment& env);

// The front-end command; always refused in these builds.
[[nodiscard]] Status workspace_dev_connection();

} // namespace kivo::shell
