#include "real_window.h"

#include "fake_engine_layout.h"
#include "loopback_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

using kivo::e2e::RealWindowTest;

namespace {

// The process's resident and peak resident set, in bytes, from /proc.
std::size_t memory_figure(pid_t pid, const std::string& field)
{
    std::istringstream status(kivo::e2e::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

struct Answer {
    int status = 0;
    std::string head; // status line and headers as received
    std::string body;
};

// One raw HTTP/1.1 request to 127.0.0.1:port, the connection closed after it.
Answer ask(int port, const std::string& request)
{
    kivo::testing::RawHttpConnection connection(port, 0, std::chrono::seconds(30));
    if (!connection.ask(request))
        return {};
    connection.read_to_end();
    return { connection.status, connection.head, connection.body };
}

std::string header_of(const Answer& answer, const std::string& name)
{
    const std::regex line("(^|\r\n)" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch match;
    return std::regex_search(answer.head, match, line) ? match[2].str() : std::string();
}

// The server's connections on 127.0.0.1:port to the clients on `clients` that are not closed yet.
std::size_t held_connections(int port, const std::set<std::uint16_t>& clients)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::set<std::string> remotes;
    for (const auto client : clients) {
        char remote[32];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(client));
        remotes.insert(remote);
    }
    std::istringstream table(kivo::e2e::read_text("/proc/net/tcp"));
    std::size_t held = 0;
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && remotes.contains(remote) && state != "06" && state != "07")
            ++held;
    }
    return held;
}

std::size_t engine_requests(const std::filesystem::path& root)
{
    std::istringstream log(kivo::e2e::read_text(root / kivo::fakes::kRequestLog));
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);)
        ++lines;
    return lines;
}

} // namespace

class MediaPage : public RealWindowTest { };

TEST_F(MediaPage, PlaysALargeVideoThroughTheBridgeAndSeeksToItsMiddle)
{
    const auto item = std::filesystem::path(KIVO_FAKE_ENGINE_MEDIA_FOLDER) / "large.webm";
    const auto size = std::filesystem::file_size(item);
    ASSERT_GT(size, 64u * 1024 * 1024);

    serve({ "media.large_video" });
    const auto root = session().root / "workspace";
    std::filesystem::create_directories(root);
    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = root.string();
    start(KIVO_E2E_PROGRAM, env);

    auto first = reports(1, std::chrono::seconds(90));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0]["phase"], "connected") << first[0].dump();
    const std::size_t before = memory_figure(program().pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    auto all = reports(2, std::chrono::seconds(240));
    ASSERT_EQ(all.size(), 2u) << program().err();
    const auto& page = all[1];
    EXPECT_EQ(page["fromStart"], true) << page.dump();
    EXPECT_GT(page["duration"].get<double>(), 30.0) << page.dump();
    EXPECT_EQ(page["seeked"], "seeked") << page.dump();
    EXPECT_EQ(page["playsOn"], true) << page.dump();
    EXPECT_GT(page["currentTime"].get<double>(), page["middle"].get<double>() + 1) << page.dump();
    // The page reads back its own address; the player reads the bridge.
    EXPECT_EQ(page["src"], "kivo-media://localhost/" + std::string(kivo::fakes::kLargeWebmId));
    const std::string bridged = page["currentSrc"].get<std::string>();
    const std::regex form("http://127\\.0\\.0\\.1:([0-9]+)/([0-9a-f]{64})/kivo-media/localhost/([0-9a-f]{64})");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(bridged, parts, form)) << bridged;

    // The shell never held the item whole.
    const std::size_t peak = memory_figure(program().pid(), "VmHWM");
    EXPECT_LT(peak - std::min(peak, before), size) << "before " << before << " peak " << peak;

    const int port = std::stoi(parts[1].str());
    const std::string capability = parts[2].str();
    const std::string host = "127.0.0.1:" + parts[1].str();
    const std::string path = "/" + capability + "/kivo-media/localhost/" + std::string(kivo::fakes::kLargeWebmId);
    const auto request = [&](const std::string& method, const std::string& target, const std::string& host_line,
                             const std::string& extra = "") {
        return ask(port,
            method + " " + target + " HTTP/1.1\r\nHost: " + host_line + "\r\n" + extra + "Connection: close\r\n\r\n");
    };

    // A short range is one request to the engine; the rest of the item comes whole, in pieces
    // that each stay within the proxy's cap.
    const std::string bytes = kivo::e2e::read_text(item);
    auto answer = request("GET", path, host, "Range: bytes=100-199\r\n");
    EXPECT_EQ(answer.status, 206) << answer.head;
    EXPECT_EQ(answer.body.size(), 100u);
    EXPECT_EQ(header_of(answer, "Content-Range"), "bytes 100-199/" + std::to_string(size));
    EXPECT_EQ(answer.body, bytes.substr(100, 100));
    EXPECT_EQ(header_of(answer, "Content-Type"), "video/webm");
    EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store");
    const auto engine_at_rest = engine_requests(root);
    answer = request("GET", path, host, "Range: bytes=1000-\r\n");
    EXPECT_EQ(answer.status, 206) << answer.head;
    EXPECT_EQ(
        header_of(answer, "Content-Range"), "bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size));
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(size - 1000));
    EXPECT_TRUE(answer.body == bytes.substr(1000)) << answer.body.size();
    // Every request the engine saw for the item, the player's included, asked for one capped piece.
    std::istringstream log(kivo::e2e::read_text(root / kivo::fakes::kRequestLog));
    const std::regex asked(" range=bytes=([0-9]+)-([0-9]+) ");
    std::size_t pieces = 0;
    for (std::string line; std::getline(log, line);) {
        if (!line.starts_with("GET "))
            continue;
        std::smatch span;
        ASSERT_TRUE(std::regex_search(line, span, asked)) << line;
        EXPECT_LE(std::stoull(span[2].str()) - std::stoull(span[1].str()) + 1, 8388608u) << line;
        ++pieces;
    }
    EXPECT_GE(pieces, engine_at_rest + (size - 1000 + 8388607) / 8388608);
    answer = request("HEAD", path, host);
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(size));
    EXPECT_TRUE(answer.body.empty());

    // A start whose piece would end past the last byte position there is goes to the engine as the
    // player sent it, and is answered as unsatisfiable like any other bad range.
    const auto last_engine_request = [&] {
        std::istringstream log(kivo::e2e::read_text(root / kivo::fakes::kRequestLog));
        std::string last;
        for (std::string line; std::getline(log, line);)
            last = line;
        return last;
    };
    const std::vector<std::pair<std::string, std::string>> unsatisfiable = {
        { "bytes=18446744073709551615-", "bytes=18446744073709551615-" },
        { "bytes=18446744073701163009-", "bytes=18446744073701163009-" },
        { "bytes=18446744073701163008-", "bytes=18446744073701163008-18446744073709551615" },
        { "bytes=x-", "bytes=x-" },
    };
    for (const auto& [sent, forwarded] : unsatisfiable) {
        answer = request("GET", path, host, "Range: " + sent + "\r\n");
        EXPECT_EQ(answer.status, 404) << sent << "\n" << answer.head;
        EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store") << sent;
        EXPECT_TRUE(answer.body.empty()) << sent;
        EXPECT_NE(last_engine_request().find(" range=" + forwarded + " "), std::string::npos) << sent << "\n"
                                                                                              << last_engine_request();
    }

    // Refusals reach no engine.
    const auto engine_before = engine_requests(root);
    std::string wrong = capability;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    struct Refused {
        std::string what, method, target, host;
    };
    const std::vector<Refused> refused = {
        { "wrong capability", "GET", "/" + wrong + path.substr(65), host },
        { "short capability", "GET", "/" + capability.substr(1) + path.substr(65), host },
        { "host by name", "GET", path, "localhost:" + parts[1].str() },
        { "foreign host", "GET", path, "rebound.example:" + parts[1].str() },
        { "host without port", "GET", path, "127.0.0.1" },
        { "POST", "POST", path, host },
        { "PUT", "PUT", path, host },
        { "OPTIONS", "OPTIONS", path, host },
        { "another scheme", "GET", "/" + capability + "/kivo/localhost/index.html", host },
    };
    for (const auto& r : refused) {
        answer = request(r.method, r.target, r.host, r.method == "GET" ? "" : "Content-Length: 0\r\n");
        EXPECT_EQ(answer.status, 404) << r.what << "\n" << answer.head;
        EXPECT_TRUE(answer.body.empty()) << r.what;
    }
    EXPECT_EQ(engine_requests(root), engine_before);

    const auto items = root / kivo::fakes::kItemsFolder;
    std::filesystem::create_directories(items);

    // The player's Range and path keep the scheme's rules, before any piece is asked for, and
    // every refusal, libsoup's own included, is the scheme's failure answer.
    const std::string small_id(64, 'e');
    std::string small_bytes(1000, '\0');
    for (std::size_t i = 0; i < small_bytes.size(); ++i)
        small_bytes[i] = static_cast<char>(i * 7);
    std::ofstream(items / small_id, std::ios::binary) << small_bytes;
    std::ofstream(items / (small_id + ".type")) << "video/webm";
    const std::string small_path = path.substr(0, 66) + "kivo-media/localhost/" + small_id;
    const std::string hundred = "bytes=0-" + std::string(91, '0') + "1";
    ASSERT_EQ(hundred.size(), 100u);
    struct Judged {
        std::string what, target, range;
        int status;
        std::string body;
        std::size_t engine_requests;
    };
    const std::vector<Judged> judged = {
        { "100-byte Range", small_path, hundred, 206, small_bytes.substr(0, 2), 1 },
        { "101-byte Range", small_path, "bytes=0-" + std::string(92, '0') + "1", 404, "", 0 },
        { "Range with a byte past ASCII, dropped", small_path, "bytes=0-1\x80", 200, small_bytes, 1 },
        { "%00 after the identifier", small_path + "%00", "", 404, "", 0 },
        { "encoded dot segment", small_path.substr(0, 87) + "%2e%2e/" + small_id, "", 404, "", 0 },
        { "absolute target of another scheme", "https://" + host + small_path, "", 404, "", 0 },
    };
    for (const auto& j : judged) {
        const auto engine_then = engine_requests(root);
        answer = request("GET", j.target, host, j.range.empty() ? "" : "Range: " + j.range + "\r\n");
        EXPECT_EQ(answer.status, j.status) << j.what << "\n" << answer.head;
        EXPECT_TRUE(answer.body == j.body) << j.what << ": " << answer.body.size() << " bytes";
        if (j.status == 404) {
            EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store") << j.what;
        }
        EXPECT_EQ(engine_requests(root) - engine_then, j.engine_requests) << j.what;
    }

    // The player gets a piece's first bytes while the engine still holds the rest of it.
    const std::string held_id(64, 'd');
    std::string held_bytes(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < held_bytes.size(); ++i)
        held_bytes[i] = static_cast<char>(i * 131 + i / 65521);
    std::ofstream(items / held_id, std::ios::binary) << held_bytes;
    std::ofstream(items / (held_id + ".type")) << "video/webm";
    std::ofstream(items / (held_id + ".behaviour")) << "hold-at 262144\n";
    const auto fifo = items / (held_id + ".release");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Open for both ends, so that neither this test nor the engine waits to open it.
    const int release = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(release, 0);
    kivo::testing::RawHttpConnection player(port);
    ASSERT_TRUE(player.ask("GET " + path.substr(0, 66) + "kivo-media/localhost/" + held_id
        + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n"))
        << "no answer";
    while (player.body.empty() && player.read_body() > 0) { }
    const std::size_t before_release = player.body.size();
    EXPECT_EQ(player.status, 206) << player.head;
    EXPECT_EQ(player.header("Content-Length"), std::to_string(held_bytes.size()));
    (void)!::write(release, "x", 1);
    player.read_to_end();
    ::close(release);
    EXPECT_GT(before_release, 0u);
    EXPECT_LE(before_release, 262144u);
    EXPECT_TRUE(player.body == held_bytes) << player.body.size();

    // An engine that ignores the Range, answers another span, or frames its body twice: the player
    // gets the span it asked for under the length of what is sent, and the connection closes
    // once the answer is done, though the player asked to keep it.
    std::string odd(100000, '\0');
    for (std::size_t i = 0; i < odd.size(); ++i)
        odd[i] = static_cast<char>(i * 13 + i / 251);
    struct Framed {
        std::string what, behaviour, range;
        int status;
        std::string content_range;
        std::size_t first, size;
    };
    const std::vector<Framed> framed = {
        { "200 with its length", "ignore-range\n", "bytes=1000-1999", 206, "bytes 1000-1999/100000", 1000, 1000 },
        { "200 with its length, to the end", "ignore-range\n", "bytes=99000-", 206, "bytes 99000-99999/100000", 99000,
            1000 },
        { "200 without a length", "ignore-range\nno-length\n", "bytes=1000-1999", 206, "bytes 1000-1999/100000", 1000,
            1000 },
        { "206 of a span that holds the one asked", "range-from 500\n", "bytes=1000-1999", 206,
            "bytes 1000-1999/100000", 1000, 1000 },
        { "206 of a span after the one asked", "range-from 5000\n", "bytes=1000-1999", 404, "", 0, 0 },
        { "206 to no Range", "range-from 500\n", "", 404, "", 0, 0 },
        { "chunked beside a short length", "chunked\nwrong-length 5\n", "", 200, "", 0, 100000 },
        { "chunked beside a long length, Range ignored", "ignore-range\nchunked\nwrong-length 100000000\n",
            "bytes=1000-1999", 206, "bytes 1000-1999/100000", 1000, 1000 },
    };
    std::set<std::uint16_t> clients;
    std::size_t index = 0;
    for (const auto& f : framed) {
        const std::string id = std::string(63, 'c') + "0123456789abcdef"[index++];
        std::ofstream(items / id, std::ios::binary) << odd;
        std::ofstream(items / (id + ".type")) << "video/webm";
        std::ofstream(items / (id + ".behaviour")) << f.behaviour;
        kivo::testing::RawHttpConnection connection(port, 0, std::chrono::seconds(20));
        clients.insert(connection.local_port());
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(connection.ask("GET " + path.substr(0, 66) + "kivo-media/localhost/" + id
            + " HTTP/1.1\r\nHost: " + host + "\r\n" + (f.range.empty() ? "" : "Range: " + f.range + "\r\n") + "\r\n"))
            << f.what;
        connection.read_to_end();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << f.what << " was kept open";
        EXPECT_EQ(connection.status, f.status) << f.what << "\n" << connection.head;
        EXPECT_EQ(connection.header("Content-Length").value_or("none"), std::to_string(connection.body.size()))
            << f.what << "\n"
            << connection.head;
        EXPECT_EQ(connection.header("Content-Range").value_or(""), f.content_range) << f.what;
        EXPECT_TRUE(connection.body == odd.substr(f.first, f.size)) << f.what << ": " << connection.body.size();
    }

    // A player that goes after the first bytes of an answer leaves no connection behind.
    const std::string slow_id(64, 'b');
    std::ofstream(items / slow_id, std::ios::binary) << odd;
    std::ofstream(items / (slow_id + ".type")) << "video/webm";
    std::ofstream(items / (slow_id + ".behaviour")) << "ignore-range\ntrickle-ms 20\n";
    for (int round = 0; round < 3; ++round) {
        kivo::testing::RawHttpConnection leaving(port);
        clients.insert(leaving.local_port());
        ASSERT_TRUE(leaving.ask("GET " + path.substr(0, 66) + "kivo-media/localhost/" + slow_id
            + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-\r\n\r\n"));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (held_connections(port, clients) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held_connections(port, clients), 0u);
}

TEST_F(MediaPage, AnAbortedLoadLetsTheEngineConnectionGoAtOnce)
{
    serve({ "media.aborted_load" });
    const auto root = session().root / "workspace";
    const auto items = root / kivo::fakes::kItemsFolder;
    std::filesystem::create_directories(items);
    const std::string id(64, 'f');
    std::ofstream(items / id, std::ios::binary) << std::string(400000, 'q');
    std::ofstream(items / (id + ".type")) << "image/png";
    std::ofstream(items / (id + ".behaviour")) << "stall\n";
    auto env = session().environment();
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = root.string();
    start(KIVO_E2E_PROGRAM, env);

    auto page = reports(1, std::chrono::seconds(90));
    ASSERT_EQ(page.size(), 1u) << program().err();
    EXPECT_EQ(page[0]["status"], 200) << page[0].dump();
    EXPECT_GT(page[0]["first"].get<int>(), 0) << page[0].dump();
    EXPECT_EQ(page[0]["after"], "AbortError") << page[0].dump();
    // The stalled engine would hold its connection for 30 s; the shell's own limit is 10 s from the
    // request. The engine notes how long after the request it saw the connection close.
    const auto gone_log = root / kivo::fakes::kGoneLog;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string gone;
    while (gone.find(id) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gone = std::filesystem::exists(gone_log) ? kivo::e2e::read_text(gone_log) : "";
    }
    std::smatch ms;
    ASSERT_TRUE(std::regex_search(gone, ms, std::regex(id + " sent=[0-9]+ ms=([0-9]+)"))) << gone;
    std::cout << "the engine connection closed " << ms[1].str() << " ms after the request, aborted at about 512 ms\n";
    EXPECT_LT(std::stoi(ms[1].str()), 5000) << gone;
}
