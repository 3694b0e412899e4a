/*
 * End-to-end tests of start_panel through the PanelHome fixture. Each test installs a program
 * under plugins, links it from the data directory's bin, runs it, and checks the URL it announces,
 * the ports recorded in OwnedPanels, the arguments, directory and PATH the program sees, and the
 * order in which failures are reported. The fake panel leaves a daemon serving its port and writes
 * the daemon's pid to a file, which the fixture ends at teardown. Failed starts in these tests
 * record no port.
 */
#include "panel_fixture.h"

#include "engine/panel_url.h"
#include "platform/home.h"
#include "platform/loopback_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace kivo::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::PanelHome;
namespace fs = std::filesystem;

// Returns the whole file as one string with its newlines kept, so a multi-line record can be
// compared in one expectation.
std::string read_lines(const fs::path& path)
{
    return kivo::testing::read_file(path);
}

// Waits until nothing listens on the port any more.
bool port_closes_within(std::uint16_t port, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Each probe may wait up to 150 ms, so the loop can run one probe past the deadline before it
    // returns false.
    while (platform::loopback_port_answers(port, 150ms)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        // A short pause between probes keeps the loop from spinning on a port that is still open.
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StartPanel : public PanelHome { };

TEST_F(StartPanel, RunsTheLinkedProgramAndRecordsItsFreePortOnce)
{
    link("board", fake_panel_copy("board/fake_panel"));
    const auto port = testing::free_loopback_port();
    const auto url
        = start({ .command = "board", .args = fake_panel_args("serve", port), .cwd = {}, .port_hint = port });
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port) + "/");
    // The body names the port, which shows that the daemon left behind is the process serving it.
    EXPECT_EQ(testing::http_get_body(port), "panel " + std::to_string(port));
    EXPECT_THAT(owned_ports(), ElementsAre(port));

    // The same panel again, once its first server has gone: the port is free again, still listed once.
    ASSERT_EQ(::kill(daemon_pid(0), SIGTERM), 0);
    ASSERT_TRUE(port_closes_within(port, 60s));
    const auto again
        = start({ .command = "board", .args = fake_panel_args("serve", port), .cwd = {}, .port_hint = port });
    ASSERT_TRUE(again.has_value()) << again.error();
    // The second start records the port again, yet the list still holds it only once.
    EXPECT_THAT(owned_ports(), ElementsAre(port));
}

TEST_F(StartPanel, DoesNotOwnAPortThatWasInUseBeforeTheRun)
{
    // The listener holds the port before the run starts. The port therefore already answers when
    // start_panel looks, and the panel is not credited with it.
    const testing::Listener taken;
    const auto port = std::to_string(taken.port());
    link("board", plugin_file("board/announce", "#!/bin/sh\necho http://127.0.0.1:" + port + "\nexit 3\n"));
    const auto url = start({ .command = "board", .args = {}, .cwd = {}, .port_hint = taken.port() });
    ASSERT_TRUE(url.has_value()) << url.error(); // the exit code is not examined
    EXPECT_EQ(*url, "http://127.0.0.1:" + port + "/");
    EXPECT_THAT(owned_ports(), IsEmpty());
}

TEST_F(StartPanel, FindsTheUrlOnEitherStreamOnlyAsAWordOfItsOwn)
{
    link("board", fake_panel_copy("board/fake_panel"));
    const auto on_stderr = testing::free_loopback_port();
    const auto url = start(
        { .command = "board", .args = fake_panel_args("stderr", on_stderr), .cwd = {}, .port_hint = on_stderr });
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(on_stderr) + "/");

    const auto glued = testing::free_loopback_port();
    const auto refused
        = start({ .command = "board", .args = fake_panel_args("glued", glued), .cwd = {}, .port_hint = glued });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kPanelUrlMissing);
    // The refused run adds nothing, so only the port from the stderr run is owned.
    EXPECT_THAT(owned_ports(), ElementsAre(on_stderr));
}

TEST_F(StartPanel, StopsWaitingForTheServersCopyOfItsOutputSoon)
{
    link("board", fake_panel_copy("board/fake_panel"));
    const auto port = testing::free_loopback_port();
    const auto started = std::chrono::steady_clock::now();
    const auto url
        = start({ .command = "board", .args = fake_panel_args("keep-stdout", port), .cwd = {}, .port_hint = port });
    ASSERT_TRUE(url.has_value()) << url.error();
    // The server keeps its copy of stdout open, so the output never reaches its end. start has to
    // stop reading within kReaderGrace, and the extra 2 s covers the rest of the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kReaderGrace + 2s);
}

TEST_F(StartPanel, FailsAProgramThatDoesNotExitInTime)
{
    link("board", fake_panel_copy("board/fake_panel"));
    const auto port = testing::free_loopback_port();
    auto options = quick();
    // One second is shorter than what the slow mode needs, so the run is cut off and the timeout
    // becomes the error.
    options.run_limit_seconds = 1;
    const auto url
        = start({ .command = "board", .args = fake_panel_args("slow", port), .cwd = {}, .port_hint = port }, options);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), "start panel command: command timed out");
    EXPECT_THAT(owned_ports(), IsEmpty());
}

TEST_F(StartPanel, RunsInTheProjectDirectoryWithItsArgumentsAndSearchPath)
{
    const auto record = dir / "record.txt";
    // The script records $0, each argument on its own line, its working directory and its PATH,
    // then announces a URL without any declared port.
    const auto program = plugin_file("tools/dev-server",
        "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; pwd; printf '%s\\n' \"$PATH\"; } > '" + record.string()
            + "'\necho http://localhost:4000/\n");
    link("dev", program);
    fs::create_directories(dir / "project");
    // PATH holds a relative entry and an empty one, to show that both are dropped from the PATH
    // the program receives.
    environment.set("PATH", "/usr/bin:relative/bin::/bin");
    const auto url = start({ .command = "dev",
        .args = { "--open", "two words", "" },
        .cwd = (dir / "project").string(),
        .port_hint = std::nullopt });
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, "http://localhost:4000/");
    // $0 is the canonical file, so the program runs by its resolved path rather than through the
    // bin link. The empty argument survives as an empty line. PATH puts the data bin,
    // ~/.local/bin, ~/.bun/bin, /opt/homebrew/bin and /usr/local/bin ahead of the environment's
    // /usr/bin:/bin, with relative/bin and the empty entry removed.
    EXPECT_EQ(read_lines(record),
        fs::canonical(program).string() + "\n--open\ntwo words\n\n" + fs::canonical(dir / "project").string() + "\n"
            + home.string() + "/.kivo/bin:" + home.string() + "/.local/bin:" + home.string()
            + "/.bun/bin:" + "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n");
    EXPECT_THAT(owned_ports(), IsEmpty()); // no port was declared
}

TEST_F(StartPanel, RunsANodeScriptThroughTheNodeItFound)
{
    const auto record = dir / "record.txt";
    const auto node_folder = dir / "node-22/bin";
    fs::create_directories(node_folder);
    // The fake node answers v22.4.0 to --version, which passes the lookup. Any other run records
    // its $0, arguments and PATH, then announces port 5173.
    std::ofstream(node_folder / "node") << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.4.0; exit 0; fi\n"
                                        << "{ printf '%s\\n' \"$0\" \"$@\"; printf '%s\\n' \"$PATH\"; } > '"
                                        << record.string() << "'\necho http://127.0.0.1:5173\n";
    fs::permissions(node_folder / "node", fs::perms::owner_all);
    // quick() lists no install candidates, so this PATH is the only way the lookup can reach the
    // fake node.
    environment.set("PATH", node_folder.string() + ":/usr/bin:/bin");
    // Neither needs its exec bit: each is handed to node as its first argument.
    const struct {
        std::string file;
        std::string contents;
    } scripts[] = {
        { "app/server.mjs", "" },
        { "app/server", "#!/usr/bin/env node\n" },
    };
    // One script is recognized by its .mjs suffix even though its body is empty; the other by a
    // first line that names node.
    for (const auto& script : scripts) {
        const auto target = plugin_file(script.file, script.contents, fs::perms::owner_read | fs::perms::owner_write);
        // create_symlink fails when the name already exists, so the link from the previous
        // iteration is removed first.
        fs::remove(bin / "app");
        link("app", target);
        const auto url = start({ .command = "app", .args = { "--port", "5173" }, .cwd = "", .port_hint = 5173 });
        ASSERT_TRUE(url.has_value()) << script.file << ": " << url.error();
        EXPECT_EQ(*url, "http://127.0.0.1:5173/");
        // Node runs under the path it was found at, with the canonical script first and the
        // panel's arguments after it. The node's folder is inserted right after the data bin and
        // also stays in its original place from the environment, so it appears twice.
        EXPECT_EQ(read_lines(record),
            (node_folder / "node").string() + "\n" + fs::canonical(target).string() + "\n--port\n5173\n" + bin.string()
                + ":" + node_folder.string() + ":" + home.string() + "/.local/bin:" + home.string()
                + "/.bun/bin:" + "/opt/homebrew/bin:/usr/local/bin:" + node_folder.string() + ":/usr/bin:/bin\n")
            << script.file;
    }
}

TEST_F(StartPanel, RefusesWhatIsNoVerifiedPluginLink)
{
    const auto ok_target = plugin_file("ok/run", "#!/bin/sh\necho http://127.0.0.1:5173\n");
    fs::create_directories(bin);
    const auto outside = dir / "outside/run";
    fs::create_directories(outside.parent_path());
    std::ofstream(outside) << "#!/bin/sh\necho http://127.0.0.1:5173\n";
    fs::permissions(outside, fs::perms::owner_all);
    fs::create_directories(plugins / "folder");
    fs::create_symlink(outside, bin / "outside");
    fs::create_symlink(plugins / "folder", bin / "folder");
    fs::create_symlink(plugins, bin / "root");
    fs::create_symlink(plugins / "missing", bin / "dangling");
    fs::create_symlink(ok_target, bin / "ok");
    std::ofstream(bin / "plain") << "#!/bin/sh\n";
    ::mkfifo((plugins / "fifo").c_str(), 0600);
    fs::create_symlink(plugins / "fifo", bin / "fifo");
    // plugins-other begins with the same characters as plugins. Its rejection shows that the
    // containment check does not stop at a matching string prefix.
    const auto sibling = data / "plugins-other/run";
    fs::create_directories(sibling.parent_path());
    fs::copy_file(outside, sibling);
    fs::create_symlink(sibling, bin / "sibling");

    // Names with disallowed characters fail first. The bin folder itself and a plain file are not
    // links, and a missing name is unavailable. A link to anything other than a regular file
    // inside plugins counts as escaping, including a folder, plugins itself, a fifo or a file in a
    // sibling folder. A dangling link fails when it is resolved.
    const std::pair<std::string, std::string> cases[] = {
        { "a/b", "invalid panel command" },
        { "a.b", "invalid panel command" },
        { "", "installed panel command is not a verified plugin link" },
        { "plain", "installed panel command is not a verified plugin link" },
        { "nothing", "installed panel command is unavailable: No such file or directory (os error 2)" },
        { "outside", "installed panel command escaped its verified plugin directory" },
        { "sibling", "installed panel command escaped its verified plugin directory" },
        { "folder", "installed panel command escaped its verified plugin directory" },
        { "root", "installed panel command escaped its verified plugin directory" },
        { "fifo", "installed panel command escaped its verified plugin directory" },
        { "dangling", "resolve installed panel command: No such file or directory (os error 2)" },
    };
    for (const auto& [command, text] : cases) {
        const auto url = start({ .command = command, .args = {}, .cwd = {}, .port_hint = 5173 });
        ASSERT_FALSE(url.has_value()) << command;
        EXPECT_EQ(url.error(), text) << command;
    }
    EXPECT_TRUE(start({ .command = "ok", .args = {}, .cwd = {}, .port_hint = 5173 }).has_value());

    // Without plugins the link is resolved first, then the folder.
    fs::remove_all(plugins);
    EXPECT_EQ(start({ .command = "dangling", .args = {}, .cwd = {}, .port_hint = {} }).error(),
        "resolve installed panel command: No such file or directory (os error 2)");
    // The outside link still resolves, so the failure now comes from the missing plugins folder.
    EXPECT_EQ(start({ .command = "outside", .args = {}, .cwd = {}, .port_hint = {} }).error(),
        "resolve installed plugins directory: No such file or directory (os error 2)");
    fs::remove_all(bin);
    // With bin gone, even the empty name fails at the first step, as unavailable.
    EXPECT_EQ(start({ .command = "", .args = {}, .cwd = {}, .port_hint = {} }).error(),
        "installed panel command is unavailable: No such file or directory (os error 2)");
}

TEST_F(StartPanel, ChecksTheRestOnlyAfterTheLink)
{
    link("run", plugin_file("run/run", "#!/bin/sh\necho http://127.0.0.1:5173\n"));
    link("locked", plugin_file("run/locked", "#!/bin/sh\necho http://127.0.0.1:5173\n", fs::perms::owner_read));
    link("script", plugin_file("run/script.mjs", ""));
    link("silent", plugin_file("run/silent", "#!/bin/sh\necho ready\n"));
    std::ofstream(dir / "a-file") << "x";
    // Each case passes the link check and then fails a later step. The project directory must be
    // absolute, an existing folder, and free of NUL. A NUL in an argument fails when the program
    // starts. A file without the execute bit is refused by the system. A matching URL is still
    // required, and hints 5174 and 0 match no announced port.
    const struct {
        std::string command;
        std::vector<std::string> args;
        std::optional<std::string> cwd;
        std::optional<std::uint16_t> port;
        std::string text;
    } cases[] = {
        { "run", {}, "relative/dir", 5173, "panel project directory is unavailable" },
        { "run", {}, (dir / "a-file").string(), 5173, "panel project directory is unavailable" },
        { "run", {}, (dir / "missing").string(), 5173, "panel project directory is unavailable" },
        { "run", {}, std::string("/tmp\0/x", 7), 5173, "panel project directory is unavailable" },
        { "run", { std::string("a\0b", 3) }, {}, 5173, "start panel command: Invalid argument (os error 22)" },
        { "locked", {}, {}, 5173, "start panel command: Permission denied (os error 13)" },
        { "script", {}, {}, 5173, "This plugin requires Node.js 18 or newer. Install Node.js 22 LTS, then try again." },
        // Node.js is asked for before the project directory.
        { "script", {}, "relative/dir", 5173,
            "This plugin requires Node.js 18 or newer. Install Node.js 22 LTS, then try again." },
        { "silent", {}, {}, 5173, std::string(kPanelUrlMissing) },
        { "run", {}, {}, 5174, std::string(kPanelUrlMissing) },
        { "run", {}, {}, 0, std::string(kPanelUrlMissing) },
    };
    // No folder on this PATH holds node, and quick() adds no install candidates, so node scripts
    // cannot find a runtime.
    environment.set("PATH", "/nonexistent");
    for (const auto& c : cases) {
        const auto url = start({ .command = c.command, .args = c.args, .cwd = c.cwd, .port_hint = c.port });
        ASSERT_FALSE(url.has_value()) << c.command << " " << c.text;
        EXPECT_EQ(url.error(), c.text) << c.command;
    }
    // None of the failed starts leaves a port recorded.
    EXPECT_THAT(owned_ports(), IsEmpty());

    // Without HOME there is no home in which to look for the data directory, so start_panel fails
    // with this error even for a command that works above.
    environment.unset("HOME");
    EXPECT_EQ(
        start({ .command = "run", .args = {}, .cwd = {}, .port_hint = {} }).error(), platform::kNoUserHomeDirectory);
}

} // namespace
} // namespace kivo::engine
