#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::crash {

// The front-end commands of this module, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> crash_commands();

} // namespace kivo::crash
