/*
 * Tests spawn_process on real children: the exit code or signal it reports, a status kept after
 * reaping and given again, and its refusal to run a file without an interpreter line or to look up
 * a bare name in PATH.
 */
#include "platform/process_spawn.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace kivo::platform {
namespace {

TEST(SpawnProcess, ReportsHowTheChildEndedAndReapsItOnce)
{
    // The fake engine rejects these arguments and exits with 64.
    auto child = spawn_process(
        { .program = KIVO_FAKE_ENGINE_FOLDER "/kivo", .arguments = { "not", "the", "engine" }, .environment = {} });
    ASSERT_TRUE(child.has_value());
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 64); // the fake's answer to arguments it does not know
    EXPECT_TRUE(child->is_reaped());
    // wait has reaped the child, so its /proc entry is gone.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
    // Asking again answers the same, without waiting for anyone else's child.
    const auto again = child->try_wait();
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->code, 64);
}

TEST(SpawnProcess, TellsARunningChildFromOneEndedBySignal)
{
    auto child = spawn_process({ .program = "/bin/sleep", .arguments = { "30" }, .environment = {} });
    ASSERT_TRUE(child.has_value());
    const auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    // While the child runs, try_wait succeeds with an empty status.
    EXPECT_FALSE(running->has_value());
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    // A child ended by a signal has no exit code, only the signal number.
    EXPECT_FALSE(status->code.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(SpawnProcess, NeverRunsAFileThroughAShell)
{
    testing::TempDir dir;
    const auto script = dir / "no-interpreter-line";
    const auto marker = dir / "ran";
    std::ofstream(script) << "touch '" << marker.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const auto child = spawn_process({ .program = script, .arguments = {}, .environment = {} });
    ASSERT_FALSE(child.has_value());
    // A file without a #! line fails with ENOEXEC, and the missing marker shows no shell ran it in
    // its place.
    EXPECT_EQ(child.error().code, ENOEXEC);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnProcess, SearchesNoPathForABareName)
{
    const auto child
        = spawn_process({ .program = "sleep", .arguments = { "1" }, .environment = { { "PATH", "/bin:/usr/bin" } } });
    ASSERT_FALSE(child.has_value());
    // A bare name fails with ENOENT even though the child's environment sets PATH.
    EXPECT_EQ(child.error().code, ENOENT);
}

} // namespace
} // namespace kivo::platform
