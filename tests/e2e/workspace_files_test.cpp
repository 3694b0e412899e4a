/*
 * Runs the desktop program end to end against a fake engine workspace and a private session bus,
 * then checks its workspace file page's report and the files left on disk. The test seeds three
 * items, each a content file with .type, .behaviour and .path side files. It starts a dbus-daemon
 * with a fake file manager whose received calls end up in `shown`, and launches the program with
 * an environment pointing at both. It answers three native dialogs in the order the page raises
 * them: download, export, cancel. It compares the page's JSON report, the fake's request log and
 * the saved folder with fixed expectations.
 */
#include "dialog_windows.h"
#include "fake_engine_layout.h"
#include "platform/process_spawn.h"
#include "real_window.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

using kivo::e2e::answer_dialog;
using kivo::e2e::read_text;
using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each item id is 64 characters, 62 zeros and a two-character tail, so the three ids differ only
// in their last two characters.
const std::string kNotes = std::string(62, '0') + "c1";
const std::string kClip = std::string(62, '0') + "c2";
const std::string kUnsized = std::string(62, '0') + "d4";

// Fills `size` bytes from a deterministic xorshift sequence. Each step shifts and xors the 32-bit
// state three times and keeps its top 8 bits, so the content varies from byte to byte and the same
// call always yields the same bytes for the byte-for-byte download check.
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

// A session bus of the test's own with the fake file manager on it.
struct PrivateBus {
    // Holds the bus socket, the fake's output file and its `.ready` marker.
    fs::path folder;
    std::string address;
    fs::path shown;
    // Left empty when spawning fails, so the destructor only signals children that really started.
    std::optional<kivo::platform::ChildProcess> daemon;
    std::optional<kivo::platform::ChildProcess> manager;

    // The daemon must be listening before the fake connects, so the constructor polls for the
    // socket up to 500 × 10 ms = 5 s, then up to another 5 s for the fake's `.ready` marker.
    // Nothing throws on timeout; callers ask `ready()` instead.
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
        // Stops the fake before the bus it is connected to, terminating and reaping each child
        // that was started.
        for (auto* child : { &manager, &daemon }) {
            if (*child) {
                (void)(*child)->send_signal(kivo::platform::ProcessSignal::Terminate);
                (void)(*child)->wait();
            }
        }
    }
    // True once the fake has written its marker; the test asserts this before starting the
    // program.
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

    // Writes an item as its raw bytes plus side files for its MIME type, the behaviour line handed
    // to the fake engine and a JSON object holding its on-disk path.
    const auto place = [&](const std::string& id, const std::string& bytes, const std::string& type,
                           const std::string& behaviour, const fs::path& path) {
        std::ofstream(items / id, std::ios::binary) << bytes;
        std::ofstream(items / (id + ".type")) << type << "\n";
        std::ofstream(items / (id + ".behaviour")) << behaviour;
        std::ofstream(items / (id + ".path")) << nlohmann::json({ { "path", path.string() } }).dump();
    };
    // 20971520 bytes is 20 MiB, which is two and a half 8 MiB chunks, so the download is expected
    // to take three range requests.
    const std::string clip = pattern_bytes(20971520);
    place(kNotes, "# notes\n", "text/markdown", "", notes);
    place(kClip, clip, "video/mp4", "head-content-range bytes 0-0/20971520\n", root / "files/clip.mp4");
    place(kUnsized, "0123456789", "image/png", "head-no-length\n", root / "files/unsized.png");

    // The bus is started after the items exist and before the program, whose environment must
    // already carry the bus address.
    PrivateBus bus(root);
    ASSERT_TRUE(bus.ready()) << "the fake file manager did not come up";
    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = workspace.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    env["GSETTINGS_BACKEND"] = "memory";
    env["NO_AT_BRIDGE"] = "1";
    start(KIVO_E2E_PROGRAM, env);

    using kivo::e2e::DialogAnswer;
    // Answers are queued in the order the page opens dialogs: the clip download, the conversation
    // export, then one that is cancelled.
    EXPECT_TRUE(answer_dialog(program().pid(), { DialogAnswer::Action::TypePath, (saved / "clip.mp4").string() }))
        << "no download dialog";
    EXPECT_TRUE(answer_dialog(program().pid(), { DialogAnswer::Action::TypePath, (saved / "Talk.md").string() }))
        << "no export dialog";
    EXPECT_TRUE(answer_dialog(program().pid(), { DialogAnswer::Action::Cancel })) << "no dialog to cancel";
    // Waits up to 120 s for the page's report; every later check reads fields of this JSON.
    auto page = report(std::chrono::seconds(120));
    ASSERT_EQ(page["connection"]["ok"], true) << page.dump();

    EXPECT_EQ(page["opened"]["ok"], true) << page.dump();
    EXPECT_EQ(read_text(session().opened), notes.string() + "\n");
    EXPECT_EQ(page["revealed"]["ok"], true) << page.dump();
    // The reveal reaches the fake as a ShowItems call carrying the clip's file URI and an empty
    // startup id.
    EXPECT_EQ(read_text(bus.shown), "ShowItems file://" + root.string() + "/files/clip.mp4 startup=\n");

    EXPECT_EQ(page["downloaded"]["value"], true) << page.dump();
    EXPECT_TRUE(read_text(saved / "clip.mp4") == clip) << "the download is not byte-identical";
    std::vector<std::string> ranges;
    std::istringstream log(read_text(workspace / kivo::fakes::kRequestLog));
    // Each matching log line yields the text from "range=" up to " auth=". For example, "...
    // range=bytes=0-8388607 auth=..." yields "range=bytes=0-8388607".
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("GET /workspace-media/" + kClip + " "))
            ranges.push_back(line.substr(line.find("range="), line.find(" auth=") - line.find("range=")));
    // The three ranges cover 0–8388607 and 8388608–16777215 as full 8 MiB chunks, then the last
    // 4194304 bytes up to 20971519.
    EXPECT_EQ(ranges,
        (std::vector<std::string> {
            "range=bytes=0-8388607", "range=bytes=8388608-16777215", "range=bytes=16777216-20971519" }));

    EXPECT_EQ(page["exported"]["value"], true) << page.dump();
    EXPECT_EQ(read_text(saved / "Talk.md"), "# Talk\n\nHello ✓\n");
    EXPECT_EQ(page["cancelled"]["value"], false) << page.dump();
    // The unsized item has a "head-no-length" behaviour and must surface as an error rather than a
    // download.
    EXPECT_EQ(page["unsized"]["error"], "Media unavailable");
    EXPECT_EQ(page["empty"]["error"], "Conversation export unavailable");
    EXPECT_EQ(page["unknown"]["error"], "File unavailable");
    EXPECT_EQ(page["unnamed"]["error"],
        "invalid args `id` for command `workspace_media_reveal`: command workspace_media_reveal missing required key "
        "id");
    // No ".kivo-download-" staging file may remain in the save folder, whether the dialog was
    // answered or cancelled.
    for (const auto& entry : fs::directory_iterator(saved))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kivo-download-")) << entry.path();
}
