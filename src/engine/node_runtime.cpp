/*
 * Finds a Node.js executable to run plug-in scripts. node_runtime_candidates builds an ordered
 * list from version-manager folders, PATH entries and install folders. find_node_runtime walks
 * that list, skipping relative paths, non-regular files and files already asked. It runs each
 * remaining file with "--version" under a time limit and reads the major version with
 * parse_node_major_version. The first answer at or above the preferred major wins at once;
 * otherwise the first at or above the minimum is kept as the fallback.
 */
#include "engine/node_runtime.h"

#include "platform/files.h"
#include "platform/home.h"
#include "platform/search_path.h"
#include "support/utf8.h"

#include <algorithm>
#include <charconv>

namespace kivo::engine {

namespace {

bool is_same_file_as_any(const std::filesystem::path& canonical, const std::vector<std::filesystem::path>& seen)
{
    // Identity is compared under Posix path rules on canonical paths, so a shim and the file it
    // resolves to count once.
    return std::ranges::any_of(seen,
        [&](const auto& other) { return platform::same_canonical_path(canonical, other, platform::PathRules::Posix); });
}

std::optional<std::uint32_t> ask_major_version(
    const std::filesystem::path& candidate, const platform::Environment& environment, const NodeLookupOptions& options)
{
    // The child gets the caller's environment unchanged and inherits standard input; only its
    // standard output is parsed.
    platform::SpawnOptions query {
        .program = candidate,
        .arguments = { "--version" },
        .environment = { environment.values().begin(), environment.values().end() },
        .session = platform::Session::Inherit,
        .standard_input = platform::ChildStream::inherit(),
    };
    auto output = run_command_with_timeout(std::move(query), options.version_query_limit_seconds, options.runner);
    // A failed run or a non-zero exit status gives no version, and the caller skips the candidate.
    if (!output || output->status != 0)
        return std::nullopt;
    return parse_node_major_version(output->stdout_bytes);
}

} // namespace

std::string node_runtime_required_message()
{
    return "This plugin requires Node.js " + std::to_string(kMinimumNodeMajor)
        + " or newer. Install Node.js 22 LTS, then try again.";
}

void collect_versioned_node_candidates(std::vector<std::filesystem::path>& candidates,
    const std::filesystem::path& folder, const std::filesystem::path& suffix)
{
    auto names = platform::list_directory_names(folder);
    if (!names)
        return;
    // The cap applies before sorting, so when a folder holds more than 128 entries, listing order
    // decides which are kept.
    if (names->size() > kVersionedNodeCandidateLimit)
        names->resize(kVersionedNodeCandidateLimit);
    // By text, not by value: v9.0.0 sorts before v22.11.0.
    std::ranges::sort(*names, std::greater<> {});
    // Entries that are not version folders still produce paths; find_node_runtime drops those that
    // are not regular files.
    for (const auto& name : *names)
        candidates.push_back(folder / name / suffix);
}

void collect_path_node_candidates(
    std::vector<std::filesystem::path>& candidates, const std::optional<std::string>& path_value)
{
    if (!path_value)
        return;
    for (const auto& folder : platform::split_search_path(*path_value, kPathNodeCandidateLimit))
        candidates.push_back(folder / kNodeExecutableName);
}

std::vector<std::filesystem::path> node_runtime_candidates(const std::filesystem::path& home,
    const std::optional<std::string>& path_value, const std::vector<std::filesystem::path>& install_candidates)
{
    std::vector<std::filesystem::path> candidates {
        home / ".volta" / "bin" / kNodeExecutableName,
        home / ".local" / "share" / "mise" / "shims" / kNodeExecutableName,
        home / ".asdf" / "shims" / kNodeExecutableName,
    };
    collect_versioned_node_candidates(
        candidates, home / ".nvm" / "versions" / "node", std::filesystem::path("bin") / kNodeExecutableName);
    collect_versioned_node_candidates(candidates, home / ".fnm" / "node-versions",
        std::filesystem::path("installation") / "bin" / kNodeExecutableName);
    collect_path_node_candidates(candidates, path_value);
    candidates.insert(candidates.end(), install_candidates.begin(), install_candidates.end());
    return candidates;
}

std::optional<std::uint32_t> parse_node_major_version(std::string_view version_output)
{
    const auto decoded = support::to_lossy_utf8(version_output);
    // Trimming removes the trailing newline of "v22.3.0\n" before the prefix check.
    auto text = support::trim_unicode_white_space(decoded);
    if (!text.starts_with('v'))
        return std::nullopt;
    text.remove_prefix(1);
    // Everything up to the first dot is kept: "v22.3.0" leaves "22", and "v22" with no dot leaves
    // "22".
    text = text.substr(0, text.find('.'));
    // One leading '+' is accepted, so "v+20.1.0" gives 20.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // The digit check rejects "-1", "v.1" (empty) and anything with spaces before from_chars sees
    // it.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t major = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), major);
    // from_chars reports overflow for a major above the uint32 range, such as "v99999999999.0",
    // which then gives no version.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return major;
}

Result<std::filesystem::path> find_node_runtime(const std::filesystem::path& home,
    const std::optional<std::string>& path_value, const platform::Environment& environment,
    const NodeLookupOptions& options)
{
    std::vector<std::filesystem::path> seen;
    std::optional<std::filesystem::path> fallback;
    for (const auto& candidate : node_runtime_candidates(home, path_value, options.install_candidates)) {
        // A relative candidate, such as one from a relative PATH entry, is skipped before anything
        // is run.
        if (!candidate.is_absolute())
            continue;
        const auto info = platform::examine(candidate, platform::Links::Follow);
        if (!info || !info->is_regular())
            continue;
        // When canonicalisation fails, the path as listed is used for the duplicate check.
        const auto canonical = platform::canonical_path(candidate).value_or(candidate);
        // Asked once per file, also when the question fails.
        if (is_same_file_as_any(canonical, seen))
            continue;
        seen.push_back(canonical);
        const auto major = ask_major_version(candidate, environment, options);
        if (!major)
            continue;
        // With candidates answering 20 then 22, the second is returned at once; with 20 then 18,
        // the loop ends and 20 is the fallback.
        if (*major >= kPreferredNodeMajor)
            return candidate;
        if (*major >= kMinimumNodeMajor && !fallback)
            fallback = candidate;
    }
    if (fallback)
        return *fallback;
    // Reached when no candidate answered with at least the minimum major, including when none
    // could be run.
    return fail(node_runtime_required_message());
}

} // namespace kivo::engine
