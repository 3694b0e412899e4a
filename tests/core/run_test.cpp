/*
 * Tests start-up and the main run events of core::run through RunFixture. The areas are the
 * release updater endpoint diagnostic, updater configuration checks, flavour gates, the leftover
 * update-file sweep, and the order in which the window shell is assembled. They also cover the
 * creation, showing and placement of the main window, exit and restart during a recovery, and the
 * run's crash marker. The exit codes are fixed here: 101 when the context, the updater entry or
 * the application cannot be built, and 2 when the diagnostic finds endpoints that differ from the
 * stable list. Code 1 means the main window cannot be created.
 */
#include "run_fixture.h"

#include "context/flavours.h"
#include "platform/files.h"
#include "plugins/updater/updater_plugin.h"
#include "shell/renderer_boot.h"
#include "shell/update_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

using kivo::testing::RunFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Only this exact argument starts the diagnostic.
constexpr const char* kSwitch = "--kivo-release-updater-endpoint-smoke";

// The stable channel's endpoint list as compact JSON, the form the diagnostic must print.
std::string stable_json()
{
    return nlohmann::json(*kivo::shell::update_endpoints_for_channel("stable")).dump();
}

bool any_call_starts_with(const std::vector<std::string>& calls, const std::string& prefix)
{
    for (const auto& call : calls)
        if (call.starts_with(prefix))
            return true;
    return false;
}

} // namespace

// An adjust_context that throws makes context creation fail, giving one line on err, code 101, and
// no shell call recorded.
TEST(StartUp, AFailedContextCreationEndsWith101AfterOneLine)
{
    RunFixture fixture;
    fixture.adjust_context = [](kivo::context::AppContext&) { throw std::runtime_error("broken"); };
    EXPECT_EQ(fixture.start(), 101);
    EXPECT_EQ(fixture.err_lines().size(), 1u);
    EXPECT_THAT(fixture.err.str(), HasSubstr("context failed during its creation"));
    EXPECT_THAT(fixture.calls(), IsEmpty());
}

// The lab flavour refuses the diagnostic with one line. It prints nothing to out, builds no shell,
// and still ends with 0.
TEST(StartUp, TheLabFlavourRefusesEvenWithTheDiagnosticSwitch)
{
    RunFixture fixture;
    fixture.identifier = "com.orvetta.kivo.workspace-lab";
    fixture.arguments.push_back(kSwitch);
    EXPECT_EQ(fixture.start(), 0);
    EXPECT_EQ(fixture.out.str(), "");
    ASSERT_EQ(fixture.err_lines().size(), 1u);
    EXPECT_THAT(fixture.err_lines()[0], HasSubstr("lab flavour"));
    EXPECT_THAT(fixture.calls(), IsEmpty());
}

TEST(StartUp, TheDiagnosticPrintsTheStableListAsOneCompactLine)
{
    RunFixture fixture;
    fixture.arguments.push_back(kSwitch);
    EXPECT_EQ(fixture.start(), 0);
    EXPECT_EQ(fixture.out.str(), stable_json() + "\n");
    EXPECT_EQ(fixture.err.str(), "");
    EXPECT_THAT(fixture.calls(), IsEmpty());
}

// A change of case, a value suffix or a trailing space each stop the switch from matching, so the
// run goes on to Ready as a normal start.
TEST(StartUp, OnlyTheExactSwitchStartsTheDiagnostic)
{
    for (const std::string argument : { "--KIVO-release-updater-endpoint-smoke",
             "--kivo-release-updater-endpoint-smoke=1", "--kivo-release-updater-endpoint-smoke " }) {
        RunFixture fixture;
        fixture.arguments.push_back(argument);
        EXPECT_EQ(fixture.start(), 0) << argument;
        EXPECT_EQ(fixture.out.str(), "") << argument;
        EXPECT_THAT(fixture.calls(), Contains("event Ready")) << argument;
    }
}

// Each case changes the updater plugin entry before the diagnostic reads it. A readable list that
// differs from the stable one, by an extra entry or by order, is a contract mismatch with code 2.
// A list that cannot be read is a configuration fault with code 101, and its line also says the
// diagnostic needs a valid configuration.
TEST(StartUp, TheDiagnosticRefusesConfigurationsThatBreakTheContract)
{
    const auto stable = *kivo::shell::update_endpoints_for_channel("stable");
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change; // null change: remove the entry
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        { "a third endpoint", [&](nlohmann::json& u) { u["endpoints"].push_back("https://x.example/latest.json"); }, 2,
            "generated updater endpoints do not match the release contract" },
        { "swapped order",
            [&](nlohmann::json& u) {
                // The same two endpoints in reverse order, so the comparison must care about
                // order.
                u["endpoints"] = { stable[1], stable[0] };
            },
            2, "generated updater endpoints do not match the release contract" },
        { "a number",
            [&](nlohmann::json& u) {
                u["endpoints"] = { stable[0], 5 };
            },
            101, "updater endpoints must be strings" },
        { "not an array", [&](nlohmann::json& u) { u["endpoints"] = "x"; }, 101, "updater endpoints must be an array" },
        { "not an object", [&](nlohmann::json& u) { u = nlohmann::json::array(); }, 101,
            "updater plugin configuration must be an object" },
        { "missing", nullptr, 101, "updater plugin configuration is required" },
    };
    for (const auto& c : cases) {
        RunFixture fixture;
        fixture.arguments.push_back(kSwitch);
        fixture.adjust_context = [&](kivo::context::AppContext& context) {
            if (!c.change)
                context.config.plugins.erase("updater");
            else
                c.change(context.config.plugins.at("updater"));
        };
        EXPECT_EQ(fixture.start(), c.code) << c.name;
        EXPECT_EQ(fixture.out.str(), "") << c.name;
        ASSERT_EQ(fixture.err_lines().size(), 1u) << c.name;
        EXPECT_THAT(fixture.err_lines()[0], HasSubstr(c.line)) << c.name;
        if (c.code == 101) {
            EXPECT_THAT(fixture.err_lines()[0],
                HasSubstr("release updater endpoint diagnostics require valid generated configuration"))
                << c.name;
        }
    }
}

// Whatever the updater entry holds, whether an object with other endpoints or null, the updater
// plugin has the stable list once Ready is handled.
TEST(StartUp, UpdateRoutingWritesTheStableListOverTheUpdaterSettings)
{
    struct Case {
        const char* name;
        nlohmann::json updater;
    };
    for (const auto& c :
        std::vector<Case> { { "an object", { { "endpoints", { "https://old.example/x.json" } }, { "pubkey", "k" } } },
            { "null", nullptr } }) {
        RunFixture fixture;
        fixture.adjust_context
            = [&](kivo::context::AppContext& context) { context.config.plugins["updater"] = c.updater; };
        std::vector<std::string> endpoints;
        fixture.headless.after_ready = [&](kivo::window_shell::App& app) {
            auto* updater = dynamic_cast<kivo::window_shell::UpdaterPlugin*>(app.plugin("updater"));
            endpoints = updater->settings().endpoints;
            app.exit(0);
        };
        EXPECT_EQ(fixture.start(), 0) << c.name;
        EXPECT_EQ(endpoints, *kivo::shell::update_endpoints_for_channel("stable")) << c.name;
    }
}

// A number where the object belongs is fatal: code 101 and no shell built, while the previous test
// accepts null.
TEST(StartUp, AnUpdaterEntryOfAnotherKindIsAFatalFault)
{
    RunFixture fixture;
    fixture.adjust_context = [](kivo::context::AppContext& context) { context.config.plugins["updater"] = 7; };
    EXPECT_EQ(fixture.start(), 101);
    EXPECT_THAT(fixture.calls(), IsEmpty());
}

// Pointing TMPDIR at a missing folder leaves the sweep's scan incomplete. The start writes one
// line with the counts and still reaches Ready.
TEST(StartUp, AnIncompleteLeftoverSweepWritesOneLineAndGoesOn)
{
    RunFixture fixture;
    fixture.env.set("TMPDIR", (fixture.dir / "no-such-folder").string());
    EXPECT_EQ(fixture.start(), 0);
    EXPECT_THAT(fixture.err_lines(),
        Contains("Kivo update temporary-file cleanup was incomplete (failed: 0, scan complete: false)"));
    EXPECT_THAT(fixture.calls(), Contains("event Ready"));
}

TEST(StartUp, ACompleteSweepWritesNothing)
{
    RunFixture fixture;
    EXPECT_EQ(fixture.start(), 0);
    EXPECT_EQ(fixture.err.str(), "");
}

// The redesign candidate flavour needs the workspace root variable set, not empty, and different
// from HOME. Each refusal is the only line on err, no shell is built, and the code is still 0.
TEST(StartUp, TheRedesignCandidateGateRefusesWithItsCause)
{
    struct Case {
        const char* name;
        std::function<void(RunFixture&)> prepare;
        std::string line;
    };
    const std::vector<Case> cases = {
        { "no root", [](RunFixture&) {},
            "Redesign candidate requires its explicit private Workspace root; candidate was not started" },
        { "empty root", [](RunFixture& f) { f.env.set("KIVO_DESKTOP_WORKSPACE_ROOT", ""); },
            "Workspace Dev directory unavailable; candidate was not started" },
        { "root equal to the home",
            [](RunFixture& f) {
                // Both variables get the same canonical path, so the root is the home itself.
                auto home = kivo::platform::canonical_path(f.dir / "home");
                f.env.set("HOME", home->string());
                f.env.set("KIVO_DESKTOP_WORKSPACE_ROOT", home->string());
            },
            "Redesign candidate must use its own temporary Workspace Home; candidate was not started" },
    };
    for (const auto& c : cases) {
        RunFixture fixture;
        fixture.identifier = "com.orvetta.kivo.redesign-candidate";
        c.prepare(fixture);
        EXPECT_EQ(fixture.start(), 0) << c.name;
        EXPECT_THAT(fixture.err_lines(), ElementsAre(c.line)) << c.name;
        EXPECT_THAT(fixture.calls(), IsEmpty()) << c.name;
    }
}

// An empty root would make the redesign candidate refuse, but with it these two flavours start
// normally and write nothing to err.
TEST(StartUp, TheGateNeverRunsInOtherFlavours)
{
    for (const std::string identifier : { "com.orvetta.kivo", "com.orvetta.kivo.workspace-v1-candidate" }) {
        RunFixture fixture;
        fixture.identifier = identifier;
        fixture.env.set("KIVO_DESKTOP_WORKSPACE_ROOT", "");
        EXPECT_EQ(fixture.start(), 0) << identifier;
        EXPECT_EQ(fixture.err.str(), "") << identifier;
        EXPECT_THAT(fixture.calls(), Contains("event Ready")) << identifier;
    }
}

// A build failure injected into the backend is fatal with 101, and the message names its cause.
TEST(StartUp, AnApplicationThatCannotBeBuiltIsAFatalFault)
{
    RunFixture fixture;
    fixture.headless.failures["build"] = "no display";
    EXPECT_EQ(fixture.start(), 101);
    EXPECT_THAT(fixture.err.str(), HasSubstr("building the application failed: no display"));
}

// The assembly log must list the media scheme, two states, five plugins, then setup and the invoke
// handler, in exactly this order.
TEST(StartUp, AssemblesTheWindowShellInItsOrder)
{
    RunFixture fixture;
    ASSERT_EQ(fixture.start(), 0);
    EXPECT_THAT(fixture.recorder->assembly_log(),
        ElementsAre("scheme kivo-media", "state OwnedPanels", "state RendererBootState", "plugin opener",
            "plugin dialog", "plugin notification", "plugin updater", "plugin window-state", "setup",
            "invoke_handler"));
}

// The recorded calls must start with these lines in this order. The minimum size and the new
// position are only checked for presence. One watchdog body is captured in hardware mode.
TEST(RunEvents, ReadyCreatesShowsAndPlacesTheMainWindowAndStartsTheWatchdog)
{
    RunFixture fixture;
    fixture.headless.initial_position = { 3000, 100 }; // off-screen: placement must move it
    ASSERT_EQ(fixture.start(), 0);
    const auto calls = fixture.calls();
    std::vector<std::string> expected_prefix = {
        "setup",
        "event Ready",
        "build_window main url=kivo://localhost/index.html title=Kivo size=1100x760 min=720x480 renderer=hardware",
        "main show",
        "main outer_position",
        "main outer_size",
        "main available_monitors",
        "main primary_monitor",
        "main scale_factor",
        "main current_monitor",
    };
    // Only the prefix is compared line by line.
    ASSERT_GE(calls.size(), expected_prefix.size());
    for (std::size_t i = 0; i < expected_prefix.size(); ++i)
        EXPECT_EQ(calls[i], expected_prefix[i]) << i;
    EXPECT_THAT(calls, Contains("main set_min_size 720x480"));
    EXPECT_THAT(calls, Contains("main set_outer_position 410,140"));
    EXPECT_EQ(fixture.watchdogs.size(), 1u);
    EXPECT_EQ(fixture.err.str(), "");
}

// Any marker content counts, here one byte. The window is built with software rendering, its own
// data folder and extra browser arguments, and no watchdog is handed over.
TEST(RunEvents, ASoftwareMarkerStartsInSoftwareModeWithoutAWatchdog)
{
    RunFixture fixture;
    fixture.dir.write("data/com.orvetta.kivo/webview2-software-1.2.1.flag", "x");
    ASSERT_EQ(fixture.start(), 0);
    const auto data = (fixture.dir / "data/com.orvetta.kivo/webview2-software-renderer").string();
    EXPECT_THAT(fixture.calls(),
        Contains("build_window main url=kivo://localhost/index.html title=Kivo size=1100x760 min=720x480 "
                 "renderer=software data="
            + data + " args=--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu"));
    EXPECT_THAT(fixture.calls(), Contains("main show"));
    EXPECT_TRUE(fixture.watchdogs.empty());
}

// When the window cannot be built, one line is written, nothing is recorded for main, no watchdog
// starts, and the run ends with 1.
TEST(RunEvents, AWindowThatCannotBeCreatedIsReportedAndEndsTheRunWithStatusOne)
{
    RunFixture fixture;
    fixture.headless.failures["build_window"] = "no native window";
    ASSERT_EQ(fixture.start(), 1);
    EXPECT_THAT(
        fixture.err_lines(), ElementsAre("main window startup creation failed: create main window: no native window"));
    EXPECT_FALSE(any_call_starts_with(fixture.calls(), "main "));
    EXPECT_TRUE(fixture.watchdogs.empty());
}

// A show failure skips placement recovery, but the watchdog still starts and the run ends with 0.
TEST(RunEvents, AWindowThatCannotBeShownIsReportedAndTheWatchdogStillStarts)
{
    RunFixture fixture;
    fixture.headless.failures["show"] = "hidden for good";
    ASSERT_EQ(fixture.start(), 0);
    EXPECT_THAT(fixture.err_lines(), ElementsAre("main window startup visibility failed: hidden for good"));
    EXPECT_THAT(fixture.calls(), Not(Contains("main available_monitors"))); // no placement recovery
    EXPECT_EQ(fixture.watchdogs.size(), 1u);
}

// A placement failure gets its own line, and the watchdog still starts.
TEST(RunEvents, AFailedPlacementIsReportedAndTheWatchdogStillStarts)
{
    RunFixture fixture;
    fixture.headless.failures["available_monitors"] = "no monitors today";
    ASSERT_EQ(fixture.start(), 0);
    EXPECT_THAT(fixture.err_lines(), ElementsAre("main window visibility recovery failed: no monitors today"));
    EXPECT_EQ(fixture.watchdogs.size(), 1u);
}

// The first exit, made while recovering is set, is recorded as prevented and does not end the run.
// The queued step then clears the flag and exits with 4, which becomes the run's code.
TEST(RunEvents, ExitIsRefusedOnlyWhileARecoveryRuns)
{
    RunFixture fixture;
    fixture.headless.after_ready = [](kivo::window_shell::App& app) {
        app.state<kivo::shell::RendererBootState>().recovering.store(true);
        app.exit(0);
        app.run_on_main_thread([&app] {
            app.state<kivo::shell::RendererBootState>().recovering.store(false);
            app.exit(4);
        });
    };
    EXPECT_EQ(fixture.start(), 4);
    EXPECT_THAT(fixture.calls(), Contains("exit prevented"));
}

// The recovery flag does not hold back a restart, and no prevented exit is recorded.
TEST(RunEvents, ARestartGoesAheadEvenDuringARecovery)
{
    RunFixture fixture;
    fixture.headless.after_ready = [](kivo::window_shell::App& app) {
        app.state<kivo::shell::RendererBootState>().recovering.store(true);
        app.restart();
    };
    EXPECT_EQ(fixture.start(), 0);
    EXPECT_THAT(fixture.calls(), Contains("restart"));
    EXPECT_THAT(fixture.calls(), Not(Contains("exit prevented")));
    // The restart path is no clean exit of the handler's: this run's crash marker stays.
    EXPECT_TRUE(std::filesystem::exists(
        fixture.dir / ("config/com.orvetta.kivo/crash-reports/desktop-run-" + std::to_string(::getpid()) + ".active")));
}

// The isolated candidate flag is read after Ready. It is set for the v1 candidate whenever the
// root variable is present, even when empty. It is not set when the variable is absent or the
// flavour is the default one.
TEST(SetupHook, StoresWhetherThisProcessIsAnIsolatedCandidate)
{
    struct Case {
        std::string identifier;
        std::optional<std::string> root;
        bool isolated;
    };
    const std::vector<Case> cases = {
        { "com.orvetta.kivo.workspace-v1-candidate", "", true },
        { "com.orvetta.kivo.workspace-v1-candidate", std::nullopt, false },
        { "com.orvetta.kivo", "/somewhere", false },
    };
    for (const auto& c : cases) {
        RunFixture fixture;
        fixture.identifier = c.identifier;
        if (c.root)
            fixture.env.set("KIVO_DESKTOP_WORKSPACE_ROOT", *c.root);
        // seen starts opposite to the expected value, so a check that never ran cannot pass by
        // accident.
        bool seen = !c.isolated;
        fixture.headless.after_ready = [&](kivo::window_shell::App& app) {
            seen = kivo::context::isolated_candidate_flag();
            app.exit(0);
        };
        ASSERT_EQ(fixture.start(), 0);
        EXPECT_EQ(seen, c.isolated) << c.identifier;
    }
}

TEST(RunEvents, PlacementPlansTheOuterFrameAndSetsTheContentSize)
{
    // The shell applies a set size to the content area: the frame comes on top of the plan.
    RunFixture fixture;
    fixture.headless.monitors = { kivo::window_shell::Monitor { "small", { 0, 0 }, { 1366, 728 }, 1.0 } };
    fixture.headless.frame = { 8, 32 };
    fixture.headless.initial_position = { 0, 0 };
    kivo::window_shell::PhysicalSize outer_after;
    fixture.headless.after_ready = [&](kivo::window_shell::App& app) {
        outer_after = *app.get_window("main")->outer_size();
        app.exit(0);
    };
    ASSERT_EQ(fixture.start(), 0);
    // 1108 by 792 outer is too tall: the plan is the default bounded by the area, centred by it.
    EXPECT_THAT(fixture.calls(), Contains("main set_size 1100x728"));
    EXPECT_THAT(fixture.calls(), Contains("main set_outer_position 133,0"));
    EXPECT_EQ(outer_after, (kivo::window_shell::PhysicalSize { 1108, 760 }));
}

// A file at the crash-reports path stops crash tracking from starting. The start writes exactly
// one line about it and still shows the main window.
TEST(SetupHook, ACrashTrackingFailureIsOneLineAndTheWindowStillOpens)
{
    RunFixture fixture;
    // A file where the crash storage folder belongs.
    fixture.dir.write("config/com.orvetta.kivo/crash-reports", "not a folder");
    ASSERT_EQ(fixture.start(), 0);
    const auto lines = fixture.err_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Kivo crash tracking could not start: "));
    EXPECT_THAT(fixture.calls(), Contains("main show"));
}

// The crash marker exists while the run is live, and after exit(0) the crash-reports folder is
// left empty.
TEST(RunEvents, ARunThatEndsCleanlyRetiresItsCrashMarker)
{
    RunFixture fixture;
    bool armed = false;
    fixture.headless.after_ready = [&](kivo::window_shell::App& app) {
        armed = std::filesystem::exists(fixture.dir
            / ("config/com.orvetta.kivo/crash-reports/desktop-run-" + std::to_string(::getpid()) + ".active"));
        app.exit(0);
    };
    ASSERT_EQ(fixture.start(), 0);
    EXPECT_TRUE(armed);
    EXPECT_TRUE(std::filesystem::is_empty(fixture.dir / "config/com.orvetta.kivo/crash-reports"));
}
