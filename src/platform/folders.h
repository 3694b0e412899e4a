#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <filesystem>

namespace kivo::platform {

// The per-user temporary folder as the system reports it: TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path system_temp_dir(const Environment& env);

// Per-user roaming data: $XDG_CONFIG_HOME, default ~/.config. Local data: $XDG_DATA_HOME,
// default ~/.local/share. Fails when neither the variable nor HOME gives an absolute path.
[[nodiscard]] Result<std::filesystem::path> roaming_data_dir(const Environment& env);
[[nodiscard]] Result<std::filesystem::path> local_data_dir(const Environment& env);

} // namespace kivo::platform
