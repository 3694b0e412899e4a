#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::images {

// write_temp_image, read_presentation_image and classify_attachment_paths; all run on the main thread.
[[nodiscard]] std::span<const commands::Command> image_commands();

} // namespace kivo::images
