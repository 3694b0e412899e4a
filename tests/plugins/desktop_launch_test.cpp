// The desktop's default handlers and file manager, reached through GIO and GDBus: a fake
// default application named in this process's own XDG folders and a fake file manager on a
// private session bus.

#include "plugins/opener/desktop_launch.h"

#include "fake_desktop.h"
#include "hung_bus.h"
#include "platform/process_spawn.h"
#include "temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace kivo::window_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::read_file;

struct FakeDesktop {
    testing::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    fs::path record = root / "opened.txt";
};

// Set before any GIO call of this process: GLib reads the XDG folders once.
FakeDesktop& desktop()
{
    static FakeDesktop* fake = [] {
        auto* made = new FakeDesktop();
        const fs::path root = made->root;
        // The machine's type database, but none of its applications.
        fs::create_directories(root / "system-data");
        fs::create_directory_symlink("/usr/share/mime", root / "system-data/mime");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        // No application of this machine may answer in place of the fake.
        ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        fakes::install_fake_default_application(root / "data", root / "config", root / "bin/fake-open", made->record);
        return made;
    }();
    return *fake;
}
const bool kDesktopReady = (desktop(), true);

// The lines the fake application recorded, once `count` of them have come.
std::vector<std::string> recorded(std::size_t count)
{
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        lines.clear();
        std::istringstream in(read_file(desktop().record));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (lines.size() >= count)
            break;
        std::this_thread::sleep_for(20ms);
    }
    return lines;
}

// Starts a desktop call and runs this thread's main loop until it answers (at the latest at the
// call's own time limit).
Status answer_of(const std::function<void(DesktopAnswer)>& start)
{
    std::optional<Status> answer;
    start([&](Status status) { answer = std::move(status); });
    while (!answer)
        g_main_context_iteration(nullptr, TRUE);
    return *answer;
}
Status open_path(const fs::path& path)
{
    return answer_of([&](DesktopAnswer done) { launch_default_for_path(path, std::move(done)); });
}
Status open_url(const std::string& url)
{
    return answer_of([&](DesktopAnswer done) { launch_default_for_url(url, std::move(done)); });
}
Status show_item(const fs::path& path, const platform::Environment& environment)
{
    return answer_of([&](DesktopAnswer done) { show_in_file_manager(path, environment, std::move(done)); });
}

// Puts the process's bus variable back as the other tests expect it.
struct HungBusGuard {
    ~HungBusGuard() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

class DesktopLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kDesktopReady);
        fs::remove(desktop().record);
        m_files = fs::canonical(m_dir.path());
    }

    testing::TempDir m_dir;
    fs::path m_files;
};

TEST_F(DesktopLaunch, OpensEachOpenableTypeWithTheDefaultApplicationByItsPath)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        { "Notes 100% #1?.md", "# notes\n" },
        { "plain text.txt", "hello\n" },
        { "report.pdf", "%PDF-1.4\n" },
        { "archive.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0') },
        { "sheet.xlsx", std::string("PK\x03\x04", 4) + std::string(26, '\0') },
    };
    std::vector<std::string> expected;
    for (const auto& [name, content] : files) {
        std::ofstream(m_files / name, std::ios::binary) << content;
        ASSERT_TRUE(open_path(m_files / name)) << name;
        expected.push_back((m_files / name).string());
        // One at a time, so that the record keeps the order.
        ASSERT_EQ(recorded(expected.size()), expected) << name;
    }
    fs::create_directory(m_files / "a folder");
    ASSERT_TRUE(open_path(m_files / "a folder"));
    expected.push_back((m_files / "a folder").string());
    EXPECT_EQ(recorded(expected.size()), expected);
}

TEST_F(DesktopLaunch, FailsWhereNoApplicationHandlesTheType)
{
    std::ofstream(m_files / "blob.kivounknown", std::ios::binary) << std::string("\x00\x01\x02\xff", 4);
    EXPECT_FALSE(open_path(m_files / "blob.kivounknown"));
    EXPECT_FALSE(open_path("relative.md"));
    EXPECT_FALSE(open_path(fs::path(std::string("/tmp/a\0b.md", 11))));
    EXPECT_FALSE(open_url("kivo-nothing:handles-this"));
    EXPECT_TRUE(read_file(desktop().record).empty());
}

TEST_F(DesktopLaunch, HandsLinksToTheirSchemesHandler)
{
    ASSERT_TRUE(open_url("https://example.com/a?b=c#d"));
    EXPECT_EQ(recorded(1), std::vector<std::string> { "https://example.com/a?b=c#d" });
}

TEST(FileManager, IsNeverAskedWithoutASessionBus)
{
    ASSERT_TRUE(kDesktopReady);
    platform::Environment none;
    EXPECT_EQ(show_item("/tmp/x.png", none), fail("no session bus"));
    platform::Environment empty_runtime;
    empty_runtime.set("XDG_RUNTIME_DIR", desktop().root.string());
    EXPECT_EQ(show_item("/tmp/x.png", empty_runtime), fail("no session bus"));
}

TEST(FileManager, ShowsTheItemThroughThePrivateBus)
{
    ASSERT_TRUE(kDesktopReady);
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const std::string address = "unix:path=" + (root / "bus").string();
    auto daemon = platform::spawn_process(
        { .program = "/usr/bin/dbus-daemon", .arguments = { "--session", "--nofork", "--address=" + address } });
    ASSERT_TRUE(daemon.has_value());
    for (int i = 0; i < 500 && !fs::exists(root / "bus"); ++i)
        std::this_thread::sleep_for(10ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    platform::Environment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", address);

    // Nobody owns the name yet: the call fails.
    EXPECT_FALSE(show_item(root / "a.png", environment));

    const fs::path record = root / "shown.txt";
    auto manager = platform::spawn_process({ .program = KIVO_FAKE_FILE_MANAGER,
        .arguments = { record.string() },
        .environment = { { "DBUS_SESSION_BUS_ADDRESS", address } } });
    ASSERT_TRUE(manager.has_value());
    for (int i = 0; i < 500 && !fs::exists(record.string() + ".ready"); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(record.string() + ".ready"));

    EXPECT_TRUE(show_item(root / "gone 50%.png", environment));
    EXPECT_EQ(read_file(record), "ShowItems file://" + root.string() + "/gone%2050%25.png startup=\n");

    (void)manager->send_signal(kivo::platform::ProcessSignal::Terminate);
    (void)manager->wait();
    (void)daemon->send_signal(kivo::platform::ProcessSignal::Terminate);
    (void)daemon->wait();
}

// A bus that accepts and never answers: the open and the reveal fail at their limit, at once
// side by side, and the main loop keeps turning meanwhile.
TEST_F(DesktopLaunch, AnswersFailuresAtTheLimitWhileAHungBusLeavesTheLoopFree)
{
    HungBusGuard guard;
    fakes::HungSessionBus bus(m_files / "bus");
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    platform::Environment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    std::ofstream(m_files / "notes.md") << "# notes\n";

    const auto started = std::chrono::steady_clock::now();
    std::optional<Status> opened;
    std::optional<Status> shown;
    launch_default_for_path(m_files / "notes.md", [&](Status status) { opened = std::move(status); });
    show_in_file_manager(m_files / "notes.md", environment, [&](Status status) { shown = std::move(status); });
    // A cheap call every 50 ms: none may wait behind the bus.
    struct Ticks {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest {};
    } ticks;
    const guint ticker = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto& ticks = *static_cast<Ticks*>(data);
            const auto now = std::chrono::steady_clock::now();
            ticks.longest = std::max(ticks.longest, now - ticks.last);
            ticks.last = now;
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    while (!opened || !shown)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(ticker);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(*opened, fail("the desktop did not open it within 5 s"));
    EXPECT_EQ(*shown, fail("the file manager did not answer within 5 s"));
    EXPECT_GE(took, kDesktopCallLimit - 100ms);
    EXPECT_LT(took, kDesktopCallLimit + 2s);
    EXPECT_LT(ticks.longest, 500ms);
    EXPECT_GE(bus.accepted(), 1);
    // An open answered as failed must not happen after all.
    const auto settle = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < settle) {
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(read_file(desktop().record).empty());
}

} // namespace
} // namespace kivo::window_shell
