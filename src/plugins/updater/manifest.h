#pragma once

#include "context/app_config.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::window_shell::updater {

// The one package target this build installs.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
// A manifest is a few hundred bytes; anything past this is no manifest.
inline constexpr std::size_t kManifestLimit = 1 << 20;

struct UpdatePackageEntry {
    std::string url;
    // The base64 of the package's whole signature file.
    std::string signature;
};

// One channel's manifest: {"version", "notes"?, "pub_date"?, "platforms": {target: {url, signature}}}.
struct UpdateManifest {
    context::SemanticVersion version;
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, UpdatePackageEntry> platforms;
    // The whole document as received; its objects keep their members in key order.
    nlohmann::json raw;
};

// Strict JSON (no duplicate keys, no trailing bytes); the version must follow the leftover
// folders' version grammar and be a semantic version, and a date must be RFC 3339.
[[nodiscard]] Result<UpdateManifest> parse_update_manifest(std::string_view body);

// A version text that may appear in a file name: a digit first, then ASCII letters, digits,
// "+", "-" and ".".
[[nodiscard]] bool is_path_safe_version(std::string_view version);

// Semantic-version precedence: <0, 0 or >0. Build metadata takes no part.
[[nodiscard]] int compare_semantic_versions(const context::SemanticVersion& a, const context::SemanticVersion& b);

// An RFC 3339 time as "2025-01-31 9:05:07.0 +00:00:00": the date, the hour without a leading
// zero, nine fraction digits less their trailing zeros (one stays), the offset to the second.
[[nodiscard]] Result<std::string> format_publication_date(std::string_view rfc3339);

// The text that a package's signed trusted comment must be, so that a signature for one version
// or target cannot be replayed for another.
[[nodiscard]] std::string expected_trusted_comment(std::string_view version, std::string_view target);

// "Kivo-<version>-<target>.zip".
[[nodiscard]] std::string package_file_name(std::string_view version, std::string_view target);

} // namespace kivo::window_shell::updater
