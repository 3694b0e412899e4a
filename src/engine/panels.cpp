/*
 * Starts a plug-in panel server from a named link in the data directory's bin folder. start_panel
 * first probes the hinted port, then checks the name and resolves the link to a regular file
 * strictly inside the plugins folder. It decides whether that file is a Node script by its ".mjs"
 * extension or its first line, and if so runs it through the runtime found by find_node_runtime.
 * The command runs under a time limit with a composed PATH, and the panel URL is picked from its
 * output. A hinted port that was free before the start is recorded in OwnedPanels afterwards, at
 * most once.
 */
#include "engine/panels.h"

#include "engine/panel_url.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/loopback_probe.h"
#include "platform/os_error.h"
#include "platform/search_path.h"
#include "support/utf8.h"

#include <algorithm>

namespace kivo::engine {

namespace {

constexpr std::string_view kPluginsDirectoryName = "plugins";
constexpr std::string_view kBinDirectoryName = "bin";

std::string with_os_error(std::string_view prefix, const platform::OsError& error)
{
    return std::string(prefix) + error.text();
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// The canonical target of a verified link in bin, lying strictly inside the plug-in root.
Result<std::filesystem::path> verified_panel_target(
    const std::filesystem::path& data_directory, const std::string& command)
{
    const auto link = data_directory / kBinDirectoryName / command;
    // Links are not followed here, so the bin entry itself must be a symbolic link.
    const auto entry = platform::examine(link, platform::Links::DontFollow);
    if (!entry)
        return fail(with_os_error(kPanelCommandUnavailable, entry.error()));
    if (!entry->is_link())
        return fail(kPanelCommandNotALink);

    // Canonicalisation resolves the whole link chain, so a link pointing through other links is
    // judged by its final file.
    const auto target = platform::canonical_path(link);
    if (!target)
        return fail(with_os_error(kResolvePanelCommand, target.error()));
    const auto root = platform::canonical_path(data_directory / kPluginsDirectoryName);
    if (!root)
        return fail(with_os_error(kResolvePluginsDirectory, root.error()));

    const auto rules = platform::PathRules::Posix;
    // The extra same-path test rejects a link to the plugins folder itself, which lies_under alone
    // would not exclude.
    if (!platform::lies_under(*target, *root, rules) || platform::same_canonical_path(*target, *root, rules))
        return fail(kPanelCommandEscaped);
    // A target that is a directory or another non-regular file fails with the same message as one
    // outside the root.
    const auto info = platform::examine(*target, platform::Links::Follow);
    if (!info || !info->is_regular())
        return fail(kPanelCommandEscaped);
    return *target;
}

Result<bool> is_node_script(const std::filesystem::path& target)
{
    // Letter case counts: "panel.MJS" is judged by its first line.
    if (target.extension() == ".mjs")
        return true;
    // Opened without following a link and without blocking: a FIFO swapped in since the check
    // above must not hold the main thread.
    const auto file = platform::open_for_reading(target);
    if (!file)
        return fail(with_os_error(kInspectPanelCommand, file.error()));
    const auto info = file->info();
    if (!info)
        return fail(with_os_error(kInspectPanelCommand, info.error()));
    if (!info->is_regular())
        return fail(kPanelCommandEscaped);
    // Only the first kPanelFirstLineLimit bytes are read; a longer first line is judged by that
    // prefix alone.
    const auto head = file->read_up_to(kPanelFirstLineLimit);
    if (!head)
        return fail(with_os_error(kInspectPanelCommand, head.error()));
    return first_line_names_node(*head);
}

bool is_usable_project_directory(const std::string& cwd)
{
    // A NUL byte cannot be passed to the OS inside a path, so such a directory is refused before
    // conversion.
    if (has_nul(cwd))
        return false;
    const std::filesystem::path directory(cwd);
    if (!directory.is_absolute())
        return false;
    const auto info = platform::examine(directory, platform::Links::Follow);
    return info && info->is_directory();
}

std::vector<std::pair<std::string, std::string>> panel_environment(
    const platform::Environment& environment, const std::vector<std::filesystem::path>& search_path)
{
    auto values = environment.values();
    // An entry the list cannot hold leaves the shell's PATH as it is.
    if (auto joined = platform::join_search_path(search_path))
        values["PATH"] = std::move(*joined);
    return { values.begin(), values.end() };
}

} // namespace

bool is_valid_panel_command_name(std::string_view name)
{
    // The allowed set has no separators or dots, so the link path always stays directly inside
    // bin.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool first_line_names_node(std::string_view head)
{
    auto line = support::to_lossy_utf8(head);
    if (const auto end = line.find('\n'); end != std::string::npos)
        line.resize(end);
    if (line.ends_with('\r'))
        line.pop_back();
    // Only ASCII letters are lowered, so "#!/USR/BIN/NODE" matches while non-ASCII text is
    // untouched.
    std::ranges::transform(
        line, line.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!line.starts_with("#!"))
        return false;
    constexpr std::string_view kSeparators = " \t\n\f\r/";
    std::size_t start = 0;
    // The loop runs while start is at most the size, so the piece after the last separator is
    // checked too: "#!/usr/bin/env node" gives "#!", "usr", "bin", "env", "node", and then true.
    while (start <= line.size()) {
        const auto end = std::min(line.find_first_of(kSeparators, start), line.size());
        const std::string_view piece(line.data() + start, end - start);
        if (piece == "node" || piece == "node.exe")
            return true;
        // When end equals the size, start moves past it and the loop stops.
        start = end + 1;
    }
    return false;
}

void extend_with_search_path(
    std::vector<std::filesystem::path>& directories, const std::optional<std::string>& path_value)
{
    if (!path_value)
        return;
    for (auto& folder : platform::split_search_path(*path_value))
        directories.push_back(std::move(folder));
}

std::vector<std::filesystem::path> compose_panel_search_path(const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& node, const std::optional<std::string>& path_value)
{
    // Order matters for lookup: the data bin folder, the Node folder, the user's local and Bun
    // folders and two fixed folders all come before the shell's PATH.
    std::vector<std::filesystem::path> directories { platform::data_directory(home) / kBinDirectoryName };
    if (node)
        directories.push_back(node->parent_path());
    directories.push_back(home / ".local" / "bin");
    directories.push_back(home / ".bun" / "bin");
    directories.emplace_back("/opt/homebrew/bin");
    directories.emplace_back("/usr/local/bin");
    extend_with_search_path(directories, path_value);
    return directories;
}

bool record_owned_panel(OwnedPanels& owned, std::uint16_t port)
{
    // The check and insert run under the lock, so two starts on one port record it once.
    return owned.ports.with_lock([port](std::vector<std::uint16_t>& ports) {
        if (std::ranges::find(ports, port) != ports.end())
            return false;
        ports.push_back(port);
        return true;
    });
}

Result<std::string> start_panel(const PanelRequest& request, const platform::Environment& environment,
    OwnedPanels& owned, const PanelOptions& options)
{
    // The probe runs before the command starts: with hint 5173 and nothing answering there,
    // port_was_free is true; with no hint it is false.
    const bool port_was_free
        = request.port_hint && !platform::loopback_port_answers(*request.port_hint, options.probe_timeout);
    if (!is_valid_panel_command_name(request.command))
        return fail(kInvalidPanelCommand);
    KIVO_ASSIGN_OR_RETURN(const auto home, platform::resolve_home_directory(environment));
    const auto data_directory = platform::data_directory(home);
    const auto shell_path = environment.get("PATH");

    KIVO_ASSIGN_OR_RETURN(const auto target, verified_panel_target(data_directory, request.command));
    KIVO_ASSIGN_OR_RETURN(const bool node_script, is_node_script(target));

    std::optional<std::filesystem::path> node;
    if (node_script) {
        // Only Node scripts need a runtime; when none of version 18 or newer is found, the start
        // fails with the install message.
        KIVO_ASSIGN_OR_RETURN(node, find_node_runtime(home, shell_path, environment, options.node));
    }
    platform::SpawnOptions command {
        .program = node ? *node : target,
        .arguments = {},
        .environment = {},
        .session = platform::Session::Inherit,
        .standard_input = platform::ChildStream::inherit(),
    };
    // The script path comes first, before the request's own arguments, when Node runs it.
    if (node)
        command.arguments.push_back(target.string());
    command.arguments.insert(command.arguments.end(), request.args.begin(), request.args.end());

    // An empty cwd is treated as absent, and the child keeps the inherited working directory.
    if (request.cwd && !request.cwd->empty()) {
        if (!is_usable_project_directory(*request.cwd))
            return fail(kPanelDirectoryUnavailable);
        command.working_directory = std::filesystem::path(*request.cwd);
    }
    command.environment
        = panel_environment(environment, compose_panel_search_path(home, node, environment.get("PATH")));

    auto output = run_command_with_timeout(std::move(command), options.run_limit_seconds, options.runner);
    if (!output)
        return fail(std::string(kStartPanelCommand) + output.error());

    // A missing URL, or one on another port, fails the start even though the command ran, and no
    // port is recorded.
    KIVO_ASSIGN_OR_RETURN(auto url, find_panel_url(output->stdout_bytes, output->stderr_bytes, request.port_hint));
    // find_panel_url only answers a URL on the hinted port when a hint was given.
    if (port_was_free)
        record_owned_panel(owned, *request.port_hint);
    return url;
}

} // namespace kivo::engine
