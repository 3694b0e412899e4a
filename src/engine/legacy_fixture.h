#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::engine {

inline constexpr std::string_view kLegacyFixtureMarkerPath = ".kivo/local-inheritance-fixture-v1.json";

inline constexpr std::string_view kFixtureSourceRequired
    = "Isolated candidate requires an explicit legacy fixture source";
inline constexpr std::string_view kFixtureRootUnverifiable = "Cannot verify candidate fixture root";
inline constexpr std::string_view kFixtureNotPrivate = "Candidate legacy source must be a private temporary fixture";
inline constexpr std::string_view kFixtureMarkerInvalid = "Invalid candidate legacy source fixture marker";
inline constexpr std::string_view kFixtureMarkerRequired = "Candidate legacy source fixture marker required";

enum class LegacyFixture { NotRequired, Required };

// The legacy source home a candidate may use. Not required: the user home, unchecked. Required:
// the source must be a canonical real directory inside the canonical temporary folder, not the
// user home, holding the marker file ".kivo/local-inheritance-fixture-v1.json" (read through the
// bounded reader) with "schemaVersion" the integer literal 1 and "kind" "synthetic-source".
// Reads files only; writes nothing.
[[nodiscard]] Result<std::filesystem::path> verify_candidate_legacy_fixture(const std::filesystem::path& user_home,
    const std::optional<std::filesystem::path>& source, LegacyFixture required, const platform::Environment& env);

} // namespace kivo::engine
