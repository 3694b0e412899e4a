#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::engine {

inline constexpr std::string_view kInvalidRootIdentity = "Invalid Workspace root identity";
inline constexpr std::string_view kNotFormalRoot = "Not a formal Workspace root";
inline constexpr std::string_view kEngineNotRunning = "Workspace engine is not running";
inline constexpr std::string_view kInvalidDiscovery = "Invalid Workspace discovery";
inline constexpr std::string_view kInvalidAuthentication = "Invalid Workspace authentication";
inline constexpr std::string_view kInvalidPort = "Invalid Workspace port";
inline constexpr std::string_view kInvalidInstance = "Invalid Workspace instance";
inline constexpr std::string_view kUnsupportedProtocol = "Unsupported Workspace protocol; no legacy fallback";
inline constexpr std::string_view kCannotInspectDirectory = "Cannot inspect Workspace directory";
inline constexpr std::string_view kCannotCreateDirectory = "Cannot create private Workspace directory";

// The layout of a Workspace root, relative to the root.
inline constexpr std::string_view kRootIdentityPath = ".kivo/workspace-root-v1.json";
inline constexpr std::string_view kDiscoveryPath = "home/.kivo/workspace-runtime/serve-v2.json";
inline constexpr std::string_view kEngineHomePath = "home";

// The answer of a successful validation, and of the front-end command workspace_connection.
struct WorkspaceConnection {
    std::uint16_t port = 0;
    std::string token; // a secret: never logged
    std::string instance_id;
    std::string root; // the root as given, ill-formed bytes replaced by U+FFFD
    bool synthetic_only = false;
    std::string execution_mode = "workspace";
};

// The object the page receives: port, token, instanceId, root, syntheticOnly, executionMode.
[[nodiscard]] nlohmann::ordered_json to_json(const WorkspaceConnection& connection);

[[nodiscard]] std::filesystem::path workspace_discovery_file(const std::filesystem::path& root);

// Proves that the root and its four folders are canonical real folders without links (before any
// file is read), that the root carries a formal identity, and that its discovery file is complete,
// speaks the Workspace protocol and names a running process (tested before its content). Reads
// files only; never changes one.
[[nodiscard]] Result<WorkspaceConnection> validate_workspace_discovery(const std::filesystem::path& root);

// Makes sure the folder exists as a canonical real folder; creates it (not its parents) readable
// by the user alone when it is missing, as it will hold the engine's token.
[[nodiscard]] Status ensure_private_workspace_dir(const std::filesystem::path& path);

} // namespace kivo::engine
