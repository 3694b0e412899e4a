/*
 * Tests the renderer boot watchdog and the recovery after web processes end, using the headless
 * backend. The program hands its watchdog bodies to RunFixture's thread starter. Tests capture
 * them and run them on a test thread after Ready, with both timings cut short. The recorder's
 * lines then show whether the main window was destroyed and rebuilt with software rendering. Other
 * tests check the marker file that makes later starts begin in software mode, and the counting
 * that turns three web process ends within a minute into a renderer swap or the end of the run.
 */
#include "run_fixture.h"

#include "shell/renderer_boot.h"
#include "shell/web_process_recovery.h"
#include "window_shell/app_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

using kivo::testing::RunFixture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Text that appears in a recorded build_window line when the window uses software rendering; saw()
// looks for it as a substring.
const char* kSoftwareWindow = "renderer=software";

// True when any recorded line contains part anywhere in it, not only at its start.
bool saw(const std::vector<std::string>& calls, const std::string& part)
{
    for (const auto& call : calls)
        if (call.find(part) != std::string::npos)
            return true;
    return false;
}

// The software-renderer marker under the fixture's data folder; tests create it, inspect it, or
// copy it into another fixture.
std::filesystem::path marker(const RunFixture& fixture)
{
    return fixture.dir / "data/com.orvetta.kivo/webview2-software-1.2.1.flag";
}

// Runs the captured watchdog on a thread of its own once Ready is handled; `busy` runs on the
// main thread right after it started (a long synchronous command, say). Exits after the
// watchdog's steps ran.
int run_watchdog(RunFixture& fixture, std::function<void(kivo::window_shell::App&)> busy = {})
{
    // A zero boot deadline and a 50 ms pause make the watchdog act and recover without a long
    // wait.
    fixture.watchdog_timings.boot_deadline = std::chrono::milliseconds(0);
    fixture.watchdog_timings.recovery_pause = std::chrono::milliseconds(50);
    // Runs on the main thread once Ready is handled, and by then exactly one watchdog body must
    // have been captured.
    fixture.headless.after_ready = [&fixture, busy](kivo::window_shell::App& app) {
        EXPECT_EQ(fixture.watchdogs.size(), 1u);
        auto body = fixture.watchdogs.front();
        // Through a handle, as the program's threads go: the last step releases it, which waits
        // until this thread has left the application alone.
        auto handle = std::make_shared<kivo::window_shell::AppHandle>(app);
        // The watchdog runs on a detached thread while the main thread goes on, so the steps it
        // queues to the main thread wait behind busy.
        std::thread([body, handle] {
            body();
            // Queued after anything the watchdog queued, so its steps run first.
            (void)handle->run_on_main_thread([handle](kivo::window_shell::App& app) {
                // The second hop puts release and exit behind anything queued while the first hop
                // ran, so the run ends only after the watchdog's work.
                app.run_on_main_thread([handle, &app] {
                    handle->release();
                    app.exit(0);
                });
            });
        }).detach();
        // busy blocks the main thread right after the watchdog thread started, which delays every
        // step the watchdog queues there.
        if (busy)
            busy(app);
    };
    // Returns the run's exit code: 0 from the final exit(0), or another code if the recovery ended
    // the run first.
    return fixture.start();
}

} // namespace

// With no ready report, the main window is destroyed and rebuilt with software rendering. An exit
// while the last window is gone is recorded as prevented, and err stays empty.
TEST(RendererBoot, AStalledPageLosesItsWindowToASoftwareRendererOne)
{
    RunFixture fixture;
    EXPECT_EQ(run_watchdog(fixture), 0);
    const auto calls = fixture.calls();
    EXPECT_THAT(calls, Contains("main destroy"));
    EXPECT_THAT(calls, Contains("exit prevented")); // the last window went while recovering
    EXPECT_TRUE(saw(calls, kSoftwareWindow));
    EXPECT_EQ(fixture.err.str(), "");
}

// The main thread is busy six times the recovery pause (300 ms against 50 ms), yet the destroy and
// the software window must both still appear.
TEST(RendererBoot, TheReplacementFollowsTheDestroyWhenTheMainThreadIsLate)
{
    RunFixture fixture;
    // The main thread is busy far longer than the recovery pause when the watchdog looks.
    EXPECT_EQ(run_watchdog(fixture,
                  [](kivo::window_shell::App&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }),
        0);
    const auto calls = fixture.calls();
    EXPECT_THAT(calls, Contains("main destroy"));
    EXPECT_TRUE(saw(calls, kSoftwareWindow));
}

// busy sleeps and then reports ready on the main thread before the watchdog's queued main-thread
// step can run. The watchdog must therefore find the page ready: no destroy, no software window
// and no marker.
TEST(RendererBoot, APageThatReportsReadyBeforeTheMainThreadStepKeepsItsWindow)
{
    RunFixture fixture;
    EXPECT_EQ(run_watchdog(fixture,
                  [](kivo::window_shell::App& app) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      (void)kivo::shell::renderer_ready(app, app.state<kivo::shell::RendererBootState>());
                  }),
        0);
    EXPECT_THAT(fixture.calls(), Not(Contains("main destroy")));
    EXPECT_FALSE(saw(fixture.calls(), kSoftwareWindow));
    EXPECT_FALSE(std::filesystem::exists(marker(fixture)));
}

// Resolving the local data folder is made to fail, and the expected line shows this happens while
// resolving the renderer cache. A failed fallback ends the run with code 1.
TEST(RendererBoot, AFailedFallbackEndsTheProcessWithCodeOne)
{
    RunFixture fixture;
    fixture.headless.failures["app_local_data_dir"] = "no local data folder";
    EXPECT_EQ(run_watchdog(fixture), 1);
    EXPECT_THAT(fixture.err_lines(),
        Contains("Windows software renderer fallback failed: resolve Kivo renderer cache: no local data folder"));
}

// When the stalled window cannot be destroyed, the recovery stops with one error line and never
// builds the software window. The run still ends with 0 from the final exit.
TEST(RendererBoot, AWindowThatCannotBeClosedEndsTheRecovery)
{
    RunFixture fixture;
    fixture.headless.failures["destroy"] = "stuck";
    EXPECT_EQ(run_watchdog(fixture), 0);
    EXPECT_THAT(fixture.err_lines(), Contains("Windows renderer recovery could not close the stalled window: stuck"));
    EXPECT_FALSE(saw(fixture.calls(), kSoftwareWindow));
}

// This test keeps its own watchdog hand-off instead of using run_watchdog. Two hops onto the main
// thread put both ready calls behind the window replacement. Each call must answer null. The
// marker must hold one single line, which shows the second ready did not add to it.
TEST(RendererBoot, ReadyInSoftwareModeLeavesTheMarkerOnceAndTheNextStartUsesIt)
{
    // A start whose watchdog replaced the window: the software page reports ready twice.
    RunFixture recovering;
    recovering.watchdog_timings.boot_deadline = std::chrono::milliseconds(0);
    recovering.watchdog_timings.recovery_pause = std::chrono::milliseconds(10);
    std::vector<kivo::window_shell::headless::CallAnswer> ready_answers;
    recovering.headless.after_ready = [&](kivo::window_shell::App& app) {
        auto body = recovering.watchdogs.front();
        std::thread([&, body] {
            body();
            app.run_on_main_thread([&] {
                app.run_on_main_thread([&] {
                    // Collects each answer and exits after the second, so the run ends only once
                    // both calls were answered.
                    auto answer = [&](kivo::window_shell::headless::CallAnswer a) {
                        ready_answers.push_back(a);
                        if (ready_answers.size() == 2)
                            app.exit(0);
                    };
                    kivo::window_shell::headless::simulate_call(app, { .command = "renderer_ready" }, answer);
                    kivo::window_shell::headless::simulate_call(app, { .command = "renderer_ready" }, answer);
                });
            });
        }).detach();
    };
    ASSERT_EQ(recovering.start(), 0);
    ASSERT_EQ(ready_answers.size(), 2u);
    for (const auto& answer : ready_answers) {
        EXPECT_TRUE(answer.ok) << answer.error;
        EXPECT_TRUE(answer.value.is_null());
    }
    EXPECT_EQ(kivo::testing::read_file(marker(recovering)), "software-renderer-required\n");

    // The next start of the same version begins in software mode and starts no watchdog.
    RunFixture next;
    // The next fixture has a separate temporary home, so the marker is copied into its data folder
    // by hand.
    next.dir.write("data/com.orvetta.kivo/webview2-software-1.2.1.flag", kivo::testing::read_file(marker(recovering)));
    ASSERT_EQ(next.start(), 0);
    EXPECT_TRUE(saw(next.calls(), kSoftwareWindow));
    // A start in software mode hands no watchdog body to the thread starter.
    EXPECT_TRUE(next.watchdogs.empty());
}

// In a run in hardware mode, renderer_ready answers ok and leaves no marker.
TEST(RendererBoot, ReadyInHardwareModeWritesNothing)
{
    RunFixture fixture;
    auto answers = fixture.call_in_order({ { .command = "renderer_ready" } });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_FALSE(std::filesystem::exists(marker(fixture)));
}

// Each case makes the marker path something different and checks only whether the start picks
// software mode. A file of 64 bytes, or an empty one, counts. A file of 65 bytes, a folder, or a
// symlink to a file does not.
TEST(RendererBoot, TheMarkerIsJudgedByItsMetadataAlone)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool software;
    };
    const std::vector<Case> cases = {
        { "64 bytes", [](const auto& p) { std::ofstream(p) << std::string(64, 'x'); }, true },
        { "65 bytes", [](const auto& p) { std::ofstream(p) << std::string(65, 'x'); }, false },
        { "empty", [](const auto& p) { std::ofstream { p }; }, true },
        { "a folder", [](const auto& p) { std::filesystem::create_directory(p); }, false },
        { "a link to a file",
            [](const auto& p) {
                // The link's target is a real one-byte file, so the only thing that can make this
                // case fail is the link itself.
                std::ofstream(p.string() + ".target") << "x";
                std::filesystem::create_symlink(p.string() + ".target", p);
            },
            false },
    };
    for (const auto& c : cases) {
        RunFixture fixture;
        // A new fixture has no data folder yet, so it is made before the marker.
        std::filesystem::create_directories(marker(fixture).parent_path());
        c.make(marker(fixture));
        ASSERT_EQ(fixture.start(), 0) << c.name;
        EXPECT_EQ(saw(fixture.calls(), kSoftwareWindow), c.software) << c.name;
    }
}

namespace {

using kivo::window_shell::WebProcessEnd;

// Reads the pending crash report; a missing file gives an empty string, because the stream fails
// and the iterator range is empty.
std::string pending_report(const RunFixture& fixture)
{
    std::ifstream in(fixture.dir / "config/com.orvetta.kivo/crash-reports/pending-crash-report.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts lines that equal line in full, unlike saw, which matches substrings.
long count_of(const std::vector<std::string>& calls, const std::string& line)
{
    return std::count(calls.begin(), calls.end(), line);
}

// Ends the web process of window `label` once for each reason after Ready, then exits after the
// work those ends queued.
int end_web_processes(RunFixture& fixture, std::vector<WebProcessEnd> ends, std::string label = "main")
{
    // All the ends are simulated inside one after_ready call, so they come close together, well
    // inside one minute. The exit is queued behind the work they queued.
    fixture.headless.after_ready = [ends, label](kivo::window_shell::App& app) {
        for (const auto end : ends)
            kivo::window_shell::headless::simulate_web_process_end(app, label, end);
        app.run_on_main_thread([&app] { app.exit(0); });
    };
    return fixture.start();
}

} // namespace

// Two crashes reload the page twice and leave no report. A third end of any kind, here the memory
// limit, replaces the window with a software one instead of a third reload. It also writes a
// pending report that names that reason.
TEST(WebProcessEnd, ThePageLoadsAgainTwiceAndTheThirdEndWithinAMinuteSwapsTheRenderer)
{
    RunFixture fixture;
    EXPECT_EQ(end_web_processes(fixture, { WebProcessEnd::Crashed, WebProcessEnd::Crashed }), 0);
    EXPECT_EQ(count_of(fixture.calls(), "main reload_front_end"), 2);
    EXPECT_THAT(fixture.calls(), Not(Contains("main destroy")));
    EXPECT_EQ(pending_report(fixture), "");
    EXPECT_EQ(fixture.err.str(), "");

    RunFixture third;
    EXPECT_EQ(end_web_processes(
                  third, { WebProcessEnd::Crashed, WebProcessEnd::Crashed, WebProcessEnd::ExceededMemoryLimit }),
        0);
    const auto calls = third.calls();
    EXPECT_EQ(count_of(calls, "main reload_front_end"), 2); // no third reload
    EXPECT_THAT(calls, Contains("main destroy"));
    EXPECT_THAT(calls, Contains("exit prevented")); // the last window went while recovering
    EXPECT_TRUE(saw(calls, kSoftwareWindow));
    EXPECT_THAT(pending_report(third), HasSubstr("exceeded-memory-limit reached the Kivo renderer recovery boundary"));
    EXPECT_THAT(third.err_lines(),
        Contains("Kivo's page ended 3 times within a minute (exceeded-memory-limit); it starts again with software "
                 "rendering"));
}

// With the marker present the run starts in software mode. There the third end ends the run with 1
// after two reloads, and the window is not destroyed.
TEST(WebProcessEnd, ASoftwareRenderedPageThatEndsThreeTimesEndsTheRunWithCodeOne)
{
    RunFixture fixture;
    std::filesystem::create_directories(marker(fixture).parent_path());
    std::ofstream(marker(fixture)) << "software-renderer-required\n";
    EXPECT_EQ(end_web_processes(
                  fixture, { WebProcessEnd::TerminatedByApi, WebProcessEnd::Crashed, WebProcessEnd::TerminatedByApi }),
        1);
    EXPECT_EQ(count_of(fixture.calls(), "main reload_front_end"), 2);
    EXPECT_THAT(fixture.calls(), Not(Contains("main destroy")));
    EXPECT_THAT(pending_report(fixture), HasSubstr("terminated-by-api reached"));
    EXPECT_THAT(fixture.err_lines(),
        Contains(
            "Kivo's page ended 3 times within a minute with software rendering (terminated-by-api); the run ends"));
}

// An end in a window other than main reloads nothing. So does an end of main while the recovering
// flag is set, though the event itself is still recorded.
TEST(WebProcessEnd, AnotherWindowsEndOrOneDuringARecoveryReloadsNothing)
{
    RunFixture fixture;
    EXPECT_EQ(end_web_processes(fixture, { WebProcessEnd::Crashed }, "extension"), 0);
    EXPECT_FALSE(saw(fixture.calls(), "reload_front_end"));

    // The watchdog is swapping the window: the replacement brings a web process of its own.
    RunFixture swapping;
    swapping.headless.after_ready = [](kivo::window_shell::App& app) {
        // The flag is set only around the simulated end, so only that end sees a recovery in
        // progress.
        app.state<kivo::shell::RendererBootState>().recovering.store(true);
        kivo::window_shell::headless::simulate_web_process_end(app, "main", WebProcessEnd::Crashed);
        app.state<kivo::shell::RendererBootState>().recovering.store(false);
        app.exit(0);
    };
    EXPECT_EQ(swapping.start(), 0);
    EXPECT_THAT(swapping.calls(), Contains("event WebProcessEnded"));
    EXPECT_FALSE(saw(swapping.calls(), "reload_front_end"));
}

// Calls web_process_ends_too_often directly with chosen times after a zero time point. An end is a
// failure when it is the third within less than a minute. At exactly 60 s the first end no longer
// counts. After a failure the count starts over, so in the last case the sixth end is the next
// failure.
TEST(WebProcessEnd, OnlyThreeEndsWithinOneMinuteCountAsAFailure)
{
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point {};
    const struct {
        std::vector<std::chrono::seconds> ends;
        std::vector<bool> failures;
    } cases[] = {
        { { 0s, 1s, 2s }, { false, false, true } },
        { { 0s, 30s, 60s }, { false, false, false } }, // the first is a minute old at the third
        { { 0s, 30s, 59s }, { false, false, true } },
        // A failure starts the count over.
        { { 0s, 1s, 2s, 3s, 4s, 5s }, { false, false, true, false, false, true } },
    };
    for (const auto& c : cases) {
        kivo::shell::WebProcessEnds ends;
        std::vector<bool> failures;
        for (const auto at : c.ends)
            failures.push_back(kivo::shell::web_process_ends_too_often(ends, start + at));
        EXPECT_EQ(failures, c.failures) << c.ends.size() << " ends, the last at " << c.ends.back().count() << " s";
    }
}
