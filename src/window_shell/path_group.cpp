/*
 * Serves the "path" command group by treating POSIX paths purely as strings, and turns
 * base-directory names into folders using the app's data folders, the platform helpers and the
 * environment. Each command binds its arguments from the call body. It then runs one path_text
 * function or resolve_base_directory and returns the string or bool as JSON. A failed binding or
 * lookup returns its failure through KIVO_ASSIGN_OR_RETURN. components feeds normalize, and
 * normalize finishes join, resolve and resolve_directory.
 */
#include "window_shell/path_group.h"

#include "platform/folders.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"

#include <system_error>

namespace kivo::window_shell {

namespace path_text {

namespace {

// Splits on "/" and drops empty pieces, so leading, doubled and trailing slashes vanish: "/a//b/"
// gives "a", "b". The loop runs while at <= size so that a final piece after the last slash is
// still taken.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto next = path.find('/', at);
        const auto end = next == std::string_view::npos ? path.size() : next;
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        if (next == std::string_view::npos)
            break;
        at = next + 1;
    }
    return parts;
}

// The last component and where it starts, trailing "/" ignored.
std::string_view last_component(std::string_view path)
{
    // A lone "/" is kept so that the root is recognised below: "a/b//" becomes "a/b" and gives
    // "b", while "/" gives an empty name.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return {};
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

bool is_absolute(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

std::string normalize(std::string_view path)
{
    if (path.empty())
        return ".";
    const bool absolute = is_absolute(path);
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> kept;
    for (std::string_view part : components(path)) {
        if (part == ".")
            continue;
        // A ".." removes the last kept name but never a kept "..". With nothing to remove, it is
        // kept only in a relative path, since the root has no parent: "/a/./b/../../.." gives "/",
        // while "../a/.." gives "..".
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
            continue;
        }
        kept.push_back(part);
    }
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            text += '/';
        text += kept[i];
    }
    // A relative path that cancels out entirely, such as "a/..", gives "." rather than an empty
    // text.
    if (text.empty())
        return ".";
    // The trailing slash survives, so "a/b/" stays "a/b/", and "/" is not doubled.
    if (trailing && text != "/")
        text += '/';
    return text;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string joined;
    // An absolute part in the middle does not restart the path: ["a", "", "/b"] makes "a//b",
    // which normalizes to "a/b".
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view base)
{
    std::string resolved;
    // Walks the parts from the right and stops after the first one that makes the text absolute:
    // ["a", "/b", "c"] gives "/b/c" and ignores "a".
    for (auto part = parts.rbegin(); part != parts.rend() && !is_absolute(resolved); ++part) {
        if (part->empty())
            continue;
        resolved = resolved.empty() ? *part : *part + "/" + resolved;
    }
    // With no absolute part, the text is put under base, so ["x"] with base "/w" gives "/w/x". No
    // non-empty parts give base itself.
    if (!is_absolute(resolved))
        resolved = resolved.empty() ? std::string(base) : std::string(base) + "/" + resolved;
    std::string text = normalize(resolved);
    // Unlike normalize, this drops a trailing slash, but a bare "/" stays.
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string dirname(std::string_view path)
{
    if (path.empty())
        return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    // Once trailing slashes are gone, the parent is the text before the last slash: "/a/b/" gives
    // "/a", "a" gives ".", "/a" gives "/", and "a//b" gives "a" after the doubled slash is
    // trimmed.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    auto parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    return std::string(parent);
}

std::string basename(std::string_view path, std::string_view ext)
{
    std::string_view name = last_component(path);
    // The extension is cut only when a name is left, so ("/x/b.txt", ".txt") gives "b" but
    // ("/x/.txt", ".txt") keeps ".txt".
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
        name.remove_suffix(ext.size());
    return std::string(name);
}

std::string extname(std::string_view path)
{
    const std::string_view name = last_component(path);
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension, so ".bashrc" gives "". ".." needs its own test
    // because its last dot sits at 1. "a.tar.gz" gives ".gz" and "a." gives ".".
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return {};
    return std::string(name.substr(dot));
}

} // namespace path_text

namespace {

// The variable counts only when it holds an absolute path. Otherwise the result is fallback under
// an absolute HOME, and the lookup fails when neither is usable.
Result<std::filesystem::path> xdg_folder(const platform::Environment& env, const char* variable, const char* fallback)
{
    if (auto value = env.get(variable); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    auto home = env.get("HOME");
    if (!home || home->empty() || home->front() != '/')
        return fail("the home folder is not known");
    return std::filesystem::path(*home) / fallback;
}

} // namespace

Result<std::filesystem::path> resolve_base_directory(const App& app, std::string_view directory)
{
    const auto& env = app.environment();
    const std::string& identifier = app.context().config.identifier;
    // appData and appConfig name the same folder; appLog is the logs folder inside the app's local
    // data.
    if (directory == "appData" || directory == "appConfig")
        return app.app_data_dir();
    if (directory == "appLocalData")
        return app.app_local_data_dir();
    if (directory == "appLog") {
        KIVO_ASSIGN_OR_RETURN(auto local, app.app_local_data_dir());
        return local / "logs";
    }
    if (directory == "appCache") {
        // The app's cache is its identifier under the user cache folder, while "cache" alone is
        // that folder itself.
        KIVO_ASSIGN_OR_RETURN(auto cache, xdg_folder(env, "XDG_CACHE_HOME", ".cache"));
        return cache / identifier;
    }
    if (directory == "config")
        return platform::roaming_data_dir(env);
    if (directory == "data" || directory == "localData")
        return platform::local_data_dir(env);
    if (directory == "cache")
        return xdg_folder(env, "XDG_CACHE_HOME", ".cache");
    if (directory == "temp")
        return platform::system_temp_dir(env);
    // home and runtime take their variables only when they are absolute, with no fallback.
    if (directory == "home") {
        auto home = env.get("HOME");
        if (!home || home->empty() || home->front() != '/')
            return fail("the home folder is not known");
        return std::filesystem::path(*home);
    }
    if (directory == "runtime") {
        auto runtime = env.get("XDG_RUNTIME_DIR");
        if (!runtime || runtime->empty() || runtime->front() != '/')
            return fail("the runtime folder is not known");
        return std::filesystem::path(*runtime);
    }
    return fail("unknown base directory `" + std::string(directory) + "`");
}

namespace {

ArgumentBinder arguments(const GroupCall& call)
{
    return ArgumentBinder(call.command, call.invoke.body);
}

} // namespace

void add_path_group(GroupCommands& groups)
{
    groups.add_sync("path", "resolve_directory", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto directory, arguments(call).text("directory"));
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).optional_text("path"));
        KIVO_ASSIGN_OR_RETURN(auto folder, resolve_base_directory(call.app, directory));
        std::string text = folder.string();
        // An absolute path replaces the base folder and a relative one is appended. normalize then
        // resolves any "..", so a base of "/d/app" with "../x" gives "/d/x".
        if (path && !path->empty())
            text = path_text::is_absolute(*path) ? *path : text + "/" + *path;
        return path_text::normalize(text);
    });
    groups.add_sync("path", "resolve", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto paths, arguments(call).text_array("paths"));
        // Relative parts resolve against the process's working folder; if that folder cannot be
        // read, the command fails.
        std::error_code error;
        const auto base = std::filesystem::current_path(error);
        if (error)
            return fail("the working folder is not known");
        return path_text::resolve(paths, base.string());
    });
    groups.add_sync("path", "normalize", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).text("path"));
        return path_text::normalize(path);
    });
    groups.add_sync("path", "join", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto paths, arguments(call).text_array("paths"));
        return path_text::join(paths);
    });
    groups.add_sync("path", "dirname", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).text("path"));
        return path_text::dirname(path);
    });
    groups.add_sync("path", "basename", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).text("path"));
        KIVO_ASSIGN_OR_RETURN(auto ext, arguments(call).optional_text("ext"));
        return path_text::basename(path, ext.value_or(""));
    });
    groups.add_sync("path", "extname", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).text("path"));
        return path_text::extname(path);
    });
    groups.add_sync("path", "is_absolute", [](GroupCall& call) -> Result<nlohmann::ordered_json> {
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).text("path"));
        return path_text::is_absolute(path);
    });
}

} // namespace kivo::window_shell
