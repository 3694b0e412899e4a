#pragma once

#include "context/app_config.h"

namespace kivo::context {

// The 32 by 32 default window icon, borrowed from constant data.
[[nodiscard]] WindowIcon default_window_icon();

} // namespace kivo::context
