#include "fake_engine_layout.h"
#include "platform/process_spawn.h"
#include "real_window.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

using kivo::e2e::read_text;
using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kNotes = std::string(62, '0') + "c1";
const std::string kClip = std::string(62, '0') + "c2";
const std::string kUnsized = std::string(62, '0') + "d4";

std::string pattern_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 88172645u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// What a command prints, its trailing newline dropped.
std::string output_of(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, got);
        ::pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The visible top-level windows of the program other than its main window "Kivo".
std::vector<std::string> dialog_windows(int pid)
{
    std::vector<std::string> found;
    std::istringstream ids(output_of("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    for (std::string id; std::getline(ids, id);)
        if (!id.empty() && output_of("xdotool getwindowname " + id + " 2>/dev/null") != "Kivo")
            found.push_back(id);
    return found;
}

// Waits for the program's next dialog and answers it with the keyboard, as a user would: a
// whole path typed into the name field and Return, or Escape.
bool answer_dialog(int pid, const std::string& keys_or_path, bool cancel)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const auto windows = dialog_windows(pid);
        if (!windows.empty()) {
            const std::string& id = windows.front();
            // Give the dialog its first frame and the name field its focus.
            std::this_thread::sleep_for(500ms);
            std::system(("xdotool windowfocus --sync " + id + " 2>/dev/null").c_str());
            if (cancel) {
                std::system("xdotool key Escape");
            } else {
                std::system("xdotool key ctrl+a");
                std::system(("xdotool type --delay 5 '" + keys_or_path + "'").c_str());
                std::system("xdotool key Return");
            }
            // This dialog goes away once it has answered (the page may open the next at once).
            const auto open = [&] {
                const auto now = dialog_windows(pid);
                return std::find(now.begin(), now.end(), id) != now.end();
            };
            for (int i = 0; i < 200 && open(); ++i)
                std::this_thread::sleep_for(50ms);
            return !open();
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A session bus of the test's own with the fake file manager on it.
struct PrivateBus {
    fs::path folder;
    std::string address;
    fs::path shown;
    std::optional<kivo::platform::ChildProcess> daemon;
    std::optional<kivo::platform::ChildProcess> manager;

    explicit PrivateBus(const fs::path& root)
        : folder(root / "bus")
        , address("unix:path=" + (root / "bus/socket").string())
    {
        fs::create_directories(folder);
        shown = folder / "shown.txt";
        auto started = kivo::platform::spawn_process(
            { .program = "/usr/bin/dbus-daemon", .arguments = { "--session", "--nofork", "--address=" + address } });
        if (started)
            daemon.emplace(std::move(*started));
        for (int i = 0; i < 500 && !fs::exists(folder / "socket"); ++i)
            std::this_thread::sleep_for(10ms);
        auto fake = kivo::platform::spawn_process({ .program = KIVO_FAKE_FILE_MANAGER,
            .arguments = { shown.string() },
            .environment = { { "DBUS_SESSION_BUS_ADDRESS", address } } });
        if (fake)
            manager.emplace(std::move(*fake));
        for (int i = 0; i < 500 && !fs::exists(shown.string() + ".ready"); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~PrivateBus()
    {
        for (auto* child : { &manager, &daemon }) {
            if (*child) {
                (void)(*child)->send_signal(kivo::platform::ProcessSignal::Terminate);
                (void)(*child)->wait();
            }
        }
    }
    [[nodiscard]] bool ready() const { return fs::exists(shown.string() + ".ready"); }
};

} // namespace

class WorkspaceFilesPage : public RealWindowTest { };

TEST_F(WorkspaceFilesPage, OpensRevealsDownloadsAndExportsThroughTheDesktop)
{
    serve({ "workspace_files.files" });
    const fs::path root = session().root;
    const fs::path workspace = root / "workspace";
    const fs::path items = workspace / kivo::fakes::kItemsFolder;
    fs::create_directories(items);
    const fs::path saved = root / "saved";
    fs::create_directories(saved);
    fs::create_directories(root / "files");
    const fs::path notes = root / "files/Read me #1.md";
    std::ofstream(notes) << "# notes\n";

    const auto place = [&](const std::string& id, const std::string& bytes, const std::string& type,
                           const std::string& behaviour, const fs::path& path) {
        std::ofstream(items / id, std::ios::binary) << bytes;
        std::ofstream(items / (id + ".type")) << type << "\n";
        std::ofstream(items / (id + ".behaviour")) << behaviour;
        std::ofstream(items / (id + ".path")) << nlohmann::json({ { "path", path.string() } }).dump();
    };
    const std::string clip = pattern_bytes(20971520);
    place(kNotes, "# notes\n", "text/markdown", "", notes);
    place(kClip, clip, "video/mp4", "head-content-range bytes 0-0/20971520\n", root / "files/clip.mp4");
    place(kUnsized, "0123456789", "image/png", "head-no-length\n", root / "files/unsized.png");

    PrivateBus bus(root);
    ASSERT_TRUE(bus.ready()) << "the fake file manager did not come up";
    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = workspace.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    env["GSETTINGS_BACKEND"] = "memory";
    env["NO_AT_BRIDGE"] = "1";
    start(KIVO_E2E_PROGRAM, env);

    EXPECT_TRUE(answer_dialog(program().pid(), (saved / "clip.mp4").string(), false)) << "no download dialog";
    EXPECT_TRUE(answer_dialog(program().pid(), (saved / "Talk.md").string(), false)) << "no export dialog";
    EXPECT_TRUE(answer_dialog(program().pid(), "", true)) << "no dialog to cancel";
    auto page = report(std::chrono::seconds(120));
    ASSERT_EQ(page["connection"]["ok"], true) << page.dump();

    EXPECT_EQ(page["opened"]["ok"], true) << page.dump();
    EXPECT_EQ(read_text(session().opened), notes.string() + "\n");
    EXPECT_EQ(page["revealed"]["ok"], true) << page.dump();
    EXPECT_EQ(read_text(bus.shown), "ShowItems file://" + root.string() + "/files/clip.mp4 startup=\n");

    EXPECT_EQ(page["downloaded"]["value"], true) << page.dump();
    EXPECT_TRUE(read_text(saved / "clip.mp4") == clip) << "the download is not byte-identical";
    std::vector<std::string> ranges;
    std::istringstream log(read_text(workspace / kivo::fakes::kRequestLog));
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("GET /workspace-media/" + kClip + " "))
            ranges.push_back(line.substr(line.find("range="), line.find(" auth=") - line.find("range=")));
    EXPECT_EQ(ranges,
        (std::vector<std::string> {
            "range=bytes=0-8388607", "range=bytes=8388608-16777215", "range=bytes=16777216-20971519" }));

    EXPECT_EQ(page["exported"]["value"], true) << page.dump();
    EXPECT_EQ(read_text(saved / "Talk.md"), "# Talk\n\nHello ✓\n");
    EXPECT_EQ(page["cancelled"]["value"], false) << page.dump();
    EXPECT_EQ(page["unsized"]["error"], "Media unavailable");
    EXPECT_EQ(page["empty"]["error"], "Conversation export unavailable");
    EXPECT_EQ(page["unknown"]["error"], "File unavailable");
    EXPECT_EQ(page["unnamed"]["error"],
        "invalid args `id` for command `workspace_media_reveal`: command workspace_media_reveal missing required key "
        "id");
    for (const auto& entry : fs::directory_iterator(saved))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kivo-download-")) << entry.path();
}
