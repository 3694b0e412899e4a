#pragma once

#include "window_shell/image_decode.h"

namespace kivo::window_shell {

class GroupCommands;

// "plugin:image|new", "…|from_bytes", "…|from_path", "…|rgba" and "…|size". Images are resources
// of the calling window (an `Image` under its rid), decoded on the main thread within `limits`.
void add_image_group(GroupCommands& groups, ImageLimits limits = {});

} // namespace kivo::window_shell
