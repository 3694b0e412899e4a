#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell {

// The application identifiers the program knows; any other behaves as the release flavour.
inline constexpr std::string_view kReleaseIdentifier = "com.orvetta.kivo";
inline constexpr std::string_view kRedesignCandidateIdentifier = "com.orvetta.kivo.redesign-candidate";
inline constexpr std::string_view kWorkspaceV1CandidateIdentifier = "com.orvetta.kivo.workspace-v1-candidate";
inline constexpr std::string_view kWorkspaceLabIdentifier = "com.orvetta.kivo.workspace-lab";

inline constexpr std::string_view kWorkspaceRootVariable = "KIVO_DESKTOP_WORKSPACE_ROOT";
inline constexpr std::string_view kLegacyEntryVariable = "KIVO_DESKTOP_LEGACY_ENTRY";
inline constexpr std::string_view kLegacyFixtureMarkerPath = ".kivo/local-inheritance-fixture-v1.json";

inline constexpr std::string_view kFixtureSourceRequired
    = "Isolated candidate requires an explicit legacy fixture source";
inline constexpr std::string_view kFixtureRootUnverifiable = "Cannot verify candidate fixture root";
inline constexpr std::string_view kFixtureNotPrivate = "Candidate legacy source must be a private temporary fixture";
inline constexpr std::string_view kFixtureMarkerInvalid = "Invalid candidate legacy source fixture marker";
inline constexpr std::string_view kFixtureMarkerRequired = "Candidate legacy source fixture marker required";
inline constexpr std::string_view kInvalidLegacyEntrySwitch = "Invalid explicit legacy-entry switch";
inline constexpr std::string_view kWorkspaceDevUnavailable = "Workspace Dev is unavailable in release builds";

// The flavour is the identifier compared whole, byte for byte.
enum class BuildFlavour { Release, RedesignCandidate, WorkspaceV1Candidate, WorkspaceLab };

[[nodiscard]] BuildFlavour build_flavour(std::string_view identifier);

// True for the two candidate identifiers when KIVO_DESKTOP_WORKSPACE_ROOT is present (an empty
// value counts).
[[nodiscard]] bool is_isolated_candidate(std::string_view identifier, const platform::Environment& env);

// The process-wide flag: false at start, written once during set-up, read by commands and by the
// Workspace engine start-up on other threads.
class IsolatedCandidateFlag {
public:
    // Answers the value it replaces.
    bool exchange(bool value) { return m_value.exchange(value); }
    [[nodiscard]] bool load() const { return m_value.load(); }

private:
    std::atomic<bool> m_value { false };
};

// Writes the process's flag with an atomic exchange; answers the previous value.
bool store_isolated_candidate_flag(bool value);
[[nodiscard]] bool isolated_candidate_flag();

enum class LegacyFixture { NotRequired, Required };

// The legacy source home a candidate may use. Not required: the user home, unchecked. Required:
// the source must be a canonical real directory inside the canonical temporary folder, not the
// user home, holding the marker file ".kivo/local-inheritance-fixture-v1.json" (read through the
// bounded reader) with "schemaVersion" the integer literal 1 and "kind" "synthetic-source".
// Reads files only; writes nothing.
[[nodiscard]] Result<std::filesystem::path> verify_candidate_legacy_fixture(const std::filesystem::path& user_home,
    const std::optional<std::filesystem::path>& source, LegacyFixture required, const platform::Environment& env);

// The front-end command: "workspace", "legacy" or "lab", from the identifier and
// KIVO_DESKTOP_LEGACY_ENTRY ("0" or "1", untrimmed).
[[nodiscard]] Result<std::string> workspace_entry_mode(std::string_view identifier, const platform::Environment& env);

// The front-end command; always refused in these builds.
[[nodiscard]] Status workspace_dev_connection();

} // namespace kivo::shell
