/*
 * Tests how an application identifier and the environment choose a build flavour, and tests the
 * process-wide isolated-candidate flag. Only the redesign and workspace-v1 candidate identifiers
 * count as isolated, matched exactly and case-sensitively, and only when
 * KIVO_DESKTOP_WORKSPACE_ROOT is present. Unknown identifiers fall back to the release flavour.
 */
#include "context/flavours.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace {

using kivo::platform::Environment;

// Builds an Environment from literal name and value pairs, so each case lists just the variables
// it needs.
Environment environment(std::initializer_list<std::pair<const std::string, std::string>> values)
{
    return Environment(std::map<std::string, std::string>(values));
}

const std::string kRelease = "com.orvetta.kivo";
const std::string kRedesign = "com.orvetta.kivo.redesign-candidate";
const std::string kV1 = "com.orvetta.kivo.workspace-v1-candidate";
const std::string kLab = "com.orvetta.kivo.workspace-lab";

TEST(BuildFlavours, IsolateOnlyCandidatesStartedWithAWorkspaceRoot)
{
    const Environment with_root = environment({ { "KIVO_DESKTOP_WORKSPACE_ROOT", "/tmp/root" } });
    const Environment with_empty_root = environment({ { "KIVO_DESKTOP_WORKSPACE_ROOT", "" } });
    const Environment without_root = environment({ { "HOME", "/home/a" } });
    EXPECT_TRUE(kivo::context::is_isolated_candidate(kRedesign, with_root));
    // Presence of the variable is what counts: an empty value still isolates.
    EXPECT_TRUE(kivo::context::is_isolated_candidate(kRedesign, with_empty_root));
    EXPECT_TRUE(kivo::context::is_isolated_candidate(kV1, with_empty_root));
    EXPECT_FALSE(kivo::context::is_isolated_candidate(kV1, without_root));
    EXPECT_FALSE(kivo::context::is_isolated_candidate(kRelease, with_root));
    EXPECT_FALSE(kivo::context::is_isolated_candidate(kLab, with_root));
    EXPECT_FALSE(kivo::context::is_isolated_candidate(kRedesign + "x", with_root));
    EXPECT_FALSE(kivo::context::is_isolated_candidate("COM.ORVETTA.KIVO.REDESIGN-CANDIDATE", with_root));
    EXPECT_EQ(kivo::context::build_flavour("com.example.other"), kivo::context::BuildFlavour::Release);
}

TEST(BuildFlavours, TheProcessFlagIsWrittenByExchangeAndSeenByOtherThreads)
{
    EXPECT_FALSE(kivo::context::isolated_candidate_flag());
    // The store returns the previous value, here false, and the new value must be visible from a
    // thread started afterwards.
    EXPECT_FALSE(kivo::context::store_isolated_candidate_flag(true));
    bool seen = false;
    std::thread reader([&] { seen = kivo::context::isolated_candidate_flag(); });
    reader.join();
    EXPECT_TRUE(seen);
    // Storing false returns true and leaves the flag clear again, as the first check of this test
    // expects it to be.
    EXPECT_TRUE(kivo::context::store_isolated_candidate_flag(false));
}

} // namespace
