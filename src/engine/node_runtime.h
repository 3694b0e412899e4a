#pragma once

#include "engine/command_runner.h"
#include "platform/environment.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine {

inline constexpr std::string_view kNodeExecutableName = "node";
inline constexpr std::uint32_t kMinimumNodeMajor = 18;
inline constexpr std::uint32_t kPreferredNodeMajor = 22;
inline constexpr std::uint64_t kNodeVersionQueryLimitSeconds = 2;
inline constexpr std::size_t kVersionedNodeCandidateLimit = 128;
inline constexpr std::size_t kPathNodeCandidateLimit = 128;

// "This plugin requires Node.js 18 or newer. Install Node.js 22 LTS, then try again."
[[nodiscard]] std::string node_runtime_required_message();

struct NodeLookupOptions {
    // The standard install folder's executables, asked last. A program started from a desktop
    // menu often has a PATH without them.
    std::vector<std::filesystem::path> install_candidates = { "/usr/local/bin/node", "/usr/bin/node" };
    std::uint64_t version_query_limit_seconds = kNodeVersionQueryLimitSeconds;
    RunnerSettings runner = {};
};

// Appends, for the first 128 entries of `folder` in listing order, the entry joined with
// `suffix`, sorted in descending byte order of the entry names. Nothing when the folder cannot
// be listed.
void collect_versioned_node_candidates(std::vector<std::filesystem::path>& candidates,
    const std::filesystem::path& folder, const std::filesystem::path& suffix);

// Appends "node" in each of the first 128 absolute entries of the PATH value.
void collect_path_node_candidates(
    std::vector<std::filesystem::path>& candidates, const std::optional<std::string>& path_value);

// Every candidate in the order they are asked: Volta, mise, asdf, nvm, fnm, PATH, install folder.
[[nodiscard]] std::vector<std::filesystem::path> node_runtime_candidates(const std::filesystem::path& home,
    const std::optional<std::string>& path_value, const std::vector<std::filesystem::path>& install_candidates);

// The major version from the output of "node --version" ("v22.3.0\n" gives 22), if it has one.
[[nodiscard]] std::optional<std::uint32_t> parse_node_major_version(std::string_view version_output);

// The first candidate reporting major 22 or newer, else the first reporting 18 to 21, as it
// stands in the candidate list (a version manager's shim decides by the name it was run as).
// Each file is asked once, with the environment unchanged; every candidate that cannot be asked
// or does not answer within the limit is skipped.
[[nodiscard]] Result<std::filesystem::path> find_node_runtime(const std::filesystem::path& home,
    const std::optional<std::string>& path_value, const platform::Environment& environment,
    const NodeLookupOptions& options = {});

} // namespace kivo::engine
