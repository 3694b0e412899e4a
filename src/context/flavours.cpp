/*
 * Maps an application identifier to its build flavour and keeps the process-wide
 * isolated-candidate flag in one function-local static.
 */
#include "context/flavours.h"

#include <string>

namespace kivo::context {

namespace {

IsolatedCandidateFlag& process_flag()
{
    // Built on first use; the language makes that initialisation happen once across threads.
    static IsolatedCandidateFlag flag;
    return flag;
}

} // namespace

BuildFlavour build_flavour(std::string_view identifier)
{
    if (identifier == kRedesignCandidateIdentifier)
        return BuildFlavour::RedesignCandidate;
    if (identifier == kWorkspaceV1CandidateIdentifier)
        return BuildFlavour::WorkspaceV1Candidate;
    if (identifier == kWorkspaceLabIdentifier)
        return BuildFlavour::WorkspaceLab;
    return BuildFlavour::Release;
}

bool is_isolated_candidate(std::string_view identifier, const platform::Environment& env)
{
    const auto flavour = build_flavour(identifier);
    // The lab and release flavours are never isolated, whatever the environment holds.
    const bool candidate = flavour == BuildFlavour::RedesignCandidate || flavour == BuildFlavour::WorkspaceV1Candidate;
    // Only presence is tested; the value is not read.
    return candidate && env.contains(std::string(kWorkspaceRootVariable));
}

bool store_isolated_candidate_flag(bool value)
{
    return process_flag().exchange(value);
}

bool isolated_candidate_flag()
{
    return process_flag().load();
}

} // namespace kivo::context
