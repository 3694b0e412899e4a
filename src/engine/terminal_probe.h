#pragma once

#include "platform/environment.h"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine {

// What a terminal finds on typing `kivo`.
struct TerminalCliInspection {
    std::optional<std::string> path = {};
    std::optional<std::string> version = {};
    bool uses_managed_cli = false;
    std::string path_source = {};

    bool operator==(const TerminalCliInspection&) const = default;
};

inline constexpr std::string_view kLoginShellSource = "loginShell";
inline constexpr std::string_view kDesktopEnvironmentSource = "desktopEnvironment";
inline constexpr std::string_view kTerminalMarker = "__KIVO_TERMINAL_PATH__";
// Run by a POSIX shell: an empty line, then the marker and the shell's PATH, then a line feed.
inline constexpr std::string_view kLoginShellScript = "printf '\n__KIVO_TERMINAL_PATH__%s\n' \"$PATH\"";
static_assert(kLoginShellScript.size() == 43);
inline constexpr std::string_view kTerminalInspectionLost = "terminal CLI inspection could not finish";

inline constexpr std::size_t kProbeOutputLimit = 65'536;
inline constexpr std::size_t kProbeSearchEntries = 256;
inline constexpr std::size_t kVersionLines = 8;
inline constexpr std::size_t kVersionLimit = 80;

// How long a child may take: to exit, between two looks, and to hand over its output afterwards.
struct ProbeTiming {
    std::chrono::milliseconds deadline { 2000 };
    std::chrono::milliseconds poll { 10 };
    std::chrono::milliseconds output_grace { 100 };
};

// One object with "path", "version", "usesManagedCli" and "pathSource" in this order, absent
// values as null.
[[nodiscard]] nlohmann::ordered_json terminal_cli_inspection_json(const TerminalCliInspection& inspection);
[[nodiscard]] std::string serialize_terminal_cli_inspection(const TerminalCliInspection& inspection);

// True only for "/bin/sh", "/bin/zsh", "/bin/bash", "/usr/bin/zsh" and "/usr/bin/bash", byte for byte.
[[nodiscard]] bool is_probed_login_shell(std::string_view shell);

// The lines of child output: split at each line feed, a carriage return before it removed.
[[nodiscard]] std::vector<std::string_view> probe_output_lines(std::string_view output);

// The search path printed after the marker on the first line that begins with it; absent when
// there is no such line, when nothing follows the marker there, or when the output is not UTF-8.
[[nodiscard]] std::optional<std::string> search_path_from_login_output(std::string_view output);

// The first acceptable version among the first 8 lines of "--version" output: trimmed, less a
// leading "kivo " and then a leading "v"; at most 80 bytes of ASCII letters, digits, "-" and ".",
// with three dot-separated digit runs before the first "-".
[[nodiscard]] std::optional<std::string> version_from_output(std::string_view output);

// The candidate `kivo` in one entry: a regular file with an execute bit, links followed.
[[nodiscard]] std::optional<std::filesystem::path> next_cli_candidate(const std::filesystem::path& entry);

// The first of the first 256 absolute entries of the search path that holds a candidate.
[[nodiscard]] std::optional<std::filesystem::path> find_cli_on_search_path(std::string_view search_path);

// A child to run for the probe: its standard output is captured, its input and error are the null
// device, and it runs in a session of its own.
struct ProbeCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path working_directory;
    // Whether the output already holds the whole answer: then a child that ended with exit code 0
    // answers it even while jobs it started keep the pipe open. Without it the pipe must end.
    std::function<bool(std::string_view)> complete = {};
};

// Whether a login shell's output holds a marker line up to its line feed.
[[nodiscard]] bool login_output_is_complete(std::string_view output);

// The child's first 65,536 bytes of output when it ended by itself with exit code 0 within the
// deadline and handed them over (or its complete answer) within the grace time; absent otherwise.
// A child still running at the deadline is killed with its whole process group, and whatever a
// child that ended started is killed too; each child is reaped before this returns.
[[nodiscard]] std::optional<std::string> run_probe_command(const ProbeCommand& command, const ProbeTiming& timing = {});
// The same from a task: the task is suspended while the child runs and holds no thread; the
// pipe, the child's end and the deadline are watched by the task's executor.
[[nodiscard]] asio::awaitable<std::optional<std::string>> await_probe_command(
    ProbeCommand command, ProbeTiming timing = {});

// At the program's end: every child being probed is killed with its whole process group, and
// probes that start later end their child at once (answering absent).
void end_running_probes();

// Runs a step of file work for the probe and resumes it with the answer (on the blocking pool, or
// in place).
using FileStep = std::function<asio::awaitable<std::optional<std::filesystem::path>>(
    std::function<std::optional<std::filesystem::path>()>)>;

// What a user's terminal finds, from a task that the children suspend; never fails.
[[nodiscard]] asio::awaitable<TerminalCliInspection> await_terminal_cli_probe(std::filesystem::path home,
    std::filesystem::path installed_tool, platform::Environment environment, ProbeTiming timing, FileStep file_step);

// What a user's terminal finds; blocking; never fails.
[[nodiscard]] TerminalCliInspection probe_terminal_cli(const std::filesystem::path& home,
    const std::filesystem::path& installed_tool, const platform::Environment& environment,
    const ProbeTiming& timing = {});

} // namespace kivo::engine
