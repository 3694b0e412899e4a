#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::window_shell {

class App;
class GroupCommands;

// POSIX path texts, worked on as text only: nothing here looks at the file system.
namespace path_text {

// Collapses "//", "." and ".." ("" and "." give "."); keeps one trailing "/".
[[nodiscard]] std::string normalize(std::string_view path);
// Joins the non-empty parts with "/" and normalizes; no parts give ".".
[[nodiscard]] std::string join(const std::vector<std::string>& parts);
// From right to left until a part is absolute, then from `base`; normalized, no trailing "/".
[[nodiscard]] std::string resolve(const std::vector<std::string>& parts, std::string_view base);
[[nodiscard]] std::string dirname(std::string_view path);
// The last component; `ext` is cut from its end when it is a proper suffix.
[[nodiscard]] std::string basename(std::string_view path, std::string_view ext = {});
// From the last "." of the last component ("" when there is none or it leads the name).
[[nodiscard]] std::string extname(std::string_view path);
[[nodiscard]] bool is_absolute(std::string_view path);

} // namespace path_text

// The folder a base-directory name stands for ("appData", "home", "temp", ...; see
// docs/commands.md), fails for a name it does not know or a folder the environment cannot give.
[[nodiscard]] Result<std::filesystem::path> resolve_base_directory(const App& app, std::string_view directory);

void add_path_group(GroupCommands& groups);

} // namespace kivo::window_shell
