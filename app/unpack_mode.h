#pragma once

#include <optional>

namespace kivo::app {

// "kivo-desktop --unpack-update-package ZIP FOLDER": unpacks a release package into an existing
// empty folder by the updater's own rules, so that install.sh refuses exactly what the updater
// refuses. Answers the exit code when the arguments ask for this mode, none otherwise; a refusal
// is the updater's one-line text on standard error.
[[nodiscard]] std::optional<int> run_unpack_mode(int argc, char** argv);

} // namespace kivo::app
