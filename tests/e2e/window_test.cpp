/*
 * Drives the real program window through report-server scenarios. These cover commands over the
 * page channel, link opening, window size and its saved state, renderer stalls and crashes,
 * workspace media, and crash reports. Most tests name their scenarios for serve, start the program
 * and check the JSON reports the page posted. Some tests also start a second Program with their
 * own ReportServer and Session. web_processes_of walks /proc for the program's WebKit web process,
 * so tests can kill it and check that the page comes back, and after three ends that it comes back
 * in software.
 */
#include "real_window.h"

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/types.h>

using kivo::e2e::answer_of;
using kivo::e2e::Program;
using kivo::e2e::read_text;
using kivo::e2e::ReportServer;
using kivo::e2e::Session;
using ::testing::HasSubstr;

namespace {

// The running web processes among the program's descendants (WebKit names them WebKitWebProcess,
// which the kernel cuts to 15 characters).
std::vector<pid_t> web_processes_of(pid_t program)
{
    // Maps each parent pid to its children's pid and command name, all read from /proc/<pid>/stat.
    std::multimap<pid_t, std::pair<pid_t, std::string>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('(');
        // The name sits in parentheses and may itself hold spaces or ')', so the last ')' marks
        // its end. The state and the parent pid follow it.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // Skipping ") " leaves the state character first.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // Zombies have already ended, so they are left out.
        if (state != 'Z')
            children.emplace(parent, std::pair(std::stoi(stat), stat.substr(open + 1, close - open - 1)));
    }
    std::vector<pid_t> found;
    // Walks every descendant depth-first, so a web process started under a helper process is found
    // too.
    std::vector<pid_t> pending { program };
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (auto [at, end] = children.equal_range(parent); at != end; ++at) {
            pending.push_back(at->second.first);
            // The 15-character name is the truncated form of WebKitWebProcess.
            if (at->second.second == "WebKitWebProces")
                found.push_back(at->second.first);
        }
    }
    return found;
}

} // namespace

class RealWindow : public kivo::e2e::RealWindowTest {
protected:
    // Starts the program on one scenario; the reports that came within the deadline.
    [[nodiscard]] std::vector<nlohmann::json> run_scenario(
        const std::string& scenario, std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        serve({ scenario });
        start(KIVO_E2E_PROGRAM);
        // May return no reports if the deadline passes; callers assert the size.
        return reports(1, deadline);
    }
};

TEST_F(RealWindow, ThePageReachesTheCommandsThroughTheRealChannel)
{
    auto reports = run_scenario("commands");
    ASSERT_EQ(reports.size(), 1u) << program().err();
    const auto& report = reports.front();
    EXPECT_EQ(answer_of(report, "get_home")["value"], session().home.string());
    EXPECT_EQ(answer_of(report, "workspace_entry_mode")["value"], "workspace");
    // Release builds answer this command with a fixed error.
    EXPECT_EQ(answer_of(report, "workspace_dev_connection")["error"], "Workspace Dev is unavailable in release builds");
    EXPECT_EQ(answer_of(report, "nope")["error"], "Command nope not found");
    // A set_badge call without a valid count fails argument decoding.
    EXPECT_THAT(answer_of(report, "set_badge")["error"].get<std::string>(),
        HasSubstr("invalid args `count` for command `set_badge`: "));
    EXPECT_EQ(answer_of(report, "set_badge", 1)["ok"], true);
    EXPECT_EQ(answer_of(report, "desktop_updater_target")["value"], nullptr);
    const auto storage = answer_of(report, "inspect_desktop_update_storage")["value"];
    EXPECT_EQ(storage["directory"], (session().root / "tmp").string());
    EXPECT_EQ(storage["removedEntries"], 0);
    EXPECT_EQ(answer_of(report, "renderer_ready")["ok"], true);
    EXPECT_EQ(answer_of(report, "get_home", 1)["value"], session().home.string()); // bytes are ignored
    EXPECT_THAT(answer_of(report, "set_badge", 2)["error"].get<std::string>(), HasSubstr("bytes payload"));
    // Ends the program once the checks are done.
    program().terminate();
}

TEST_F(RealWindow, LinksLeaveForTheDefaultHandlerAndThePageStays)
{
    auto reports = run_scenario("link");
    ASSERT_EQ(reports.size(), 1u) << program().err();
    // The page is still at its own address after the link was followed.
    EXPECT_EQ(reports[0]["location"], "kivo://localhost/index.html");
    // Polls up to 50 times at 100 ms, about 5 s, for the handler to record the URL.
    for (int i = 0; i < 50 && read_text(session().opened).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_text(session().opened), "https://example.com/\n");
    program().terminate();
}

TEST_F(RealWindow, ALinkNothingCanOpenIsAnsweredWithTheLaunchFailure)
{
    serve({ "unhandled" });
    // A desktop without a single application: nothing handles telephone links. The engine still
    // needs the system's type database and settings schemas.
    auto env = session().environment();
    // Only the mime and glib-2.0 folders are linked in, so no application is registered.
    const auto bare = session().root / "bare-desktop";
    std::filesystem::create_directories(bare);
    for (const char* shared : { "mime", "glib-2.0" })
        std::filesystem::create_directory_symlink(std::filesystem::path("/usr/share") / shared, bare / shared);
    // Data, data-dirs and config all point at the bare folder, so the system's applications cannot
    // be found.
    env["XDG_DATA_HOME"] = bare.string();
    env["XDG_DATA_DIRS"] = bare.string();
    env["XDG_CONFIG_DIRS"] = bare.string();
    start(KIVO_E2E_PROGRAM, env);
    const auto page = report();
    EXPECT_EQ(page["opened"]["ok"], false) << page.dump();
    EXPECT_EQ(page["opened"]["error"], "Operation not supported") << page.dump();
    // The lone surrogate is rejected while the arguments are decoded, before any launch is tried.
    EXPECT_EQ(page["loneSurrogate"]["error"],
        "invalid args `url` for command `open_url`: invalid value: string \"file:///\\ud800\", expected text without a "
        "lone surrogate")
        << page.dump();
    // Nothing reached the handler that records opened links.
    EXPECT_EQ(read_text(session().opened), "");
}

TEST_F(RealWindow, TheCallingWindowIsWidenedOnce)
{
    auto reports = run_scenario("widen");
    ASSERT_EQ(reports.size(), 1u) << program().err();
    const auto& report = reports[0];
    EXPECT_EQ(report["widened"]["value"], true) << report.dump();
    EXPECT_EQ(report["again"]["value"], false) << report.dump();
    // The content area is what is read and what is set: only its width changes.
    const double scale = report["before"]["value"]["width"].get<double>() / 1100;
    // GTK scales by whole numbers: any other width is a wrong size, not another scale.
    ASSERT_TRUE(scale == 1 || scale == 2) << report.dump();
    EXPECT_EQ(report["before"]["value"], (nlohmann::json { { "width", 1100 * scale }, { "height", 760 * scale } }));
    // Only the width grows, from 1100 to 1480 scaled; the height stays at 760 scaled.
    EXPECT_EQ(report["after"]["value"], (nlohmann::json { { "width", 1480 * scale }, { "height", 760 * scale } }));
    program().terminate();
}

TEST_F(RealWindow, TheWidenedWindowOpensAgainWithTheSameContentSize)
{
    serve({ "widen", "size" });
    start(KIVO_E2E_PROGRAM);
    const auto first = report();
    ASSERT_EQ(first["widened"]["value"], true) << first.dump() << program().err();
    // A SIGTERM followed by exit 0 is a clean end, and the size check after the restart relies on
    // it.
    program().signal(SIGTERM);
    ASSERT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();

    // The saved size is the one set again: no title bar or shadow is added on the way.
    start(KIVO_E2E_PROGRAM);
    // The server outlives the restart, so the first run's report counts and the new page's report
    // is the second.
    const auto pages = reports(2);
    ASSERT_EQ(pages.size(), 2u) << program().err();
    // The reopened content size equals the size after widening.
    EXPECT_EQ(pages[1]["inner"]["value"], first["after"]["value"]) << pages[1].dump();
}

TEST_F(RealWindow, AWindowRememberedOffScreenComesBackAtItsSizeWithoutAWord)
{
    serve({ "size" });
    const auto state = session().root / "config/com.orvetta.kivo/.window-state.json";
    std::filesystem::create_directories(state.parent_path());
    // x 3000 lies right of the 1920-wide screen used below.
    std::ofstream(state) << R"({"main":{"x":3000,"y":100,"width":1100,"height":760}})";
    start(KIVO_E2E_PROGRAM);
    const auto page = report();
    program().signal(SIGTERM);
    ASSERT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
    const double scale = page["inner"]["value"]["width"].get<double>() / 1100;
    ASSERT_TRUE(scale == 1 || scale == 2) << page.dump();
    EXPECT_EQ(page["inner"]["value"], (nlohmann::json { { "width", 1100 * scale }, { "height", 760 * scale } }));
    // Where the position cannot be told (Wayland), the rules give up on it quietly.
    EXPECT_EQ(kivo::e2e::without_seatless_complaints(program().err()), "");
    const auto saved = nlohmann::json::parse(read_text(state));
    EXPECT_EQ(saved["main"]["width"], 1100 * scale) << saved.dump();
    EXPECT_EQ(saved["main"]["height"], 760 * scale) << saved.dump();
    if (!kivo::e2e::on_wayland()) {
        // Centred on the screen of the test's Xvfb (1920 by 1080, no docked bars).
        EXPECT_EQ(saved["main"]["x"], (1920 - 1100 * scale) / 2) << saved.dump();
        EXPECT_EQ(saved["main"]["y"], (1080 - 760 * scale) / 2) << saved.dump();
    }
}

TEST_F(RealWindow, AStalledRendererIsReplacedBySoftwareRenderingAndRemembered)
{
    {
        // The first page stalls and the second must report ready.
        serve({ "stall", "ready" });
        start(KIVO_E2E_PROGRAM);
        auto reports = this->reports(2, std::chrono::seconds(60));
        ASSERT_EQ(reports.size(), 2u) << program().err();
        EXPECT_EQ(reports[0]["scenario"], "stall");
        EXPECT_EQ(reports[1]["scenario"], "ready");
        EXPECT_EQ(reports[1]["ready"]["ok"], true);
        // The reload comes at least 9000 ms after the stalled page loaded.
        EXPECT_GE(reports[1]["loadedAt"].get<double>() - reports[0]["loadedAt"].get<double>(), 9000.0);
        EXPECT_EQ(read_text(session().marker()), "software-renderer-required\n");
        EXPECT_TRUE(std::filesystem::is_directory(session().root / "data/com.orvetta.kivo/webview2-software-renderer"));
        program().terminate();

        // The next start of the same version renders in software at once: no second load.
        ReportServer again([](int) { return std::string("stall"); });
        Session next(again.port());
        std::filesystem::create_directories(next.marker().parent_path());
        // Copying the marker makes the second session start as if a stall had already been seen.
        std::filesystem::copy_file(session().marker(), next.marker());
        Program second(KIVO_E2E_PROGRAM, {}, next.environment(), next.root);
        ASSERT_EQ(again.wait_for(1, std::chrono::seconds(60)).size(), 1u) << second.err();
        // Twelve seconds is longer than the 9-second gap above, so a reload would have reported by
        // now.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        EXPECT_EQ(again.reports().size(), 1u);
        EXPECT_EQ(kivo::e2e::without_seatless_complaints(second.err()), "");
        second.terminate();
    }
}

TEST_F(RealWindow, ThePageShowsWorkspaceMediaFromTheEngine)
{
    auto reports = run_scenario("media", std::chrono::seconds(90));
    ASSERT_EQ(reports.size(), 1u) << program().err();
    const auto& report = reports[0];
    ASSERT_EQ(report["connection"]["ok"], true) << report.dump();
    // The connection token is 64 characters long.
    EXPECT_EQ(report["connection"]["tokenLength"], 64);
    EXPECT_EQ(report["connection"]["keys"],
        nlohmann::json({ "port", "token", "instanceId", "root", "syntheticOnly", "executionMode" }));
    EXPECT_EQ(report["image"]["loaded"], true) << report.dump();
    EXPECT_EQ(report["image"]["width"], 96);
    EXPECT_EQ(report["image"]["height"], 64);
    EXPECT_EQ(report["video"]["played"], true) << report.dump();
    EXPECT_EQ(report["markupVideoPlayed"], true) << report.dump();
    // The page still sees the address it gave.
    EXPECT_EQ(report["sourceAttribute"],
        "kivo-media://localhost/00000000000000000000000000000000000000000000000000000000000000b2");
    // The page was refused media for an address that has no item.
    EXPECT_EQ(report["missingRefused"], true);
    program().terminate();
}

TEST_F(RealWindow, ThePageReadsDiscardsAndSubmitsCrashReports)
{
    serve({ "commands" });
    {
        // A run that ends without its Exit event leaves its marker: the next start takes it for
        // an unclean exit.
        start(KIVO_E2E_PROGRAM);
        ASSERT_EQ(server().wait_for(1, std::chrono::seconds(60)).size(), 1u) << program().err();
        // A kill gives the program no chance to send its Exit event, so the marker stays behind.
        program().kill();
    }
    ReportServer second([](int) { return std::string("crash"); });
    // The page finds its report server through the home's name.
    auto env = session().environment();
    // The home folder is renamed to carry the second server's port.
    const auto home = session().root / ("home-" + std::to_string(second.port()));
    std::filesystem::rename(session().home, home);
    env["HOME"] = home.string();
    // The restart keeps the same root, so it sees the first run's leftover marker.
    Program restarted(KIVO_E2E_PROGRAM, {}, env, session().root);
    auto reports = second.wait_for(1, std::chrono::seconds(90));
    ASSERT_EQ(reports.size(), 1u) << restarted.err();
    const auto& report = reports[0];
    EXPECT_EQ(report["before"]["value"]["kind"], "unclean_exit") << report.dump();
    EXPECT_EQ(report["recorded"]["ok"], true) << report.dump();
    EXPECT_EQ(report["pending"]["value"]["kind"], "renderer_exception") << report.dump();
    // The fingerprint is 64 characters long.
    EXPECT_EQ(report["pending"]["value"]["fingerprint"].get<std::string>().size(), 64u);
    // The intake host of this build is a reserved name that never answers.
    EXPECT_EQ(report["submitted"]["ok"], false) << report.dump();
    EXPECT_FALSE(report["submitted"]["error"].get<std::string>().empty());
    EXPECT_EQ(report["refused"]["error"],
        "invalid args `report` for command `submit_crash_report`: command submit_crash_report missing required key "
        "report");
    EXPECT_EQ(report["kept"]["value"]["kind"], "renderer_exception");
    EXPECT_EQ(report["discarded"]["ok"], true);
    // Once discarded, no pending report remains.
    EXPECT_EQ(report["after"]["value"], nullptr);
    restarted.terminate();
}

TEST_F(RealWindow, APageWhoseWebProcessIsKilledRunsAgainInTheSameWindow)
{
    serve({ "ready" });
    start(KIVO_E2E_PROGRAM);
    const auto first = report();
    ASSERT_EQ(first["ready"]["ok"], true) << program().err();
    const auto processes = web_processes_of(program().pid());
    ASSERT_EQ(processes.size(), 1u) << program().err();
    // Wall-clock milliseconds since the epoch, subtracted below from the second page's loadedAt.
    const double killed_at
        = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);

    const auto pages = server().wait_for(2, std::chrono::seconds(20));
    ASSERT_EQ(pages.size(), 2u) << program().err();
    EXPECT_EQ(pages[1]["ready"]["ok"], true) << pages[1].dump();
    const double back_after = pages[1]["loadedAt"].get<double>() - killed_at;
    // The page must run again within 5 s of the kill.
    EXPECT_LT(back_after, 5000.0);
    std::cout << "the page ran again " << back_after << " ms after the kill\n";
    // The program itself survived the kill.
    EXPECT_FALSE(program().wait(std::chrono::milliseconds(0))) << program().err();
    // Still the hardware-rendered window, and nothing recorded for a single end.
    EXPECT_FALSE(std::filesystem::exists(session().marker()));
    EXPECT_FALSE(
        std::filesystem::exists(session().root / "config/com.orvetta.kivo/crash-reports/pending-crash-report.json"));
    const auto again = web_processes_of(program().pid());
    ASSERT_EQ(again.size(), 1u);
    // A new web process replaced the killed one.
    EXPECT_NE(again.front(), processes.front());
}

TEST_F(RealWindow, AWebProcessKilledThreeTimesIsRecordedAndTheWindowRendersInSoftware)
{
    serve({ "ready" });
    start(KIVO_E2E_PROGRAM);
    for (std::size_t kills = 0; kills < 3; ++kills) {
        // Waiting for kills + 1 reports before each kill makes every kill hit a page that has just
        // loaded.
        ASSERT_EQ(server().wait_for(kills + 1, std::chrono::seconds(20)).size(), kills + 1) << program().err();
        const auto processes = web_processes_of(program().pid());
        ASSERT_EQ(processes.size(), 1u) << program().err();
        ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
    }
    // The third end loads nothing again: the replacement window's page is the fourth, in software.
    const auto pages = server().wait_for(4, std::chrono::seconds(20));
    ASSERT_EQ(pages.size(), 4u) << program().err();
    EXPECT_EQ(pages[3]["ready"]["ok"], true) << pages[3].dump();
    EXPECT_EQ(read_text(session().marker()), "software-renderer-required\n");
    EXPECT_THAT(read_text(session().root / "config/com.orvetta.kivo/crash-reports/pending-crash-report.json"),
        HasSubstr("crashed reached the Kivo renderer recovery boundary"));
    // The program's error output names three ends within a minute.
    EXPECT_THAT(program().err(), HasSubstr("Kivo's page ended 3 times within a minute (crashed)"));
    // After three seconds the count is still four, so no fifth load followed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(server().reports().size(), 4u);
    EXPECT_FALSE(program().wait(std::chrono::milliseconds(0))) << program().err();
}
