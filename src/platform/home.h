#pragma once

#include "platform/environment.h"
#include "platform/os_error.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

inline constexpr std::string_view kNoUserHomeDirectory = "no user home directory (HOME and USERPROFILE are unset)";
inline constexpr std::string_view kDirectoryUnavailable = "Workspace Dev directory unavailable";
inline constexpr std::string_view kDirectoryNotCanonical = "Workspace Dev requires canonical non-symlink directories";
inline constexpr std::string_view kDirectoryUnresolvable = "Workspace Dev directory cannot be resolved";
inline constexpr std::string_view kDataDirectoryName = ".kivo";

// Whose path syntax applies: Windows (drive letters, UNC, verbatim prefixes, "\" and "/") or
// POSIX ("/" only).
enum class PathRules { Windows, Posix };

// The rules of the system the build runs on.
[[nodiscard]] PathRules native_path_rules();

// The home directory from the values of HOME and USERPROFILE (absent when unset). HOME is
// trimmed of Unicode white space and, under Windows rules, its "/c/...", "//server/share" and
// "c:/..." forms become C:\..., \\server\share and C:\...; a HOME that is not UTF-8 is taken
// unchanged. An unset, empty or blank HOME falls back to USERPROFILE, which is never changed.
[[nodiscard]] Result<std::filesystem::path> normalize_home_directory(
    const std::optional<std::string>& home, const std::optional<std::string>& user_profile, PathRules rules);

// normalize_home_directory on the environment's HOME and USERPROFILE under the native rules.
[[nodiscard]] Result<std::filesystem::path> resolve_home_directory(const Environment& env);
// The user's own home beside one being checked; the same rules and answer.
[[nodiscard]] Result<std::filesystem::path> user_home_directory(const Environment& env);

// ".kivo" directly under the home; nothing is created.
[[nodiscard]] std::filesystem::path data_directory(const std::filesystem::path& home);

// The canonical-path rule: both paths split into components (prefix, root, names), where
// repeated separators and "." components other than a leading one do not count; names compare
// byte for byte and ".." is a name like any other. Under Windows rules drive letters compare
// without regard to case, and \\?\C: and \\?\UNC\server\share equal C: and \\server\share.
[[nodiscard]] bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b, PathRules rules);
// True when the base's components are the first components of the path (a path lies under itself).
[[nodiscard]] bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base, PathRules rules);
// True when both parents (the path less its last name) are equal by the rule, or neither path
// has one. "/a/b/" has the parent "/a", unlike std::filesystem's parent_path().
[[nodiscard]] bool same_canonical_parent(
    const std::filesystem::path& a, const std::filesystem::path& b, PathRules rules);

// The path with every link followed and "." and ".." resolved, as the platform reports it.
[[nodiscard]] OsResult<std::filesystem::path> canonical_form(const std::filesystem::path& path);

// The canonical form of the system temporary folder.
[[nodiscard]] OsResult<std::filesystem::path> canonical_temp_dir(const Environment& env);

// Succeeds when the path is an existing directory, is no link itself, and equals its canonical
// form by the canonical-path rule; otherwise one of the three texts above.
[[nodiscard]] Status verify_canonical_directory(const std::filesystem::path& path);

} // namespace kivo::platform
