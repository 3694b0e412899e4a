#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::shell {

// The front-end commands of this module, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> shell_commands();

} // namespace kivo::shell
