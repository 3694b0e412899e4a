#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::engine {

// The front-end commands of the panel feature, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> panel_commands();

} // namespace kivo::engine
