#pragma once

#include <optional>

namespace kivo::app {

// "kivo-desktop --unpack-update-package ZIP FOLDER": unpacks a release package into an existing
// empty folder by the updater's own rules, so that install.sh refuses exactly what the updater
// refuses. Answers the exit code when the arguments ask for this mode, none otherwise; a refusal
// is the updater's one-line text on standard error.
[[nodiscard]] std::optional<int> run_unpack_mode(int argc, char** argv);

// "kivo-desktop --compare-versions A B": prints "older", "same" or "newer", how A stands to B by
// the updater's semantic-version precedence (build metadata takes no part), so that make-package
// and install.sh judge versions by the updater's own grammar. A text that is no semantic version
// is named in one line on standard error, with exit code 1.
[[nodiscard]] std::optional<int> run_version_mode(int argc, char** argv);

} // namespace kivo::app
