#pragma once

#include "commands/command.h"

#include <span>

namespace kivo::shell {

// desktop_update_info, desktop_check_update, take_update_restart_marker, restart_after_update
// and desktop_restart_for_update, for the dispatcher's table.
[[nodiscard]] std::span<const commands::Command> update_commands();

} // namespace kivo::shell
