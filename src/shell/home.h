#pragma once

#include "platform/environment.h"
#include "platform/home.h"

#include <string>

namespace kivo::shell {

// The front-end command: the home as text, ill-formed bytes replaced by U+FFFD; "" when there is none.
[[nodiscard]] std::string get_home(const platform::Environment& env);

} // namespace kivo::shell
