/*
 * Starts built variants of the program as plain child processes without a display and checks the
 * exit code, standard output and standard error of each run that ends on its own. start gives
 * every run a fresh temporary folder with its own home, temp and XDG folders, removes DISPLAY,
 * applies the test's extra variables last and waits up to 30 seconds. A run that does not end in
 * that time is recorded with code -1. Tests either compare whole outputs or count newlines to
 * require exactly one message line.
 */
#include "program.h"
#include "shell/update_channels.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

using kivo::e2e::Program;
using ::testing::HasSubstr;

namespace {

// Exit code and captured text of one run; code stays -1 when the run did not end within the
// deadline.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

Outcome start(const char* program, std::vector<std::string> arguments, std::map<std::string, std::string> extra = {})
{
    kivo::testing::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    auto env = kivo::e2e::base_environment();
    env.erase("DISPLAY"); // every outcome here ends before a window could exist
    env["HOME"] = (dir / "home").string();
    env["TMPDIR"] = (dir / "tmp").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    // Applied after the defaults so a test can override any of them, including HOME or an XDG
    // folder.
    for (auto& [name, value] : extra)
        env[name] = value;
    // Program writes stdout.txt and stderr.txt into dir; they are read back below, before dir is
    // removed when start returns.
    Program run(program, std::move(arguments), env, dir.path());
    Outcome outcome;
    // wait yields nothing on timeout, giving -1; a program still running is then ended by
    // Program's destructor when run goes out of scope.
    outcome.code = run.wait(std::chrono::seconds(30)).value_or(-1);
    outcome.out = run.out();
    outcome.err = run.err();
    return outcome;
}

std::size_t lines(const std::string& text)
{
    // Counts newline characters, so one complete line gives 1 and text without a trailing newline
    // gives 0.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

constexpr const char* kSwitch = "--kivo-release-updater-endpoint-smoke";

} // namespace

TEST(ProgramOutcomes, TheReleaseDiagnosticPrintsTheStableListAndEndsWithZero)
{
    // The switch comes second, after an unrelated argument, so the program must find it anywhere
    // in its arguments.
    auto outcome = start(KIVO_RELEASE_PROGRAM, { "--other", kSwitch });
    EXPECT_EQ(outcome.code, 0);
    // Standard output must be exactly the JSON dump of the stable channel's endpoint list followed
    // by one newline.
    EXPECT_EQ(outcome.out, nlohmann::json(*kivo::shell::update_endpoints_for_channel("stable")).dump() + "\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(ProgramOutcomes, TheLabFlavourRefusesToStart)
{
    // The refusal is expected both with no arguments and with the diagnostic switch, each time
    // with exit code 0 and a single line on standard error.
    for (const auto& arguments : std::vector<std::vector<std::string>> { {}, { kSwitch } }) {
        auto outcome = start(KIVO_LAB_PROGRAM, arguments);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(lines(outcome.err), 1u);
        EXPECT_THAT(outcome.err, HasSubstr("lab flavour"));
    }
}

TEST(ProgramOutcomes, TheRedesignCandidateRefusesWithoutItsIsolatedSetUp)
{
    auto outcome = start(KIVO_REDESIGN_PROGRAM, {});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(
        outcome.err, "Redesign candidate requires its explicit private Workspace root; candidate was not started\n");

    // Giving a workspace root of "/" gets past the first refusal but must meet the second one.
    auto at_home = start(KIVO_REDESIGN_PROGRAM, {}, { { "KIVO_DESKTOP_WORKSPACE_ROOT", "/" } });
    EXPECT_EQ(at_home.code, 0);
    EXPECT_EQ(at_home.err, "Redesign candidate must use its own temporary Workspace Home; candidate was not started\n");
}

TEST(ProgramOutcomes, ADiagnosticAgainstAChangedContractEndsWithTwo)
{
    auto outcome = start(KIVO_SWAPPED_PROGRAM, { kSwitch });
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "generated updater endpoints do not match the release contract\n");
}

TEST(ProgramOutcomes, ADiagnosticOverMalformedSettingsIsAFatalFault)
{
    auto outcome = start(KIVO_NUMBER_PROGRAM, { kSwitch });
    EXPECT_EQ(outcome.code, 101);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, HasSubstr("release updater endpoint diagnostics require valid generated configuration"));
    EXPECT_THAT(outcome.err, HasSubstr("updater endpoints must be strings"));
}

TEST(ProgramOutcomes, AContextThatFailsToBuildEndsWith101)
{
    auto outcome = start(KIVO_BROKEN_PROGRAM, {});
    EXPECT_EQ(outcome.code, 101);
    EXPECT_EQ(lines(outcome.err), 1u);
    EXPECT_THAT(outcome.err, HasSubstr("context failed during its creation"));
}

TEST(ProgramOutcomes, WithoutADisplayTheApplicationCannotBeBuilt)
{
    auto outcome = start(KIVO_RELEASE_PROGRAM, {});
    EXPECT_EQ(outcome.code, 101);
    EXPECT_THAT(outcome.err, HasSubstr("building the application failed"));
}
