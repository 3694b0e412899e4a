#pragma once

// Argument binding is the window shell's: its group commands bind with the same texts.
#include "window_shell/argument_binding.h"

namespace kivo::commands {

using window_shell::ArgumentBinder;
using window_shell::describe_json_value;

} // namespace kivo::commands
