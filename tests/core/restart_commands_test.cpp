/*
 * Tests the three update-restart commands. restart_after_update writes the update restart marker
 * and restarts. desktop_restart_for_update restarts without writing it. take_update_restart_marker
 * reports whether the marker exists and removes it. The run's crash marker, named after this
 * process id, shows whether the run was retired before the restart.
 */
#include "run_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kivo::testing::RunFixture;
using ::testing::Contains;

// This run's crash marker; its name carries getpid(), which matches because the run happens inside
// this same test process.
fs::path crash_marker(const RunFixture& fixture)
{
    return fixture.dir
        / ("config/com.orvetta.kivo/crash-reports/desktop-run-" + std::to_string(::getpid()) + ".active");
}

TEST(RestartCommands, RestartAfterUpdateLeavesTheMarkerRetiresTheRunAndIsNeverAnswered)
{
    RunFixture fixture;
    const auto answers
        = fixture.call_in_order({ { .command = "take_update_restart_marker" }, { .command = "restart_after_update" } });
    // The first call answers false; the restart is never answered, and the run ends by it.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].value, false);
    // The restart is recorded, and the marker holds the one line the next start reads. The crash
    // marker is gone, so this restart retired the run.
    EXPECT_THAT(fixture.calls(), Contains("restart"));
    EXPECT_EQ(kivo::testing::read_file(fixture.dir / "config/com.orvetta.kivo/update-restart.pending"),
        "start-bundled-sidecar-once\n");
    EXPECT_FALSE(fs::exists(crash_marker(fixture)));
}

TEST(RestartCommands, DesktopRestartForUpdateWritesNoMarkerAndKeepsTheRunMarker)
{
    RunFixture fixture;
    const auto answers = fixture.call_in_order({ { .command = "desktop_restart_for_update" } });
    // The restart is never answered, so no answer comes back, and the crash marker is left in
    // place.
    EXPECT_TRUE(answers.empty());
    EXPECT_THAT(fixture.calls(), Contains("restart"));
    EXPECT_FALSE(fs::exists(fixture.dir / "config/com.orvetta.kivo/update-restart.pending"));
    EXPECT_TRUE(fs::exists(crash_marker(fixture)));
}

TEST(RestartCommands, TakeUpdateRestartMarkerAnswersTrueOnceAndAFailureOfRestartAfterUpdateIsAnswered)
{
    RunFixture fixture;
    fixture.dir.write("config/com.orvetta.kivo/update-restart.pending", "start-bundled-sidecar-once\n");
    auto answers = fixture.call_in_order(
        { { .command = "take_update_restart_marker" }, { .command = "take_update_restart_marker" } });
    ASSERT_EQ(answers.size(), 2u);
    // The first take finds the marker and answers true, and the second answers false, so the first
    // take removed it.
    EXPECT_EQ(answers[0].value, true);
    EXPECT_EQ(answers[1].value, false);

    RunFixture blocked;
    // A folder where the marker file belongs makes restart_after_update fail; the failure is
    // answered and no restart follows.
    fs::create_directories(blocked.dir / "config/com.orvetta.kivo/update-restart.pending");
    answers = blocked.call_in_order({ { .command = "restart_after_update" } });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error, "update restart marker is not a regular file");
    EXPECT_THAT(blocked.calls(), ::testing::Not(Contains("restart")));
}

} // namespace
