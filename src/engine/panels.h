#pragma once

#include "engine/command_runner.h"
#include "engine/node_runtime.h"
#include "engine/owned_panels.h"
#include "platform/environment.h"
#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine {

inline constexpr std::string_view kInvalidPanelCommand = "invalid panel command";
inline constexpr std::string_view kPanelCommandUnavailable = "installed panel command is unavailable: ";
inline constexpr std::string_view kPanelCommandNotALink = "installed panel command is not a verified plugin link";
inline constexpr std::string_view kResolvePanelCommand = "resolve installed panel command: ";
inline constexpr std::string_view kResolvePluginsDirectory = "resolve installed plugins directory: ";
inline constexpr std::string_view kPanelCommandEscaped
    = "installed panel command escaped its verified plugin directory";
inline constexpr std::string_view kInspectPanelCommand = "inspect installed panel command: ";
inline constexpr std::string_view kPanelDirectoryUnavailable = "panel project directory is unavailable";
inline constexpr std::string_view kStartPanelCommand = "start panel command: ";

inline constexpr std::chrono::milliseconds kPanelPortProbeTimeout { 150 };
inline constexpr std::uint64_t kPanelRunLimitSeconds = 20;
// The first-line test reads no more than this.
inline constexpr std::size_t kPanelFirstLineLimit = 256;

// The arguments of `start_panel`, as the page sends them.
struct PanelRequest {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::uint16_t> port_hint;
};

struct PanelOptions {
    std::chrono::milliseconds probe_timeout = kPanelPortProbeTimeout;
    std::uint64_t run_limit_seconds = kPanelRunLimitSeconds;
    NodeLookupOptions node = {};
    RunnerSettings runner = {};
};

// ASCII letters, digits, "_" and "-" only; the empty name passes.
[[nodiscard]] bool is_valid_panel_command_name(std::string_view name);

// Whether the first bytes of a file mark it as a Node script: a first line that begins with
// "#!" and has a piece "node" or "node.exe" when split at blanks and "/" (letter case ignored).
[[nodiscard]] bool first_line_names_node(std::string_view head);

// Appends every absolute entry of the PATH value, in order.
void extend_with_search_path(
    std::vector<std::filesystem::path>& directories, const std::optional<std::string>& path_value);

// The program's search path: the data directory's bin, the chosen Node.js folder, the user's
// usual tool folders, then the shell's own PATH.
[[nodiscard]] std::vector<std::filesystem::path> compose_panel_search_path(const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& node, const std::optional<std::string>& path_value);

// Adds the port unless it is listed already; true when it was added.
bool record_owned_panel(OwnedPanels& owned, std::uint16_t port);

// Verifies the installed link `bin/<command>` of the data directory, runs its target under
// `plugins` (through Node.js for a Node script) and answers the local URL it printed. A port
// that nothing answered on before the run is recorded in `owned`.
[[nodiscard]] Result<std::string> start_panel(const PanelRequest& request, const platform::Environment& environment,
    OwnedPanels& owned, const PanelOptions& options = {});

} // namespace kivo::engine
