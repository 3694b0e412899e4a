/*
 * Tests the workspace engine connection calls against a fake engine executable. Each test builds
 * an EngineFixture, sometimes writes a mode line that steers the fake, makes a call, and checks
 * four things: the JSON answer, the EngineConnection slot, the WorkspaceStartup record, and the
 * launch files the child leaves under the root. Those launch files are parsed back into Launch
 * values to compare argv, environment, open descriptors and session leadership. The startup record
 * and the slot live on the fixture, so repeated or concurrent calls on one fixture show how a
 * single start is shared and how a pending start blocks other roots. The final suite runs terminal
 * probes and engine calls together on one runtime.
 */
#include "engine/workspace_engine.h"

#include "engine/discovery_reader.h"
#include "engine/language_registry.h"
#include "engine/terminal_probe.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One parsed launch file. The pid comes from the file name and the other fields from `word value`
// lines. descriptors holds the numbers the child listed on `fd` lines, and session_leader is true
// only for the line `session-leader 1`.
struct Launch {
    pid_t pid = 0;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<int> descriptors;
    bool session_leader = false;
};

// One Workspace root (with a blank in its name) handed to the shell through the environment,
// the fake engine as the desktop executable's neighbour, and a start-up lock and connection slot
// of the test's own.
class EngineFixture {
public:
    // Creates home, root and tmp before any call. The variables go into options.environment, which
    // is what the engine code is given, not this process's own environment. A 10s deadline with
    // 10ms polls suits normal starts; the tests about deadlines shorten it.
    EngineFixture()
    {
        fs::create_directories(home);
        fs::create_directories(root);
        fs::create_directories(base / "tmp");
        options.environment.set("HOME", home.string());
        options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", root.string());
        options.environment.set("TMPDIR", (base / "tmp").string());
        options.executable_folder = fs::path(KIVO_FAKE_ENGINE_FOLDER);
        options.timings = { .poll_interval = 10ms, .deadline = 10s };
    }

    // Each pid is killed and then polled for at most 2s. waitpid with WNOHANG reaps the pid if it
    // is this process's child, and the loop ends once its process entry is gone. The result of
    // eventually is ignored, so teardown never fails a test.
    ~EngineFixture()
    {
        // Engines of a record that never confirmed have no reaper: the test stands in for one.
        for (const auto& launch : launches()) {
            ::kill(launch.pid, SIGKILL);
            (void)testing::eventually(
                [&] {
                    ::waitpid(launch.pid, nullptr, WNOHANG);
                    return !testing::process_entry_exists(launch.pid);
                },
                2s);
        }
    }

    // Writes the mode file that the fake engine reads under the root, with lines such as
    // `early-exit` or `start-delay-ms 1500`. It must be written before call() so the spawned child
    // sees it.
    void set_mode(const std::string& text) const { testing::write_text(root / fakes::kModeFile, text); }

    // One synchronous attempt using this fixture's options, startup record and slot. Both persist
    // between calls, so a second call sees what the first left behind, for example a record still
    // pending.
    Result<nlohmann::ordered_json> call(std::optional<std::string> locale = std::nullopt)
    {
        return workspace_connection(std::move(locale), options, startup, connection);
    }

    // Reads only under the fixture's own root. Tests that point the root variable elsewhere use
    // launches_under with that root instead.
    [[nodiscard]] std::vector<Launch> launches() const { return launches_under(root); }

    // After a short deadline the child may still be on its way: wait for it to say it ran.
    [[nodiscard]] std::vector<Launch> launches_eventually(std::size_t count) const
    {
        // Polls every 10ms for at most 10s and returns the last list it read. If the child never
        // writes, the caller's size assertion sees the short list instead of hanging.
        const auto until = std::chrono::steady_clock::now() + 10s;
        auto found = launches();
        while (found.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            found = launches();
        }
        return found;
    }

    [[nodiscard]] static bool eventually_exists(const fs::path& path)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return fs::exists(path);
    }

    static std::vector<Launch> launches_under(const fs::path& root)
    {
        std::vector<Launch> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root / fakes::kFakeFolder, error)) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with(fakes::kLaunchPrefix) || !name.ends_with(".txt"))
                continue;
            Launch launch;
            // std::stoi reads the digits after the prefix and stops at the first non-digit. For
            // example, the prefix followed by `4242.txt` gives pid 4242.
            launch.pid = std::stoi(name.substr(fakes::kLaunchPrefix.size()));
            std::istringstream in(testing::read_file(entry.path()));
            for (std::string line; std::getline(in, line);) {
                // If a line has no blank, find returns npos. substr(0, npos) is then the whole
                // line, and npos + 1 wraps to 0, so word and value both hold the whole line.
                const auto blank = line.find(' ');
                const auto word = line.substr(0, blank);
                const auto value = line.substr(blank + 1);
                if (word == "arg")
                    launch.arguments.push_back(value);
                else if (word == "env")
                    launch.environment.push_back(value);
                else if (word == "fd")
                    launch.descriptors.push_back(std::stoi(value));
                else if (word == "session-leader")
                    launch.session_leader = value == "1";
            }
            found.push_back(std::move(launch));
        }
        return found;
    }

    // Declared first so it is built first, because base, home and root below are initialised from
    // it in declaration order.
    testing::TempDir dir;
    // canonical resolves any link in the temporary path. That lets root pass the engine's
    // canonical non-symlink check, and lets string comparisons with the answer's root match
    // exactly.
    fs::path base = fs::canonical(dir.path());
    fs::path home = base / "home";
    // The blank in the name shows the root reaches the child as a single argument, as the argv
    // expectation in the first test checks.
    fs::path root = base / "work space root";
    WorkspaceEngineOptions options;
    // Start-up lock and record. has_pending_startup() stays true while a launched child has not
    // confirmed itself.
    WorkspaceStartup startup;
    // Receives the confirmed port and token. current() is empty until a well-formed pair is
    // published.
    EngineConnection connection;
};

// Tokens are secrets even in tests: compared without being printed.
bool same_token(const nlohmann::ordered_json& answer, const std::string& token)
{
    // A missing token key yields an empty string, which cannot equal the 64-character tokens the
    // slot accepts.
    return answer.value("token", std::string()) == token;
}

TEST(WorkspaceEngineStart, StartsOneEngineWithTheExactEnvironmentAndArguments)
{
    // A single call starts a single engine. The test checks the answer's keys and values, the
    // published slot, the child's exact argv and environment, its descriptors, and that it
    // confirmed itself through the discovery file.
    EngineFixture fixture;
    // PATH and SystemRoot are expected to reach the child. SHELL_ONLY_SETTING must not appear, and
    // the legacy source variable must be ignored for a non-isolated start, because the legacy home
    // below is the real home.
    fixture.options.environment.set("PATH", "/usr/bin:/bin");
    fixture.options.environment.set("SystemRoot", "C:\\Windows");
    fixture.options.environment.set("SHELL_ONLY_SETTING", "must not pass");
    fixture.options.environment.set("KIVO_DESKTOP_LEGACY_SOURCE_HOME", (fixture.base / "ignored").string());
    // A descriptor of ours without close-on-exec must still not reach the engine.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are already open, so a fresh open returns 3 or more. It is closed only
    // after the call, so it is open while the child is spawned.
    ASSERT_GE(leaked, 3);

    const auto answer = fixture.call();
    ::close(leaked);
    ASSERT_TRUE(answer.has_value()) << answer.error();

    std::vector<std::string> keys;
    // ordered_json keeps insertion order, so comparing keys as a vector also checks their order.
    for (const auto& [key, value] : answer->items())
        keys.push_back(key);
    EXPECT_EQ(
        keys, (std::vector<std::string> { "port", "token", "instanceId", "root", "syntheticOnly", "executionMode" }));
    EXPECT_EQ((*answer)["root"], fixture.root.string());
    EXPECT_EQ((*answer)["syntheticOnly"], false);
    EXPECT_EQ((*answer)["executionMode"], "workspace");

    const auto published = fixture.connection.current();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->port, (*answer)["port"].get<std::uint16_t>());
    EXPECT_TRUE(same_token(*answer, published->token));

    const auto launches = fixture.launches();
    ASSERT_EQ(launches.size(), 1u);
    const auto& launch = launches.front();
    EXPECT_EQ(launch.arguments,
        (std::vector<std::string> { std::string(KIVO_FAKE_ENGINE_FOLDER) + "/kivo", "workspace", "serve", "--root",
            fixture.root.string(), "--port", "0" }));
    // The engine's HOME and USERPROFILE point to `home` inside the root. The host, discovery and
    // legacy homes all remain the fixture's real home.
    const std::string engine_home = (fixture.root / "home").string();
    EXPECT_EQ(launch.environment,
        (std::vector<std::string> {
            "HOME=" + engine_home,
            "USERPROFILE=" + engine_home,
            "KIVO_UPDATE_CHECK=0",
            "NO_COLOR=1",
            "KIVO_CLIENT_LOCALE=en",
            "KIVO_WORKSPACE_HOST_HOME=" + fixture.home.string(),
            "KIVO_WORKSPACE_DISCOVERY_HOME=" + fixture.home.string(),
            "KIVO_WORKSPACE_LEGACY_SOURCE_HOME=" + fixture.home.string(),
            "PATH=/usr/bin:/bin",
            "SystemRoot=C:\\Windows",
        }));
    // Only stdin, stdout and stderr reached the child, so the leaked descriptor did not.
    EXPECT_EQ(launch.descriptors, (std::vector<int> { 0, 1, 2 }));
    EXPECT_TRUE(launch.session_leader);
    // The child confirmed itself: the discovery names it.
    const auto discovery = read_serve_discovery(workspace_discovery_file(fixture.root));
    ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(static_cast<pid_t>(discovery->record.pid), launch.pid);
    // Confirmation also clears the pending record.
    EXPECT_FALSE(fixture.startup.has_pending_startup());
}

TEST(WorkspaceEngineStart, GivesAnIsolatedCandidateTheFixtureAsItsLegacyHome)
{
    // An isolated candidate with no legacy source variable is refused before any launch. Once the
    // variable names a folder holding the fixture marker, the discovery and legacy homes become
    // that folder while the host home stays real.
    EngineFixture fixture;
    fixture.options.isolated_candidate = true;
    const auto attempt = fixture.call();
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error(), "Isolated candidate requires an explicit legacy fixture source");
    EXPECT_TRUE(fixture.launches().empty());

    const auto source = fixture.base / "tmp" / "legacy-fixture";
    testing::write_text(
        source / ".kivo/local-inheritance-fixture-v1.json", R"({"schemaVersion":1,"kind":"synthetic-source"})");
    fixture.options.environment.set("KIVO_DESKTOP_LEGACY_SOURCE_HOME", source.string());
    // The locale given to the call reaches the child unchanged as KIVO_CLIENT_LOCALE.
    const auto answer = fixture.call("zh-HK");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto launches = fixture.launches();
    ASSERT_EQ(launches.size(), 1u);
    const auto& environment = launches.front().environment;
    EXPECT_NE(std::ranges::find(environment, "KIVO_CLIENT_LOCALE=zh-HK"), environment.end());
    EXPECT_NE(std::ranges::find(environment, "KIVO_WORKSPACE_HOST_HOME=" + fixture.home.string()), environment.end());
    EXPECT_NE(std::ranges::find(environment, "KIVO_WORKSPACE_DISCOVERY_HOME=" + source.string()), environment.end());
    EXPECT_NE(
        std::ranges::find(environment, "KIVO_WORKSPACE_LEGACY_SOURCE_HOME=" + source.string()), environment.end());
}

TEST(WorkspaceEngineStart, AttachesToTheRunningEngineWithoutStartingAnother)
{
    EngineFixture fixture;
    const auto first = fixture.call();
    ASSERT_TRUE(first.has_value()) << first.error();

    // A fresh lock and slot mean this second call can only find the engine through its discovery
    // file.
    EngineConnection other_slot;
    WorkspaceStartup other_lock;
    const auto second = workspace_connection(std::nullopt, fixture.options, other_lock, other_slot);
    ASSERT_TRUE(second.has_value()) << second.error();
    // Comparing whole answers checks that port, token, instanceId and the other fields all match
    // the first call's answer.
    EXPECT_TRUE(*first == *second);
    EXPECT_EQ(fixture.launches().size(), 1u);
    EXPECT_FALSE(other_lock.has_pending_startup());
    const auto published = other_slot.current();
    ASSERT_TRUE(published.has_value());
    EXPECT_TRUE(same_token(*second, published->token));
}

// Whatever lies in the discovery file's place decides; only a plain absence lets an engine start.
TEST(WorkspaceEngineStart, RefusesADiscoveryItCannotTrustAndTouchesNothing)
{
    struct Case {
        const char* name;
        std::function<void(testing::WorkspaceRootFixture&)> prepare;
        std::string_view expected;
    };
    // Three kinds of link or malformed entry, and a plain file where the engine home folder
    // belongs, all give kDiscoveryUnsafe. A well-formed discovery in a root without the identity
    // file gives kCannotAttach instead.
    const std::vector<Case> cases = {
        { "a link to a valid discovery",
            [](auto& f) {
                f.write_identity(testing::identity_text());
                testing::write_text(f.base / "valid.json", testing::discovery_object().dump());
                fs::create_symlink(f.base / "valid.json", f.discovery());
            },
            kDiscoveryUnsafe },
        { "a dangling link", [](auto& f) { fs::create_symlink(f.base / "nothing-here.json", f.discovery()); },
            kDiscoveryUnsafe },
        { "a folder where the engine home belongs",
            [](auto& f) {
                fs::remove_all(f.root / "home");
                testing::write_text(f.root / "home", "not a folder");
            },
            kDiscoveryUnsafe },
        { "no readable pid", [](auto& f) { f.write_discovery("{\"pid\":"); }, kDiscoveryUnsafe },
        { "a live process behind a root without identity",
            [](auto& f) { f.write_discovery(testing::discovery_object().dump()); }, kCannotAttach },
    };
    // Each case gets a new root and a new fixture pointed at it, so launches are looked up under
    // that root rather than under the fixture's own.
    for (const auto& c : cases) {
        testing::WorkspaceRootFixture root;
        c.prepare(root);
        EngineFixture fixture;
        fixture.options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", root.root.string());
        // For the dangling link, fs::exists follows the link and returns false. before then stays
        // empty and the unchanged-content check is skipped.
        const auto before = fs::exists(root.discovery()) ? testing::read_file(root.discovery()) : std::string();
        const auto answer = fixture.call();
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
        EXPECT_TRUE(EngineFixture::launches_under(root.root).empty()) << c.name;
        EXPECT_FALSE(fixture.startup.has_pending_startup()) << c.name;
        if (!before.empty()) {
            EXPECT_EQ(testing::read_file(root.discovery()), before) << c.name;
        }
    }
}

TEST(WorkspaceEngineStart, StartsOverTheDiscoveryOfAnEngineThatHasEnded)
{
    // A discovery naming a process that has already exited and been reaped counts as an ended
    // engine. The call starts a fresh child and the rewritten discovery names it.
    EngineFixture fixture;
    auto ended = platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    ASSERT_TRUE(ended.has_value());
    const auto ended_pid = ended->pid();
    // wait() reaps /bin/true, so the pid written into the discovery belongs to a process that has
    // ended.
    ASSERT_TRUE(ended->wait().has_value());
    testing::write_text(fixture.root / ".kivo/workspace-root-v1.json", testing::identity_text());
    testing::write_text(workspace_discovery_file(fixture.root),
        testing::discovery_object(static_cast<std::uint64_t>(ended_pid.value())).dump());

    const auto answer = fixture.call();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(fixture.launches().size(), 1u);
    const auto discovery = read_serve_discovery(workspace_discovery_file(fixture.root));
    ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(static_cast<pid_t>(discovery->record.pid), fixture.launches().front().pid);
}

// A discovery naming another process, or one that does not validate, never confirms the child.
TEST(WorkspaceEngineStart, NeverConfirmsADiscoveryThatIsNotTheChildsOwn)
{
    // Each mode makes the fake write a discovery that is wrong in one way. With a 200ms deadline
    // the call gives kStartupNotConfirmed and the record stays pending. The child still ran and
    // wrote its file, and nothing is published.
    for (const char* mode : { "wrong-pid\n", "bad-token\n", "malformed-discovery\n" }) {
        EngineFixture fixture;
        fixture.set_mode(mode);
        fixture.options.timings = { .poll_interval = 10ms, .deadline = 200ms };
        const auto answer = fixture.call();
        ASSERT_FALSE(answer.has_value()) << mode;
        EXPECT_EQ(answer.error(), kStartupNotConfirmed) << mode;
        EXPECT_TRUE(fixture.startup.has_pending_startup()) << mode;
        EXPECT_EQ(fixture.launches_eventually(1).size(), 1u) << mode;
        EXPECT_TRUE(EngineFixture::eventually_exists(workspace_discovery_file(fixture.root))) << mode;
        EXPECT_FALSE(fixture.connection.current().has_value()) << mode;
    }
}

TEST(WorkspaceEngineStart, KeepsTheRecordAfterTheDeadlineAndWaitsOnTheSameChild)
{
    EngineFixture fixture;
    fixture.set_mode("start-delay-ms 1500\n");
    // 100ms is far below the child's 1500ms delay, so the first call times out and leaves the
    // record in place.
    fixture.options.timings = { .poll_interval = 10ms, .deadline = 100ms };
    auto answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kStartupNotConfirmed);
    ASSERT_TRUE(fixture.startup.has_pending_startup());

    // Another root is refused while the record stands; nothing is started for it.
    testing::WorkspaceRootFixture other;
    fixture.options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", other.root.string());
    answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kAnotherStartupPending);
    EXPECT_TRUE(EngineFixture::launches_under(other.root).empty());

    // The same root with a trailing separator waits on the child already started.
    fixture.options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", fixture.root.string() + "/");
    // The 10s deadline outlasts the remaining delay, so this call confirms the same child. The
    // record clears and there is still exactly one launch.
    fixture.options.timings.deadline = 10s;
    answer = fixture.call();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(fixture.startup.has_pending_startup());
    const auto launches = fixture.launches();
    ASSERT_EQ(launches.size(), 1u);
    const auto discovery = read_serve_discovery(workspace_discovery_file(fixture.root));
    ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(static_cast<pid_t>(discovery->record.pid), launches.front().pid);
}

TEST(WorkspaceEngineStart, ReportsAChildThatEndsBeforeConfirmingAndReapsIt)
{
    // In early-exit mode the child ends before confirming. The error is kCoreStartupFailed, the
    // record is cleared, and the child's process entry is gone, which shows it was reaped.
    EngineFixture fixture;
    fixture.set_mode("early-exit\n");
    const auto answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kCoreStartupFailed);
    EXPECT_FALSE(fixture.startup.has_pending_startup());
    const auto launches = fixture.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_FALSE(testing::process_entry_exists(launches.front().pid));
}

// What a stray waitpid(-1) elsewhere in the process would do to the record's child.
TEST(WorkspaceEngineStart, ReportsAChildThatSomeoneElseHasReaped)
{
    EngineFixture fixture;
    fixture.set_mode("no-discovery\n");
    // In no-discovery mode the child never writes a discovery, so the first call times out with
    // the record pending and the child still running.
    fixture.options.timings = { .poll_interval = 10ms, .deadline = 100ms };
    const auto first = fixture.call();
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error(), kStartupNotConfirmed);
    const auto launches = fixture.launches_eventually(1);
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_EQ(::kill(launches.front().pid, SIGKILL), 0);
    // The test reaps the child itself. The next call then reports kCannotInspectStartup and keeps
    // the record pending rather than clearing it.
    ASSERT_EQ(::waitpid(launches.front().pid, nullptr, 0), launches.front().pid);

    const auto answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kCannotInspectStartup);
    EXPECT_TRUE(fixture.startup.has_pending_startup());
}

TEST(WorkspaceEngineStart, LeavesTheLockUnusableWhenTheWorkerBreaksWhileHoldingIt)
{
    EngineFixture fixture;
    std::vector<platform::ChildProcess> kept;
    // The injected reaper keeps the child and throws. The call reports kStartupWorkerUnavailable
    // and publishes nothing, and the next call with the normal reaper finds the lock unusable.
    fixture.options.start_reaper = [&kept](platform::ChildProcess child) {
        kept.push_back(std::move(child));
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kStartupWorkerUnavailable);
    EXPECT_FALSE(fixture.connection.current().has_value());

    fixture.options.start_reaper = start_reaper_thread;
    answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kStartupLockUnavailable);
    EXPECT_TRUE(fixture.startup.is_unusable());
    EXPECT_EQ(fixture.launches_eventually(1).size(), 1u);

    // No reaper took these children, so they are killed and waited on here.
    for (auto& child : kept) {
        (void)child.kill();
        (void)child.wait();
    }
}

TEST(WorkspaceEngineStart, StartsExactlyOneEngineForFiftyCallsAtOnceAndReapsIt)
{
    EngineFixture fixture;
    // The 200ms delay keeps the first start pending while the other calls arrive, so they must all
    // share it rather than launch their own.
    fixture.set_mode("start-delay-ms 200\n");
    constexpr int kCalls = 50;
    // Each slot starts as a failure, so a thread that never stored its answer fails the check
    // below.
    std::vector<Result<nlohmann::ordered_json>> answers(kCalls, fail("not run"));
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i] {
            // Every thread spins until `go` is set, which makes the fifty calls begin as close
            // together as possible.
            while (!go.load())
                std::this_thread::yield();
            answers[static_cast<std::size_t>(i)] = fixture.call();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();

    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_TRUE(*answer == *answers.front());
    }
    const auto launches = fixture.launches();
    ASSERT_EQ(launches.size(), 1u);

    // The reaper owns the engine: once it ends, nothing of it is left behind.
    const pid_t pid = launches.front().pid;
    // Ending the engine with SIGTERM and seeing its process entry vanish within 5s shows the
    // reaper waited on it.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_entry_exists(pid); }, 5s));
}

TEST(WorkspaceEngineStart, CreatesThePrivateDefaultRootWhenNoneIsConfigured)
{
    // With the root variable unset, the root becomes home/.kivo/workspaces-v1. Both folders must
    // be created with owner-only permissions.
    EngineFixture fixture;
    fixture.options.environment.unset("KIVO_DESKTOP_WORKSPACE_ROOT");
    const auto answer = fixture.call();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto default_root = fixture.home / ".kivo" / "workspaces-v1";
    EXPECT_EQ((*answer)["root"], default_root.string());
    for (const auto& folder : { fixture.home / ".kivo", default_root }) {
        struct stat info { };
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // Masking with 0777 keeps only the permission bits, so 0700 means read, write and search
        // for the owner and nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    const auto launches = EngineFixture::launches_under(default_root);
    ASSERT_EQ(launches.size(), 1u);
    ::kill(launches.front().pid, SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_entry_exists(launches.front().pid); }, 5s));
}

TEST(WorkspaceEngineStart, RefusesBeforeStartingWhenTheRootOrTheEngineIsMissing)
{
    struct Case {
        const char* name;
        std::function<void(EngineFixture&)> prepare;
        std::string expected;
    };
    // Every case must be refused before launch, leaving no launch files and no pending record.
    const std::vector<Case> cases = {
        { "root variable empty", [](auto& f) { f.options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", ""); },
            "Workspace Dev directory unavailable" },
        { "root through a link",
            [](auto& f) {
                fs::create_symlink(f.root, f.base / "root-link");
                f.options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", (f.base / "root-link").string());
            },
            "Workspace Dev requires canonical non-symlink directories" },
        { "no home",
            [](auto& f) {
                // With both the root variable and HOME unset, the error names USERPROFILE as well,
                // showing both were consulted.
                f.options.environment.unset("KIVO_DESKTOP_WORKSPACE_ROOT");
                f.options.environment.unset("HOME");
            },
            "no user home directory (HOME and USERPROFILE are unset)" },
        { "executable folder unknown", [](auto& f) { f.options.executable_folder.reset(); },
            std::string(kCannotResolveExecutable) },
        { "no engine beside the executable", [](auto& f) { f.options.executable_folder = f.base; },
            std::string(kSidecarUnavailable) },
        { "a folder named like the engine",
            [](auto& f) {
                fs::create_directories(f.base / "kivo");
                f.options.executable_folder = f.base;
            },
            std::string(kSidecarUnavailable) },
    };
    for (const auto& c : cases) {
        EngineFixture fixture;
        c.prepare(fixture);
        const auto answer = fixture.call();
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
        EXPECT_TRUE(fixture.launches().empty()) << c.name;
        EXPECT_FALSE(fixture.startup.has_pending_startup()) << c.name;
    }
}

TEST(WorkspaceEngineStart, ReportsAnEngineFileThatCannotBeStartedAndRunsNoShell)
{
    // A script with no `#!` line is placed as the engine. execvp would retry such a file with
    // /bin/sh, but here the call gives kCannotStartCore and the marker is never created.
    EngineFixture fixture;
    const auto marker = fixture.base / "ran-through-a-shell";
    testing::write_text(fixture.base / "kivo", "touch '" + marker.string() + "'\n");
    ::chmod((fixture.base / "kivo").c_str(), 0755);
    fixture.options.executable_folder = fixture.base;
    const auto answer = fixture.call();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kCannotStartCore);
    EXPECT_FALSE(fixture.startup.has_pending_startup());
    EXPECT_FALSE(fs::exists(marker));
}

TEST(WorkspaceEngineStart, AcceptsOnlyTheRegistryTagsAsTheyAreWritten)
{
    // Tags are matched exactly against the registry: case matters, trailing blanks are not
    // trimmed, and a tag missing from the registry such as "fr" is refused.
    for (const char* accepted : { "en", "zh-Hans", "zh-Hant", "zh-HK", "ja", "ko" })
        EXPECT_TRUE(check_interface_language(accepted).has_value()) << accepted;
    for (const char* refused : { "EN", "zh-hans", "", "en ", "fr" }) {
        const auto result = check_interface_language(refused);
        ASSERT_FALSE(result.has_value()) << refused;
        EXPECT_EQ(result.error(), "Invalid interface language") << refused;
    }

    EngineFixture fixture;
    const auto capitals = fixture.call("EN");
    ASSERT_FALSE(capitals.has_value());
    EXPECT_EQ(capitals.error(), "Invalid interface language");
    // This registry text is refused as a whole, even for the default locale, before anything is
    // launched.
    fixture.options.language_registry = R"({"schemaVersion":1,"languages":[{"tag":"en"}]})";
    const auto broken = fixture.call();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "Invalid bundled language registry");
    EXPECT_TRUE(fixture.launches().empty());
}

TEST(WorkspaceEngineStart, RefusesABadLocaleAtOnceWhileAStartHoldsTheLockAndOthersQueue)
{
    EngineFixture fixture;
    fixture.set_mode("start-delay-ms 3000\n");
    commands::AsyncRuntime runtime(2, 2);
    using Answer = Result<nlohmann::ordered_json>;
    // Wraps each coroutine's answer in a shared promise so the test thread can wait on it with a
    // timeout.
    const auto connect = [&](std::optional<std::string> locale) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto answered = answer->get_future();
        runtime.spawn_task([&fixture, &runtime, locale, answer]() -> asio::awaitable<void> {
            auto connecting
                = await_workspace_connection(locale, fixture.options, runtime, fixture.startup, fixture.connection);
            answer->set_value(co_await std::move(connecting));
        });
        return answered;
    };
    auto starting = connect(std::nullopt);
    // Waiting for the launch file ensures the first call holds the lock before the next call is
    // made.
    ASSERT_EQ(fixture.launches_eventually(1).size(), 1u);
    auto queued = connect("en");
    // A waiting count of exactly one shows the second call is queued behind the start.
    ASSERT_TRUE(testing::eventually([&] { return fixture.startup.turns().waiting() == 1; }, 5s));

    // The bad locale is answered without waiting its turn, while the other two futures are still
    // unresolved.
    auto refused = connect("EN");
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(refused.get(), fail("Invalid interface language"));
    // Answered while the start still held the lock and the other call still queued behind it.
    EXPECT_EQ(starting.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

    const auto started = starting.get();
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto attached = queued.get();
    ASSERT_TRUE(attached.has_value()) << attached.error();
    // The queued call attaches to the engine the first call started instead of starting another.
    EXPECT_EQ(*attached, *started);
    EXPECT_EQ(fixture.launches().size(), 1u);
}

TEST(EngineConnectionSlot, StoresOnlyAWellFormedTokenAndAPort)
{
    // Port 0, a 64-character token of capital letters, and a 63-character token are each ignored,
    // so the slot stays empty. After that, each valid publish replaces the previous one, so 9090
    // with the 'b' token wins.
    EngineConnection slot;
    EXPECT_FALSE(slot.current().has_value());
    slot.publish(0, std::string(64, 'a'));
    slot.publish(80, std::string(64, 'A'));
    slot.publish(80, std::string(63, 'a'));
    EXPECT_FALSE(slot.current().has_value());
    slot.publish(8080, std::string(64, 'a'));
    slot.publish(9090, std::string(64, 'b'));
    const auto current = slot.current();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->port, 9090);
    EXPECT_TRUE(current->token == std::string(64, 'b'));
}

} // namespace
} // namespace kivo::engine

namespace kivo::engine {
namespace {

// Hundreds of tasks at once on a few threads: login-shell probes, probes cut off at their
// deadline (the `||` cancels the losing waits), and engine connections. Every answer is checked.
TEST(TaskStress, ConcurrentProbesCutOffProbesAndEngineCallsAllAnswerRight)
{
    EngineFixture fixture;
    // The login profile puts $HOME/tools first on PATH, so a probe through the login shell should
    // find the copy of the fake engine there rather than the managed path it is given.
    testing::write_text(fixture.home / ".profile", "PATH=\"$HOME/tools:$PATH\"; export PATH\n");
    fs::create_directories(fixture.home / "tools");
    fs::copy_file(fs::path(KIVO_FAKE_ENGINE_FOLDER) / "kivo", fixture.home / "tools/kivo");
    platform::Environment probe_environment;
    probe_environment.set("HOME", fixture.home.string());
    probe_environment.set("PATH", "/usr/bin:/bin");
    probe_environment.set("SHELL", "/bin/sh");
    // The generous deadline keeps probes from being cut off even when hundreds of tasks share four
    // threads.
    const ProbeTiming patient { .deadline = 30s, .poll = 10ms, .output_grace = 2s };

    commands::AsyncRuntime runtime(4, 4);
    constexpr int kRounds = 100;
    std::vector<std::future<TerminalCliInspection>> probes;
    std::vector<std::future<std::optional<std::string>>> cut_off;
    std::vector<std::future<Result<nlohmann::ordered_json>>> engine_calls;
    for (int i = 0; i < kRounds; ++i) {
        auto probe = std::make_shared<std::promise<TerminalCliInspection>>();
        probes.push_back(probe->get_future());
        runtime.spawn_task([&, probe]() -> asio::awaitable<void> {
            // File steps are sent to the runtime's blocking pool so they do not occupy the
            // coroutine threads.
            const FileStep on_pool
                = [&runtime](std::function<std::optional<fs::path>()> step) { return runtime.on_blocking_pool(step); };
            auto probing = await_terminal_cli_probe(
                fixture.home, fixture.home / ".kivo/bin/kivo", probe_environment, patient, on_pool);
            probe->set_value(co_await std::move(probing));
        });
        auto cut = std::make_shared<std::promise<std::optional<std::string>>>();
        cut_off.push_back(cut->get_future());
        runtime.spawn_task([cut]() -> asio::awaitable<void> {
            // The shell prints early output and then replaces itself with a 30s sleep. With a 50ms
            // deadline the expected answer is nullopt, despite the output that arrived.
            auto probing = await_probe_command({ .program = "/bin/sh",
                                                   .arguments = { "-c", "echo early; exec /bin/sleep 30" },
                                                   .environment = {},
                                                   .working_directory = "/" },
                { .deadline = 50ms, .poll = 10ms, .output_grace = 50ms });
            cut->set_value(co_await std::move(probing));
        });
        auto call = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
        engine_calls.push_back(call->get_future());
        runtime.spawn_task([&, call]() -> asio::awaitable<void> {
            auto connecting = await_workspace_connection(
                std::nullopt, fixture.options, runtime, fixture.startup, fixture.connection);
            call->set_value(co_await std::move(connecting));
        });
    }

    // The answer every login-shell probe must give: the tools copy found through the login shell,
    // at version 1.2.0, not the managed CLI.
    const TerminalCliInspection expected { .path = (fixture.home / "tools/kivo").string(),
        .version = "1.2.0",
        .uses_managed_cli = false,
        .path_source = std::string(kLoginShellSource) };
    for (auto& probe : probes) {
        ASSERT_EQ(probe.wait_for(120s), std::future_status::ready);
        const auto found = probe.get();
        EXPECT_EQ(found, expected) << serialize_terminal_cli_inspection(found);
    }
    for (auto& cut : cut_off) {
        ASSERT_EQ(cut.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(cut.get(), std::nullopt);
    }
    // All hundred engine answers must equal the first one, and only one launch may exist, even
    // though probes run alongside them.
    std::optional<nlohmann::ordered_json> first;
    for (auto& call : engine_calls) {
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
        const auto answer = call.get();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        if (!first)
            first = *answer;
        EXPECT_EQ(*answer, *first);
    }
    EXPECT_EQ(fixture.launches().size(), 1u);
}

} // namespace
} // namespace kivo::engine
