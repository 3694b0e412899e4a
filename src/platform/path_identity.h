#pragma once

#include <filesystem>
#include <string>

namespace kivo::platform {

// Whose rules decide when two path texts name one file. Windows: "\" and "/" alike and letter
// case never matters. POSIX: names are bytes, so neither case nor backslashes are rewritten.
enum class PathTextRules { Windows, Posix };

[[nodiscard]] PathTextRules native_path_text_rules();

// The text by which two paths are compared: the path as UTF-8 with every ill-formed part replaced
// by U+FFFD, less a final " (deleted)" (how the system shows a program image that was replaced
// or removed while it runs); under Windows rules every backslash then becomes "/" and the text
// is lower-cased by the full Unicode mapping.
[[nodiscard]] std::string comparable_path_text(const std::filesystem::path& path, PathTextRules rules);
[[nodiscard]] std::string comparable_path_text(const std::filesystem::path& path);

// True when the comparable texts are equal, or else when both paths resolve (links followed) to
// canonical forms with equal comparable texts. A path that cannot be resolved matches nothing
// beyond its text. Never fails.
[[nodiscard]] bool paths_refer_to_same_file(
    const std::filesystem::path& a, const std::filesystem::path& b, PathTextRules rules);
[[nodiscard]] bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace kivo::platform
