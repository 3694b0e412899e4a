#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::engine {

// The command-line tool's front-end commands and the terminal probe, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> command_line_commands();

} // namespace kivo::engine
