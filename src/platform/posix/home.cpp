/*
 * Resolves the user's home and data folders under POSIX path rules, and checks that a folder path
 * is already in canonical form.
 */
#include "platform/home.h"

#include "platform/files.h"
#include "platform/folders.h"

namespace kivo::platform {

PathRules native_path_rules()
{
    return PathRules::Posix;
}

Result<std::filesystem::path> resolve_home_directory(const Environment& env)
{
    // HOME and USERPROFILE are both passed to normalize_home_directory, with POSIX path rules.
    return normalize_home_directory(env.get("HOME"), env.get("USERPROFILE"), native_path_rules());
}

Result<std::filesystem::path> user_home_directory(const Environment& env)
{
    return resolve_home_directory(env);
}

std::filesystem::path data_directory(const std::filesystem::path& home)
{
    return home / kDataDirectoryName;
}

OsResult<std::filesystem::path> canonical_form(const std::filesystem::path& path)
{
    return canonical_path(path);
}

OsResult<std::filesystem::path> canonical_temp_dir(const Environment& env)
{
    return canonical_form(system_temp_dir(env));
}

Status verify_canonical_directory(const std::filesystem::path& path)
{
    // The path is examined without following links, so a link to a folder is refused as not
    // canonical before realpath runs.
    const auto info = examine(path, Links::DontFollow);
    if (!info)
        return fail(std::string(kDirectoryUnavailable));
    if (!info->is_directory())
        return fail(std::string(kDirectoryNotCanonical));
    const auto canonical = canonical_form(path);
    if (!canonical)
        return fail(std::string(kDirectoryUnresolvable));
    // realpath resolves links and "." and ".." parts, so the given path must match that resolved
    // form under POSIX rules.
    if (!same_canonical_path(*canonical, path, native_path_rules()))
        return fail(std::string(kDirectoryNotCanonical));
    return {};
}

} // namespace kivo::platform
