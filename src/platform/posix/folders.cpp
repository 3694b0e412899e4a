/*
 * Chooses the user's folders for temporary files, configuration and data from environment
 * variables, following the XDG base directory convention.
 */
#include "platform/folders.h"

namespace kivo::platform {

namespace {

[[nodiscard]] Result<std::filesystem::path> xdg_dir(const Environment& env, const char* variable, const char* fallback)
{
    // An XDG variable counts only if it holds an absolute path. Otherwise the fallback is joined
    // under HOME; e.g. with XDG_DATA_HOME unset and HOME "/home/u", the result is
    // "/home/u/.local/share".
    if (auto value = env.get(variable); value && !value->empty() && (*value)[0] == '/')
        return std::filesystem::path(*value);
    auto home = env.get("HOME");
    if (!home || home->empty() || (*home)[0] != '/')
        return fail(std::string("cannot determine the ") + variable + " folder: HOME is not an absolute path");
    return std::filesystem::path(*home) / fallback;
}

} // namespace

std::filesystem::path system_temp_dir(const Environment& env)
{
    // TMPDIR is used exactly as given, even if it is relative; when it is unset or empty, /tmp is
    // used.
    if (auto value = env.get("TMPDIR"); value && !value->empty())
        return *value;
    return "/tmp";
}

Result<std::filesystem::path> roaming_data_dir(const Environment& env)
{
    return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> local_data_dir(const Environment& env)
{
    return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

} // namespace kivo::platform
