#pragma once

#include "platform/environment.h"

#include <atomic>
#include <string_view>

namespace kivo::context {

// The application identifiers the program knows; any other behaves as the release flavour.
inline constexpr std::string_view kReleaseIdentifier = "com.orvetta.kivo";
inline constexpr std::string_view kRedesignCandidateIdentifier = "com.orvetta.kivo.redesign-candidate";
inline constexpr std::string_view kWorkspaceV1CandidateIdentifier = "com.orvetta.kivo.workspace-v1-candidate";
inline constexpr std::string_view kWorkspaceLabIdentifier = "com.orvetta.kivo.workspace-lab";

inline constexpr std::string_view kWorkspaceRootVariable = "KIVO_DESKTOP_WORKSPACE_ROOT";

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

} // namespace kivo::context
