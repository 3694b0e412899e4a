/*
 * Runs the legacy-engine lifecycle scenario and checks its one report. The page starts the engine
 * and gets its pid, which the discovery record repeats. The serve log holds each expected line of
 * the fake engine. A call against a changed engine and one without expectedPid are both refused,
 * and terminating answers null. Afterwards the engine's process has been reaped and serve.json is
 * gone.
 */
#include "real_window.h"

#include "fake_engine_layout.h"

using kivo::e2e::RealWindowTest;

class LegacyEnginePage : public RealWindowTest { };

// Gone means reaped by the program's reaper: a zombie still has its /proc entry.
bool eventually_gone(const std::filesystem::path& entry)
{
    // Polls every 10 ms for up to 10 s; it is true as soon as the /proc entry is absent.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !std::filesystem::exists(entry);
}

TEST_F(LegacyEnginePage, StartsReadsAndRetiresTheEngineFromThePage)
{
    serve({ "legacy_engine.lifecycle" });
    start(KIVO_E2E_PROGRAM);
    const auto page = report();
    ASSERT_TRUE(page.is_object());
    ASSERT_EQ(page["started"]["ok"], true) << page.dump();
    const auto pid = page["started"]["value"].get<std::uint32_t>();
    EXPECT_GT(pid, 1u);

    const auto discovery = nlohmann::json::parse(page["discovery"]["value"].get<std::string>());
    EXPECT_EQ(discovery["pid"], pid) << page.dump();

    const auto log = page["serveLog"]["value"].get<std::string>();
    for (const auto line : kivo::fakes::kServeOutputLines)
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from " << log;

    EXPECT_EQ(page["mismatch"]["ok"], false);
    EXPECT_EQ(page["mismatch"]["error"], "the running Kivo engine changed; reconnect before restarting it");
    EXPECT_EQ(page["terminated"]["ok"], true) << page.dump();
    EXPECT_EQ(page["terminated"]["value"], nullptr);
    EXPECT_EQ(page["after"]["value"], nullptr);
    EXPECT_EQ(page["missingArgument"]["ok"], false);
    EXPECT_NE(page["missingArgument"]["error"].get<std::string>().find("invalid args `expectedPid`"), std::string::npos)
        << page.dump();

    // The pid is the engine's, taken from the page's start call.
    EXPECT_TRUE(eventually_gone("/proc/" + std::to_string(pid)));
    EXPECT_FALSE(std::filesystem::exists(session().home / ".kivo/serve.json"));
}
