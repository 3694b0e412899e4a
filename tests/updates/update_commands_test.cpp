/*
 * Tests the desktop update commands on a headless window shell: reporting the build's versions,
 * checking for updates against a fake HTTPS server, removing stages left by a killed installer,
 * and writing the restart marker before an update restart. UpdateApp builds an app with two
 * windows, optionally with the updater plugin pointed at the fake server's certificate authority.
 * DesktopCheckUpdate owns a temp folder, test certificates and the server; each test sets the
 * server's answer per path before calling desktop_check_update. RestartAfterUpdate assembles an
 * UpdateRestart from callbacks that count restarts and can spoil the marker, to drive each failure
 * and rollback path.
 */
#include "commands/runtime.h"
#include "shell/update_check.h"
#include "shell/update_restart_marker.h"

#include "fake_update_server.h"
#include "plugins/updater/updater_plugin.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

namespace {

// Success becomes the given text and failure its error, so one comparison checks both the outcome
// and the message.
template <class R> std::string text_of(const R& outcome, const std::string& success)
{
    return outcome ? success : outcome.error();
}

namespace fs = std::filesystem;
using namespace kivo;
using kivo::testing::TempDir;

// The port of the test flavour's update hosts (see CMakeLists.txt).
constexpr std::uint16_t kUpdatePort = KIVO_TEST_UPDATE_PORT;
// The check asks for these two paths in this order, the stable file first and the release file
// after it, as requested_paths shows below.
constexpr const char* kStablePath = "/kivo/desktop/stable/latest.json";
constexpr const char* kReleasePath = "/orvetta/kivo-desktop/releases/latest/download/latest.json";

// A headless app with HOME and XDG_CONFIG_HOME under home, version 1.2.1, and windows labelled
// main and other; without settings no updater plugin is added.
struct UpdateApp {
    // trusted is the PEM of the authority the updater accepts, and installation points it at an
    // installed tree; a failed build throws, so a test stops at construction.
    UpdateApp(const fs::path& home, std::optional<window_shell::UpdaterSettings> settings,
        std::optional<std::string> trusted = std::nullopt,
        std::optional<window_shell::updater::Installation> installation = std::nullopt)
    {
        platform::Environment env;
        env.set("HOME", home.string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        context::AppContext context;
        context.config.identifier = "com.orvetta.kivo";
        context.package.version = context::parse_semantic_version("1.2.1").value();
        window_shell::Builder builder;
        if (settings)
            builder.plugin(std::make_unique<window_shell::UpdaterPlugin>(*settings,
                window_shell::updater::UpdaterOptions {
                    .trusted_certificates = trusted, .temp_dir = home, .installation = installation }));
        auto built = builder.build(backend, std::move(context), env, {});
        if (!built)
            throw std::runtime_error(built.error());
        app = std::move(*built);
        for (const char* label : { "main", "other" }) {
            context::WindowDeclaration declaration;
            declaration.label = label;
            // Each window is prepared and built at once, and value() throws if either step fails;
            // main is index 0, the window the checks use.
            windows.push_back(app->build_window(app->prepare_window(declaration).value()).value());
        }
    }
    // Declared before app and windows, so the backend is constructed first and destroyed last.
    window_shell::headless::HeadlessBackend backend;
    std::unique_ptr<window_shell::App> app;
    std::vector<std::shared_ptr<window_shell::Window>> windows;
};

TEST(DesktopUpdateInfo, AnswersTheBuildsVersionsInKeyOrder)
{
    // dump() keeps insertion order, so the expected text pins both the values and the alphabetical
    // key order; the flag switches channel and isolatedCandidate together.
    EXPECT_EQ(shell::desktop_update_info(false).dump(),
        R"({"arch":"x86_64","channel":"stable","desktop":"1.2.1","engine":"1.2.0","isolatedCandidate":false})");
    EXPECT_EQ(shell::desktop_update_info(true).dump(),
        R"({"arch":"x86_64","channel":"local-candidate","desktop":"1.2.1","engine":"1.2.0","isolatedCandidate":true})");
}

class DesktopCheckUpdate : public ::testing::Test {
protected:
    // certificates is declared before server, so it is ready when the server's initializer uses
    // it; apps that should trust the server get certificates.authority_pem.
    DesktopCheckUpdate()
        : certificates(kivo::testing::make_test_certificates("Kivo update check authority"))
        , server(certificates, kUpdatePort)
    {
    }

    window_shell::UpdaterSettings settings() const
    {
        // endpoints is empty, yet the checks still reach kStablePath and kReleasePath, as
        // requested_paths shows; the key is the test public key.
        return { .endpoints = {}, .pubkey = kivo::testing::test_update_public_key_base64() };
    }

    std::string check(
        UpdateApp& app, std::chrono::milliseconds timeout = std::chrono::seconds(10), bool candidate = false)
    {
        auto answer = shell::desktop_check_update(*app.app, app.windows.at(0), candidate, timeout);
        // A successful answer is dumped as JSON text and a failure gives its sentence, so each
        // test compares one string.
        return answer ? answer->dump() : answer.error();
    }

    TempDir temp;
    kivo::testing::TestCertificates certificates;
    kivo::testing::FakeUpdateServer server;
};

TEST_F(DesktopCheckUpdate, OffersANewerVersionAndKeepsItInTheWebviewsResourceTable)
{
    UpdateApp app(temp.path(), settings(), certificates.authority_pem);
    // The asset server fails; the code host's release answers.
    const auto signature = kivo::testing::test_update_signature(temp.path(), "1.2.2");
    server.answer(kReleasePath,
        { .body = R"({"version":"1.2.2","pub_date":"2025-01-31T09:05:07Z","notes":"Fixes",
        "platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p.zip","signature":")"
                + signature + R"("}},"zeta":{"b":1,"a":[{"d":1,"c":2}]}})" });
    // The answer carries notes as body, the date reformatted, resource id 1, and rawJson with
    // every object's keys sorted, nested ones included, although the server sent them unsorted.
    EXPECT_EQ(check(app),
        R"({"body":"Fixes","currentVersion":"1.2.1","date":"2025-01-31 9:05:07.0 +00:00:00","rawJson":{"notes":"Fixes",)"
        R"("platforms":{"linux-x86_64":{"signature":")"
            + signature
            + R"(","url":"https://127.0.0.1/p.zip"}},"pub_date":"2025-01-31T09:05:07Z",)"
              R"("version":"1.2.2","zeta":{"a":[{"c":2,"d":1}],"b":1}},"rid":1,"version":"1.2.2"})");
    // Both paths were asked for, the stable one first.
    EXPECT_EQ(server.requested_paths(), (std::vector<std::string> { kStablePath, kReleasePath }));

    // A second check that finds an update adds a second object; both stay findable until closed.
    server.answer(kStablePath,
        { .body = R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p.zip","signature":")"
                + kivo::testing::test_update_signature(temp.path(), "1.3.0") + R"("}}})" });
    const auto second = check(app);
    // Without notes or pub_date, body and date are null; the second update gets resource id 2.
    EXPECT_NE(second.find(R"("body":null,"currentVersion":"1.2.1","date":null)"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("rid":2,"version":"1.3.0")"), std::string::npos) << second;
    auto* table = app.app->resource_table();
    ASSERT_NE(table, nullptr);
    const auto& main = *app.windows.at(0);
    // Ids belong to a webview: both updates live under main, as ids 1 and 2.
    ASSERT_TRUE(table->get_as<window_shell::updater::Update>(main, 1));
    EXPECT_EQ(table->get_as<window_shell::updater::Update>(main, 2).value()->version(), "1.3.0");
    // Another kind of resource under the id is no update; another webview cannot reach them.
    EXPECT_FALSE(table->get_as<int>(main, 2));
    EXPECT_FALSE(table->get(*app.windows.at(1), 2));
    // close reports whether it removed something: true the first time, false once the id is gone.
    EXPECT_TRUE(table->close(main, 1));
    EXPECT_FALSE(table->get(main, 1));
    EXPECT_FALSE(table->close(main, 1));
}

TEST_F(DesktopCheckUpdate, AnswersNullForTheRunningVersionAndOneSentenceForEveryFailure)
{
    UpdateApp app(temp.path(), settings(), certificates.authority_pem);
    // The running version itself gives JSON null rather than an error.
    server.answer(kStablePath, { .body = R"({"version":"1.2.1","platforms":{}})" });
    EXPECT_EQ(check(app), "null");

    // A newer version with a signature that is not one is no update.
    server.answer(kStablePath,
        { .body
            = R"({"version":"1.2.2","platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p.zip","signature":"c2ln"}}})" });
    EXPECT_EQ(check(app), "Kivo update check failed; current version remains usable");

    // A 500 from the stable path and a stall on the release path: with a 300 ms timeout the check
    // gives up rather than waiting, with the same sentence.
    server.answer(kStablePath, { .status = 500, .body = "down" });
    server.answer(kReleasePath, { .stall = true });
    EXPECT_EQ(check(app, std::chrono::milliseconds(300)), "Kivo update check failed; current version remains usable");

    // Another authority's certificate is no certificate at all.
    UpdateApp untrusting(temp.path(), settings(), kivo::testing::make_test_certificates("Other").authority_pem);
    server.answer(kStablePath, { .body = R"({"version":"1.2.2","platforms":{}})" });
    EXPECT_EQ(check(untrusting), "Kivo update check failed; current version remains usable");
}

TEST_F(DesktopCheckUpdate, RefusesTheCandidateAndAnUnusableUpdaterWithoutARequest)
{
    UpdateApp app(temp.path(), settings(), certificates.authority_pem);
    // A candidate build is refused before any request; the empty requested_paths at the end
    // confirms that for all three apps here.
    EXPECT_EQ(check(app, std::chrono::seconds(10), true), "Local candidate cannot install public updates");

    // A key of 152 'A' characters, and an app built with no updater plugin, both answer that the
    // updater is unavailable.
    UpdateApp placeholder(temp.path(),
        window_shell::UpdaterSettings { .endpoints = {}, .pubkey = std::string(152, 'A') }, certificates.authority_pem);
    EXPECT_EQ(check(placeholder), "Kivo updater unavailable");
    UpdateApp without(temp.path(), std::nullopt);
    EXPECT_EQ(check(without), "Kivo updater unavailable");
    EXPECT_TRUE(server.requested_paths().empty());
}

TEST_F(DesktopCheckUpdate, AStalledServerHoldsNoBlockingPoolThread)
{
    using namespace std::chrono_literals;
    UpdateApp app(temp.path(), settings(), certificates.authority_pem);
    server.answer(kStablePath, { .stall = true });
    // The second task below must finish its blocking-pool work while this check still waits on the
    // stalled server.
    commands::AsyncRuntime runtime(1, 1);
    // The promise is shared with the coroutine, which can outlive this statement; the future is
    // taken before the task is spawned.
    auto checked = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto check_answer = checked->get_future();
    runtime.spawn_task([&app, checked]() -> asio::awaitable<void> {
        auto checking = shell::await_desktop_check_update(*app.app, app.windows.at(0), false, 3s);
        checked->set_value(co_await std::move(checking));
    });
    // Polls every 10 ms for up to 10 s until the server has seen the first request, so the check
    // is stalled before the second task starts.
    for (const auto end = std::chrono::steady_clock::now() + 10s; server.requested_paths().empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the check did not reach the server";
        std::this_thread::sleep_for(10ms);
    }

    auto other = std::make_shared<std::promise<int>>();
    auto other_answer = other->get_future();
    runtime.spawn_task([&runtime, other]() -> asio::awaitable<void> {
        auto working = runtime.on_blocking_pool([] { return 7; });
        other->set_value(co_await std::move(working));
    });
    // The blocking-pool work must come back within 1.5 s, well inside the check's 3 s timeout.
    ASSERT_EQ(other_answer.wait_for(1500ms), std::future_status::ready);
    EXPECT_EQ(other_answer.get(), 7);
    // Answered while the check still waited for the stalled server.
    EXPECT_EQ(check_answer.wait_for(0s), std::future_status::timeout);
    // get() blocks until the check ends; by then it has also asked the release path and failed
    // with the usual sentence.
    const auto answer = check_answer.get();
    EXPECT_EQ(text_of(answer, "an answer"), "Kivo update check failed; current version remains usable");
    EXPECT_EQ(server.requested_paths(), (std::vector<std::string> { kStablePath, kReleasePath }));
}

TEST(UpdaterStart, RemovesTheStagesOfAKilledInstallerUnlessAnInstallRuns)
{
    TempDir temp;
    // Creates an installation tree for version 1.2.1 and finds it again through the installed
    // executable's path.
    ASSERT_TRUE(window_shell::updater::create_installation(temp / "kivo-desktop", "kivo-desktop", "1.2.1"));
    temp.write("kivo-desktop/versions/1.2.1/kivo-desktop", "#!");
    const auto installation
        = window_shell::updater::find_installation(temp / "kivo-desktop" / "versions" / "1.2.1" / "kivo-desktop");
    ASSERT_TRUE(installation);
    const window_shell::UpdaterSettings settings { .endpoints = {},
        .pubkey = kivo::testing::test_update_public_key_base64() };
    // Plants one staging folder inside versions and one install folder beside the tree, named as a
    // killed installer would leave them.
    const auto leave_stages = [&] {
        temp.write("kivo-desktop/versions/.staging-1.2.2-aB3dE9/kivo-desktop", "#!half");
        temp.write(".kivo-desktop-install-Xy12Ab/v/kivo-desktop", "#!half");
    };
    leave_stages();
    {
        // An installer at work holds the lock: its stages are not touched.
        auto held = window_shell::updater::lock_installation(*installation);
        // While held lives, building an app must leave both stages; the block ends before the next
        // app is built, which releases the lock.
        ASSERT_TRUE(held);
        UpdateApp app(temp / "home", settings, std::nullopt, installation);
        EXPECT_TRUE(fs::exists(temp / "kivo-desktop/versions/.staging-1.2.2-aB3dE9"));
        EXPECT_TRUE(fs::exists(temp / ".kivo-desktop-install-Xy12Ab"));
    }
    UpdateApp app(temp / "home", settings, std::nullopt, installation);
    // Without the lock, building the app removes both stages, leaving only 1.2.1 in versions.
    EXPECT_EQ(kivo::testing::names_in(temp / "kivo-desktop" / "versions"), std::vector<std::string> { "1.2.1" });
    EXPECT_FALSE(fs::exists(temp / ".kivo-desktop-install-Xy12Ab"));
}

// restart_after_update with the app data dir under a temporary home.
class RestartAfterUpdate : public ::testing::Test {
protected:
    // Builds an UpdateRestart whose marker lies under the temp config folder, whose crash marker
    // is the file made below, and whose restart callback counts calls, runs spoil_before_refusal
    // when set, then returns restart_holds; retire defaults to deleting the marker file.
    shell::UpdateRestart restart_with(std::function<Status(const fs::path&)> retire = {})
    {
        return shell::UpdateRestart {
            .marker_path = temp / "config" / "com.orvetta.kivo" / "update-restart.pending",
            .crash_run_marker_path = [this]() -> Result<fs::path> { return crash_marker; },
            .retire_crash_run_marker = retire ? retire : [](const fs::path& marker) -> Status {
                fs::remove(marker);
                return {};
            },
            .restart =
                [this] {
                    ++restarts;
                    if (spoil_before_refusal)
                        spoil_before_refusal();
                    return restart_holds;
                },
        };
    }

    fs::path marker() const { return temp / "config" / "com.orvetta.kivo" / "update-restart.pending"; }

    TempDir temp;
    // Initialised after temp, the member declared before it, so the file is written into a temp
    // folder that already exists.
    fs::path crash_marker = temp.write("crash-reports/desktop-run-7.active", "");
    int restarts = 0;
    // What restart() answers: false while an end without a restart is under way.
    bool restart_holds = true;
    std::function<void()> spoil_before_refusal;
};

TEST_F(RestartAfterUpdate, WritesAFreshMarkerRetiresTheRunMarkerAndRestarts)
{
    ASSERT_TRUE(shell::restart_after_update(restart_with()));
    // The marker holds one fixed line, the run's crash marker is gone, and restart ran once.
    EXPECT_EQ(kivo::testing::read_file(marker()), "start-bundled-sidecar-once\n");
    EXPECT_FALSE(fs::exists(crash_marker));
    EXPECT_EQ(restarts, 1);

    // Any regular file already there is replaced.
    temp.write("config/com.orvetta.kivo/update-restart.pending", std::string(500, 'x'));
    ASSERT_TRUE(shell::restart_after_update(restart_with()));
    EXPECT_EQ(kivo::testing::read_file(marker()), "start-bundled-sidecar-once\n");

    // Taken once, then gone.
    EXPECT_EQ(shell::consume_update_restart_marker(marker()).value(), true);
    EXPECT_EQ(shell::consume_update_restart_marker(marker()).value(), false);
}

TEST_F(RestartAfterUpdate, StopsAtAFolderALinkOrAFifoAndAtEachEarlierFailure)
{
    fs::create_directories(marker().parent_path());
    const auto answer = [&](shell::UpdateRestart restart) {
        auto done = shell::restart_after_update(restart);
        return done ? std::string("restarted") : done.error();
    };
    // A folder, a symbolic link and a FIFO at the marker path each get the same sentence; the link
    // is refused even though its target does not exist.
    fs::create_directory(marker());
    EXPECT_EQ(answer(restart_with()), "update restart marker is not a regular file");
    fs::remove(marker());
    fs::create_symlink(temp / "elsewhere", marker());
    EXPECT_EQ(answer(restart_with()), "update restart marker is not a regular file");
    fs::remove(marker());
    ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
    EXPECT_EQ(answer(restart_with()), "update restart marker is not a regular file");
    fs::remove(marker());

    auto unresolved = restart_with();
    // marker_path holds a Result, so a failure to resolve the folder is carried in and returned
    // unchanged.
    unresolved.marker_path = fail("resolve app data directory: no folder");
    EXPECT_EQ(answer(unresolved), "resolve app data directory: no folder");
    auto no_crash_folder = restart_with();
    no_crash_folder.crash_run_marker_path
        = []() -> Result<fs::path> { return fail("Kivo crash report storage is not a private directory"); };
    EXPECT_EQ(answer(no_crash_folder), "Kivo crash report storage is not a private directory");
    auto parentless = restart_with();
    // A bare file name has no parent folder to create.
    parentless.marker_path = fs::path("update-restart.pending");
    EXPECT_EQ(answer(parentless), "update restart marker has no parent directory");
    auto blocked = restart_with();
    // A regular file named blocker stands where a folder is needed, so creating the parent fails;
    // only the message prefix is fixed.
    temp.write("blocker", "a file where the app data dir belongs");
    blocked.marker_path = temp / "blocker" / "update-restart.pending";
    EXPECT_EQ(answer(blocked).rfind("create app data directory: ", 0), 0u);
    // None of the failures above reached the restart callback.
    EXPECT_EQ(restarts, 0);
}

TEST_F(RestartAfterUpdate, LeavesNoMarkerWhenTheRunEndsWithoutARestartAlready)
{
    // restart() answering false means the run is already ending without a restart;
    // restart_after_update still succeeds, removes the marker it wrote, and has retired the crash
    // run marker.
    restart_holds = false;
    EXPECT_EQ(text_of(shell::restart_after_update(restart_with()), "ended"), "ended");
    EXPECT_EQ(restarts, 1);
    // symlink_status, so that even a dangling link left at the marker path would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
    EXPECT_FALSE(fs::exists(crash_marker));

    // A marker that cannot be rolled back is told.
    spoil_before_refusal = [this] {
        fs::remove(marker());
        fs::create_directory(marker());
    };
    EXPECT_EQ(text_of(shell::restart_after_update(restart_with()), "ended"),
        "rollback update restart marker: update restart marker is invalid");
}

TEST_F(RestartAfterUpdate, RollsTheMarkerBackWhenTheRunMarkerCannotBeRetired)
{
    // Retiring fails after the marker was written: the marker is removed again and restart is
    // never called.
    const auto retire_fails = [](const fs::path&) -> Status { return fail("crash run marker is not a regular file"); };
    auto done = shell::restart_after_update(restart_with(retire_fails));
    EXPECT_EQ(text_of(done, "restarted"), "crash run marker is not a regular file");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(restarts, 0);

    // A rollback that itself fails is named after the first failure.
    const auto retire_and_spoil = [this](const fs::path&) -> Status {
        fs::remove(marker());
        fs::create_directory(marker());
        return fail("retire crash run marker: busy");
    };
    done = shell::restart_after_update(restart_with(retire_and_spoil));
    EXPECT_EQ(text_of(done, "restarted"),
        "retire crash run marker: busy; rollback update restart marker: update restart marker is invalid");
}

} // namespace
