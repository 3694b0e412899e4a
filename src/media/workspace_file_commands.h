#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::media {

// The front-end commands of this module, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> workspace_file_commands();

} // namespace kivo::media
