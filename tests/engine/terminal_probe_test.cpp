/*
 * Tests the terminal probe, which finds the kivo executable a user's terminal would run. The first
 * tests cover pure rules: the exact shell allowlist, taking PATH from the first marker line of
 * login-shell output, picking a version from the first eight lines of output, JSON serialization,
 * and which files count as candidates. The later tests run probe_terminal_cli inside a ProbeHome.
 * It runs SHELL as a login shell with a temporary HOME and takes its PATH when the marker line
 * comes back. Otherwise it falls back to the given PATH with pathSource desktopEnvironment, then
 * runs the found tool for its version and says whether it is the installed file. Process tests pin
 * the deadline, the killing of leftover jobs, output capping, and that awaited probes take no
 * runtime thread.
 */
#include "engine/terminal_probe.h"

#include "commands/runtime.h"
#include "platform/process.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <csignal>
#include <ctime>

namespace fs = std::filesystem;
using namespace kivo::engine;
using kivo::testing::TempDir;

TEST(TerminalProbeRules, AcceptOnlyTheFiveListedShellsByteForByte)
{
    // Only exact bytes match: no trimming, case folding or path normalization, so "//bin/bash" is
    // refused.
    for (const std::string_view shell : { "/bin/sh", "/bin/zsh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/bash" })
        EXPECT_TRUE(is_probed_login_shell(shell)) << shell;
    for (const std::string_view shell : { "", "/bin/bash ", "/BIN/BASH", "C:\\Windows\\bash.exe", "bash",
             "/usr/local/bin/bash", "/bin/fish", "//bin/bash" })
        EXPECT_FALSE(is_probed_login_shell(shell)) << shell;
}

TEST(TerminalProbeRules, TakeTheSearchPathFromTheFirstMarkerLine)
{
    struct Case {
        std::string output;
        std::optional<std::string> path;
    };
    // A marker counts only at the start of a line, and the first such line decides: an empty path
    // there gives nothing and does not fall through to a later marker. Trailing CR is dropped, a
    // last line without a newline still counts, and a byte that is not valid UTF-8 anywhere voids
    // the answer.
    const Case cases[] = {
        { "\n__KIVO_TERMINAL_PATH__/a:/b\n", "/a:/b" },
        { "Welcome back\nshort\n\n__KIVO_TERMINAL_PATH__/x\n__KIVO_TERMINAL_PATH__/y\n", "/x" },
        { "\r\n__KIVO_TERMINAL_PATH__/a:/b\r\n", "/a:/b" },
        { "__KIVO_TERMINAL_PATH__/last line without end", "/last line without end" },
        { "say __KIVO_TERMINAL_PATH__/a\n", std::nullopt },
        { "\n__KIVO_TERMINAL_PATH__\n__KIVO_TERMINAL_PATH__/later\n", std::nullopt },
        { "\n__KIVO_TERMINAL_PATH__\r\n", std::nullopt },
        { "__KIVO_TERMINAL_PATH_/a\n", std::nullopt },
        { "no marker at all\n", std::nullopt },
        { "\xFF\n__KIVO_TERMINAL_PATH__/a\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_path_from_login_output(c.output), c.path) << c.output;
    // The script's length is pinned so any edit to it shows up here.
    EXPECT_EQ(kLoginShellScript.size(), 43u);
}

TEST(TerminalProbeRules, AcceptTheFirstVersionLineAmongTheFirstEight)
{
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    // A line is trimmed of surrounding blanks and CR, may start with lowercase "kivo " and then
    // one "v", and must hold three dot-separated digit runs, leading zeros allowed. An optional
    // "-" suffix may follow, possibly empty, but "+" and a fourth part may not. "1.2.0-" plus 74
    // letters is 80 bytes and passes, while 75 letters make 81 and fail. Only the first eight
    // lines are searched, and invalid UTF-8 voids the whole output.
    const Case cases[] = {
        { "kivo 1.2.0\n", "1.2.0" },
        { "kivo v1.2.0-beta.1\n", "1.2.0-beta.1" },
        { "v1.2.0", "1.2.0" },
        { "  kivo 1.2.0 \r\n", "1.2.0" },
        { "1.2\n", std::nullopt },
        { "1.2.0+build\n", std::nullopt },
        { "Kivo 1.2.0\n", std::nullopt },
        { "01.002.3\n", "01.002.3" },
        { "1..0\n", std::nullopt },
        { "1.2.0.4\n", std::nullopt },
        { "vv1.2.0\n", std::nullopt },
        { "1.2.0-\n", "1.2.0-" },
        { "1.2.0-" + std::string(74, 'a') + "\n", "1.2.0-" + std::string(74, 'a') },
        { "1.2.0-" + std::string(75, 'a') + "\n", std::nullopt },
        { "banner\nKivo 9\nkivo 2.0.1\nkivo 3.0.0\n", "2.0.1" },
        { "1\n2\n3\n4\n5\n6\n7\n1.2.3\n", "1.2.3" },
        { "1\n2\n3\n4\n5\n6\n7\n8\n1.2.3\n", std::nullopt },
        { "\xC3\x28 1.2.0\n1.2.0\n", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
}

TEST(TerminalProbeRules, SerializeEveryKeyInOrderWithNullsKept)
{
    // Absent values stay as JSON nulls, and the keys always come out in the order path, version,
    // usesManagedCli, pathSource.
    EXPECT_EQ(serialize_terminal_cli_inspection({ .path_source = std::string(kDesktopEnvironmentSource) }),
        "{\"path\":null,\"version\":null,\"usesManagedCli\":false,\"pathSource\":\"desktopEnvironment\"}");
    EXPECT_EQ(
        serialize_terminal_cli_inspection(
            { .path = "/h/.kivo/bin/kivo", .version = "1.2.0", .uses_managed_cli = true, .path_source = "loginShell" }),
        "{\"path\":\"/h/.kivo/bin/kivo\",\"version\":\"1.2.0\",\"usesManagedCli\":true,\"pathSource\":\"loginShell\"}");
}

// A candidate must be a regular file with execute permission. A symlink to such a file is accepted
// and returned as the link's own path, not its target.
TEST(TerminalProbeRules, TakeOnlyExecutableRegularFilesAsCandidates)
{
    TempDir temp;
    const auto plain = temp.write("plain/kivo", "x");
    const auto runnable = temp.write("runnable/kivo", "x");
    // plain keeps the default mode written by TempDir, while runnable gets owner read, write and
    // execute.
    fs::permissions(runnable, fs::perms::owner_all);
    fs::create_directories(temp / "folder/kivo");
    fs::create_directories(temp / "linked");
    fs::create_symlink(runnable, temp / "linked/kivo");
    EXPECT_EQ(next_cli_candidate(temp / "plain"), std::nullopt);
    EXPECT_EQ(next_cli_candidate(temp / "folder"), std::nullopt);
    EXPECT_EQ(next_cli_candidate(temp / "missing"), std::nullopt);
    EXPECT_EQ(next_cli_candidate(temp / "runnable"), runnable);
    EXPECT_EQ(next_cli_candidate(temp / "linked"), temp / "linked/kivo");
}

namespace {

// A home whose login profile greets and then runs `profile`, and folders holding tools.
struct ProbeHome {
    TempDir temp;
    // Members are initialized in declaration order, so temp exists before home and installed are
    // derived from it.
    fs::path home = temp / "home";
    // The installed path is not created by default, so uses_managed_cli stays false until a test
    // links it.
    fs::path installed = temp / "home/.kivo/bin/kivo";

    ProbeHome() { fs::create_directories(home); }

    void profile(std::string_view body) const
    {
        // The greeting line puts noise ahead of the marker, so parsing must skip earlier lines.
        temp.write("home/.profile", "echo 'Hello from the login profile'\n" + std::string(body) + "\n");
    }
    // A copy of the fake engine, which answers "kivo 1.2.0" to --version.
    fs::path fake_kivo_in(std::string_view folder) const
    {
        const auto target = temp / folder / "kivo";
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::path(KIVO_FAKE_ENGINE_FOLDER) / "kivo", target, fs::copy_options::overwrite_existing);
        return target;
    }
    fs::path script_in(std::string_view folder, std::string_view body) const
    {
        // The script is made owner-executable so it qualifies as a candidate.
        const auto target = temp.write(std::string(folder) + "/kivo", "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(target, fs::perms::owner_all);
        return target;
    }
    [[nodiscard]] kivo::platform::Environment environment(std::optional<std::string> shell, std::string path) const
    {
        kivo::platform::Environment env;
        env.set("HOME", home.string());
        env.set("PATH", std::move(path));
        // BASH_ENV and ENV name a file that a test may fill with a wrong marker; any answer of
        // "/wrong" shows the probe let them through.
        env.set("BASH_ENV", (temp / "never-read").string());
        env.set("ENV", (temp / "never-read").string());
        // With no shell given, SHELL is left unset.
        if (shell)
            env.set("SHELL", *shell);
        return env;
    }
};

bool alive(const fs::path& pid_file)
{
    const auto text = kivo::testing::read_file(pid_file);
    // An empty or missing pid file counts as not alive.
    return !text.empty() && kivo::platform::is_process_alive(std::stoull(text));
}

// Killed processes are reaped by whoever inherited them: give that a moment.
bool gone_soon(const fs::path& pid_file)
{
    // Polls at most 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && alive(pid_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid_file);
}

} // namespace

TEST(TerminalProbe, TakesThePathFromTheUsersLoginShell)
{
    for (const std::string shell : { "/bin/bash", "/bin/sh" }) {
        ProbeHome fixture;
        fixture.profile("PATH=\"$HOME/tools:$PATH\"; export PATH");
        const auto tool = fixture.fake_kivo_in("home/tools");
        // A second copy on the desktop PATH proves that the login shell's PATH, which puts tools
        // first, wins.
        fixture.fake_kivo_in("desktop-path");
        // BASH_ENV and ENV would be read by the shell: they must not reach it.
        fixture.temp.write("never-read", "echo \"__KIVO_TERMINAL_PATH__/wrong\"\n");
        const auto env = fixture.environment(shell, (fixture.temp / "desktop-path").string());

        const auto found = probe_terminal_cli(fixture.home, fixture.installed, env);
        EXPECT_EQ(found,
            (TerminalCliInspection {
                .path = tool.string(), .version = "1.2.0", .uses_managed_cli = false, .path_source = "loginShell" }))
            << shell << ": " << serialize_terminal_cli_inspection(found);
        // The same file as the installed tool, reached through a link.
        fs::create_directories(fixture.installed.parent_path().parent_path());
        // The installed bin folder now links to tools, so the installed path and the found tool
        // are one file under two spellings; the comparison must see through the link.
        fs::create_symlink(tool.parent_path(), fixture.installed.parent_path());
        EXPECT_TRUE(probe_terminal_cli(fixture.home, fixture.installed, env).uses_managed_cli) << shell;
    }
}

TEST(TerminalProbe, FallsBackToTheProcessPathWhenNoLoginShellAnswers)
{
    struct Case {
        std::string name;
        std::optional<std::string> shell;
        std::string profile;
    };
    // Each case leaves the login shell without a usable answer: SHELL unset or outside the
    // allowlist, a marker with an empty path, or a profile whose exit ends the shell before it
    // answers, so its PATH change is never used.
    const Case cases[] = {
        { "SHELL unset", std::nullopt, "" },
        { "SHELL with a blank", "/bin/bash ", "" },
        { "SHELL in capitals", "/BIN/BASH", "" },
        { "marker without a path", "/bin/bash", "printf '\\n__KIVO_TERMINAL_PATH__\\n'; exit 0" },
        { "a failing profile", "/bin/sh", "PATH=\"$HOME/tools:$PATH\"; exit 3" },
    };
    for (const auto& c : cases) {
        ProbeHome fixture;
        fixture.profile(c.profile);
        fixture.fake_kivo_in("home/tools");
        const auto tool = fixture.fake_kivo_in("desktop-path");
        const auto found = probe_terminal_cli(fixture.home, fixture.installed,
            fixture.environment(c.shell, "relative:" + (fixture.temp / "desktop-path").string()));
        EXPECT_EQ(found.path_source, "desktopEnvironment") << c.name;
        EXPECT_EQ(found.path, tool.string()) << c.name;
        EXPECT_EQ(found.version, "1.2.0") << c.name;
    }
}

TEST(TerminalProbe, KillsASlowLoginShellWithEverythingItStarted)
{
    ProbeHome fixture;
    // The profile records a background sleep's pid and then blocks, so the probe must stop at its
    // deadline and kill the job as well as the shell.
    fixture.profile("/bin/sleep 30 & echo $! > \"$HOME/sleep.pid\"; /bin/sleep 30");
    const auto tool = fixture.fake_kivo_in("desktop-path");
    const auto started = std::chrono::steady_clock::now();
    const auto found = probe_terminal_cli(
        fixture.home, fixture.installed, fixture.environment("/bin/bash", (fixture.temp / "desktop-path").string()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(found.path_source, "desktopEnvironment");
    EXPECT_EQ(found.path, tool.string());
    // At least 1900 ms shows the probe waited out its deadline, and under 20 s shows it did not
    // wait for either 30 s sleep.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_TRUE(fs::exists(fixture.home / "sleep.pid"));
    // The background job is checked at once, with no grace period.
    EXPECT_FALSE(alive(fixture.home / "sleep.pid"));
}

TEST(TerminalProbe, TakesTheLoginShellsAnswerWhileAJobOfItsProfileHoldsThePipeAndEndsTheJob)
{
    ProbeHome fixture;
    // Bash reads .bash_profile in place of .profile. The subshell job inherits the output pipe and
    // keeps it open after the shell exits, so the answer must come from the shell's exit, not from
    // the pipe's end.
    fixture.temp.write("home/.bash_profile",
        "PATH=\"$HOME/tools:$PATH\"; export PATH\n(/bin/sleep 600) &\necho $! > \"$HOME/job.pid\"\n");
    const auto tool = fixture.fake_kivo_in("home/tools");
    fixture.fake_kivo_in("desktop-path");
    const auto started = std::chrono::steady_clock::now();
    const auto found = probe_terminal_cli(
        fixture.home, fixture.installed, fixture.environment("/bin/bash", (fixture.temp / "desktop-path").string()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(found,
        (TerminalCliInspection {
            .path = tool.string(), .version = "1.2.0", .uses_managed_cli = false, .path_source = "loginShell" }))
        << serialize_terminal_cli_inspection(found);
    // Answered when the shell ended, not at the deadline.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    ASSERT_TRUE(fs::exists(fixture.home / "job.pid"));
    // The job is killed after the answer and reaped by its inheritor, so it gets a short grace
    // period.
    EXPECT_TRUE(gone_soon(fixture.home / "job.pid"));
}

TEST(TerminalProbeRules, CountALoginOutputCompleteOnlyWithAWholeMarkerLine)
{
    // Complete means a marker at the start of a line followed by a newline; whatever comes after
    // that line does not matter.
    EXPECT_TRUE(login_output_is_complete("hello\n\n__KIVO_TERMINAL_PATH__/bin:/usr/bin\n"));
    EXPECT_TRUE(login_output_is_complete("__KIVO_TERMINAL_PATH__\nmore"));
    EXPECT_FALSE(login_output_is_complete("hello\n\n__KIVO_TERMINAL_PATH__/bin:/us"));
    EXPECT_FALSE(login_output_is_complete("hello __KIVO_TERMINAL_PATH__/bin\n"));
    EXPECT_FALSE(login_output_is_complete(""));
}

TEST(TerminalProbe, KeepsThePathButNoVersionFromAToolThatFailsOrHoldsItsOutput)
{
    struct Case {
        std::string name;
        std::string body;
    };
    // A valid line with a failing exit, a line the version rules refuse, and output whose pipe is
    // held open by a job all leave the version empty while the path is kept.
    const Case cases[] = {
        { "valid line, exit 1", "echo 'kivo 1.2.0'; exit 1" },
        { "no acceptable line", "echo 'Kivo 1.2.0'" },
        { "a job keeps the pipe", "/bin/sleep 30 & echo $! > \"$HOME/job.pid\"; echo 'kivo 1.2.0'" },
    };
    for (const auto& c : cases) {
        ProbeHome fixture;
        const auto tool = fixture.script_in("desktop-path", c.body);
        const auto found = probe_terminal_cli(fixture.home, fixture.installed,
            fixture.environment(std::nullopt, (fixture.temp / "desktop-path").string()));
        EXPECT_EQ(found.path, tool.string()) << c.name;
        EXPECT_EQ(found.version, std::nullopt) << c.name;
        EXPECT_FALSE(found.uses_managed_cli) << c.name;
        // A job the tool started ends with the probe.
        if (fs::exists(fixture.home / "job.pid")) {
            EXPECT_TRUE(gone_soon(fixture.home / "job.pid")) << c.name;
        }
    }
}

TEST(TerminalProbe, SearchesOnlyTheFirst256AbsoluteEntries)
{
    TempDir temp;
    // The leading relative "bin" is skipped without being counted, so entry-0 through entry-255
    // are the first 256 absolute entries and entry-256 is just past the limit.
    std::string search_path = "bin";
    for (int i = 0; i < 300; ++i)
        search_path += ":" + (temp / ("entry-" + std::to_string(i))).string();
    const auto at = [&](int i) {
        const auto tool = temp.write("entry-" + std::to_string(i) + "/kivo", "#!/bin/sh\n");
        fs::permissions(tool, fs::perms::owner_all);
        return tool;
    };
    at(256);
    EXPECT_EQ(find_cli_on_search_path(search_path), std::nullopt);
    const auto last = at(255);
    EXPECT_EQ(find_cli_on_search_path(search_path), last);
    EXPECT_EQ(find_cli_on_search_path(""), std::nullopt);
}

TEST(TerminalProbe, KeepsTheFirst64KiBOfALongOutputAndDrainsTheRest)
{
    // The child writes 200000 bytes; only kProbeOutputLimit are kept, and the rest is read and
    // dropped so the child can finish and exit with status 0, which is what lets an answer come
    // back.
    const auto output = run_probe_command({ .program = "/bin/sh",
        .arguments = { "-c", "head -c 200000 /dev/zero | tr '\\0' x" },
        .environment = { { "PATH", "/usr/bin:/bin" } },
        .working_directory = "/" });
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, std::string(kProbeOutputLimit, 'x'));
    // A non-zero exit gives no answer even when there was output.
    EXPECT_EQ(run_probe_command({ .program = "/bin/sh",
                  .arguments = { "-c", "echo hi; exit 4" },
                  .environment = {},
                  .working_directory = "/" }),
        std::nullopt);
    // A program that cannot be started also gives no answer.
    EXPECT_EQ(run_probe_command(
                  { .program = "/nonexistent/kivo", .arguments = {}, .environment = {}, .working_directory = "/" }),
        std::nullopt);
}

TEST(TerminalProbe, WaitsForAChildThatClosedItsOutputWithoutSpinning)
{
    // The child closes its output at once and ends a little later; the run must still answer
    // the bytes, and must not burn the processor while it waits.
    std::clock_t cpu_before = std::clock();
    const auto output = run_probe_command({ .program = "/bin/sh",
        .arguments = { "-c", "printf done; exec >&-; /bin/sleep 1" },
        .environment = {},
        .working_directory = "/" });
    // std::clock counts processor time, so staying under 0.2 s across the roughly one-second wait
    // rules out a busy loop.
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    EXPECT_EQ(output, "done");
    EXPECT_LT(cpu_seconds, 0.2);
}

TEST(TerminalProbe, ProbesThatWaitHoldNeitherATaskWorkerNorABlockingThread)
{
    using namespace std::chrono_literals;
    // Four sleeping probes outnumber a runtime built with 1 and 1, so the hop below finishing in
    // time shows the probes occupy neither pool while they wait.
    kivo::commands::AsyncRuntime runtime(1, 1);
    std::vector<std::future<std::optional<std::string>>> probes;
    for (int i = 0; i < 4; ++i) {
        // The promise is shared so the coroutine's copy keeps it alive after this loop iteration
        // ends.
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        probes.push_back(answer->get_future());
        runtime.spawn_task([answer]() -> asio::awaitable<void> {
            // The 5 s deadline is well past the 2 s sleep, so each probe finishes with its output.
            auto probing = await_probe_command({ .program = "/bin/sh",
                                                   .arguments = { "-c", "/bin/sleep 2; echo slept" },
                                                   .environment = {},
                                                   .working_directory = "/" },
                { .deadline = std::chrono::milliseconds(5000) });
            answer->set_value(co_await std::move(probing));
        });
    }
    // Gives all four probes time to start and begin waiting before the hop.
    std::this_thread::sleep_for(300ms);

    // A task that hops to the blocking pool and back, as an attach does.
    std::promise<int> hopped;
    runtime.spawn_task([&]() -> asio::awaitable<void> {
        auto hop = runtime.on_blocking_pool([] { return 7; });
        hopped.set_value(co_await std::move(hop));
    });
    auto hop_answer = hopped.get_future();
    // 1500 ms is shorter than the probes' sleep, so the hop has to run while they still wait.
    ASSERT_EQ(hop_answer.wait_for(1500ms), std::future_status::ready);
    EXPECT_EQ(hop_answer.get(), 7);
    for (auto& probe : probes)
        EXPECT_EQ(probe.wait_for(0s), std::future_status::timeout);
    for (auto& probe : probes)
        EXPECT_EQ(probe.get(), "slept\n");
}
