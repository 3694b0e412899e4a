/*
 * Checks the workspace media proxy against one fake engine process that serves the whole suite.
 * Each test writes its own item files, with optional type and behaviour sidecars, under the
 * engine's root. It then asks the proxy in one of three ways: by a direct call, through the
 * headless window shell, or through a streaming responder. Each test checks the status, headers
 * and body of the answer, and reads the engine's request log and gone log. MediaProxyTest keeps
 * the engine, its port and its token as static suite state, and each SetUp publishes them into the
 * test's own connection. MediaStreamTest reuses that fixture and blocks until the streaming
 * responder has been answered.
 */
#include "media/media_proxy.h"
#include "media/media_scheme.h"

#include "engine/workspace_discovery.h"
#include "fake_engine_layout.h"
#include "platform/process_spawn.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace kivo::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using window_shell::HeaderList;
using window_shell::SchemeRequest;
using window_shell::SchemeResponse;

// Builds a 64-character id from 63 copies of fill followed by last, so id_of('1') is sixty-three
// '7's then '1'; since every id has the same length, no id can contain another, and filtering the
// shared log by id finds only that test's lines.
std::string id_of(char last, char fill = '7')
{
    return std::string(63, fill) + last;
}

// Copies the file's raw bytes; when the file does not exist yet nothing is inserted and the result
// is empty, which the log searches below treat as no match.
std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Response bodies are byte vectors; a string lets them be compared directly with text expectations
// and with file contents.
std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Counts its answers, so that every path can be shown to answer exactly once.
class CountingResponder final : public window_shell::SchemeResponder {
public:
    // Counts before storing, so a second answer replaces the first but still shows up as a count
    // of two.
    void respond(SchemeResponse response) override
    {
        ++m_count;
        m_response = std::move(response);
    }
    [[nodiscard]] int count() const { return m_count.load(); }
    [[nodiscard]] const SchemeResponse& response() const { return m_response; }

private:
    std::atomic<int> m_count { 0 };
    SchemeResponse m_response;
};

// Streams as the window's backend does: the status first, the body read at the reader's own pace.
class StreamingResponder final : public window_shell::SchemeResponder {
public:
    // Shared by the test and the responder, which the proxy owns once it is handed over. The mutex
    // guards every field, and answers counts calls of either respond form, so a test can check
    // that the request was answered once and only once.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<SchemeResponse> whole;
        std::optional<SchemeResponse> head;
        std::shared_ptr<window_shell::SchemeBody> body;
        int answers = 0;
    };
    // The test keeps its own reference to Seen, so it can read the answer after giving the
    // responder away as a unique_ptr.
    explicit StreamingResponder(std::shared_ptr<Seen> seen)
        : m_seen(std::move(seen))
    {
    }
    // Claims streaming support, so the proxy may answer with a head and a body that is read later
    // instead of one whole response.
    [[nodiscard]] bool can_stream() const override { return true; }
    void respond(SchemeResponse response) override
    {
        // Capturing by reference is sound here because note runs the change at once, before
        // respond returns.
        note([&] { m_seen->whole = std::move(response); });
    }
    void respond_streaming(SchemeResponse head, std::shared_ptr<window_shell::SchemeBody> body) override
    {
        note([&] {
            m_seen->head = std::move(head);
            m_seen->body = std::move(body);
        });
    }

private:
    // Applies the change and counts it under the lock, then notifies after the lock is released;
    // waiters test answers in their predicate, so they cannot miss an answer that came before they
    // started waiting.
    template <typename Change> void note(Change change)
    {
        {
            std::lock_guard lock(m_seen->mutex);
            change();
            ++m_seen->answers;
        }
        m_seen->changed.notify_all();
    }
    std::shared_ptr<Seen> m_seen;
};

// Reads what there is of a body, waiting for more when there is none yet: the bytes, and how the body ended.
struct BodyRead {
    std::string bytes;
    // Stays Waiting until the loop sees a state other than Waiting or Data; the loop then stores
    // End or Failed here.
    window_shell::SchemeBody::State end = window_shell::SchemeBody::State::Waiting;
    // The largest held() sampled before any read, which shows how much the body had buffered while
    // the reader was away.
    std::size_t most_held = 0;
};

// Reads up to step bytes per call. A Waiting result blocks on the wake-up callback and then tries
// again. A Data result keeps the bytes and runs between before the next read. Any other state is
// stored as the end and returned.
BodyRead read_body(window_shell::SchemeBody& body, std::size_t step, const std::function<void()>& between = {})
{
    BodyRead read;
    std::vector<std::uint8_t> buffer(step);
    for (;;) {
        // Each read gets a fresh promise because a promise can be satisfied only once, and the
        // callback from an earlier read must not touch the next read's wait.
        auto woken = std::make_shared<std::promise<void>>();
        auto wait = woken->get_future();
        // Sampled before the read drains anything, so the value is the peak the body reached while
        // the reader paused.
        read.most_held = std::max(read.most_held, body.held());
        const auto got = body.read(buffer.data(), step, [woken] { woken->set_value(); });
        // Bytes are appended before the state is checked, so bytes that come back together with a
        // final state are still kept.
        read.bytes.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.size));
        if (got.state == window_shell::SchemeBody::State::Waiting) {
            wait.wait();
            continue;
        }
        if (got.state != window_shell::SchemeBody::State::Data) {
            read.end = got.state;
            return read;
        }
        // Runs only after a Data read. The tests use it to slow the reader down so that the body
        // fills up behind it.
        if (between)
            between();
    }
}

// One fake engine for the whole suite; each test places its own items.
class MediaProxyTest : public ::testing::Test {
protected:
    // Starts the fake engine on the suite's root with port 0 and then polls workspace discovery
    // every 10 ms for up to 10 s, taking the port and token from the first valid result; a failed
    // ASSERT returns only from this function, leaving s_port at 0 for the check below.
    static void SetUpTestSuite()
    {
        // Raw pointers hold suite state because it has to outlive every test; TearDownTestSuite
        // deletes both.
        s_dir = new testing::TempDir();
        // Made canonical so that the item path one test compares with the engine's JSON reply is
        // written in the same resolved form.
        s_root = fs::canonical(s_dir->path()) / "root";
        fs::create_directories(s_root / fakes::kItemsFolder);
        auto child = platform::spawn_process({ .program = KIVO_FAKE_ENGINE_FOLDER "/kivo",
            .arguments = { "workspace", "serve", "--root", s_root.string(), "--port", "0" } });
        ASSERT_TRUE(child.has_value());
        s_engine = new platform::ChildProcess(std::move(*child));
        // The deadline bounds the startup wait, so an engine that never comes up fails the suite
        // after about 10 s instead of hanging it.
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
        // The handler reads the process's slot; the direct calls below use a slot of their own.
        engine::publish_engine_connection(s_port, s_token);
    }

    static void TearDownTestSuite()
    {
        // The engine is signalled and waited for before the directory is deleted, so the process
        // has exited before its root is removed; deleting a null pointer does nothing when startup
        // failed.
        if (s_engine) {
            (void)s_engine->send_signal(platform::ProcessSignal::Terminate);
            (void)s_engine->wait();
        }
        delete s_engine;
        delete s_dir;
    }

    // Every test starts with its own connection published with the suite's port and token; tests
    // that need another port or token build their own.
    void SetUp() override { m_connection.publish(s_port, s_token); }

    // Writes the item bytes under id, a .type file holding the type plus a newline, and a
    // .behaviour file. Passing nullopt writes no type file at all, while an empty string writes a
    // type file that holds only the newline; one test uses both cases.
    static void place(const std::string& id, const std::string& bytes, std::optional<std::string> type,
        const std::string& behaviour = "")
    {
        const auto base = s_root / fakes::kItemsFolder / id;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before any request is sent.
        std::ofstream(base, std::ios::binary) << bytes;
        if (type)
            std::ofstream(base.string() + ".type") << *type << "\n";
        if (!behaviour.empty())
            std::ofstream(base.string() + ".behaviour") << behaviour;
    }

    // The engine's log lines for one item, in order.
    static std::vector<std::string> seen(const std::string& id)
    {
        std::vector<std::string> lines;
        std::istringstream in(file_bytes(s_root / fakes::kRequestLog));
        for (std::string line; std::getline(in, line);) {
            // A plain substring match, which is enough because no 64-character id can sit inside
            // another one.
            if (line.find(id) != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    // Serves the request on this thread with a local responder, so the answer must arrive before
    // serve_workspace_media returns; EXPECT_EQ flags both a missing answer and a doubled one.
    SchemeResponse ask(SchemeRequest request, EngineClientSettings settings = {})
    {
        CountingResponder responder;
        serve_workspace_media(request, responder, settings, m_connection);
        EXPECT_EQ(responder.count(), 1) << request.uri;
        return responder.response();
    }

    // Every request made through get carries the "main" webview label, the only label the shell
    // test below sees answered.
    SchemeResponse get(const std::string& id, HeaderList headers = {}, std::string method = "GET")
    {
        return ask({ .method = std::move(method),
            .uri = "kivo-media://localhost/" + id,
            .headers = std::move(headers),
            .webview_label = "main" });
    }

    // The single refusal shape used throughout: status 404, exactly one Cache-Control no-store
    // header, and an empty body.
    static void expect_not_found(const SchemeResponse& response, const std::string& what)
    {
        EXPECT_EQ(response.status, 404) << what;
        EXPECT_EQ(response.headers, (HeaderList { { "Cache-Control", "no-store" } })) << what;
        EXPECT_TRUE(response.body.empty()) << what;
    }

    static inline testing::TempDir* s_dir = nullptr;
    static inline fs::path s_root;
    static inline platform::ChildProcess* s_engine = nullptr;
    static inline std::uint16_t s_port = 0;
    static inline std::string s_token;
    // Per-test connection that the direct calls use, kept apart from the process-wide one
    // published in SetUpTestSuite.
    engine::EngineConnection m_connection;
};

TEST_F(MediaProxyTest, PassesOnAnImageWithTheFixedHeadersInOrder)
{
    // Item '1' carries ten bytes, so the expected Content-Length is "10".
    const auto id = id_of('1');
    place(id, "0123456789", "image/png");
    const auto response = get(id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers,
        (HeaderList { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
            { "Access-Control-Allow-Origin", "*" }, { "Content-Type", "image/png" }, { "Content-Length", "10" },
            { "Accept-Ranges", "bytes" } }));
    EXPECT_EQ(as_text(response.body), "0123456789");
    // Only the token and, when asked, the Range go to the engine: no Accept-Encoding, no Accept.
    const auto lines = seen(id);
    ASSERT_EQ(lines.size(), 1u);
    // The log line records no Range (-), an accepted token, no Accept-Encoding, and only host and
    // authorization among the headers that were sent.
    EXPECT_EQ(
        lines.front(), "GET /workspace-media/" + id + " range=- auth=ok accept-encoding=- headers=host,authorization");
}

TEST_F(MediaProxyTest, PassesNoOtherHeaderOfTheEngineAndOnlyTheFirstContentType)
{
    // The extra-headers behaviour has the engine add headers of its own; the answer's header list
    // must still equal the fixed list exactly, so none of the extras may pass through.
    const auto id = id_of('2');
    place(id, "abc", "video/mp4", "extra-headers\n");
    const auto response = get(id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers,
        (HeaderList { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
            { "Access-Control-Allow-Origin", "*" }, { "Content-Type", "video/mp4" }, { "Content-Length", "3" },
            { "Accept-Ranges", "bytes" } }));
}

TEST_F(MediaProxyTest, AcceptsExactlyTheSevenMediaTypes)
{
    char last = '0';
    // Ids end in successive characters from '0' with fill '3', giving each accepted type its own
    // item.
    for (const auto type : kAcceptedMediaTypes) {
        const auto id = id_of(last++, '3');
        place(id, "x", std::string(type));
        const auto response = get(id);
        EXPECT_EQ(response.status, 200) << type;
        EXPECT_EQ(as_text(response.body), "x") << type;
    }
    last = '0';
    // Parameters, upper case, other types, a missing type file and an empty type file must each
    // end in the not-found answer; these ids use fill '4', so they cannot clash with the accepted
    // loop's ids.
    for (const std::optional<std::string>& type :
        { std::optional<std::string>("image/png; charset=utf-8"), std::optional<std::string>("IMAGE/PNG"),
            std::optional<std::string>("application/octet-stream"), std::optional<std::string>("image/svg+xml"),
            std::optional<std::string>("text/html"), std::optional<std::string>("video/webm;codecs=vp8"),
            std::optional<std::string>(), std::optional<std::string>("") }) {
        const auto id = id_of(last++, '4');
        place(id, "x", type);
        expect_not_found(get(id), type.value_or("(none)"));
    }
}

TEST_F(MediaProxyTest, ServesTheRealSampleImageAndVideo)
{
    // The sample items are served by the engine from its own media folder, so the test compares
    // them with the files on disk rather than placing them.
    const auto png = get(std::string(fakes::kSamplePngId));
    EXPECT_EQ(png.status, 200);
    const auto png_bytes = file_bytes(fs::path(KIVO_FAKE_ENGINE_MEDIA_FOLDER) / "sample.png");
    EXPECT_EQ(as_text(png.body), png_bytes);
    ASSERT_GT(png_bytes.size(), 24u);
    EXPECT_EQ(png_bytes.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ(png_bytes.substr(12, 4), "IHDR");
    // A PNG's IHDR width and height are big-endian 32-bit fields at offsets 16 and 20, so bytes 19
    // and 23 are their low bytes; this check holds only while both sizes are below 256.
    EXPECT_EQ(static_cast<unsigned char>(png_bytes[19]), fakes::kSamplePngWidth);
    EXPECT_EQ(static_cast<unsigned char>(png_bytes[23]), fakes::kSamplePngHeight);

    // An open-ended Range starting at 0 still gets a 206 and the whole file.
    const auto video = get(std::string(fakes::kSampleWebmId), { { "Range", "bytes=0-" } });
    EXPECT_EQ(video.status, 206);
    const auto webm_bytes = file_bytes(fs::path(KIVO_FAKE_ENGINE_MEDIA_FOLDER) / "sample.webm");
    EXPECT_EQ(as_text(video.body), webm_bytes);
    EXPECT_EQ(webm_bytes.substr(0, 4), "\x1A\x45\xDF\xA3"); // an EBML document
    EXPECT_NE(std::ranges::find(video.headers, std::pair<std::string, std::string>("Content-Type", "video/webm")),
        video.headers.end());
}

TEST_F(MediaProxyTest, CapsTheBodyAtEightMebibytesWithAndWithoutALength)
{
    // One string of exactly the limit and one a single byte longer; the cases point at them, so
    // the initializer list does not copy two strings of several mebibytes each.
    const std::string exact(kProxyBodyLimit, 'e');
    const std::string over(kProxyBodyLimit + 1, 'o');
    struct Case {
        char last;
        const std::string* bytes;
        std::string behaviour;
        int status;
    };
    // Each size is tried with a Content-Length and with a chunked body: the exact size passes in
    // both framings, and one byte over gives not-found in both.
    for (const Case& c : { Case { 'a', &exact, "", 200 }, Case { 'b', &over, "", 404 },
             Case { 'c', &exact, "chunked\n", 200 }, Case { 'd', &over, "chunked\n", 404 } }) {
        const auto id = id_of(c.last, '5');
        place(id, *c.bytes, "image/gif", c.behaviour);
        const auto response = get(id);
        EXPECT_EQ(response.status, c.status) << c.behaviour << c.bytes->size();
        if (c.status == 200) {
            EXPECT_EQ(response.body.size(), kProxyBodyLimit);
        } else {
            expect_not_found(response, "over the cap " + c.behaviour);
        }
    }
}

TEST_F(MediaProxyTest, AnswersAnOversizedAnnouncementAtOnceWithoutWaitingForItsBody)
{
    const auto id = id_of('6');
    // The engine announces 8,388,609 bytes, one more than 8 MiB (8,388,608), while sending only
    // "small"; the answer must come within 3 s, long before any body could be waited for.
    place(id, "small", "image/png", "announce 8388609\n");
    const auto started = std::chrono::steady_clock::now();
    expect_not_found(get(id), "announced 8,388,609");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(MediaProxyTest, GivesUpOnAStalledBodyAtTheTotalTimeOut)
{
    const auto id = id_of('7');
    // The stall behaviour holds the body back, so only the 700 ms total limit given below can end
    // the request.
    place(id, std::string(100000, 's'), "image/png", "stall\n");
    const auto started = std::chrono::steady_clock::now();
    expect_not_found(
        ask({ .method = "GET", .uri = "kivo-media://localhost/" + id, .headers = {}, .webview_label = "main" },
            { .connect_timeout = 500ms, .total_timeout = 700ms }),
        "stalled");
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 100 ms of slack under the 700 ms limit, and the upper bound catches a
    // limit that was not applied.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
}

// Many requests at once never wait for one another: each is bounded from its own arrival.
TEST_F(MediaProxyTest, BoundsEveryOneOfManyStalledRequestsFromItsArrival)
{
    const auto stalled_body = id_of('a', '8');
    const auto stalled_head = id_of('b', '8');
    // Odd-numbered requests stall inside the body; even-numbered ones wait 30 s for the head, far
    // past the deadline.
    place(stalled_body, std::string(100000, 's'), "video/webm", "stall\n");
    place(stalled_head, "x", "video/webm", "delay-ms 30000\n");
    constexpr auto kDeadline = 800ms;
    constexpr int kCount = 12;
    struct Asked {
        std::chrono::steady_clock::time_point sent;
        std::chrono::steady_clock::duration took {};
        std::optional<SchemeResponse> response;
    };
    std::vector<Asked> asked(kCount);

    window_shell::headless::HeadlessOptions options;
    options.after_ready = [&](window_shell::App& app) {
        // The countdown is shared by all callbacks through a shared_ptr, and the last answer to
        // arrive exits the app, which lets run return.
        auto remaining = std::make_shared<int>(kCount);
        for (int i = 0; i < kCount; ++i) {
            asked[i].sent = std::chrono::steady_clock::now();
            window_shell::headless::simulate_scheme_request(app, std::string(kMediaScheme),
                { .method = "GET",
                    .uri = "kivo-media://localhost/" + (i % 2 ? stalled_body : stalled_head),
                    .headers = {},
                    .webview_label = "main" },
                [&, i, remaining](SchemeResponse response) {
                    // i is captured by value so each callback records its own slot; asked is
                    // captured by reference and outlives run, which does not return until every
                    // callback has run.
                    asked[i].took = std::chrono::steady_clock::now() - asked[i].sent;
                    asked[i].response = std::move(response);
                    if (--*remaining == 0)
                        app.exit(0);
                });
        }
    };
    window_shell::headless::HeadlessBackend backend(options);
    window_shell::AppParts parts;
    // The deadline is shortened through the client settings, so the test need not wait 10 s.
    parts.schemes.push_back({ std::string(kMediaScheme),
        make_workspace_media_handler({ .connect_timeout = 500ms, .total_timeout = kDeadline }, m_connection) });
    auto app = backend.build(std::move(parts));
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ((*app)->run([](window_shell::App&, window_shell::RunEvent&) {}), 0);

    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(asked[i].response.has_value()) << i;
        expect_not_found(*asked[i].response, "stalled request " + std::to_string(i));
        // Each request has to last about one deadline, with 100 ms of slack, measured from its own
        // send time.
        EXPECT_GE(asked[i].took, kDeadline - 100ms) << i;
        // Requests that waited for one another would take a deadline each, one after the other.
        EXPECT_LT(asked[i].took, kDeadline * (kCount / 2)) << i;
    }
}

TEST_F(MediaProxyTest, ForwardsOnlyAPlainRangeOfAtMostOneHundredBytes)
{
    const auto id = id_of('8');
    place(id, "0123456789abcdef", "video/webm");

    // A plain Range is forwarded, and the engine's 206 comes back with both a Content-Range and a
    // Content-Length.
    auto response = get(id, { { "Range", "bytes=2-5" } });
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(as_text(response.body), "2345");
    EXPECT_EQ(response.headers,
        (HeaderList { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
            { "Access-Control-Allow-Origin", "*" }, { "Content-Type", "video/webm" }, { "Content-Length", "4" },
            { "Content-Range", "bytes 2-5/16" }, { "Accept-Ranges", "bytes" } }));

    // Exactly 100 bytes goes through as it stands.
    std::string hundred = "bytes=0-";
    // "bytes=0-" is 8 characters, so 91 zeros and a "3" make exactly 100; the range still names
    // bytes 0 to 3, which gives "0123". The header is sent as "range" in lower case.
    hundred += std::string(100 - hundred.size() - 1, '0') + "3";
    ASSERT_EQ(hundred.size(), 100u);
    response = get(id, { { "range", hundred } });
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(as_text(response.body), "0123");

    // A byte outside the plain range drops the Range; the request goes on without it.
    response = get(id, { { "Range", "bytes=0-1\x80" } });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(as_text(response.body), "0123456789abcdef");

    // 101 bytes never reaches the engine.
    const auto before = seen(id).size();
    expect_not_found(get(id, { { "Range", hundred + "0" } }), "101-byte range");

    const auto lines = seen(id);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(before, 3u);
    // The log lines follow the request order: the 2-5 range, the 100-byte range, and then the
    // request whose bad Range was dropped and appears as "-".
    EXPECT_NE(lines[0].find(" range=bytes=2-5 "), std::string::npos);
    EXPECT_NE(lines[1].find(" range=" + hundred + " "), std::string::npos);
    EXPECT_NE(lines[2].find(" range=- "), std::string::npos);
}

TEST_F(MediaProxyTest, ForwardsHeadAsHeadAndKeepsTheLengthOfALargeItem)
{
    const auto id = id_of('9');
    // 9 MiB is 9,437,184 bytes, more than the body cap, yet a HEAD request gets a 200, an empty
    // body and the engine's length unchanged.
    place(id, std::string(9 * 1024 * 1024, 'h'), "video/quicktime");
    const auto response = get(id, {}, "HEAD");
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_NE(std::ranges::find(response.headers, std::pair<std::string, std::string>("Content-Length", "9437184")),
        response.headers.end());
    const auto lines = seen(id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().starts_with("HEAD "));
}

TEST_F(MediaProxyTest, FollowsNoRedirectAndPassesNoOtherStatus)
{
    const auto redirect = id_of('1', '6');
    place(redirect, "x", "image/png", "redirect\n");
    // The proxy must not follow the 302 the redirect behaviour sends, so the sample PNG's log
    // count stays the same.
    const auto before = seen(std::string(fakes::kSamplePngId)).size();
    expect_not_found(get(redirect), "302");
    EXPECT_EQ(seen(std::string(fakes::kSamplePngId)).size(), before);

    const auto failing = id_of('2', '6');
    place(failing, "x", "image/png", "status 500\n");
    expect_not_found(get(failing), "500");
    const auto no_content = id_of('3', '6');
    place(no_content, "", "image/png", "status 204\n");
    expect_not_found(get(no_content), "204");
    // The item with id_of('4', '6') is never placed, so the engine does not know it.
    expect_not_found(get(id_of('4', '6')), "the engine does not know the item");
}

TEST_F(MediaProxyTest, IgnoresProxiesNamedInTheEnvironment)
{
    const auto id = id_of('5', '6');
    place(id, "through", "image/webp");
    // Were any of these used, the request would go to a port where nothing listens.
    for (const char* name : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
        ::setenv(name, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    const auto response = get(id);
    // The variables are removed before any check runs, so a failed expectation cannot leave them
    // set for later tests.
    for (const char* name : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
        ::unsetenv(name);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(as_text(response.body), "through");
}

TEST_F(MediaProxyTest, AnswersNotFoundWithoutAUsableEngineConnection)
{
    const auto id = id_of('6', '6');
    place(id, "x", "image/png");
    // One responder serves all three calls, so its final count of 3 shows that each failure was
    // answered exactly once.
    CountingResponder responder;
    const SchemeRequest request {
        .method = "GET", .uri = "kivo-media://localhost/" + id, .headers = {}, .webview_label = "main"
    };

    const engine::EngineConnection nothing_yet;
    serve_workspace_media(request, responder, {}, nothing_yet);
    expect_not_found(responder.response(), "no connection yet");

    engine::EngineConnection wrong_token;
    // A token of the right length that is not the engine's token.
    wrong_token.publish(s_port, std::string(64, '0'));
    serve_workspace_media(request, responder, {}, wrong_token);
    expect_not_found(responder.response(), "wrong token");

    // A port where nothing listens: the engine has gone.
    engine::EngineConnection gone;
    gone.publish(9, s_token);
    serve_workspace_media(request, responder, { .connect_timeout = 500ms, .total_timeout = 1s }, gone);
    expect_not_found(responder.response(), "unreachable");
    EXPECT_EQ(responder.count(), 3);
}

struct UriCase {
    std::string method;
    std::string uri;
    bool accepted;
};

TEST_F(MediaProxyTest, JudgesTheRawRequestText)
{
    const std::string id = id_of('f', 'e');
    std::string upper = id;
    // The id's fill is 'e', so setting position 10 to 'E' makes an id that differs only in case.
    upper[10] = 'E';
    const std::vector<UriCase> cases = {
        { "GET", "kivo-media://localhost/" + id, true },
        { "HEAD", "kivo-media://localhost/" + id, true },
        { "GET", "https://kivo-media.localhost/" + id, true },
        { "GET", "http://kivo-media.localhost/" + id, true },
        { "POST", "kivo-media://localhost/" + id, false },
        { "get", "kivo-media://localhost/" + id, false },
        { "GET", "kivo-media://localhost/" + upper, false },
        { "GET", "kivo-media://localhost/" + id.substr(1), false },
        { "GET", "kivo-media://localhost/" + id + "0", false },
        { "GET", "kivo-media://localhost/" + id + "/", false },
        { "GET", "kivo-media://localhost/" + id + "?", false },
        { "GET", "kivo-media://localhost/" + id + "?a=b", false },
        { "GET", "kivo-media://localhost/" + id + "#top", false },
        { "GET", "https://kivo-media.localhost:443/" + id, false },
        { "GET", "kivo-media://localhost:80/" + id, false },
        { "GET", "kivo-media://user@localhost/" + id, false },
        { "GET", "kivo-media://LOCALHOST/" + id, false },
        { "GET", "KIVO-MEDIA://localhost/" + id, false },
        { "GET", "kivo-media://kivo-media.localhost/" + id, false },
        { "GET", "http://localhost/" + id, false },
        { "GET", "kivo://localhost/" + id, false },
        { "GET", "kivo-media://localhost//" + id, false },
        { "GET", "kivo-media://localhost/../" + id, false },
        { "GET", "kivo-media://localhost/./" + id, false },
        { "GET", "kivo-media://localhost/x/../" + id, false },
        { "GET", "kivo-media://localhost/%2e%2e/" + id, false },
        { "GET", "kivo-media://localhost", false },
        { "GET", "kivo-media:localhost/" + id, false },
    };
    for (const auto& c : cases) {
        const SchemeRequest request { .method = c.method, .uri = c.uri, .headers = {}, .webview_label = "main" };
        // Parsing looks only at the method, the URI and the id; an accepted request must yield the
        // id itself.
        const auto parsed = parse_workspace_media_request(request);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.method << " " << c.uri;
        if (parsed) {
            EXPECT_EQ(*parsed, id);
        }
    }
    // A refused request is answered without asking the engine.
    for (const auto& c : cases) {
        if (!c.accepted)
            expect_not_found(ask({ .method = c.method, .uri = c.uri, .headers = {}, .webview_label = "main" }), c.uri);
    }
    // No refused request reached the engine, even those whose URI contains the id; placing the
    // item afterwards then shows the id is valid in plain form.
    EXPECT_EQ(seen(id).size(), 0u);
    place(id, "ok", "image/jpeg");
    EXPECT_EQ(get(id).status, 200);
}

TEST_F(MediaProxyTest, SharesTheRequestAndTheCappedReaderWithTheItemCommands)
{
    const auto id = id_of('a', '6');
    place(id, "item", "image/png");
    // The shared request lets the caller choose the path suffix and get back what the engine
    // sends; this test expects JSON naming the item's file path.
    auto record = send_workspace_media_request({ .id = id, .path_suffix = "/path", .method = "GET" }, {}, m_connection);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status(), 200);
    EXPECT_EQ(record->first_header("content-type"), "application/json");
    // Reads at most 8192 bytes; a body over the cap yields no value, as the 3-byte cap on the
    // 4-byte "item" below shows.
    const auto body = collect_body_capped(*record, 8192);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(nlohmann::json::parse(as_text(*body))["path"], (s_root / fakes::kItemsFolder / id).string());

    // A status that the proxy refuses is still handed back to a caller of its own.
    auto missing = send_workspace_media_request({ .id = id_of('b', '6'), .method = "GET" }, {}, m_connection);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status(), 404);

    // An id holding "../" and a method with a space in it are both refused before any request is
    // made.
    EXPECT_FALSE(send_workspace_media_request({ .id = "../" + id.substr(3), .method = "GET" }, {}, m_connection));
    EXPECT_FALSE(send_workspace_media_request({ .id = id, .method = "GE T" }, {}, m_connection));
    auto small = send_workspace_media_request({ .id = id, .method = "GET" }, {}, m_connection);
    ASSERT_TRUE(small.has_value());
    EXPECT_FALSE(collect_body_capped(*small, 3).has_value());
}

// The handler as the window shell calls it: through the headless backend's scheme delivery.
TEST_F(MediaProxyTest, AnswersOnlyTheMainWebviewThroughTheShell)
{
    const auto id = id_of('c', '6');
    place(id, "shell", "image/png");
    struct Asked {
        std::string label;
        std::string method;
        std::optional<SchemeResponse> response;
    };
    // Labels are compared case-sensitively, since "Main" is expected to be refused.
    std::vector<Asked> asked
        = { { "main", "GET", {} }, { "Main", "GET", {} }, { "panel", "GET", {} }, { "main", "POST", {} } };

    window_shell::headless::HeadlessOptions options;
    // Each callback holds a reference to its own entry; this works because asked is never resized
    // once the requests are made.
    options.after_ready = [&asked, id](window_shell::App& app) {
        auto remaining = std::make_shared<std::size_t>(asked.size());
        for (auto& entry : asked) {
            window_shell::headless::simulate_scheme_request(app, std::string(kMediaScheme),
                { .method = entry.method,
                    .uri = "kivo-media://localhost/" + id,
                    .headers = {},
                    .webview_label = entry.label },
                [&entry, &app, remaining](SchemeResponse response) {
                    entry.response = std::move(response);
                    if (--*remaining == 0)
                        app.exit(0);
                });
        }
    };
    window_shell::headless::HeadlessBackend backend(options);
    window_shell::AppParts parts;
    // This handler takes no connection argument; the test relies on the process-wide connection
    // published in SetUpTestSuite.
    parts.schemes.push_back({ std::string(kMediaScheme), handle_workspace_media_request });
    auto app = backend.build(std::move(parts));
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ((*app)->run([](window_shell::App&, window_shell::RunEvent&) {}), 0);

    ASSERT_TRUE(asked[0].response.has_value());
    EXPECT_EQ(asked[0].response->status, 200);
    EXPECT_EQ(as_text(asked[0].response->body), "shell");
    for (std::size_t i : { 1u, 2u }) {
        ASSERT_TRUE(asked[i].response.has_value()) << asked[i].label;
        EXPECT_EQ(asked[i].response->status, 404) << asked[i].label;
        // Requests from other webviews get a bare 404 with no headers, unlike the not-found answer
        // with Cache-Control that a refused POST from main gets.
        EXPECT_TRUE(asked[i].response->headers.empty()) << asked[i].label;
        EXPECT_TRUE(asked[i].response->body.empty()) << asked[i].label;
    }
    ASSERT_TRUE(asked[3].response.has_value());
    expect_not_found(*asked[3].response, "POST from main");
    // Only the one GET from "main" reached the engine, and nothing was answered twice.
    EXPECT_EQ(seen(id).size(), 1u);
    // The headless backend's recorder is checked for any line reporting a second answer.
    for (const auto& line : backend.recorder()->lines())
        EXPECT_EQ(line.find("answered twice"), std::string::npos) << line;
}

} // namespace
} // namespace kivo::media

namespace kivo::media {
namespace {

// Adds streamed proxying to the fixture; each call hands a fresh StreamingResponder to the proxy
// and returns the shared Seen once the responder has been answered.
class MediaStreamTest : public MediaProxyTest {
protected:
    // Proxies one request to a responder that streams, and waits until it has been answered.
    std::shared_ptr<StreamingResponder::Seen> stream(const std::string& id, EngineClientSettings settings = {})
    {
        return stream_request(
            { .method = "GET", .uri = "kivo-media://localhost/" + id, .headers = {}, .webview_label = "main" },
            settings);
    }

    std::shared_ptr<StreamingResponder::Seen> stream_request(SchemeRequest request, EngineClientSettings settings = {})
    {
        auto seen = std::make_shared<StreamingResponder::Seen>();
        // The responder's ownership passes to the proxy; the test keeps only the shared Seen.
        start_workspace_media(std::move(request), std::make_unique<StreamingResponder>(seen), settings, m_connection);
        std::unique_lock lock(seen->mutex);
        // The predicate covers both spurious wake-ups and an answer that arrived before the wait
        // began.
        seen->changed.wait(lock, [&] { return seen->answers > 0; });
        return seen;
    }
};

// A whole-limit item whose bytes differ along its length, so a misplaced piece shows.
std::string patterned_item(std::size_t times, std::size_t over)
{
    // Byte i is i*times/over truncated to a char, so for times 7 and over 3, byte 3 is 7 and byte
    // 6 is 14, with larger values wrapping when converted to char.
    std::string item(kProxyBodyLimit, '\0');
    for (std::size_t i = 0; i < item.size(); ++i)
        item[i] = static_cast<char>(i * times / over);
    return item;
}

TEST_F(MediaStreamTest, HoldsAFewPiecesWhileThePageReadsSlowly)
{
    const auto id = id_of('1', '9');
    const std::string item = patterned_item(7, 3);
    place(id, item, "video/webm");
    const auto seen = stream(id);
    ASSERT_TRUE(seen->head) << "answered whole: " << (seen->whole ? seen->whole->status : 0);
    EXPECT_EQ(seen->head->status, 200);
    EXPECT_EQ(seen->head->headers,
        (HeaderList { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
            { "Access-Control-Allow-Origin", "*" }, { "Content-Type", "video/webm" },
            { "Content-Length", std::to_string(kProxyBodyLimit) }, { "Accept-Ranges", "bytes" } }));
    // The engine sends faster than this reader reads, so the test waits until the held bytes reach
    // the mark and the transfer has had to pause.
    auto& body = *seen->body;
    // The engine sends faster than this reader reads: wait until the transfer has had to stop.
    while (body.held() < window_shell::kSchemeBodyHeld)
        std::this_thread::sleep_for(1ms);
    // 64 KiB reads with a 200 µs pause between them keep the body near its mark while the rest of
    // the item arrives.
    const auto read = read_body(body, 64 * 1024, [] { std::this_thread::sleep_for(200us); });
    EXPECT_EQ(read.end, window_shell::SchemeBody::State::End);
    EXPECT_TRUE(read.bytes == item) << read.bytes.size();
    // One piece of the transfer may go past the mark, never more.
    EXPECT_LE(body.most_held(), window_shell::kSchemeBodyHeld + 256 * 1024);
    EXPECT_GE(body.most_held(), window_shell::kSchemeBodyHeld);
    EXPECT_EQ(seen->answers, 1);
}

// The total limit measures the engine: time the transfer spends paused for a slow reader is not the engine's.
TEST_F(MediaStreamTest, LetsAReaderHoldTheTransferLongerThanTheTotalTimeOut)
{
    const auto id = id_of('8', '9');
    const std::string item = patterned_item(5, 7);
    place(id, item, "video/mp4");
    // The reader pauses 15 ms after each 64 KiB read; an 8 MiB item takes 128 reads, about 1.92 s,
    // which is well over twice the 700 ms limit.
    constexpr auto kTotal = 700ms;
    const auto seen = stream(id, { .connect_timeout = 500ms, .total_timeout = kTotal });
    ASSERT_TRUE(seen->head);
    const auto started = std::chrono::steady_clock::now();
    const auto read = read_body(*seen->body, 64 * 1024, [] { std::this_thread::sleep_for(15ms); });
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * kTotal);
    EXPECT_EQ(read.end, window_shell::SchemeBody::State::End);
    EXPECT_TRUE(read.bytes == item) << read.bytes.size();
}

// A reader that goes lets the engine connection go with it, whatever the engine is doing.
TEST_F(MediaStreamTest, ClosesTheEngineConnectionOnceTheReaderGoes)
{
    // One item stalls its body and one trickles it every 100 ms, so the engine is busy in a
    // different way in each case when the reader leaves.
    const auto stalled = id_of('a', '9');
    place(stalled, std::string(100000, 's'), "video/webm", "stall\n");
    const auto trickling = id_of('b', '9');
    place(trickling, std::string(100000, 't'), "video/webm", "trickle-ms 100\n");
    const auto gone
        = [](const std::string& id) { return file_bytes(s_root / fakes::kGoneLog).find(id) != std::string::npos; };
    for (const auto& id : { stalled, trickling }) {
        // A limit the test never reaches: only the reader's going can close the connection.
        const auto seen = stream(id, { .connect_timeout = 2s, .total_timeout = 60s });
        ASSERT_TRUE(seen->head) << id;
        std::vector<std::uint8_t> buffer(4096);
        auto arrived = std::make_shared<std::promise<void>>();
        auto first = arrived->get_future();
        // The first read is waited for so that the transfer has started before the gone log is
        // checked and the body is abandoned.
        if (seen->body->read(buffer.data(), buffer.size(), [arrived] { arrived->set_value(); }).state
            == window_shell::SchemeBody::State::Waiting)
            first.wait();
        EXPECT_FALSE(gone(id)) << id;
        seen->body->abandon();
        const auto until = std::chrono::steady_clock::now() + 20s;
        // Polls the gone log for up to 20 s.
        while (!gone(id) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone(id)) << id << " kept its connection";
    }
}

TEST_F(MediaStreamTest, CutsTheAnswerOffWhenTheBodyFailsAfterTheStatus)
{
    const auto stalled = id_of('2', '9');
    place(stalled, std::string(100000, 's'), "image/png", "stall\n");
    auto seen = stream(stalled, { .connect_timeout = 500ms, .total_timeout = 700ms });
    ASSERT_TRUE(seen->head);
    EXPECT_EQ(seen->head->status, 200);
    auto read = read_body(*seen->body, 4096);
    // The stalled body fails after its status has been sent; the test expects exactly 50,000 of
    // the 100,000 bytes to arrive before the cut.
    EXPECT_EQ(read.end, window_shell::SchemeBody::State::Failed);
    EXPECT_EQ(read.bytes, std::string(50000, 's'));

    // A body that grows past the cap without a length is cut off where it does.
    const auto over = id_of('3', '9');
    place(over, std::string(kProxyBodyLimit + 1, 'o'), "image/gif", "chunked\n");
    seen = stream(over);
    ASSERT_TRUE(seen->head);
    // 1 MiB reads on a chunked body one byte over the cap, which must end as Failed with no more
    // than the cap delivered.
    read = read_body(*seen->body, 1 << 20);
    EXPECT_EQ(read.end, window_shell::SchemeBody::State::Failed);
    EXPECT_LE(read.bytes.size(), kProxyBodyLimit);
    EXPECT_EQ(seen->answers, 1);
}

TEST_F(MediaStreamTest, AnswersEveryFailureBeforeTheStatusWithTheNotFoundAnswer)
{
    const auto refused = id_of('4', '9');
    place(refused, "x", "image/png", "status 500\n");
    const auto announced = id_of('5', '9');
    place(announced, "small", "image/png", "announce 8388609\n");
    const auto untyped = id_of('6', '9');
    place(untyped, "x", "text/html");
    // A 500, an oversized announcement, a refused type and an unknown id all fail before any
    // status, so each must be answered whole with the not-found answer and never as a stream.
    for (const auto& id : { refused, announced, untyped, id_of('7', '9') }) {
        const auto seen = stream(id);
        EXPECT_FALSE(seen->head) << id;
        ASSERT_TRUE(seen->whole) << id;
        expect_not_found(*seen->whole, id);
        EXPECT_EQ(seen->answers, 1);
    }
}

// Every value of a header, its name compared without regard to case.
std::vector<std::string> values_of(const HeaderList& headers, std::string_view name)
{
    std::vector<std::string> values;
    for (const auto& [header, value] : headers) {
        // Every match is collected, so a header repeated under another case shows up as more than
        // one value.
        if (header.size() == name.size() && std::equal(header.begin(), header.end(), name.begin(), [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            values.push_back(value);
    }
    return values;
}

// An engine that ignores the Range, or answers another span, or frames its body in two ways: the
// page gets the span it asked for, under a length that is the body's, whole or streamed.
TEST_F(MediaStreamTest, FramesTheAnswerByWhatItSendsWhateverTheEngineAnnounces)
{
    std::string item(1000, '\0');
    // Byte i is i mod 251, so a span taken from the wrong offset differs from the expected
    // substring.
    for (std::size_t i = 0; i < item.size(); ++i)
        item[i] = static_cast<char>(i % 251);
    struct Case {
        std::string behaviour;
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range; // none: refused when the status is 404
        std::size_t first;
        std::size_t size;
    };
    // Suffix ranges resolve against the total, so bytes=-50 of 1000 becomes 950-999. With
    // range-from 500 and a request for 100-199, the engine starts past the asked span, and the
    // answer is a 404.
    const std::vector<Case> cases = {
        { "ignore-range\n", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100 },
        { "ignore-range\n", "bytes=900-", 206, "bytes 900-999/1000", 900, 100 },
        { "ignore-range\n", "bytes=0-", 206, "bytes 0-999/1000", 0, 1000 },
        { "ignore-range\n", "bytes=2000-", 404, std::nullopt, 0, 0 },
        { "ignore-range\nno-length\n", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100 },
        { "ignore-range\nno-length\n", "bytes=-50", 206, "bytes 950-999/1000", 950, 50 },
        { "ignore-range\nno-length\n", "", 200, std::nullopt, 0, 1000 },
        { "range-from 50\n", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100 },
        { "range-from 50\n", "bytes=100-", 206, "bytes 100-999/1000", 100, 900 },
        { "range-from 500\n", "bytes=100-199", 404, std::nullopt, 0, 0 },
        { "range-from 0\n", "", 200, std::nullopt, 0, 1000 },
        { "range-from 10\n", "", 404, std::nullopt, 0, 0 },
        { "ignore-range\nchunked\nwrong-length 100000\n", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100 },
        { "chunked\nwrong-length 100000\n", "", 200, std::nullopt, 0, 1000 },
        { "chunked\nwrong-length 10\n", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100 },
        { "range-from 50\nchunked\nwrong-length 10\n", "bytes=60-69", 206, "bytes 60-69/1000", 60, 10 },
    };
    // Ids take their last character from the sixteen hex digits, so the list can hold at most
    // sixteen cases.
    ASSERT_LE(cases.size(), 16u);
    std::size_t index = 0;
    for (const auto& c : cases) {
        const auto id = id_of("0123456789abcdef"[index++], 'e');
        place(id, item, "video/webm", c.behaviour);
        HeaderList headers;
        if (c.range && !c.range->empty())
            headers.emplace_back("Range", *c.range);
        const std::string what = c.behaviour + " " + c.range.value_or("");
        // The same framing rules are applied to the whole answer and to the streamed one: a
        // Content-Length either absent or equal to the bytes sent, the expected Content-Range, and
        // the asked span of the item.
        const auto expect_framed = [&](int status, const HeaderList& head, const std::string& body, const char* how) {
            EXPECT_EQ(status, c.status) << what << how;
            if (c.status == 404) {
                EXPECT_TRUE(body.empty()) << what << how;
                return;
            }
            // The length of what is sent, or none.
            const auto lengths = values_of(head, "Content-Length");
            EXPECT_TRUE(lengths.empty() || lengths == std::vector<std::string> { std::to_string(body.size()) })
                << what << how << " " << (lengths.empty() ? "" : lengths[0]);
            EXPECT_EQ(values_of(head, "Content-Range"),
                c.content_range ? std::vector<std::string> { *c.content_range } : std::vector<std::string> {})
                << what << how;
            EXPECT_TRUE(body == item.substr(c.first, c.size)) << what << how << " " << body.size();
        };
        const auto whole = get(id, headers);
        expect_framed(whole.status, whole.headers, as_text(whole.body), " (whole)");

        const auto seen = stream_request(
            { .method = "GET", .uri = "kivo-media://localhost/" + id, .headers = headers, .webview_label = "main" });
        // A streaming responder may still be answered whole, such as for a 404, so both shapes are
        // accepted and checked.
        if (seen->head) {
            const auto read = read_body(*seen->body, 64);
            EXPECT_EQ(read.end, window_shell::SchemeBody::State::End) << what;
            expect_framed(seen->head->status, seen->head->headers, read.bytes, " (streamed)");
        } else {
            ASSERT_TRUE(seen->whole) << what;
            expect_framed(seen->whole->status, seen->whole->headers, as_text(seen->whole->body), " (streamed whole)");
        }
    }
}

// An engine that ignores the Range and trickles the whole item: once the span is sent, its
// connection goes, as it does when the reader goes.
TEST_F(MediaStreamTest, LetsTheEngineGoOnceTheAskedSpanIsWhole)
{
    const auto id = id_of('c', 'd');
    // The engine ignores the Range and trickles the 100,000-byte item every 50 ms; only the first
    // 32 bytes are asked for.
    place(id, std::string(100000, 'r'), "video/webm", "ignore-range\ntrickle-ms 50\n");
    const auto response = get(id, { { "Range", "bytes=0-31" } });
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(as_text(response.body), std::string(32, 'r'));
    EXPECT_EQ(values_of(response.headers, "Content-Range"), std::vector<std::string> { "bytes 0-31/100000" });
    const auto gone = [&] { return file_bytes(s_root / fakes::kGoneLog).find(id) != std::string::npos; };
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Polls the gone log for up to 10 s; finding the id shows the engine connection was closed
    // soon after the 32 bytes came in, long before the whole item could have trickled out.
    while (!gone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone()) << "the engine connection was kept";
}

} // namespace
} // namespace kivo::media
