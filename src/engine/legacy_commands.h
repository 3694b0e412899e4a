#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::engine {

// The legacy engine's front-end commands, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> legacy_commands();

} // namespace kivo::engine
