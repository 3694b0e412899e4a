#include "dialog_windows.h"
#include "hung_bus.h"
#include "real_window.h"
#include "x11_window.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

using kivo::e2e::RealWindowTest;
using kivo::e2e::WindowGeometry;

namespace {

// Whether any process other than a zombie still runs the given executable name.
bool process_named_running(const std::string& name)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto stat = kivo::e2e::read_text(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        if (stat.substr(open + 1, close - open - 1) == name && stat[close + 2] != 'Z')
            return true;
    }
    return false;
}

// The fields of /proc/<pid>/stat after the command name (state first), none when it has gone.
std::vector<std::string> stat_fields(const std::filesystem::path& process)
{
    const auto stat = kivo::e2e::read_text(process / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(stat.substr(close + 1));
    return { std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>() };
}

// The live processes of a session (a probe's login shell leads one, with whatever it started).
std::vector<pid_t> session_members(pid_t session)
{
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto fields = stat_fields(entry.path());
        if (fields.size() > 3 && fields[0] != "Z" && fields[3] == std::to_string(session))
            members.push_back(std::stoi(entry.path().filename().string()));
    }
    return members;
}

// The process running the program with the given home, other than `other`.
std::optional<pid_t> program_with_home(const std::filesystem::path& home, pid_t other)
{
    const auto program = std::filesystem::canonical(KIVO_E2E_PROGRAM);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) != program || error)
            continue;
        const auto environ = '\0' + kivo::e2e::read_text(entry.path() / "environ");
        const auto pid = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
        if (pid != other && environ.find("\0HOME=" + home.string() + '\0') != std::string::npos)
            return pid;
    }
    return std::nullopt;
}

std::vector<std::string> run_markers(const std::filesystem::path& data)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data / "com.orvetta.kivo/crash-reports", error))
        if (entry.path().filename().string().starts_with("desktop-run-"))
            names.push_back(entry.path().filename().string());
    return names;
}

// How many lines of the text hold `part`.
std::size_t lines_with(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// The pids of the login shells that the test's profile started, once `count` have written theirs.
std::set<pid_t> login_shells(const std::filesystem::path& home, std::size_t count)
{
    std::set<pid_t> shells;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        shells.clear();
        std::istringstream lines(kivo::e2e::read_text(home / "login-shells"));
        for (std::string line; std::getline(lines, line);)
            shells.insert(std::stoi(line));
        if (shells.size() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (shells.size() < count && std::chrono::steady_clock::now() < until);
    return shells;
}

// The processes of those shells' sessions still alive a second after the end; they are killed.
std::vector<pid_t> left_of(const std::set<pid_t>& shells)
{
    std::vector<pid_t> left;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    do {
        left.clear();
        for (const pid_t shell : shells)
            for (const pid_t member : session_members(shell))
                left.push_back(member);
        if (!left.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!left.empty() && std::chrono::steady_clock::now() < until);
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
    return left;
}

// A profile that keeps each probe's login shell far past the probes' own deadline.
std::map<std::string, std::string> with_lasting_probes(
    const std::filesystem::path& home, std::map<std::string, std::string> env)
{
    std::ofstream(home / ".bash_profile") << "echo $$ >> \"$HOME/login-shells\"\nsleep 33.3\n";
    env["SHELL"] = "/bin/bash";
    return env;
}

} // namespace

class Lifecycle : public RealWindowTest { };

TEST_F(Lifecycle, APoliteEndRetiresTheRunMarkerAndTheNextStartReportsNothing)
{
    for (const int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        serve({ "lifecycle.pending" });
        start(KIVO_E2E_PROGRAM);
        ASSERT_EQ(report()["pending"]["value"], nullptr);
        program().signal(signal);
        EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
        EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty());

        // The next start of the same home finds no report of an unclean exit.
        const auto env = session().environment();
        start(KIVO_E2E_PROGRAM, env);
        auto next = server().wait_for(2, std::chrono::seconds(60));
        ASSERT_EQ(next.size(), 2u) << program().err();
        EXPECT_EQ(next[1]["pending"]["value"], nullptr) << next[1].dump();
        program().signal(SIGTERM);
        EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0);
        TearDown();
    }
}

TEST_F(Lifecycle, AKilledRunIsStillReportedAsAnUncleanExit)
{
    serve({ "lifecycle.pending" });
    start(KIVO_E2E_PROGRAM);
    ASSERT_EQ(report()["pending"]["value"], nullptr);
    program().kill();
    EXPECT_THAT(run_markers(session().root / "config"), ::testing::SizeIs(1));
    // Reports staged by 70 runs killed mid-write (ids above any pid range) hide no marker.
    const auto crash_folder = session().root / "config/com.orvetta.kivo/crash-reports";
    for (std::uint64_t run = 4000000000; run < 4000000070; ++run)
        std::ofstream(crash_folder / (".crash-report-" + std::to_string(run) + "-17.tmp")) << "killed mid-write";
    start(KIVO_E2E_PROGRAM);
    auto next = server().wait_for(2, std::chrono::seconds(60));
    ASSERT_EQ(next.size(), 2u) << program().err();
    EXPECT_EQ(next[1]["pending"]["value"]["kind"], "unclean_exit") << next[1].dump();
    std::size_t staged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(crash_folder))
        staged += entry.path().filename().string().starts_with(".crash-report-") ? 1 : 0;
    EXPECT_EQ(staged, 0u);
}

TEST_F(Lifecycle, ACrashFolderThatCannotBeWrittenLeavesNoFalseReport)
{
    // Root writes into a read-only folder all the same: the program runs without that power, as
    // any user's does.
    std::vector<std::string> arguments;
    std::filesystem::path executable = KIVO_E2E_PROGRAM;
    if (::geteuid() == 0) {
        if (!std::filesystem::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "running as root without setpriv, a read-only folder cannot be made";
        arguments = { "--bounding-set=-dac_override", "--", executable.string() };
        executable = "/usr/bin/setpriv";
    }
    serve({ "lifecycle.pending" });
    const auto folder = session().root / "config/com.orvetta.kivo/crash-reports";
    const auto read_only = [&folder] {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    };

    // The folder turns read-only under a run that has armed its marker.
    start(executable, session().environment(), arguments);
    ASSERT_EQ(report()["pending"]["value"], nullptr) << program().err();
    ASSERT_THAT(run_markers(session().root / "config"), ::testing::SizeIs(1));
    read_only();
    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
    EXPECT_EQ(lines_with(program().err(), "crash marker"), 1u) << program().err();
    EXPECT_THAT(program().err(), ::testing::HasSubstr("it is left empty, which no start reports as a crash"));

    // A start in the read-only folder says so once and finds no report.
    start(executable, session().environment(), arguments);
    auto arrived = server().wait_for(2, std::chrono::seconds(60));
    ASSERT_EQ(arrived.size(), 2u) << program().err();
    EXPECT_EQ(arrived[1]["pending"]["value"], nullptr) << arrived[1].dump();
    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
    EXPECT_EQ(lines_with(program().err(), "Kivo crash tracking could not start: "), 1u) << program().err();
    EXPECT_EQ(lines_with(program().err(), "crash"), 1u) << program().err();

    // Once the folder can be written again, no start reports a crash of those runs.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    start(executable, session().environment(), arguments);
    arrived = server().wait_for(3, std::chrono::seconds(60));
    ASSERT_EQ(arrived.size(), 3u) << program().err();
    EXPECT_EQ(arrived[2]["pending"]["value"], nullptr) << arrived[2].dump();
    EXPECT_EQ(lines_with(program().err(), "crash"), 0u) << program().err();
    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
    EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty());
}

// An X server of the test's own, which the test can take away under a running program.
class OwnDisplay {
public:
    explicit OwnDisplay(const std::filesystem::path& folder)
    {
        std::filesystem::create_directories(folder);
        // It writes its display number on standard output once it takes connections.
        m_server.emplace("/usr/bin/Xvfb",
            std::vector<std::string> { "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp" },
            kivo::e2e::base_environment(), folder);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_server->out().find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto out = m_server->out();
        if (const auto end = out.find('\n'); end != std::string::npos)
            m_name = ":" + out.substr(0, end);
    }
    [[nodiscard]] const std::string& name() const { return m_name; }
    void crash() { m_server->kill(); }
    void signal(int signal_number) const { m_server->signal(signal_number); }

private:
    std::optional<kivo::e2e::Program> m_server;
    std::string m_name;
};

TEST_F(Lifecycle, ALostDisplayEndsTheRunThroughExitAndTheNextStartReportsNothing)
{
    if (kivo::e2e::on_wayland())
        GTEST_SKIP() << "the display taken away is an X server";
    serve({ "lifecycle.pending" });
    OwnDisplay display(session().root / "xvfb");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not come up";
    // Spaced as no write of the program would space it: any write shows.
    const auto state = session().root / "config/com.orvetta.kivo/.window-state.json";
    std::filesystem::create_directories(state.parent_path());
    const std::string saved = R"({ "main": { "x": 40, "y": 30, "width": 1000, "height": 700 } })";
    std::ofstream(state) << saved;

    auto env = session().environment();
    env["DISPLAY"] = display.name();
    env.erase("XAUTHORITY");
    start(KIVO_E2E_PROGRAM, env);
    ASSERT_EQ(report()["pending"]["value"], nullptr) << program().err();
    ASSERT_THAT(run_markers(session().root / "config"), ::testing::SizeIs(1));
    display.crash();
    EXPECT_EQ(program().wait(std::chrono::seconds(20)), 1) << program().err();
    std::vector<std::string> naming;
    std::istringstream err(program().err());
    for (std::string line; std::getline(err, line);)
        if (line.find(display.name()) != std::string::npos)
            naming.push_back(line);
    EXPECT_THAT(naming, ::testing::ElementsAre("kivo: the display " + display.name() + " was lost; the run ends"));
    EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty());
    EXPECT_EQ(kivo::e2e::read_text(state), saved);

    start(KIVO_E2E_PROGRAM);
    auto next = server().wait_for(2, std::chrono::seconds(60));
    ASSERT_EQ(next.size(), 2u) << program().err();
    EXPECT_EQ(next[1]["pending"]["value"], nullptr) << next[1].dump();
}

TEST_F(Lifecycle, TheProcessEndsPromptlyWhileAnEngineStartIsUnderWay)
{
    serve({ "lifecycle.slowEngine" });
    const auto root = session().root / "workspace";
    std::filesystem::create_directories(root / "fake-engine");
    std::ofstream(root / "fake-engine/mode") << "start-delay-ms 30000\n";
    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = root.string();
    start(KIVO_E2E_PROGRAM, env);
    ASSERT_EQ(report()["asked"], true);
    // The engine is on its way: the desktop asked for it and waits for its readiness.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto launched = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(root / "fake-engine"))
            if (entry.path().filename().string().starts_with("launch-"))
                return true;
        return false;
    };
    while (!launched() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(launched());

    const auto asked = std::chrono::steady_clock::now();
    program().signal(SIGTERM);
    const auto code = program().wait(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(code, 0) << program().err();
    // Far below the start-up's own 20 s deadline, which an end that waited for it would take.
    EXPECT_LT(took, std::chrono::seconds(10));
    // Nothing of the run writes after its end.
    const auto err = program().err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(program().err(), err);
    std::filesystem::remove_all(root / "fake-engine"); // the fake engine ends with its folder
    EXPECT_FALSE(process_named_running("kivo-desktop-e2e"));
}

TEST_F(Lifecycle, TheWindowReopensWhereTheUserLeftIt)
{
    if (kivo::e2e::on_wayland())
        GTEST_SKIP() << "moves the window through X11; Wayland tells no global position";
    serve({ "lifecycle.pending" });
    start(KIVO_E2E_PROGRAM);
    ASSERT_FALSE(report().is_null());
    auto window = kivo::e2e::find_x11_window(program().pid(), std::chrono::seconds(10));
    ASSERT_TRUE(window);
    const WindowGeometry wanted { 300, 200, 900, 600 };
    ASSERT_TRUE(kivo::e2e::move_resize_x11_window(*window, wanted));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<WindowGeometry> seen;
    while (std::chrono::steady_clock::now() < until) {
        seen = kivo::e2e::x11_window_geometry(*window);
        if (seen && seen->x == 300 && seen->y == 200 && seen->width == 900 && seen->height == 600)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // GTK learns of the new geometry through the configure event; give it a turn of its loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(kivo::e2e::request_x11_window_close(*window));
    EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();

    start(KIVO_E2E_PROGRAM);
    ASSERT_EQ(server().wait_for(2, std::chrono::seconds(60)).size(), 2u) << program().err();
    auto again = kivo::e2e::find_x11_window(program().pid(), std::chrono::seconds(10));
    ASSERT_TRUE(again);
    const auto geometry = kivo::e2e::x11_window_geometry(*again);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->x, 300);
    EXPECT_EQ(geometry->y, 200);
    EXPECT_EQ(geometry->width, 900);
    EXPECT_EQ(geometry->height, 600);
}

// A headless Wayland compositor of the test's own, which the test can end under a running program.
class OwnCompositor {
public:
    explicit OwnCompositor(const std::filesystem::path& runtime)
        : m_runtime(runtime)
    {
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        auto env = kivo::e2e::base_environment();
        env["XDG_RUNTIME_DIR"] = runtime.string();
        m_server.emplace("/usr/bin/weston",
            std::vector<std::string> { "--backend=headless-backend.so", "--socket=" + std::string(kSocket),
                "--width=1280", "--height=1024", "--idle-time=0" },
            env, runtime);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(runtime / kSocket) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    [[nodiscard]] bool up() const { return std::filesystem::exists(m_runtime / kSocket); }
    // The program's environment on this compositor, with no X display to fall back on.
    [[nodiscard]] std::map<std::string, std::string> environment(std::map<std::string, std::string> env) const
    {
        env.erase("DISPLAY");
        env.erase("XAUTHORITY");
        env["GDK_BACKEND"] = "wayland";
        env["WAYLAND_DISPLAY"] = kSocket;
        env["XDG_RUNTIME_DIR"] = m_runtime.string();
        return env;
    }
    void signal(int signal_number) const { m_server->signal(signal_number); }

private:
    static constexpr const char* kSocket = "kivo-own-wayland";
    std::filesystem::path m_runtime;
    std::optional<kivo::e2e::Program> m_server;
};

TEST_F(Lifecycle, ACompositorThatGoesEndsTheRunThroughExitAndLeavesNoProbe)
{
    if (!std::filesystem::exists("/usr/bin/weston"))
        GTEST_SKIP() << "no weston";
    struct Case {
        int signal; // to the compositor
        bool program_too; // a SIGTERM to the program in the same moment, as a logout sends
    };
    // A logout ends the compositor politely; a crash of it is a kill.
    for (const auto& [signal, program_too] :
        { Case { SIGTERM, false }, Case { SIGKILL, false }, Case { SIGTERM, true } }) {
        SCOPED_TRACE(std::string(strsignal(signal)) + (program_too ? ", and SIGTERM to the program" : ""));
        serve({ "lifecycle.probesRunning" });
        OwnCompositor compositor(session().root / "wayland");
        ASSERT_TRUE(compositor.up()) << "weston did not come up";
        start(KIVO_E2E_PROGRAM, compositor.environment(with_lasting_probes(session().home, session().environment())));
        ASSERT_EQ(report()["probing"], true) << program().err();
        ASSERT_THAT(run_markers(session().root / "config"), ::testing::SizeIs(1));
        const auto shells = login_shells(session().home, 2);
        ASSERT_EQ(shells.size(), 2u) << "the login shells did not start";

        if (program_too)
            program().signal(SIGTERM);
        compositor.signal(signal);
        // A lost display is no crash: the marker goes, and the status is the lost display's, or
        // the signal's when the program saw it first.
        const auto code = program().wait(std::chrono::seconds(20));
        if (program_too) {
            EXPECT_THAT(code, ::testing::Optional(::testing::AnyOf(0, 1))) << program().err();
        } else {
            EXPECT_EQ(code, 1) << program().err();
            EXPECT_THAT(program().err(), ::testing::HasSubstr("was lost; the run ends"));
        }
        EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty()) << program().err();
        EXPECT_THAT(left_of(shells), ::testing::IsEmpty()) << "processes of the probes outlived the run";
        TearDown();
    }
}

TEST_F(Lifecycle, AWindowDestroyedByAnotherClientIsClosedAsTheUserClosesIt)
{
    if (kivo::e2e::on_wayland())
        GTEST_SKIP() << "destroys an X window";
    // Alone, and with a hang-up right after, as a session tool that ends the session does.
    for (const bool hang_up : { false, true }) {
        SCOPED_TRACE(hang_up ? "then SIGHUP" : "alone");
        serve({ "lifecycle.probesRunning" });
        start(KIVO_E2E_PROGRAM, with_lasting_probes(session().home, session().environment()));
        ASSERT_EQ(report()["probing"], true) << program().err();
        const auto shells = login_shells(session().home, 2);
        ASSERT_EQ(shells.size(), 2u) << "the login shells did not start";
        const auto window = kivo::e2e::find_x11_window(program().pid(), std::chrono::seconds(10));
        ASSERT_TRUE(window);

        ASSERT_TRUE(kivo::e2e::destroy_x11_window(*window));
        if (hang_up)
            program().signal(SIGHUP);
        EXPECT_EQ(program().wait(std::chrono::seconds(30)), 0) << program().err();
        EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty()) << program().err();
        const auto state = kivo::e2e::read_text(session().root / "config/com.orvetta.kivo/.window-state.json");
        const auto saved = nlohmann::json::parse(state, nullptr, false);
        ASSERT_TRUE(saved.is_object()) << "no window state was written: " << state;
        EXPECT_GT(saved["main"].value("width", 0), 0) << state;
        EXPECT_THAT(left_of(shells), ::testing::IsEmpty()) << "processes of the probes outlived the run";
        TearDown();
    }
}

TEST_F(Lifecycle, AStartThatCannotMakeItsWindowSaysWhyAndEndsAtOnce)
{
    serve({ "lifecycle.pending" });
    auto env = session().environment();
    // Every folder of the program then derives from the home, which is not an absolute path.
    env["HOME"] = "relative/home";
    env.erase("XDG_CONFIG_HOME");
    env.erase("XDG_DATA_HOME");
    start(KIVO_E2E_PROGRAM, env);
    EXPECT_EQ(program().wait(std::chrono::seconds(30)), 1) << program().err();
    EXPECT_THAT(program().err(), ::testing::HasSubstr("main window startup creation failed: "));
}

namespace {

// The processes whose parent is `parent`, zombies left out.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto fields = stat_fields(entry.path());
        if (fields.size() > 1 && fields[0] != "Z" && fields[1] == std::to_string(parent))
            children.push_back(std::stoi(entry.path().filename().string()));
    }
    return children;
}

} // namespace

TEST_F(Lifecycle, NoChildOutlivesTheEndOfABusyPage)
{
    serve({ "lifecycle.busyPage" });
    start(KIVO_E2E_PROGRAM);
    ASSERT_EQ(report()["busy"], true) << program().err();
    const auto children = children_of(program().pid());
    ASSERT_FALSE(children.empty()) << "the web process was not found";
    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(30)), 0) << program().err();
    std::vector<pid_t> left;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        left.clear();
        for (const pid_t child : children)
            if (const auto fields = stat_fields("/proc/" + std::to_string(child)); !fields.empty() && fields[0] != "Z")
                left.push_back(child);
        if (!left.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!left.empty() && std::chrono::steady_clock::now() < until);
    EXPECT_THAT(left, ::testing::IsEmpty()) << "children outlived the program by 2 s";
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
}

TEST_F(Lifecycle, TheUserSignalsEndNothing)
{
    serve({ "lifecycle.pending" });
    start(KIVO_E2E_PROGRAM);
    ASSERT_EQ(report()["pending"]["value"], nullptr) << program().err();
    program().signal(SIGUSR1);
    program().signal(SIGUSR2);
    EXPECT_FALSE(program().wait(std::chrono::milliseconds(500))) << program().err();
    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
    EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty());
}

// GTK and WebKit ask the session bus without a time limit while the window is made: a bus that
// accepts and never answers must not hold the start, nor the end.
TEST_F(Lifecycle, ASessionBusThatNeverAnswersHoldsNeitherTheStartNorTheEnd)
{
    serve({ "lifecycle.pending" });
    kivo::fakes::HungSessionBus bus(session().root / "hung-bus");
    ASSERT_FALSE(bus.address().empty());
    auto env = session().environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    start(KIVO_E2E_PROGRAM, env);
    ASSERT_EQ(report()["pending"]["value"], nullptr) << program().err();
    EXPECT_GE(bus.accepted(), 1);
    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(10)), 0) << program().err();
    EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty());
    EXPECT_THAT(program().err(), ::testing::HasSubstr("the session bus did not answer within 2000 ms"));
}

// Ends that meet another cause, or that restart: run apart from the rest, for their rounds.
class EndPaths : public RealWindowTest { };

TEST_F(EndPaths, ASignalThatMeetsTheDisplaysLossStillEndsTheRunCleanly)
{
    if (kivo::e2e::on_wayland())
        GTEST_SKIP() << "the display taken away is an X server";
    serve({ "lifecycle.pending" });
    const auto signals = { SIGINT, SIGTERM, SIGHUP };
    for (int round = 0; round < 20; ++round) {
        const int signal = std::data(signals)[round % signals.size()];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + strsignal(signal));
        OwnDisplay display(session().root / "xvfb");
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not come up";
        auto env = session().environment();
        env["DISPLAY"] = display.name();
        env.erase("XAUTHORITY");
        start(KIVO_E2E_PROGRAM, env);
        // Each start is the next start of the round before: it finds no report.
        const auto arrived = reports(static_cast<std::size_t>(round) + 1);
        ASSERT_EQ(arrived.size(), static_cast<std::size_t>(round) + 1) << program().err();
        ASSERT_EQ(arrived.back()["pending"]["value"], nullptr) << arrived.back().dump();
        ASSERT_THAT(run_markers(session().root / "config"), ::testing::SizeIs(1));

        // As a terminal's Ctrl-C or a logout has it: the program and its display at once, each
        // first in turn.
        if (round % 2 == 0) {
            program().signal(signal);
            display.signal(signal);
        } else {
            display.signal(signal);
            program().signal(signal);
        }
        const auto code = program().wait(std::chrono::seconds(20));
        // Whichever came first gives the status: the signal 0, the lost display 1.
        EXPECT_THAT(code, ::testing::AnyOf(0, 1)) << program().err();
        EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty()) << program().err();
    }
    start(KIVO_E2E_PROGRAM);
    const auto last = reports(21);
    ASSERT_EQ(last.size(), 21u) << program().err();
    EXPECT_EQ(last.back()["pending"]["value"], nullptr) << last.back().dump();
}

TEST_F(EndPaths, ARestartEndsTheProbesStillRunningAndKeepsTheMarkerOnlyWhereItShould)
{
    struct Case {
        std::string scenario;
        // What the restarted process finds of the run before: desktop_restart_for_update leaves
        // its crash marker for the next start.
        nlohmann::json pending_kind;
    };
    const std::vector<Case> cases = {
        { "lifecycle.desktopRestartWithProbes", "unclean_exit" },
        { "lifecycle.restartAfterUpdateWithProbes", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        serve({ c.scenario, "lifecycle.pending" });
        // A profile that outlasts the probes' deadline many times over.
        std::ofstream(session().home / ".bash_profile") << "echo $$ >> \"$HOME/login-shells\"\nsleep 33.3\n";
        auto env = session().environment();
        env["SHELL"] = "/bin/bash";
        start(KIVO_E2E_PROGRAM, env);
        const pid_t old = program().pid();
        EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();

        std::set<pid_t> shells;
        std::istringstream lines(kivo::e2e::read_text(session().home / "login-shells"));
        for (std::string line; std::getline(lines, line);)
            shells.insert(std::stoi(line));
        EXPECT_EQ(shells.size(), 3u) << "the login shells did not all start before the restart";
        // Their process groups were ended with the run: nothing of theirs is left to reap.
        EXPECT_THAT(left_of(shells), ::testing::IsEmpty()) << "processes of the probes outlived the restart";

        // The restart call is never answered: the one report is the restarted process's.
        const auto next = report();
        EXPECT_EQ(next["scenario"], "lifecycle.pending");
        const auto& pending = next["pending"]["value"];
        EXPECT_EQ(pending.is_object() ? pending["kind"] : pending, c.pending_kind) << next.dump();
        // The restarted process is nobody's child: it is ended by the pid it runs under.
        const auto restarted = program_with_home(session().home, old);
        EXPECT_TRUE(restarted) << "no restarted process";
        if (restarted) {
            ::kill(*restarted, SIGTERM);
            const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (::kill(*restarted, 0) == 0 && std::chrono::steady_clock::now() < gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        TearDown();
    }
}

TEST_F(EndPaths, ARestartAfterUpdateThatASignalMeetsLeavesNoRestartMarker)
{
    // From a signal that the loop sees before the page's call to one that comes after the restart.
    for (const int delay : { 0, 1, 2, 3, 5, 8, 12, 20, 35, 60 }) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " ms after the page's report");
        serve({ "lifecycle.reportThenRestart", "updates.afterRestart" });
        const auto restart_marker = session().root / "config/com.orvetta.kivo/update-restart.pending";
        start(KIVO_E2E_PROGRAM, with_lasting_probes(session().home, session().environment()));
        const pid_t old = program().pid();
        ASSERT_EQ(report()["asked"], true) << program().err();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        program().signal(SIGTERM);
        EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();

        // Whichever came first: a restart whose process takes the marker, or an end without one.
        if (const auto restarted = program_with_home(session().home, old)) {
            const auto arrived = server().wait_for(2, std::chrono::seconds(60));
            ASSERT_EQ(arrived.size(), 2u) << program().err();
            EXPECT_EQ(arrived[1]["first"]["value"], true) << arrived[1].dump();
            EXPECT_EQ(arrived[1]["pending"]["value"], nullptr) << arrived[1].dump();
            ::kill(*restarted, SIGTERM);
            const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (::kill(*restarted, 0) == 0 && std::chrono::steady_clock::now() < gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(restart_marker))) << program().err();
        EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty()) << program().err();

        // The next start is an ordinary one: nothing to take, nothing to report, no restart.
        const std::size_t before = server().reports().size();
        start(KIVO_E2E_PROGRAM);
        const auto next = server().wait_for(before + 1, std::chrono::seconds(60));
        ASSERT_EQ(next.size(), before + 1) << program().err();
        EXPECT_EQ(next.back()["first"]["value"], false) << next.back().dump();
        EXPECT_EQ(next.back()["pending"]["value"], nullptr) << next.back().dump();
        program().signal(SIGTERM);
        EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
        EXPECT_EQ(program_with_home(session().home, program().pid()), std::nullopt);
        TearDown();
    }
}

TEST_F(EndPaths, ASaveDialogStillOpenAtTheEndAnswersDismissed)
{
    serve({ "lifecycle.saveAtEnd" });
    start(KIVO_E2E_PROGRAM);
    ASSERT_EQ(report()["asked"], true) << program().err();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kivo::e2e::dialog_windows(program().pid()).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(kivo::e2e::dialog_windows(program().pid()).empty()) << "the save dialog did not open";

    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(std::chrono::seconds(30)), 0) << program().err();
    const auto arrived = server().wait_for(2, std::chrono::seconds(10));
    ASSERT_EQ(arrived.size(), 2u) << "the page saw no answer: " << program().err();
    EXPECT_EQ(arrived[1]["answer"], nlohmann::json({ { "ok", true }, { "value", false } })) << arrived[1].dump();
}

TEST_F(EndPaths, ASignalAtAnyMomentOfTheStartEndsTheRunPolitely)
{
    serve({ "lifecycle.pending" });
    // From before the program's first instruction to a shown page.
    for (const int delay : { 0, 2, 10, 30, 60, 100, 150, 250, 400, 600, 900, 1400, 2500 }) {
        SCOPED_TRACE("SIGTERM after " + std::to_string(delay) + " ms");
        start(KIVO_E2E_PROGRAM);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        program().signal(SIGTERM);
        const auto code = program().wait(std::chrono::seconds(30));
        ASSERT_TRUE(code) << "the signal was lost: " << program().err();
        // Before the program's handler is set, the default action ends it, before any run began.
        EXPECT_THAT(*code, ::testing::AnyOf(0, 128 + SIGTERM)) << program().err();
        EXPECT_THAT(run_markers(session().root / "config"), ::testing::IsEmpty()) << program().err();
    }
}
