/*
 * Tests retire_legacy_engine, terminate_legacy_serve and is_desktop_managed_engine_image, which
 * stop the pid named by serve.json only when it runs a Desktop-managed engine image in serve mode.
 * Bystander spawns other programs to show the refusals. The options' seams replace the presence
 * probe or the stop call, or hook in after the stop and before the removal, to simulate unreadable
 * state, engines that ignore the stop, and files rewritten during retirement. Each test checks the
 * answer and what is left behind: the process, and whether serve.json still exists and what it
 * says.
 */
#include "legacy_fixture.h"

#include "platform/process_spawn.h"

#include <csignal>

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;
using testing::LegacyFixture;
using namespace std::chrono_literals;

// A running program that is no engine of ours; killed and reaped when the test ends.
struct Bystander {
    platform::ChildProcess child;
    // spawn_process's result is taken with value(), so a bystander exists only if its program
    // started.
    explicit Bystander(platform::SpawnOptions options)
        : child(platform::spawn_process(options).value())
    {
        // Its image and arguments show once the new program runs.
        testing::eventually([&] {
            // Waits until /proc/<pid>/cmdline has a first byte; the wait's outcome is not checked.
            std::ifstream in("/proc/" + child.pid().text() + "/cmdline");
            return in.get() != EOF;
        });
    }
    // Kill, then wait, so the bystander is reaped and leaves no zombie behind.
    ~Bystander()
    {
        (void)child.kill();
        (void)child.wait();
    }
    // A try_wait answer without an exit status means the child has not exited.
    [[nodiscard]] bool running() { return !child.try_wait().value().has_value(); }
};

void write_discovery(const LegacyFixture& fixture, const std::string& text)
{
    fs::create_directories(fixture.data);
    std::ofstream(fixture.discovery, std::ios::trunc) << text;
}

std::string discovery_for(platform::ProcessId pid)
{
    // A minimal serve.json in the pid-then-comma form that discovery_names looks for.
    return "{\"pid\":" + pid.text() + ",\"port\":1}";
}

TEST(RetireLegacyEngine, KillsAManagedEngineForRealAndRemovesItsFile)
{
    LegacyFixture fixture;
    const auto pid = fixture.start_and_wait();
    const auto answer = terminate_legacy_serve(pid.value(), fixture.options);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Retirement itself removed serve.json.
    EXPECT_FALSE(fs::exists(fixture.discovery));
    // Killed (its own SIGTERM handler would have removed the file) and reaped by its reaper.
    EXPECT_TRUE(testing::eventually([&] { return !testing::proc_entry_exists(pid); }));
    EXPECT_EQ(read_discovery(fixture.options.environment), std::nullopt);
}

TEST(RetireLegacyEngine, RefusesAnUnrelatedProgramAndKeepsEverything)
{
    LegacyFixture fixture;
    Bystander sleeper({ .program = "/bin/sleep", .arguments = { "30" }, .environment = {} });
    // serve.json names a sleep process, whose image is in none of the managed places.
    write_discovery(fixture, discovery_for(sleeper.child.pid()));
    const auto answer = retire_legacy_engine(fixture.discovery, std::nullopt, fixture.options);
    ASSERT_FALSE(answer.has_value());
    // The refusal names the image path with its links resolved.
    EXPECT_EQ(answer.error(),
        "refusing to stop pid " + sleeper.child.pid().text() + ": " + fs::canonical("/bin/sleep").string()
            + " is not a Desktop-managed Kivo engine");
    EXPECT_TRUE(sleeper.running());
    EXPECT_TRUE(fs::exists(fixture.discovery));
}

TEST(RetireLegacyEngine, RefusesTheManagedProgramWhenItIsNotServing)
{
    // The same program, run as the Workspace engine: its image is managed, its work is not ours.
    LegacyFixture fixture;
    const auto root = fixture.base / "root";
    // The fake engine ends soon after its folder is found missing, which a busy machine may let it see.
    fs::create_directories(root / "fake-engine");
    // Launched through the desktop link with workspace arguments, so the image is a managed one
    // but the command is not serve.
    Bystander workspace({ .program = fixture.desktop / "kivo",
        .arguments = { "workspace", "serve", "--root", root.string(), "--port", "0" },
        .environment = {} });
    write_discovery(fixture, discovery_for(workspace.child.pid()));
    const auto answer = retire_legacy_engine(fixture.discovery, std::nullopt, fixture.options);
    ASSERT_FALSE(answer.has_value());
    // The image is reported as the link's target, the fake itself.
    EXPECT_EQ(answer.error(),
        "refusing to stop pid " + workspace.child.pid().text() + ": " + fixture.fake.string()
            + " is not a Desktop-managed Kivo engine");
    EXPECT_TRUE(workspace.running());
}

TEST(RetireLegacyEngine, RecognisesAnEngineInAPathFolderReachedThroughALink)
{
    LegacyFixture fixture;
    fs::remove(fixture.desktop / "kivo");
    // With desktop/kivo removed, PATH reaches the fake only through this linked folder.
    fs::create_directory_symlink(fs::path(KIVO_FAKE_ENGINE_FOLDER), fixture.base / "linked-bin");
    fixture.options.environment.set("PATH", (fixture.base / "linked-bin").string() + ":/usr/bin");
    const auto pid = fixture.start_and_wait();
    ASSERT_TRUE(terminate_legacy_serve(pid.value(), fixture.options).has_value());
    EXPECT_TRUE(testing::eventually([&] { return !testing::proc_entry_exists(pid); }));
}

TEST(RetireLegacyEngine, StillRecognisesAnEngineWhoseFileWasReplacedWhileItRuns)
{
    LegacyFixture fixture;
    fs::remove(fixture.desktop / "kivo");
    // A real copy rather than a link, so renaming a new file over it leaves the running engine's
    // image deleted.
    fs::copy_file(fixture.fake, fixture.desktop / "kivo");
    fs::permissions(fixture.desktop / "kivo", fs::perms::owner_all);
    const auto pid = fixture.start_and_wait();
    // As an update of the command-line tool does: a new file renamed over the old one.
    fs::copy_file("/bin/true", fixture.desktop / "kivo.new");
    fs::rename(fixture.desktop / "kivo.new", fixture.desktop / "kivo");
    // /proc now shows the old image as deleted, yet retirement must still recognise it.
    ASSERT_EQ(fs::read_symlink("/proc/" + pid.text() + "/exe"), (fixture.desktop / "kivo").string() + " (deleted)");
    const auto answer = terminate_legacy_serve(pid.value(), fixture.options);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(testing::eventually([&] { return !testing::proc_entry_exists(pid); }));
}

TEST(RetireLegacyEngine, OnlyTheFirst128AbsolutePathEntriesHoldManagedImages)
{
    LegacyFixture fixture;
    // No executable, so no bundled folder can match and only PATH decides.
    fixture.options.executable = std::unexpected(platform::OsError { ENOENT });
    const auto image = fixture.fake;
    // "relative" and "." are not counted. With 127 entries before it, the fake's folder is the
    // 128th absolute entry and counts; with 128, it is the 129th and does not.
    for (const int before : { 127, 128 }) {
        std::string path = "relative:.:";
        for (int index = 0; index < before; ++index)
            path += "/nowhere/" + std::to_string(index) + ":";
        path += fixture.fake.parent_path().string();
        fixture.options.environment.set("PATH", path);
        EXPECT_EQ(is_desktop_managed_engine_image(image, fixture.options), before == 127) << before;
    }
}

TEST(RetireLegacyEngine, AnswersAMismatchedPidAndStopsNothing)
{
    LegacyFixture fixture;
    const auto pid = fixture.start_and_wait();
    // One above the engine's pid, so the expected pid no longer matches the one serve.json names.
    const auto answer = terminate_legacy_serve(pid.value() + 1, fixture.options);
    EXPECT_EQ(answer.error(), kExpectedPidChanged);
    EXPECT_TRUE(testing::proc_entry_exists(pid));
    EXPECT_TRUE(fixture.discovery_names(pid));
}

TEST(RetireLegacyEngine, RemovesTheFileOfAnEngineThatHasEnded)
{
    LegacyFixture fixture;
    auto ended = platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    ASSERT_TRUE(ended.has_value());
    (void)ended->wait();
    // The pid of /bin/true, already waited for, names an ended and reaped process.
    write_discovery(fixture, discovery_for(ended->pid()));
    // An ended engine needs no stop; its file is simply removed.
    ASSERT_TRUE(retire_legacy_engine(fixture.discovery, std::nullopt, fixture.options).has_value());
    EXPECT_FALSE(fs::exists(fixture.discovery));
    // Nothing there at all: the reader's not-found text.
    EXPECT_EQ(retire_legacy_engine(fixture.discovery, std::nullopt, fixture.options).error(),
        "inspect serve discovery: No such file or directory (os error 2)");
}

TEST(RetireLegacyEngine, AnUnreadableStateCountsAsRunning)
{
    // Access denied while probing must not read as "ended": the file would go while nothing stopped.
    LegacyFixture fixture;
    auto ended = platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    ASSERT_TRUE(ended.has_value());
    (void)ended->wait();
    write_discovery(fixture, discovery_for(ended->pid()));
    // The probe always answers Unknown, as a denied access would.
    fixture.options.seams.probe = [](platform::ProcessId) { return platform::ProcessPresence::Unknown; };
    const auto answer = retire_legacy_engine(fixture.discovery, std::nullopt, fixture.options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("open legacy Kivo engine: ")) << answer.error();
    EXPECT_TRUE(fs::exists(fixture.discovery));
}

TEST(RetireLegacyEngine, AnswersWhenTheEngineDoesNotStopInTime)
{
    LegacyFixture fixture;
    const auto pid = fixture.start_and_wait();
    fixture.options.timings = { .poll_interval = 10ms, .stop_deadline = 100ms };
    // A stop that does nothing, so the engine outlives the 100 ms deadline.
    fixture.options.seams.stop = [](const platform::ProcessHandle&) { return platform::OsResult<void> {}; };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(terminate_legacy_serve(pid.value(), fixture.options).error(), kDidNotStop);
    // The answer came only after the whole deadline was waited out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(testing::proc_entry_exists(pid));
    EXPECT_TRUE(fixture.discovery_names(pid));
}

TEST(RetireLegacyEngine, KeepsAFileThatANewEngineWroteMeanwhile)
{
    LegacyFixture fixture;
    const auto pid = fixture.start_and_wait();
    const std::string newer = "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":2}";
    // After the stop, a newer file naming this test process takes serve.json's place; retirement
    // must keep it.
    fixture.options.seams.after_stop = [&] { testing::write_text_for_test(fixture.discovery, newer); };
    EXPECT_EQ(terminate_legacy_serve(pid.value(), fixture.options).error(), kChangedWhileRetiring);
    EXPECT_EQ(testing::read_file(fixture.discovery), newer);
    EXPECT_TRUE(testing::eventually([&] { return !testing::proc_entry_exists(pid); }));

    // The same bytes in a new file are a new engine's file too.
    fs::remove(fixture.discovery);
    // The newer file named this test process, which is no managed engine, so it was removed first,
    // since start_serve retires whatever serve.json names.
    const auto second = fixture.start_and_wait();
    fixture.options.seams.after_stop = {};
    // Copies the current bytes into a new file and renames it over serve.json just before removal;
    // identical bytes in a replaced file still count as changed.
    fixture.options.seams.before_remove = [&] {
        const auto text = testing::read_file(fixture.discovery);
        testing::write_text_for_test(fixture.base / "staged", text);
        fs::rename(fixture.base / "staged", fixture.discovery);
    };
    const auto answer = terminate_legacy_serve(second.value(), fixture.options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kChangedWhileRetiring);
    // The file kept still names the second engine, even though that engine was stopped.
    EXPECT_TRUE(fixture.discovery_names(second));
}

TEST(RetireLegacyEngine, SucceedsWithoutRemovalWhenTheEngineRemovedItsOwnFile)
{
    LegacyFixture fixture;
    const auto pid = fixture.start_and_wait();
    // The fake removes serve.json on a polite stop.
    fixture.options.seams.stop = [](const platform::ProcessHandle& process) {
        if (::kill(static_cast<pid_t>(process.id().value()), SIGTERM) != 0)
            return platform::OsResult<void>(std::unexpected(platform::OsError::last()));
        return platform::OsResult<void> {};
    };
    // The file is already gone once the stop has been seen, and retirement must still succeed.
    fixture.options.seams.after_stop = [&] { EXPECT_FALSE(fs::exists(fixture.discovery)); };
    ASSERT_TRUE(terminate_legacy_serve(pid.value(), fixture.options).has_value());
    EXPECT_FALSE(fs::exists(fixture.discovery));
}

} // namespace
} // namespace kivo::engine
