/*
 * Checks the workspace file commands (open, reveal, media download and conversation export)
 * against a fake engine started once for the suite. The engine serves items placed as files under
 * its root and logs each request. Each test uses a WorkspaceFileServices whose desktop, dialog and
 * write hooks record calls into a Desk and answer with preset values. The test then compares the
 * commands' JSON results or failure sentences with the engine's logged requests. The logs show the
 * order: the item's local-path record, a HEAD for type and total, the save dialog, then ranged
 * GETs saved through the destination guard. Parsing of totals is checked last.
 */
#include "media/workspace_files.h"

#include "commands/runtime.h"

#include "engine/workspace_discovery.h"
#include "fake_engine_layout.h"
#include "platform/process_spawn.h"
#include "temp_dir.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace kivo::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::read_file;
using Json = nlohmann::ordered_json;

// A 64-character identifier of 63 fill characters followed by last. Tests vary last to get a fresh
// item for each case; for example id_of('1', 'a') is 63 'a's then '1'.
std::string id_of(char last, char fill)
{
    return std::string(63, fill) + last;
}

// JSON-encodes text as a quoted string literal, escaping what the record format needs.
std::string json_text(const std::string& text)
{
    return Json(text).dump();
}

// Deterministic pseudo-random bytes from a 32-bit xorshift (shifts 13, 17, 5) with a fixed seed.
// Two calls of the same size give equal bytes, and a misplaced range shows up as a mismatch.
std::string pattern_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// Runs a command's coroutine to its answer on this thread.
Result<Json> completed(asio::awaitable<Result<Json>> work)
{
    // Runs the coroutine on a private io_context. An exception escaping the coroutine is rethrown
    // by the handler and leaves context.run(), and value() throws if no answer was set.
    asio::io_context context;
    std::optional<Result<Json>> answer;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, Result<Json> value) {
        if (error)
            std::rethrow_exception(error);
        answer = std::move(value);
    });
    context.run();
    return std::move(answer.value());
}

Result<Json> opened(const std::string& id, const WorkspaceFileServices& services)
{
    return completed(workspace_file_open(id, services));
}

Result<Json> revealed(const std::string& id, const WorkspaceFileServices& services)
{
    return completed(workspace_media_reveal(id, services));
}

Result<Json> completed_export(const std::string& text, const WorkspaceFileServices& services)
{
    return completed(workspace_export_conversation(text, services));
}

// What the commands handed to the desktop and the dialog.
struct Desk {
    std::mutex mutex;
    std::vector<fs::path> opened;
    std::vector<fs::path> revealed;
    std::vector<std::pair<std::string, std::vector<std::string>>> dialogs;
    Status open_answer = {};
    Status reveal_answer = {};
    SaveDialogOutcome dialog_answer = std::optional<fs::path>();
};

// One fake engine for the suite; each test places its items and reads the engine's log.
class WorkspaceFiles : public ::testing::Test {
protected:
    // Starts the fake engine on port 0, then polls its discovery record under the root every 10 ms
    // for up to 10 s to learn the port and token. A port still zero afterwards fails the suite.
    static void SetUpTestSuite()
    {
        s_dir = new testing::TempDir();
        s_root = fs::canonical(s_dir->path()) / "root";
        fs::create_directories(s_root / fakes::kItemsFolder);
        auto child = platform::spawn_process({ .program = KIVO_FAKE_ENGINE_FOLDER "/kivo",
            .arguments = { "workspace", "serve", "--root", s_root.string(), "--port", "0" } });
        ASSERT_TRUE(child.has_value());
        s_engine = new platform::ChildProcess(std::move(*child));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            if (auto connection = engine::validate_workspace_discovery(s_root)) {
                s_port = connection->port;
                s_token = connection->token;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(s_port, 0) << "the fake engine did not come up";
    }

    static void TearDownTestSuite()
    {
        // Terminates and reaps the engine before its served folder is deleted.
        if (s_engine) {
            (void)s_engine->send_signal(kivo::platform::ProcessSignal::Terminate);
            (void)s_engine->wait();
        }
        delete s_engine;
        delete s_dir;
    }

    void SetUp() override
    {
        // Each test's connection receives the port and token of the shared engine.
        m_connection.publish(s_port, s_token);
        m_files = fs::canonical(m_dir.path());
    }

    WorkspaceFileServices services()
    {
        // Each hook records its argument under the desk's lock and answers with the desk's current
        // preset, so a test can change an answer between calls. write_file runs the write inline
        // on the calling thread.
        WorkspaceFileServices services;
        services.connection = &m_connection;
        services.open_file = [this](const fs::path& path) -> asio::awaitable<Status> {
            std::lock_guard lock(m_desk.mutex);
            m_desk.opened.push_back(path);
            co_return m_desk.open_answer;
        };
        services.reveal_file = [this](const fs::path& path) -> asio::awaitable<Status> {
            std::lock_guard lock(m_desk.mutex);
            m_desk.revealed.push_back(path);
            co_return m_desk.reveal_answer;
        };
        services.save_dialog
            = [this](std::string_view name, AllowedExtensions allowed) -> asio::awaitable<SaveDialogOutcome> {
            std::lock_guard lock(m_desk.mutex);
            m_desk.dialogs.emplace_back(std::string(name), std::vector<std::string>(allowed.begin(), allowed.end()));
            co_return m_desk.dialog_answer;
        };
        services.write_file = [](std::function<Status()> write) -> asio::awaitable<Status> { co_return write(); };
        return services;
    }

    // An item whose local-path record names `path` (the default record names the item's bytes).
    static void place(const std::string& id, const std::string& bytes, std::optional<std::string> type,
        const std::string& behaviour = "", std::optional<std::string> record = std::nullopt)
    {
        // The item's bytes go in a file named by the id. The .type, .behaviour and .path siblings
        // are written only when given.
        const auto base = s_root / fakes::kItemsFolder / id;
        std::ofstream(base, std::ios::binary) << bytes;
        if (type)
            std::ofstream(base.string() + ".type") << *type << "\n";
        if (!behaviour.empty())
            std::ofstream(base.string() + ".behaviour") << behaviour;
        if (record)
            std::ofstream(base.string() + ".path", std::ios::binary) << *record;
    }

    // A local-path record of the form {"path": ...}, with the path JSON-escaped.
    static std::string record_of(const fs::path& path) { return "{\"path\":" + json_text(path.string()) + "}"; }

    // A valid record of exactly `size` bytes.
    static std::string padded_record(std::size_t size)
    {
        // The head, then size - head.size() - 2 padding characters, then the two characters that
        // close the string and the object make exactly size bytes. size must be greater than
        // head.size() + 2.
        const std::string head = "{\"path\":\"/tmp/a.png\",\"pad\":\"";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    }

    // The engine's log lines for one item: "<method> <suffix> <range>".
    static std::vector<std::string> seen(const std::string& id)
    {
        // For each log line containing id, the method is the first word, and the suffix is what
        // follows the id up to the next blank, shown as "item" when empty. The range is the word
        // after " range=". A path lookup therefore reads "GET /path -".
        std::vector<std::string> lines;
        std::istringstream in(read_file(s_root / fakes::kRequestLog));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(id);
            if (at == std::string::npos)
                continue;
            const std::string method = line.substr(0, line.find(' '));
            const std::string suffix = line.substr(at + id.size(), line.find(' ', at) - at - id.size());
            const auto range_at = line.find(" range=") + 7;
            lines.push_back(method + " " + (suffix.empty() ? "item" : suffix) + " "
                + line.substr(range_at, line.find(' ', range_at) - range_at));
        }
        return lines;
    }

    // Suite-wide state held through raw pointers, so SetUpTestSuite and TearDownTestSuite decide
    // when the engine and its folder are made and destroyed.
    static inline testing::TempDir* s_dir = nullptr;
    static inline fs::path s_root;
    static inline platform::ChildProcess* s_engine = nullptr;
    static inline std::uint16_t s_port = 0;
    static inline std::string s_token;

    engine::EngineConnection m_connection;
    testing::TempDir m_dir;
    fs::path m_files;
    Desk m_desk;
};

TEST_F(WorkspaceFiles, OpensAPlainFileWhoseTypeTheEngineAnnouncesExactly)
{
    // The name holds %, # and ? and an upper-case extension. Open accepts it when the HEAD type
    // equals the one that extension allows, and it returns null.
    const fs::path notes = m_files / "Notes 100% #1?.MD";
    std::ofstream(notes) << "# notes";
    const auto id = id_of('1', 'a');
    place(id, "# notes", "text/markdown", "", record_of(notes));
    EXPECT_EQ(opened(id, services()), Json(nullptr));
    EXPECT_EQ(m_desk.opened, std::vector<fs::path> { notes });
    EXPECT_EQ(seen(id), (std::vector<std::string> { "GET /path -", "HEAD item -" }));

    // A failing desktop open becomes kCannotOpenFile.
    m_desk.open_answer = fail("no handler");
    EXPECT_EQ(opened(id, services()), fail(kCannotOpenFile));
}

TEST_F(WorkspaceFiles, ACheapTaskAnswersWhileMoreOpensThanTaskWorkersWaitOnTheEngine)
{
    const fs::path notes = m_files / "slow.txt";
    std::ofstream(notes) << "slow";
    const auto slow = id_of('9', 'a');
    // delay-ms makes the engine hold its answer for 3 s. Four opens on a runtime built with (2, 8)
    // all wait on it, and the reveal below must answer within 2.5 s.
    place(slow, "slow", "text/plain", "delay-ms 3000\n", record_of(notes));
    commands::AsyncRuntime runtime(2, 8);
    const auto services = this->services();
    // Runs a command coroutine as a runtime task and hands its result through a promise. services
    // is captured by reference and outlives every future, since each is waited on before the test
    // ends.
    const auto spawn = [&](asio::awaitable<Result<Json>> (*work)(const std::string&, const WorkspaceFileServices&),
                           const std::string& id) {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto answered = answer->get_future();
        runtime.spawn_task([work, id, answer, &services]() -> asio::awaitable<void> {
            auto working = work(id, services);
            answer->set_value(co_await std::move(working));
        });
        return answered;
    };
    std::vector<std::future<Result<Json>>> opens;
    for (int i = 0; i < 4; ++i)
        opens.push_back(spawn(workspace_file_open, slow));
    // Waits until the engine has logged all four HEADs, so every open is waiting on the engine
    // before the cheap command starts.
    const auto heads_seen = [&] { return std::ranges::count(seen(slow), std::string("HEAD item -")); };
    for (const auto end = std::chrono::steady_clock::now() + 10s; heads_seen() < 4;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the opens did not reach the engine";
        std::this_thread::sleep_for(10ms);
    }

    // The reveal names an identifier the engine does not know, so it fails with kMediaUnavailable.
    auto cheap = spawn(workspace_media_reveal, id_of('0', 'f'));
    ASSERT_EQ(cheap.wait_for(2500ms), std::future_status::ready);
    EXPECT_EQ(cheap.get(), fail(kMediaUnavailable));
    // Answered while every open still waited for its HEAD answer.
    for (auto& open : opens)
        EXPECT_EQ(open.wait_for(0s), std::future_status::timeout);
    for (auto& open : opens)
        EXPECT_EQ(open.get(), Json(nullptr));
    EXPECT_EQ(m_desk.opened.size(), 4u);
}

TEST_F(WorkspaceFiles, RefusesToOpenWhatIsNotAnAnnouncedPlainFile)
{
    fs::create_directory(m_files / "folder.md");
    std::ofstream(m_files / "real.md") << "x";
    fs::create_symlink(m_files / "real.md", m_files / "link.md");
    std::ofstream(m_files / "report.docx") << "x";
    std::ofstream(m_files / "README") << "x";
    struct Case {
        const char* what;
        fs::path path;
        std::string type;
        bool asks_head;
    };
    // asks_head marks cases refused only after the HEAD. An extension outside the table, or none
    // at all, is refused before the HEAD, so the log holds only the path lookup. The type must
    // match exactly, parameters included, and the path must be an existing regular file, not a
    // folder or a link.
    const std::vector<Case> cases = {
        { "a type with a parameter", m_files / "real.md", "text/markdown; charset=utf-8", true },
        { "another type", m_files / "real.md", "text/plain", true },
        { "an extension outside the table", m_files / "report.docx", "text/markdown", false },
        { "no extension", m_files / "README", "text/markdown", false },
        { "a folder", m_files / "folder.md", "text/markdown", true },
        { "a link", m_files / "link.md", "text/markdown", true },
        { "a missing file", m_files / "gone.md", "text/markdown", true },
    };
    char last = '0';
    for (const auto& c : cases) {
        const auto id = id_of(last++, 'b');
        place(id, "x", c.type, "", record_of(c.path));
        EXPECT_EQ(opened(id, services()), fail(kFileUnavailable)) << c.what;
        EXPECT_EQ(seen(id).size(), c.asks_head ? 2u : 1u) << c.what;
    }
    const auto forced = id_of('z', 'b');
    // A HEAD answer of 206 is refused by open, although download accepts it.
    place(forced, "x", "text/markdown", "head-status 206\n", record_of(m_files / "real.md"));
    EXPECT_EQ(opened(forced, services()), fail(kFileUnavailable)) << "a HEAD answer of 206";
    EXPECT_TRUE(m_desk.opened.empty());
}

TEST_F(WorkspaceFiles, EveryItemCommandFailsWithItsSentenceOnABadLocalPathRecord)
{
    // Each bad record fails every command with its own sentence: kFileUnavailable for open and
    // kMediaUnavailable for reveal and download.
    const std::vector<std::pair<const char*, std::string>> records = {
        { "a record of 8,193 bytes", padded_record(8193) },
        { "an array", "[\"/tmp/a.png\"]" },
        { "a relative path", "{\"path\":\"a.png\"}" },
        { "a path that is no string", "{\"path\":5}" },
        { "a path holding a NUL", "{\"path\":\"/tmp/a\\u0000.png\"}" },
        { "no JSON", "path=/tmp/a.png" },
    };
    // Confirms that the padding reached one byte past the 8,192-byte record read below.
    ASSERT_EQ(records[0].second.size(), 8193u);
    char last = '0';
    for (const auto& [what, record] : records) {
        const auto id = id_of(last++, 'c');
        place(id, "x", "image/png", "", record);
        EXPECT_EQ(opened(id, services()), fail(kFileUnavailable)) << what;
        EXPECT_EQ(revealed(id, services()), fail(kMediaUnavailable)) << what;
        EXPECT_EQ(completed(workspace_media_download(id, services())), fail(kMediaUnavailable)) << what;
    }
    // An identifier the engine does not know, and one that is no identifier at all.
    for (const std::string& id : { id_of('9', 'c'), std::string("../../etc/passwd") }) {
        EXPECT_EQ(opened(id, services()), fail(kFileUnavailable)) << id;
        EXPECT_EQ(revealed(id, services()), fail(kMediaUnavailable)) << id;
        EXPECT_EQ(completed(workspace_media_download(id, services())), fail(kMediaUnavailable)) << id;
    }
    // A record of exactly 8,192 bytes is read.
    const auto fits = id_of('8', 'c');
    place(fits, "x", "image/png", "", padded_record(8192));
    // Reveal succeeds with the record's path. Throughout this test no dialog was shown and nothing
    // was opened.
    EXPECT_EQ(revealed(fits, services()), Json(nullptr));
    EXPECT_TRUE(m_desk.dialogs.empty());
    EXPECT_TRUE(m_desk.opened.empty());
}

TEST_F(WorkspaceFiles, RevealHandsOverEvenAPathThatIsGone)
{
    const auto id = id_of('1', 'd');
    // No type is placed, since reveal asks for none.
    place(id, "x", std::nullopt, "", record_of(m_files / "vanished.png"));
    EXPECT_EQ(revealed(id, services()), Json(nullptr));
    EXPECT_EQ(m_desk.revealed, std::vector<fs::path> { m_files / "vanished.png" });
    // Only the path is looked up.
    EXPECT_EQ(seen(id), std::vector<std::string> { "GET /path -" });
    m_desk.reveal_answer = fail("no file manager");
    EXPECT_EQ(revealed(id, services()), fail(kCannotShowMedia));
}

TEST_F(WorkspaceFiles, DownloadsTwentyMebibytesInThreeExactRanges)
{
    // 20971520 bytes is 20 MiB, fetched in 8388608-byte ranges. Two full ranges cover bytes
    // 0-16777215, and the third takes the last 4194304 bytes, ending at 20971519.
    const std::string bytes = pattern_bytes(20971520);
    const auto id = id_of('1', 'e');
    // The total comes from the HEAD's Content-Range, after the slash.
    place(id, bytes, "video/mp4", "head-content-range bytes 0-0/20971520\n", record_of("/media/clip.mp4"));
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "saved.M4V");
    ASSERT_EQ(completed(workspace_media_download(id, services())), Json(true));
    EXPECT_TRUE(read_file(m_files / "saved.M4V") == bytes);
    ASSERT_EQ(m_desk.dialogs.size(), 1u);
    // The dialog suggests the record's file name and the extensions of the announced type. The
    // chosen ".M4V" passes despite its case.
    EXPECT_EQ(m_desk.dialogs[0].first, "clip.mp4");
    EXPECT_EQ(m_desk.dialogs[0].second, (std::vector<std::string> { "mp4", "m4v" }));
    EXPECT_EQ(seen(id),
        (std::vector<std::string> { "GET /path -", "HEAD item -", "GET item bytes=0-8388607",
            "GET item bytes=8388608-16777215", "GET item bytes=16777216-20971519" }));
}

TEST_F(WorkspaceFiles, TakesTheTotalFromContentLengthWhenThereIsNoRange)
{
    // With no Content-Range, the total of 1000 comes from Content-Length, giving the single range
    // bytes=0-999.
    const std::string bytes = pattern_bytes(1000);
    const auto id = id_of('2', 'e');
    place(id, bytes, "image/jpeg", "", record_of("/media/photo.jpg"));
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "photo.JPEG");
    ASSERT_EQ(completed(workspace_media_download(id, services())), Json(true));
    EXPECT_EQ(read_file(m_files / "photo.JPEG"), bytes);
    EXPECT_EQ(m_desk.dialogs.at(0).second, (std::vector<std::string> { "jpg", "jpeg" }));
    EXPECT_EQ(seen(id), (std::vector<std::string> { "GET /path -", "HEAD item -", "GET item bytes=0-999" }));

    // A HEAD answer of 206 is as good as 200, and "+42" is 42.
    const auto plus = id_of('3', 'e');
    place(plus, pattern_bytes(42), "image/png", "head-status 206\nhead-content-range bytes 0-0/+42\n",
        record_of("/media/p.png"));
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "p.png");
    ASSERT_EQ(completed(workspace_media_download(plus, services())), Json(true));
    EXPECT_EQ(read_file(m_files / "p.png"), pattern_bytes(42));
}

TEST_F(WorkspaceFiles, ABadHeadAnswerFailsBeforeAnyDialog)
{
    // Each HEAD answer is refused before any dialog: no length; a total of 268435457, one byte
    // over 256 MiB; a zero, negative or non-numeric total; a 404; a type outside the table; or a
    // type differing in case or carrying a parameter.
    const std::vector<std::pair<std::string, std::string>> heads = {
        { "image/png", "head-no-length\n" },
        { "image/png", "head-content-range bytes 0-0/268435457\n" },
        { "image/png", "head-content-range bytes 0-0/0\n" },
        { "image/png", "head-content-range bytes 0-0/-5\nhead-no-length\n" },
        { "image/png", "head-content-range bytes 0-0/lots\nhead-no-length\n" },
        { "image/png", "head-status 404\n" },
        { "image/svg+xml", "" },
        { "IMAGE/PNG", "" },
        { "image/png; q=1", "" },
    };
    char last = '0';
    for (const auto& [type, behaviour] : heads) {
        const auto id = id_of(last++, 'f');
        place(id, "0123456789", type, behaviour, record_of("/media/x.png"));
        EXPECT_EQ(completed(workspace_media_download(id, services())), fail(kMediaUnavailable))
            << type << " " << behaviour;
    }
    // An item with no type, or a record path of "/" with no file name to suggest, fails the same
    // way.
    const auto untyped = id_of('z', 'f');
    place(untyped, "0123456789", std::nullopt, "", record_of("/media/x.png"));
    EXPECT_EQ(completed(workspace_media_download(untyped, services())), fail(kMediaUnavailable));
    const auto nameless = id_of('y', 'f');
    place(nameless, "0123456789", "image/png", "", record_of("/"));
    EXPECT_EQ(completed(workspace_media_download(nameless, services())), fail(kMediaUnavailable));
    EXPECT_TRUE(m_desk.dialogs.empty());
}

TEST_F(WorkspaceFiles, ABadRangedAnswerWritesNothing)
{
    // Each ranged answer must match exactly. A 200 instead of a ranged answer, a type text
    // differing from the HEAD's, Content-Range text spaced differently, another total or a short
    // body all fail and write nothing.
    const std::vector<std::pair<const char*, std::string>> answers = {
        { "a 200 to a range", "ignore-range\n" },
        { "an equivalent type", "range-type IMAGE/PNG\n" },
        { "a range with other spacing", "range-header bytes  0-41/42\n" },
        { "a range with a blank before the total", "range-header bytes 0-41 /42\n" },
        { "another total", "range-header bytes 0-41/43\n" },
        { "a byte too few", "short-body\n" },
    };
    char last = '0';
    for (const auto& [what, behaviour] : answers) {
        const auto id = id_of(last++, '1');
        place(id, pattern_bytes(42), "image/png", behaviour, record_of("/media/x.png"));
        // last was already advanced by id_of, so the chosen name and the checked name agree within
        // each pass.
        m_desk.dialog_answer = std::optional<fs::path>(m_files / (std::string("out-") + last + ".png"));
        EXPECT_EQ(completed(workspace_media_download(id, services())), fail(kMediaUnavailable)) << what;
        EXPECT_FALSE(fs::exists(m_files / (std::string("out-") + last + ".png"))) << what;
    }
    EXPECT_TRUE(fs::is_empty(m_files));
}

TEST_F(WorkspaceFiles, TheDialogDecidesBeforeAnyByteIsFetched)
{
    const auto id = id_of('1', '2');
    // A dismissed dialog answers false and an unavailable one returns its failure. The log then
    // shows only path lookups and HEADs, never a GET of the item.
    place(id, pattern_bytes(64), "image/gif", "", record_of("/media/anim.gif"));
    m_desk.dialog_answer = std::optional<fs::path>();
    EXPECT_EQ(completed(workspace_media_download(id, services())), Json(false));
    m_desk.dialog_answer = fail(kSaveDialogUnavailable);
    EXPECT_EQ(completed(workspace_media_download(id, services())), fail(kSaveDialogUnavailable));
    EXPECT_EQ(seen(id), (std::vector<std::string> { "GET /path -", "HEAD item -", "GET /path -", "HEAD item -" }));
    // The guard judges the chosen path against the type's own extensions.
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "anim.png");
    EXPECT_EQ(completed(workspace_media_download(id, services())), fail(kCannotSaveAtLocation));
}

TEST_F(WorkspaceFiles, ExportsAConversationOfOneToEightMebibytes)
{
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "Conversation.md");
    // Exported text is saved byte for byte, multi-byte UTF-8 included.
    EXPECT_EQ(completed_export("# Talk\n\nnaïve ✓", services()), Json(true));
    EXPECT_EQ(read_file(m_files / "Conversation.md"), "# Talk\n\nnaïve ✓");
    ASSERT_EQ(m_desk.dialogs.size(), 1u);
    EXPECT_EQ(m_desk.dialogs[0].first, "Conversation.md");
    EXPECT_EQ(m_desk.dialogs[0].second, (std::vector<std::string> { "md", "txt" }));

    // Empty text and text over 8388608 bytes (8 MiB) fail before any dialog. Exactly 8388608 bytes
    // reaches the dialog, and dismissing it returns false.
    EXPECT_EQ(completed_export("", services()), fail(kConversationExportUnavailable));
    EXPECT_EQ(completed_export(std::string(8388609, 'x'), services()), fail(kConversationExportUnavailable));
    EXPECT_EQ(m_desk.dialogs.size(), 1u);
    m_desk.dialog_answer = std::optional<fs::path>();
    EXPECT_EQ(completed_export(std::string(8388608, 'x'), services()), Json(false));
    EXPECT_EQ(m_desk.dialogs.size(), 2u);
    // A .html name fails the md/txt guard.
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "talk.html");
    EXPECT_EQ(completed_export("x", services()), fail(kCannotSaveAtLocation));
}

TEST_F(WorkspaceFiles, ADownloadThatFindsNoMemoryAnswersInsteadOfEndingTheProgram)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's operator new ends the program where it would throw std::bad_alloc";
#else
    // The engine transfers run on a thread of their own, which a forked child would lack.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A total of 268435456 (256 MiB) is within the accepted range, so the download proceeds to
    // buffer it.
    const auto id = id_of('1', '3');
    place(id, "0123456789", "image/png", "head-content-range bytes 0-0/268435456\n", record_of("/media/big.png"));
    m_desk.dialog_answer = std::optional<fs::path>(m_files / "big.png");
    const auto download_under_a_limit = [&] {
        // Room for the program, not for a second 256 MiB buffer.
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        // The first field of /proc/self/statm is the program's total size in pages. The limit is
        // that size plus 64 MiB.
        statm >> pages;
        const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
        rlimit limit {};
        limit.rlim_cur = room;
        limit.rlim_max = room;
        ::setrlimit(RLIMIT_AS, &limit);
        // Under the limit, the download must return kMediaUnavailable instead of ending the
        // process.
        const bool answered = completed(workspace_media_download(id, services())) == fail(kMediaUnavailable);
        // The child set the suite up again (its own engine and folders) and _Exit runs no
        // destructor, so it ends them itself.
        fs::remove_all(m_dir.path());
        TearDownTestSuite();
        std::_Exit(answered ? 0 : 1);
    };
    // The threadsafe style runs the lambda in a re-executed child, and the test expects exit code
    // 0.
    EXPECT_EXIT(download_under_a_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(DownloadAnswers, JudgeTotalsAndNumbers)
{
    // Only one leading + is accepted. Any other non-digit, and any value above UINT64_MAX
    // (18446744073709551616 is one more), is refused.
    EXPECT_EQ(parse_u64_decimal("+42"), 42u);
    EXPECT_EQ(parse_u64_decimal("18446744073709551615"), UINT64_MAX);
    for (std::string_view bad : { "", "+", "-1", " 1", "1 ", "0x10", "18446744073709551616", "++1" })
        EXPECT_EQ(parse_u64_decimal(bad), std::nullopt) << bad;
    // Returns what follows the last '/', or the whole text when there is no '/'.
    EXPECT_EQ(content_range_total_text("bytes 0-0/20971520"), "20971520");
    EXPECT_EQ(content_range_total_text("a/b/c"), "c");
    EXPECT_EQ(content_range_total_text("1000"), "1000");

    using Header = std::optional<std::string>;
    // The Content-Range total wins. An unknown total "*", or one that is no number, falls back to
    // Content-Length, which must not carry a '+'. No headers give nothing, and a total over
    // 268435456 fails even when Content-Length is usable.
    EXPECT_EQ(download_total(Header("bytes 0-0/268435456"), Header()), 268435456u);
    EXPECT_EQ(download_total(Header("bytes 0-0/*"), Header("77")), 77u);
    EXPECT_EQ(download_total(Header("bytes 0-0/\x80"), Header("5")), 5u);
    EXPECT_EQ(download_total(Header(), Header("+5")), std::nullopt);
    EXPECT_EQ(download_total(Header(), Header()), std::nullopt);
    EXPECT_EQ(download_total(Header("bytes 0-0/268435457"), Header("10")), std::nullopt);
}

} // namespace
} // namespace kivo::media
