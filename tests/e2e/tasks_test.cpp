/*
 * Runs two scenarios against the program with a fake engine workspace. The first seeds a slow
 * item, a delayed engine start and a sleeping profile, then checks that cheap calls were answered
 * while the slow loads still waited. The second checks that rounds of concurrent probes, attaches
 * and inspections all succeed and that the program keeps running. Each test fills the session's
 * folders and points KIVO_DESKTOP_WORKSPACE_ROOT and SHELL at them. It then starts the program and
 * reads one report.
 */
#include "fake_engine_layout.h"
#include "real_window.h"

#include <cstdio>

using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;

class TasksPage : public RealWindowTest { };

// Each cheap call must be answered while its load still waits: the load's calls hold no thread
// that the cheap one needs.
TEST_F(TasksPage, CheapCallsAnswerWhileSlowStartsOpensAndProbesWait)
{
    serve({ "tasks.waits" });
    const fs::path root = session().root;
    const fs::path workspace = root / "workspace";
    const fs::path items = workspace / kivo::fakes::kItemsFolder;
    fs::create_directories(items);
    fs::create_directories(root / "files");
    const fs::path notes = root / "files/slow.txt";
    std::ofstream(notes) << "slow\n";
    // The item's sidecar files below share this name, with the suffixes .type, .behaviour and
    // .path.
    const std::string slow = std::string(62, '0') + "e1";
    std::ofstream(items / slow) << "slow\n";
    std::ofstream(items / (slow + ".type")) << "text/plain\n";
    // A delay of 6000 ms on the item, together with the 5000 ms start delay and the five-second
    // sleep, opens a window of several seconds in which the cheap calls must come back.
    std::ofstream(items / (slow + ".behaviour")) << "delay-ms 6000\n";
    std::ofstream(items / (slow + ".path")) << nlohmann::json({ { "path", notes.string() } }).dump();
    std::ofstream(workspace / kivo::fakes::kModeFile) << "start-delay-ms 5000\n";
    std::ofstream(session().home / ".profile") << "sleep 5\n";

    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = fs::canonical(workspace).string();
    env["SHELL"] = "/bin/sh";
    start(KIVO_E2E_PROGRAM, env);
    // The deadline is well above the delays seeded above.
    auto page = report(std::chrono::seconds(120));
    ASSERT_EQ(page["connection"]["ok"], true) << page.dump();

    // Timings are printed for whoever reads the log; they are not checked.
    std::printf("bad locale %.0f ms, reveal %.0f ms, attach %.0f ms\n", page["badLocale"]["ms"].get<double>(),
        page["reveal"]["ms"].get<double>(), page["attach"]["ms"].get<double>());
    EXPECT_EQ(page["badLocale"]["answer"]["error"], "Invalid interface language") << page.dump();
    EXPECT_EQ(page["badLocale"]["whileLoaded"], true) << page.dump();
    EXPECT_EQ(page["reveal"]["answer"]["error"], "Media unavailable") << page.dump();
    EXPECT_EQ(page["reveal"]["whileLoaded"], true) << page.dump();
    EXPECT_EQ(page["attach"]["ok"], true) << page.dump();
    EXPECT_EQ(page["attach"]["whileLoaded"], true) << page.dump();
    // All eight opens and all twelve probes must have succeeded.
    EXPECT_EQ(page["opened"], nlohmann::json(std::vector<bool>(8, true))) << page.dump();
    EXPECT_EQ(page["probed"], nlohmann::json(std::vector<bool>(12, true))) << page.dump();
}

// Probes run their branches on the task pool: twenty rounds of twenty at once, beside attaches and
// inspections, must neither race nor lose an answer.
TEST_F(TasksPage, RoundsOfConcurrentProbesAreAllAnsweredAndTheProgramLivesOn)
{
    serve({ "tasks.storm" });
    const fs::path workspace = session().root / "workspace";
    fs::create_directories(workspace / kivo::fakes::kItemsFolder);
    // An empty profile, so no shell delay slows this run.
    std::ofstream(session().home / ".profile") << "";
    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = fs::canonical(workspace).string();
    env["SHELL"] = "/bin/sh";
    start(KIVO_E2E_PROGRAM, env);
    auto page = report(std::chrono::seconds(240));
    ASSERT_EQ(page["connection"]["ok"], true) << page.dump() << program().err();
    EXPECT_EQ(page["probes"], 400) << page.dump();
    EXPECT_EQ(page["probesOk"], 400) << page.dump();
    EXPECT_EQ(page["attaches"], 40) << page.dump();
    EXPECT_EQ(page["attachesOk"], 40) << page.dump();
    EXPECT_EQ(page["inspections"], 40) << page.dump();
    EXPECT_EQ(page["inspectionsOk"], 40) << page.dump();
    // A zero-length wait that returns nothing means the program has not exited.
    EXPECT_FALSE(program().wait(std::chrono::milliseconds(0))) << program().err();
}
